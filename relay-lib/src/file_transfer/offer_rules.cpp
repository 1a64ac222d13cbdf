#include "relay_lib/file_transfer/offer_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "../util/utf8.hpp"

namespace relay_lib::file_transfer {

namespace {

// Inclusive ranges, sorted.
constexpr std::array<std::pair<char32_t, char32_t>, 22> FORMAT_CHARACTERS = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},   {0x200E, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool is_forbidden_name_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_forbidden_name_format_character(c);
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES) return false;
  // A name that is not UTF-8 could never be decoded again, so it is refused like a
  // forbidden character.
  return util::for_each_code_point(name, [](char32_t c) { return !is_forbidden_name_character(c); });
}

// RFC 6838 restricted-name: a letter or digit, then letters, digits and "!#$&-^_.+".
bool is_media_token(std::string_view token) {
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (token.empty() || !alphanumeric(token.front())) return false;
  return std::all_of(token.begin() + 1, token.end(), [&](char c) {
    return alphanumeric(c) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
  });
}

bool valid_media_type(std::string_view media_type) {
  if (media_type.size() > MAX_MEDIA_TYPE_BYTES) return false;
  auto slash = media_type.find('/');
  if (slash == std::string_view::npos) return false;
  return is_media_token(media_type.substr(0, slash)) && is_media_token(media_type.substr(slash + 1));
}

}  // namespace

bool is_forbidden_name_format_character(char32_t character) {
  auto after = std::upper_bound(FORMAT_CHARACTERS.begin(), FORMAT_CHARACTERS.end(), character,
                                [](char32_t c, const auto& range) { return c < range.first; });
  return after != FORMAT_CHARACTERS.begin() && character <= std::prev(after)->second;
}

std::expected<void, FileTransferWireError> check_offer(const Offer& offer) {
  if (offer.size > MAX_FILE_BYTES) return std::unexpected(FileTransferWireError::FileTooLarge);
  std::uint64_t expected_chunks = offer.size / CHUNK_BYTES + (offer.size % CHUNK_BYTES != 0 ? 1 : 0);
  if (offer.chunk_count != expected_chunks) return std::unexpected(FileTransferWireError::InconsistentOffer);
  if (!valid_name(offer.name)) return std::unexpected(FileTransferWireError::InvalidName);
  if (offer.media_type && !valid_media_type(*offer.media_type)) {
    return std::unexpected(FileTransferWireError::Malformed);
  }
  return {};
}

}  // namespace relay_lib::file_transfer
