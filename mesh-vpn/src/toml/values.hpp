#pragma once
// Value readers for the engine's TOML files, in the form of the relay library's readers:
// (node, path) -> ReadResult<T>, with the failing key and its place in the error.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip.hpp"
#include "platform/toml_text/reader.hpp"

namespace mesh_vpn::toml_text {

using platform::toml_text::ReadResult;

ReadResult<platform::net::IpAddr> read_ip_addr(const toml::node& node, const std::string& path);
ReadResult<platform::net::IpNet> read_ip_net(const toml::node& node, const std::string& path);
ReadResult<platform::net::SocketAddr> read_socket_addr(const toml::node& node, const std::string& path);
ReadResult<std::vector<platform::net::IpAddr>> read_ip_addr_list(const toml::node& node,
                                                                 const std::string& path);
ReadResult<std::vector<platform::net::IpNet>> read_ip_net_list(const toml::node& node,
                                                               const std::string& path);

// A unit-variant enumeration written as one of `words`: the index of the word. Another
// string is "unknown variant `x`, expected `a` or `b`"; another type "..., expected <type_name>".
ReadResult<std::size_t> read_word(const toml::node& node, const std::string& path, std::string_view type_name,
                                  const std::vector<std::string_view>& words);

// A reader of an enumeration E whose values are numbered as `words`.
template <class E>
auto word_reader(std::string_view type_name, std::initializer_list<std::string_view> words) {
  return [type_name, kept = std::vector<std::string_view>(words)](const toml::node& node,
                                                                  const std::string& path) -> ReadResult<E> {
    auto index = read_word(node, path, type_name, kept);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  };
}

}  // namespace mesh_vpn::toml_text
