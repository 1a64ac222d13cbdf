/*
 * Gives sockets their shared surroundings: random numbers, address queries, source address
 * selection and delivery groups. Rand expands a seed into a ChaCha20 keystream, buffers it in
 * block_ and hands it out four bytes at a time. The address methods all scan ip_addrs, which
 * set_ip_addrs replaces as a whole after checking it, and their list order decides ties. The
 * delivery calls pass straight through to groups.
 */
#include "brastack/socket/context.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "brastack/usage.hpp"

namespace brastack::socket {

// The seed serves as the cipher key and the counter and nonce are fixed, so equal seeds produce
// equal sequences.
Rand::Rand(const Seed& seed) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const std::array<std::uint8_t, 16> counter_and_nonce{};
  if (context == nullptr ||
      EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, seed.data(), counter_and_nonce.data()) != 1) {
    usage_error("the ChaCha20 keystream cannot be set up");
  }
  cipher_ = context;
}

// Ownership of the cipher context moves and the source is left with null, so it is freed once. A
// moved-from Rand may be destroyed or assigned to, but not drawn from.
Rand::Rand(Rand&& other) noexcept
    : cipher_(std::exchange(other.cipher_, nullptr)), block_(other.block_), used_(other.used_) {}

Rand& Rand::operator=(Rand&& other) noexcept {
  // Without this test, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    if (cipher_ != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(cipher_));
    cipher_ = std::exchange(other.cipher_, nullptr);
    block_ = other.block_;
    used_ = other.used_;
  }
  return *this;
}

Rand::~Rand() {
  if (cipher_ != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(cipher_));
}

// Encrypting zeros yields the raw keystream, as the cipher XORs its stream with the input. The
// context keeps its position, so each refill continues where the previous one stopped. block_ must
// have room for the 256 bytes written.
void Rand::refill() {
  std::array<std::uint8_t, 256> zeros{};
  int written = 0;
  if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(cipher_), block_.data(), &written, zeros.data(),
                        static_cast<int>(zeros.size())) != 1 ||
      written != static_cast<int>(zeros.size())) {
    usage_error("the ChaCha20 keystream failed");
  }
  used_ = 0;
}

std::uint32_t Rand::rand_u32() {
  if (used_ + 4 > block_.size()) refill();
  std::uint32_t value;
  // memcpy avoids an unaligned read; the value follows the host's byte order.
  std::memcpy(&value, block_.data() + used_, 4);
  used_ += 4;
  return value;
}

std::optional<wire::ip::Address> Context::first_ipv4_address() const noexcept {
  for (const auto& cidr : ip_addrs) {
    if (cidr.address().is_ipv4()) return cidr.address();
  }
  return std::nullopt;
}

bool Context::is_broadcast_v4(const wire::ip::Ipv4Address& address) const noexcept {
  if (address.is_broadcast()) return true;
  return std::any_of(ip_addrs.begin(), ip_addrs.end(), [&](const wire::ip::Cidr& cidr) {
    const auto broadcast = cidr.broadcast();
    return broadcast && *broadcast == address;
  });
}

bool Context::has_ip_addr(const wire::ip::Address& address) const noexcept {
  return std::any_of(ip_addrs.begin(), ip_addrs.end(),
                     [&](const wire::ip::Cidr& cidr) { return cidr.address() == address; });
}

bool Context::in_same_network(const wire::ip::Address& address) const noexcept {
  return std::any_of(ip_addrs.begin(), ip_addrs.end(),
                     [&](const wire::ip::Cidr& cidr) { return cidr.contains_addr(address); });
}

namespace socket_context_detail {

// RFC 4291 section 2.7 scopes for multicast; unicast link-local and global, and an
// unknown scope above every other for the rest (loopback among them).
int scope_of(const wire::ip::Ipv6Address& address) noexcept {
  // Sits above 15, the largest value the four-bit multicast scope can take.
  constexpr int UNKNOWN_SCOPE = 16;
  if (address.is_multicast()) return address.octets[1] & 0x0f;
  if (address.is_link_local()) return 2;
  // The masks select 2000::/3 and fc00::/7, so unique local addresses such as fd00::1 rank as
  // global.
  if ((address.octets[0] & 0xe0) == 0x20 || (address.octets[0] & 0xfe) == 0xfc) return 14;
  return UNKNOWN_SCOPE;
}

std::size_t common_prefix_bits(const wire::ip::Ipv6Address& a, const wire::ip::Ipv6Address& b) noexcept {
  std::size_t bits = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t difference = a.octets[i] ^ b.octets[i];
    if (difference == 0) {
      bits += 8;
      continue;
    }
    // The first differing byte adds its leading equal bits: 2001:db8:: and 2001:dc0:: share three
    // bytes, then b8 ^ c0 = 78 has one leading zero, giving 25. Identical addresses reach 128.
    bits += static_cast<std::size_t>(std::countl_zero(difference));
    break;
  }
  return bits;
}

}  // namespace socket_context_detail

// For IPv4 the first configured address is used whatever the destination, and the result is empty
// if there is none; the IPv6 branch produces a value even without configured addresses.
std::optional<wire::ip::Address> Context::get_source_address(
    const wire::ip::Address& destination) const noexcept {
  if (destination.is_ipv4()) return first_ipv4_address();
  return wire::ip::Address(get_source_address_ipv6(destination.ipv6()));
}

// Starts from the first IPv6 address and lets later ones displace it. For 2001:db8:1::9 with
// fe80::1/64 and then 2001:db8:1::5/64, the first has scope 2, below both the candidate's 14 and
// the destination's 14, so the second takes over.
wire::ip::Ipv6Address Context::get_source_address_ipv6(
    const wire::ip::Ipv6Address& destination) const noexcept {
  using socket_context_detail::common_prefix_bits;
  using socket_context_detail::scope_of;
  if (destination.is_unspecified()) usage_error("no source address for the unspecified destination");
  const wire::ip::Cidr* first = nullptr;
  for (const auto& cidr : ip_addrs) {
    if (cidr.address().is_ipv6()) {
      first = &cidr;
      break;
    }
  }
  if (destination.is_loopback() || first == nullptr) return wire::ip::IPV6_LOOPBACK;
  // Seeding with first keeps choice non-null, and first is what comes back when the filters below
  // skip every candidate.
  const wire::ip::Cidr* choice = first;
  for (const auto& cidr : ip_addrs) {
    if (!cidr.address().is_ipv6()) continue;
    const wire::ip::Ipv6Address& candidate = cidr.address().ipv6();
    if (candidate.is_unspecified() || candidate.is_multicast()) continue;
    if (destination.is_link_local() && !candidate.is_link_local()) continue;
    const wire::ip::Ipv6Address& current = choice->address().ipv6();
    // Rule 1: prefer the same address.
    if (candidate == destination && current != destination) {
      choice = &cidr;
      continue;
    }
    // Rule 2: prefer the appropriate scope. A current choice of a smaller scope gives way when
    // it is also below the destination's; otherwise a candidate wins only with a scope above
    // the destination's.
    const int current_scope = scope_of(current), candidate_scope = scope_of(candidate),
              destination_scope = scope_of(destination);
    if (current_scope < candidate_scope) {
      if (current_scope < destination_scope) choice = &cidr;
    } else if (candidate_scope > destination_scope) {
      choice = &cidr;
    }
    // Rule 8: prefer the longest matching prefix.
    const wire::ip::Cidr* now_chosen = choice;
    // Capping at the prefix length keeps host bits from counting. Against 2001:db8:1::9, ::5/64
    // and ::8/64 in that network share 124 and 127 bits, yet both score 64.
    const std::size_t candidate_match =
        std::min<std::size_t>(common_prefix_bits(candidate, destination), cidr.prefix_len());
    const std::size_t chosen_match = std::min<std::size_t>(
        common_prefix_bits(now_chosen->address().ipv6(), destination), now_chosen->prefix_len());
    // This runs after the scope rule whatever its outcome, so a longer match can still take the
    // choice. The strict comparison leaves ties with the earlier address.
    if (candidate_match > chosen_match) choice = &cidr;
  }
  return choice->address().ipv6();
}

// The handle returned here is what the admit, update and remove calls below expect; failures come
// back in the Result from groups.
tcp::delivery::Result<tcp::delivery::GroupHandle> Context::add_delivery_group(std::uint64_t backing_capacity,
                                                                              time::Instant at) {
  return groups.insert(backing_capacity, at);
}

tcp::delivery::Result<> Context::admit_delivery_bytes(tcp::delivery::GroupHandle handle,
                                                      std::uint64_t bytes) {
  return groups.admit(handle, bytes);
}

tcp::delivery::Result<tcp::delivery::Report> Context::update_delivery_group(
    tcp::delivery::GroupHandle handle, time::Instant at, const tcp::delivery::GroupInputs& inputs) {
  return groups.update(handle, at, inputs);
}

tcp::delivery::Result<> Context::remove_delivery_group(tcp::delivery::GroupHandle handle) {
  return groups.remove(handle);
}

void Context::set_ip_addrs(std::vector<wire::ip::Cidr> addresses) {
  for (const auto& cidr : addresses) {
    // The unspecified address is let through, which is why source selection has to skip it.
    // Checking the full list before the move means a rejected one does not replace ip_addrs.
    if (!cidr.address().is_unicast() && !cidr.address().is_unspecified()) {
      usage_error("IP address " + cidr.address().to_string() + " is not unicast");
    }
  }
  ip_addrs = std::move(addresses);
}

}  // namespace brastack::socket
