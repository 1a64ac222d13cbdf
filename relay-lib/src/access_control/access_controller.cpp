/*
 * Builds an AccessController from configured address and public key lists, then answers whether a
 * given address or key may pass. from_config fills four sets and four switches, and ip_allowed and
 * pub_key_allowed each hand a pair of lookups to the same allowed rule. The sets are filled
 * whether or not their switch is on, so a switch decides only if its list is consulted.
 * default_controller takes the same path with just the two deny lists switched on.
 */
#include "relay_lib/access_control/access_controller.hpp"

#include <string>

#include "platform/log.hpp"
#include "relay_lib/config/operator_data.hpp"
#include "relay_lib/config/unicode_text.hpp"

namespace relay_lib::access_control {
namespace {

constexpr std::string_view LOG_TARGET = "relay_lib::access_control";
constexpr std::string_view PARSE_ERROR = "invalid IP address syntax";

void add_addresses(const std::vector<std::string>& entries, std::unordered_set<platform::net::IpAddr>& set) {
  for (const auto& entry : entries) {
    // A bad entry is logged and skipped, so one typing error does not discard the rest of the
    // list. The set also folds duplicates together.
    const std::string_view trimmed = config::trim_white_space(entry);
    if (auto address = platform::net::parse_ip(trimmed)) {
      set.insert(*address);
    } else {
      VLOG_WARN(LOG_TARGET,
                "AccessControl: skipping invalid IP '" + std::string(trimmed) + "': " + std::string(PARSE_ERROR));
    }
  }
}

// Deny wins over allow: with both switches on, an entry found in both lists passes the first test
// and is refused by the second. An allow list that is enabled but empty refuses everything, while
// a disabled list has no effect whatever it holds.
bool allowed(bool allow_enabled, bool allowed_by_list, bool deny_enabled, bool denied_by_list) {
  if (allow_enabled && !allowed_by_list) return false;
  if (deny_enabled && denied_by_list) return false;
  return true;
}

// For the start-up log line: an enabled list of three entries reads "true/3".
std::string pair(bool enabled, std::size_t count) {
  return std::string(enabled ? "true" : "false") + "/" + std::to_string(count);
}

}  // namespace

AccessController AccessController::from_config(const config::AccessControlConfig& config) {
  AccessController controller;
  add_addresses(config.ip_whitelist, controller.ip_whitelist_);
  add_addresses(config.ip_blacklist, controller.ip_blacklist_);
  // These share the set with the configured entries, so they are consulted only while
  // ip_blacklist_enabled_ is on, and they count towards the ip_bl figure logged below.
  for (std::string_view builtin : config::operator_data::builtin_deny_addresses())
    if (auto address = platform::net::parse_ip(builtin)) controller.ip_blacklist_.insert(*address);
  // Keys are copied as they stand, without the trimming that addresses get, so stray spaces in an
  // entry would keep it from matching.
  controller.pub_key_whitelist_.insert(config.pub_key_whitelist.begin(), config.pub_key_whitelist.end());
  controller.pub_key_blacklist_.insert(config.pub_key_blacklist.begin(), config.pub_key_blacklist.end());
  controller.ip_whitelist_enabled_ = config.ip_whitelist_enabled;
  controller.ip_blacklist_enabled_ = config.ip_blacklist_enabled;
  controller.pub_key_whitelist_enabled_ = config.pub_key_whitelist_enabled;
  controller.pub_key_blacklist_enabled_ = config.pub_key_blacklist_enabled;
  VLOG_INFO(LOG_TARGET,
            "AccessControl initialised: ip_wl=" + pair(controller.ip_whitelist_enabled_, controller.ip_whitelist_.size()) +
                " ip_bl=" + pair(controller.ip_blacklist_enabled_, controller.ip_blacklist_.size()) +
                " pk_wl=" + pair(controller.pub_key_whitelist_enabled_, controller.pub_key_whitelist_.size()) +
                " pk_bl=" + pair(controller.pub_key_blacklist_enabled_, controller.pub_key_blacklist_.size()));
  return controller;
}

AccessController AccessController::default_controller() {
  config::AccessControlConfig config;
  config.ip_whitelist_enabled = false;
  config.ip_blacklist_enabled = true;
  config.pub_key_whitelist_enabled = false;
  config.pub_key_blacklist_enabled = true;
  return from_config(config);
}

// Matches whole addresses only; the sets hold no ranges or prefixes.
bool AccessController::ip_allowed(const platform::net::IpAddr& address) const {
  return allowed(ip_whitelist_enabled_, ip_whitelist_.contains(address), ip_blacklist_enabled_,
                 ip_blacklist_.contains(address));
}

bool AccessController::pub_key_allowed(std::string_view key) const {
  const std::string text(key);
  return allowed(pub_key_whitelist_enabled_, pub_key_whitelist_.contains(text), pub_key_blacklist_enabled_,
                 pub_key_blacklist_.contains(text));
}

}  // namespace relay_lib::access_control
