#include "web_admin/transport/websocket.hpp"

#include <openssl/sha.h>

#include <array>

#include "platform/base64.hpp"

namespace vantorel_host::web_admin::transport::websocket {

namespace websocket_detail {

constexpr std::string_view HANDSHAKE_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t MASKED = 0x80;
constexpr std::uint8_t RESERVED_BITS = 0x70;

std::uint8_t byte_at(const std::string& bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

}  // namespace websocket_detail

std::string accept_value(std::string_view key) {
  const std::string joined = std::string(key) + std::string(websocket_detail::HANDSHAKE_GUID);
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  auto text = platform::base64_encode(digest, platform::Base64Alphabet::Standard);
  // The handshake carries padded base64.
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(websocket_detail::FIN | static_cast<std::uint8_t>(opcode)));
  const auto length = payload.size();
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return frame(Opcode::Close, payload);
}

std::optional<Frame> FrameReader::next() {
  namespace detail = websocket_detail;
  if (failed_ || input_.size() < 2) return std::nullopt;
  const auto first = detail::byte_at(input_, 0);
  const auto second = detail::byte_at(input_, 1);
  const auto opcode = static_cast<std::uint8_t>(first & 0x0F);
  const bool control = opcode >= 0x8;
  const bool known = opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
  if ((first & detail::RESERVED_BITS) != 0 || !known || (second & detail::MASKED) == 0 ||
      (control && (first & detail::FIN) == 0)) {
    failed_ = true;
    return std::nullopt;
  }
  std::size_t at = 2;
  std::uint64_t length = second & 0x7F;
  if (length == 126) {
    if (input_.size() < 4) return std::nullopt;
    length = (static_cast<std::uint64_t>(detail::byte_at(input_, 2)) << 8) | detail::byte_at(input_, 3);
    at = 4;
  } else if (length == 127) {
    if (input_.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | detail::byte_at(input_, i);
    at = 10;
  }
  if (length > INCOMING_FRAME_LIMIT || (control && length > 125)) {
    failed_ = true;
    return std::nullopt;
  }
  if (input_.size() < at + 4 + length) return std::nullopt;
  std::array<std::uint8_t, 4> mask{};
  for (std::size_t i = 0; i < 4; ++i) mask[i] = detail::byte_at(input_, at + i);
  at += 4;
  Frame out{static_cast<Opcode>(opcode), input_.substr(at, static_cast<std::size_t>(length))};
  for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ mask[i % 4]);
  input_.erase(0, at + static_cast<std::size_t>(length));
  return out;
}

}  // namespace vantorel_host::web_admin::transport::websocket
