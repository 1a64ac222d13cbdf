#include "web_admin/transport/http2_refusal.hpp"

namespace vantorel_host::web_admin::transport {

namespace http2_detail {

constexpr std::size_t FRAME_HEADER = 9;
constexpr std::uint32_t DEFAULT_MAX_FRAME = 16384;
constexpr std::uint8_t TYPE_HEADERS = 0x1;
constexpr std::uint8_t TYPE_SETTINGS = 0x4;
constexpr std::uint8_t TYPE_GOAWAY = 0x7;
constexpr std::uint8_t FLAG_ACK = 0x1;
constexpr std::uint8_t FLAG_END_STREAM = 0x1;
constexpr std::uint8_t FLAG_END_HEADERS = 0x4;
// HPACK (RFC 7541 section 6.2.2): a literal field without indexing whose name is entry 8 of
// the static table, ":status".
constexpr std::uint8_t LITERAL_STATUS = 0x08;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_u32(out, stream & 0x7FFF'FFFFu);
  out.append(payload);
  return out;
}

std::uint32_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

}  // namespace http2_detail

std::string Http2Refusal::server_preface() { return http2_detail::frame(http2_detail::TYPE_SETTINGS, 0, 0, ""); }

std::string Http2Refusal::feed(std::string_view bytes, unsigned status) {
  namespace detail = http2_detail;
  pending_.append(bytes);
  std::string out;
  std::string_view rest(pending_);
  while (!failed_ && rest.size() >= detail::FRAME_HEADER) {
    const auto length = (detail::byte_at(rest, 0) << 16) | (detail::byte_at(rest, 1) << 8) | detail::byte_at(rest, 2);
    if (length > detail::DEFAULT_MAX_FRAME) {
      failed_ = true;
      break;
    }
    if (rest.size() < detail::FRAME_HEADER + length) break;
    const auto type = static_cast<std::uint8_t>(rest[3]);
    const auto flags = static_cast<std::uint8_t>(rest[4]);
    const std::uint32_t stream = ((detail::byte_at(rest, 5) << 24) | (detail::byte_at(rest, 6) << 16) |
                                  (detail::byte_at(rest, 7) << 8) | detail::byte_at(rest, 8)) &
                                 0x7FFF'FFFFu;
    if (type == detail::TYPE_SETTINGS && (flags & detail::FLAG_ACK) == 0) {
      out += detail::frame(detail::TYPE_SETTINGS, detail::FLAG_ACK, 0, "");
    } else if (type == detail::TYPE_HEADERS && stream % 2 == 1 && stream > last_stream_) {
      const auto code = std::to_string(status);
      std::string block;
      block.push_back(static_cast<char>(detail::LITERAL_STATUS));
      block.push_back(static_cast<char>(code.size()));
      block += code;
      out += detail::frame(detail::TYPE_HEADERS, detail::FLAG_END_STREAM | detail::FLAG_END_HEADERS, stream, block);
      last_stream_ = stream;
    }
    rest.remove_prefix(detail::FRAME_HEADER + length);
  }
  pending_.erase(0, pending_.size() - rest.size());
  return out;
}

std::string Http2Refusal::goaway() const {
  std::string payload;
  http2_detail::put_u32(payload, last_stream_);
  http2_detail::put_u32(payload, 0);  // NO_ERROR
  return http2_detail::frame(http2_detail::TYPE_GOAWAY, 0, 0, payload);
}

}  // namespace vantorel_host::web_admin::transport
