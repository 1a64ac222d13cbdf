/*
 * Turns single TOML nodes into addresses, networks, lists of these and word indexes, and reports a
 * failure as an error built from the node and its key path. The address readers differ only in the
 * parse function and the expected phrase they hand to one shared helper, and the list readers
 * apply the single-value readers to their elements. Nothing here keeps state, so calls may come in
 * any order.
 */
#include "toml/values.hpp"

#include "platform/toml_text/writer.hpp"

namespace mesh_vpn::toml_text {

namespace {

using platform::toml_text::error_at;
using platform::toml_text::invalid_type;

// A node that is not a string gets a type error, while a string that does not parse gets an error
// quoting its text. Whatever detail the parser gives is dropped in favour of `expected`.
template <class T, class Parse>
ReadResult<T> read_parsed_text(const toml::node& node, const std::string& path, std::string_view expected,
                               Parse parse) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(invalid_type(node, path, expected));
  auto value = parse(text->get());
  if (!value) {
    return std::unexpected(error_at(node, path,
                                    "invalid value: string " + platform::toml_text::toml_string(text->get()) +
                                        ", expected " + std::string(expected)));
  }
  return *value;
}

template <class T, class Reader>
ReadResult<std::vector<T>> read_value_list(const toml::node& node, const std::string& path, Reader read) {
  return platform::toml_text::read_table_array<T>(node, path, read);
}

// Two words give "`a` or `b`", three give "`a`, `b`, or `c`"; one word stands alone and an empty
// list gives an empty string.
std::string expected_words(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += (i + 1 == words.size()) ? (words.size() == 2 ? " or " : ", or ") : ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

}  // namespace

ReadResult<platform::net::IpAddr> read_ip_addr(const toml::node& node, const std::string& path) {
  return read_parsed_text<platform::net::IpAddr>(node, path, "IP address", platform::net::parse_ip);
}

ReadResult<platform::net::IpNet> read_ip_net(const toml::node& node, const std::string& path) {
  return read_parsed_text<platform::net::IpNet>(node, path, "IP network", platform::net::parse_net);
}

ReadResult<platform::net::SocketAddr> read_socket_addr(const toml::node& node, const std::string& path) {
  return read_parsed_text<platform::net::SocketAddr>(node, path, "socket address",
                                                     platform::net::parse_socket_addr);
}

ReadResult<std::vector<platform::net::IpAddr>> read_ip_addr_list(const toml::node& node,
                                                                 const std::string& path) {
  return read_value_list<platform::net::IpAddr>(node, path, read_ip_addr);
}

ReadResult<std::vector<platform::net::IpNet>> read_ip_net_list(const toml::node& node,
                                                               const std::string& path) {
  return read_value_list<platform::net::IpNet>(node, path, read_ip_net);
}

ReadResult<std::size_t> read_word(const toml::node& node, const std::string& path, std::string_view type_name,
                                  const std::vector<std::string_view>& words) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(invalid_type(node, path, type_name));
  // The match is exact, case included, and the first equal word wins. The order of `words`
  // matters, because word_reader casts this index straight to its enumeration.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (text->get() == words[i]) return i;
  }
  return std::unexpected(
      error_at(node, path, "unknown variant `" + text->get() + "`, expected " + expected_words(words)));
}

}  // namespace mesh_vpn::toml_text
