/*
 * Keeps the granted pairs of hidden sender and visible recipient in two mirrored maps, one keyed
 * by each side, so either side can be looked up or revoked directly. Granting and revoking update
 * both maps together and drop an entry once its set is empty. Recipients whose set of senders
 * changed are collected until the publisher takes them. Each entry also stores its key's session,
 * which lets later grants and the check against a view detect a reconnect.
 */
#include "home_runtime/directory/introductions.hpp"

#include <vector>

namespace mesh_vpn::home_runtime::directory::introductions {

namespace introductions_detail {

void erase_identity(IdentitySet& set, std::string_view identity) {
  if (auto found = set.find(identity); found != set.end()) set.erase(found);
}

}  // namespace introductions_detail

using introductions_detail::erase_identity;

// Entries left from an earlier session of either side are revoked first, so an old introduction
// does not carry over into the new session. That cleanup stays in effect even if the grant is then
// refused for capacity.
GrantResult Introductions::grant(const SharingLease& recipient, const SharingLease& sender) {
  const std::string& recipient_id = *recipient.identity;
  const std::string& sender_id = *sender.identity;
  const home::HomeSessionId recipient_session = session_of(recipient);
  const home::HomeSessionId sender_session = session_of(sender);
  if (auto found = by_recipient_.find(recipient_id); found != by_recipient_.end() && found->second.session != recipient_session) {
    revoke_recipient(recipient_id);
  }
  if (auto found = by_sender_.find(sender_id); found != by_sender_.end() && found->second.session != sender_session) {
    revoke_sender(sender_id);
  }
  auto [entry, created] = by_recipient_.try_emplace(recipient_id, Introduced{recipient_session, {}});
  // Repeating an existing grant succeeds without marking the recipient as changed. It is tested
  // before the limit, so a recipient with 8 senders still accepts a repeat of one of them, while a
  // ninth sender is refused.
  if (entry->second.identities.contains(sender_id)) return GrantResult::Granted;
  if (entry->second.identities.size() >= MAX_INTRODUCED_SENDERS) {
    if (created) by_recipient_.erase(entry);  // no entry keeps an empty set
    return GrantResult::Capacity;
  }
  entry->second.identities.insert(sender_id);
  // An existing entry is reused, because try_emplace leaves it as it is; otherwise one is made
  // with the sender's session.
  by_sender_.try_emplace(sender_id, Introduced{sender_session, {}}).first->second.identities.insert(recipient_id);
  changed_.insert(recipient_id);
  return GrantResult::Granted;
}

// The argument must not view the key stored in by_sender_: that key is destroyed before the loop
// uses the argument again.
void Introductions::revoke_sender(std::string_view sender) {
  auto found = by_sender_.find(sender);
  if (found == by_sender_.end()) return;
  // Moved out before the erase, so the loop can still walk the recipients.
  const Introduced introduced = std::move(found->second);
  by_sender_.erase(found);
  for (const std::string& recipient : introduced.identities) {
    changed_.insert(recipient);
    auto entry = by_recipient_.find(recipient);
    if (entry == by_recipient_.end()) continue;
    erase_identity(entry->second.identities, sender);
    if (entry->second.identities.empty()) by_recipient_.erase(entry);
  }
}

void Introductions::revoke_recipient(std::string_view recipient) {
  auto found = by_recipient_.find(recipient);
  if (found == by_recipient_.end()) return;
  const Introduced introduced = std::move(found->second);
  by_recipient_.erase(found);
  for (const std::string& sender : introduced.identities) {
    auto entry = by_sender_.find(sender);
    if (entry == by_sender_.end()) continue;
    erase_identity(entry->second.identities, recipient);
    if (entry->second.identities.empty()) by_sender_.erase(entry);
  }
  changed_.emplace(recipient);
}

// Recipients are marked before the maps are emptied, since their names are lost afterwards.
void Introductions::clear() {
  for (const auto& [recipient, introduced] : by_recipient_) changed_.insert(recipient);
  by_recipient_.clear();
  by_sender_.clear();
}

void Introductions::retain(const DirectoryView& view) {
  // Names are copied and revoked after the loop, because revoking erases entries from the map
  // being walked.
  std::vector<std::string> revoked;
  for (const auto& [sender, introduced] : by_sender_) {
    auto entry = view.entries.find(sender);
    if (entry == view.entries.end() || !entry->second.display_name || !entry->second.lease.hidden ||
        session_of(entry->second.lease) != introduced.session) {
      revoked.push_back(sender);
    }
  }
  for (const std::string& sender : revoked) revoke_sender(sender);
  revoked.clear();
  // Runs on the maps as the sender pass left them, so recipients that lost their last sender are
  // already gone.
  for (const auto& [recipient, introduced] : by_recipient_) {
    auto entry = view.entries.find(recipient);
    if (entry == view.entries.end() || !entry->second.display_name ||
        !has_directory_capability(entry->second.lease) || entry->second.lease.hidden ||
        session_of(entry->second.lease) != introduced.session) {
      revoked.push_back(recipient);
    }
  }
  for (const std::string& recipient : revoked) revoke_recipient(recipient);
}

// A returned set is never empty. The pointer is good until that entry is next changed or erased.
const IdentitySet* Introductions::senders_of(std::string_view recipient) const {
  auto found = by_recipient_.find(recipient);
  return found == by_recipient_.end() ? nullptr : &found->second.identities;
}

const IdentitySet* Introductions::recipients_of(std::string_view sender) const {
  auto found = by_sender_.find(sender);
  return found == by_sender_.end() ? nullptr : &found->second.identities;
}

}  // namespace mesh_vpn::home_runtime::directory::introductions
