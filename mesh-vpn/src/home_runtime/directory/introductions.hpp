#pragma once
// The introductions of hidden members: a hidden member (the sender) that the host introduced
// to a visible member (the recipient) appears in that recipient's directory, and only there,
// while both keep the Home sessions they had at the grant, the sender stays hidden and the
// recipient stays a visible confirmed member with the directory capability. A recipient has
// at most 8 introduced senders. Owned by the publisher task; no lock.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "home_runtime/directory/view.hpp"

namespace mesh_vpn::home_runtime::directory::introductions {

inline constexpr std::size_t MAX_INTRODUCED_SENDERS = 8;

using IdentitySet = std::set<std::string, std::less<>>;

enum class GrantResult : std::uint8_t { Granted, Capacity };

class Introductions {
 public:
  GrantResult grant(const SharingLease& recipient, const SharingLease& sender);
  void revoke_sender(std::string_view sender);
  void revoke_recipient(std::string_view recipient);
  // Every introduction ends (file sharing was turned off).
  void clear();
  // Ends what the view no longer supports.
  void retain(const DirectoryView& view);

  // The recipients whose introduced senders changed since the last call.
  IdentitySet take_changed() { return std::exchange(changed_, {}); }
  // The senders introduced to the recipient, in identity byte order; null when none.
  const IdentitySet* senders_of(std::string_view recipient) const;
  const IdentitySet* recipients_of(std::string_view sender) const;

 private:
  struct Introduced {
    home::HomeSessionId session;  // of the map's key when its entry was made
    IdentitySet identities;
  };
  using IntroducedMap = std::map<std::string, Introduced, std::less<>>;

  IntroducedMap by_recipient_;
  IntroducedMap by_sender_;
  IdentitySet changed_;
};

}  // namespace mesh_vpn::home_runtime::directory::introductions
