/*
 * Turns raw rtnetlink datagrams into records, or into a yes or no about interface changes.
 * Messages cuts a datagram into messages and Attributes cuts a payload into attributes, both by
 * taking length-checked pieces off a shrinking span. The read functions build on them to make at
 * most one record per message. read_dump_datagram appends to the caller's records across several
 * datagrams, while is_interface_change keeps nothing. The spans point into the caller's buffer,
 * which must stay unchanged during a call; the records hold copies.
 */
#include "home_setup/netlink_messages.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/utf8.hpp"

namespace mesh_vpn::home_setup::netlink {

namespace netlink_detail {

constexpr std::size_t HEADER_LEN = sizeof(nlmsghdr);  // 16
constexpr std::size_t LINK_HEADER_LEN = sizeof(ifinfomsg);
constexpr std::size_t ADDRESS_HEADER_LEN = sizeof(ifaddrmsg);
constexpr std::size_t ROUTE_HEADER_LEN = sizeof(rtmsg);
constexpr std::size_t ATTRIBUTE_HEADER_LEN = sizeof(rtattr);
// Linux allows 16 bytes for an interface name including the terminating NUL, which leaves 15 for
// the text.
constexpr std::size_t INTERFACE_NAME_MAX = 15;

// Netlink starts messages and attributes on 4-byte boundaries, but their length fields leave out
// the padding. A length of 13 gives (13 + 3) & ~3 = 16, and 16 stays 16.
constexpr std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Copies the bytes instead of casting the pointer, since the data need not be aligned for T.
// Nothing is checked here: the caller must know that at + sizeof(T) lies within bytes.
template <class T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// One message of a datagram: its type and its payload (after the header).
struct Message {
  std::uint16_t type;
  std::uint32_t sequence;
  std::span<const std::uint8_t> payload;
};

// Walks the whole messages of a datagram; stops at the first header that does not fit.
class Messages {
 public:
  explicit Messages(std::span<const std::uint8_t> datagram) : rest_(datagram) {}

  // The offsets follow nlmsghdr: length at 0, type at 4, sequence at 8. An empty result means
  // either a clean end or a message that does not fit, and malformed() tells which.
  std::optional<Message> next() {
    if (rest_.size() < HEADER_LEN) return malformed_if_left();
    const auto length = load<std::uint32_t>(rest_, 0);
    // The length includes the header, so a value below 16 would make the payload size wrap around,
    // and a length of 0 would never move the walk forward.
    if (length < HEADER_LEN || length > rest_.size()) return malformed_if_left();
    const Message message{load<std::uint16_t>(rest_, 4), load<std::uint32_t>(rest_, 8),
                          rest_.subspan(HEADER_LEN, length - HEADER_LEN)};
    // The last message may arrive without its padding, so the step is capped: with 18 bytes left
    // and a length of 18, the aligned step of 20 would run past the end.
    rest_ = rest_.subspan(std::min(align4(length), rest_.size()));
    return message;
  }
  bool malformed() const { return malformed_; }

 private:
  // Leftover bytes make the datagram malformed, an exact end does not. Since rest_ is then
  // emptied, another next() would clear the mark again, so malformed() has to be read after the
  // first empty result.
  std::optional<Message> malformed_if_left() {
    malformed_ = !rest_.empty();
    rest_ = {};
    return std::nullopt;
  }

  std::span<const std::uint8_t> rest_;
  bool malformed_ = false;
};

struct Attribute {
  std::uint16_t type;
  std::span<const std::uint8_t> value;
};

// Walks the attributes of a payload; stops at the first one that does not fit.
class Attributes {
 public:
  explicit Attributes(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // A bad tail leaves no mark here, unlike in Messages: the attributes before it still count and
  // the caller sees an ordinary end.
  std::optional<Attribute> next() {
    if (rest_.size() < ATTRIBUTE_HEADER_LEN) return std::nullopt;
    const auto length = load<std::uint16_t>(rest_, 0);
    if (length < ATTRIBUTE_HEADER_LEN || length > rest_.size()) return std::nullopt;
    // The top bits mark nested and byte-order attributes; the type is the rest.
    const Attribute attribute{static_cast<std::uint16_t>(load<std::uint16_t>(rest_, 2) & NLA_TYPE_MASK),
                              rest_.subspan(ATTRIBUTE_HEADER_LEN, length - ATTRIBUTE_HEADER_LEN)};
    // For the name "eth0" with its NUL the length is 4 + 5 = 9, and the next attribute starts 12
    // bytes on.
    rest_ = rest_.subspan(std::min(align4(length), rest_.size()));
    return attribute;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// A string attribute without its terminating NUL (and whatever follows one).
std::string_view attribute_text(std::span<const std::uint8_t> value) {
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  // Without a NUL, find gives npos and substr keeps the whole value.
  return text.substr(0, text.find('\0'));
}

// The size must match exactly; a shorter or longer value is treated as if the attribute were
// absent.
std::optional<std::uint32_t> attribute_u32(std::span<const std::uint8_t> value) {
  if (value.size() != sizeof(std::uint32_t)) return std::nullopt;
  return load<std::uint32_t>(value, 0);
}

// The family comes from the message header and must agree with the size of the value, so 16 bytes
// under AF_INET give no address.
std::optional<platform::net::IpAddr> attribute_address(std::uint8_t family, std::span<const std::uint8_t> value) {
  if (family == AF_INET && value.size() == 4) return platform::net::IpAddr::v4({value[0], value[1], value[2], value[3]});
  if (family == AF_INET6 && value.size() == 16) {
    platform::net::V6Octets octets;
    std::memcpy(octets.data(), value.data(), octets.size());
    return platform::net::IpAddr::v6(octets);
  }
  return std::nullopt;
}

std::optional<LinkRecord> read_link(std::span<const std::uint8_t> payload) {
  if (payload.size() < LINK_HEADER_LEN) return std::nullopt;
  const auto header = load<ifinfomsg>(payload, 0);
  // The field is signed and valid indexes start at 1, so this check also makes the cast below
  // lossless.
  if (header.ifi_index <= 0) return std::nullopt;
  LinkRecord link;
  link.index = static_cast<std::uint32_t>(header.ifi_index);
  link.hardware_type = header.ifi_type;
  link.flags = header.ifi_flags;
  Attributes attributes(payload.subspan(LINK_HEADER_LEN));
  for (auto attribute = attributes.next(); attribute; attribute = attributes.next()) {
    switch (attribute->type) {
      case IFLA_IFNAME:
        link.name = std::string(attribute_text(attribute->value));
        break;
      case IFLA_ADDRESS:
        // Some link types have addresses of another length, such as the 20 bytes of InfiniBand.
        // They leave hardware_address empty, but the link itself is kept.
        if (attribute->value.size() == std::tuple_size_v<HardwareAddress>) {
          HardwareAddress address;
          std::memcpy(address.data(), attribute->value.data(), address.size());
          link.hardware_address = address;
        }
        break;
      case IFLA_OPERSTATE:
        if (attribute->value.size() == 1) link.operstate = attribute->value[0];
        break;
      case IFLA_LINKINFO: {
        // The value of IFLA_LINKINFO is itself a list of attributes, hence the second walk.
        Attributes info(attribute->value);
        for (auto entry = info.next(); entry; entry = info.next()) {
          if (entry->type == IFLA_INFO_KIND) link.kind = std::string(attribute_text(entry->value));
        }
        break;
      }
      default:
        break;
    }
  }
  // A name the system could not have given, or one no text can carry, is no interface of ours.
  if (link.name.empty() || link.name.size() > INTERFACE_NAME_MAX || !platform::is_valid_utf8(link.name)) {
    return std::nullopt;
  }
  return link;
}

std::optional<AddressRecord> read_address(std::span<const std::uint8_t> payload) {
  if (payload.size() < ADDRESS_HEADER_LEN) return std::nullopt;
  const auto header = load<ifaddrmsg>(payload, 0);
  std::optional<platform::net::IpAddr> address;
  std::optional<platform::net::IpAddr> local;
  Attributes attributes(payload.subspan(ADDRESS_HEADER_LEN));
  for (auto attribute = attributes.next(); attribute; attribute = attributes.next()) {
    // Both are collected and the choice waits until the loop has ended, so it does not depend on
    // which attribute comes first.
    if (attribute->type == IFA_ADDRESS) address = attribute_address(header.ifa_family, attribute->value);
    if (attribute->type == IFA_LOCAL) local = attribute_address(header.ifa_family, attribute->value);
  }
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours wherever present.
  const std::optional<platform::net::IpAddr> ours = local ? local : address;
  // The prefix may not be longer than the address: at most 32 for IPv4 and 128 for IPv6.
  if (!ours || header.ifa_index == 0 || header.ifa_prefixlen > ours->bit_width()) return std::nullopt;
  return AddressRecord{header.ifa_index, *ours, header.ifa_prefixlen};
}

std::optional<DefaultRoute> read_default_route(std::span<const std::uint8_t> payload) {
  if (payload.size() < ROUTE_HEADER_LEN) return std::nullopt;
  const auto header = load<rtmsg>(payload, 0);
  // A destination length of 0 matches every address, which is what makes a route a default one.
  // Types such as blackhole or unreachable lead to no interface and are left out.
  if (header.rtm_dst_len != 0 || header.rtm_type != RTN_UNICAST) return std::nullopt;
  if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return std::nullopt;
  // The header field has only 8 bits, so RTA_TABLE, which carries the full 32-bit number, replaces
  // it where present.
  std::uint32_t table = header.rtm_table;
  std::optional<std::uint32_t> interface_index;
  // A route without RTA_PRIORITY keeps 0, the value that wins when default routes are compared.
  std::uint32_t priority = 0;
  Attributes attributes(payload.subspan(ROUTE_HEADER_LEN));
  for (auto attribute = attributes.next(); attribute; attribute = attributes.next()) {
    const auto value = attribute_u32(attribute->value);
    if (attribute->type == RTA_TABLE && value) table = *value;
    if (attribute->type == RTA_OIF && value) interface_index = *value;
    if (attribute->type == RTA_PRIORITY && value) priority = *value;
  }
  if (table != RT_TABLE_MAIN || !interface_index || *interface_index == 0) return std::nullopt;
  return DefaultRoute{*interface_index, priority,
                      header.rtm_family == AF_INET ? platform::net::IpFamily::V4 : platform::net::IpFamily::V6};
}

}  // namespace netlink_detail

// Only the type and the size of the fixed header matter, not the contents. A broken tail is no
// error here, because the whole messages before it have already been judged.
bool is_interface_change(std::span<const std::uint8_t> datagram) {
  using namespace netlink_detail;
  Messages messages(datagram);
  for (auto message = messages.next(); message; message = messages.next()) {
    switch (message->type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (message->payload.size() >= LINK_HEADER_LEN) return true;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (message->payload.size() >= ADDRESS_HEADER_LEN) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// After an error, records may hold a part of the dump, so the caller should discard it.
std::expected<DumpProgress, std::string> read_dump_datagram(std::span<const std::uint8_t> datagram,
                                                            std::uint32_t sequence, DumpRecords& records) {
  using namespace netlink_detail;
  Messages messages(datagram);
  for (auto message = messages.next(); message; message = messages.next()) {
    if (message->sequence != sequence) continue;  // an answer to some earlier request
    switch (message->type) {
      case NLMSG_DONE:
        return DumpProgress::Done;
      case NLMSG_ERROR: {
        if (message->payload.size() < sizeof(std::int32_t)) return std::unexpected(std::string("netlink reply is malformed"));
        const auto error = load<std::int32_t>(message->payload, 0);
        if (error == 0) break;  // an acknowledgement
        // The kernel reports a negated errno between -1 and -4095: -1 becomes 1, EPERM. Other
        // nonzero values cannot be an errno and are reported as EPROTO.
        const int code = error < 0 && error > -4096 ? -error : EPROTO;
        return std::unexpected(std::error_code(code, std::system_category()).message());
      }
      case RTM_NEWLINK:
        if (auto link = read_link(message->payload)) records.links.push_back(std::move(*link));
        break;
      case RTM_NEWADDR:
        if (auto address = read_address(message->payload)) records.addresses.push_back(*address);
        break;
      case RTM_NEWROUTE:
        if (auto route = read_default_route(message->payload)) records.default_routes.push_back(*route);
        break;
      default:
        break;
    }
    // The bound covers the three lists together and all datagrams so far. Exactly 65,536 records
    // still pass; one more is refused.
    if (records.size() > DUMP_RECORDS_MAX) return std::unexpected(std::string("netlink reply exceeded its bound"));
  }
  // Only the end of the walk shows whether bytes were left over. Records from the messages before
  // the bad one have been appended by then.
  if (messages.malformed()) return std::unexpected(std::string("netlink reply is malformed"));
  return DumpProgress::More;
}

}  // namespace mesh_vpn::home_setup::netlink
