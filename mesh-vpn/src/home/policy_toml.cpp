/*
 * Reads and writes the TOML form of the host policy and the client profile. The two public readers
 * open a table, refuse unlisted keys, collect fields through a chained `FieldReader`, and learn
 * about errors when `finish` is called. Nested values go through the local readers, which share
 * the same node and path signature so that they can be passed as field callbacks. The writers emit
 * the parent table first and then a nested table whose path extends the parent's.
 */
#include "mesh_vpn/home/policy_toml.hpp"

#include <array>
#include <optional>

#include "platform/toml_text/writer.hpp"
#include "toml/values.hpp"

namespace mesh_vpn::home {

namespace {

using platform::toml_text::error_at;
using platform::toml_text::FieldReader;
using platform::toml_text::invalid_type;
using platform::toml_text::ReadResult;

constexpr std::array<std::string_view, 7> HOST_POLICY_KEYS = {
    "display_name",     "generation",     "selected_interface", "approved_networks", "allow_home_internet",
    "strict_resolver", "loopback_resolver_explicitly_accepted",
};
constexpr std::array<std::string_view, 2> HARDWARE_KEYS = {"name", "hardware_address"};
constexpr std::array<std::string_view, 2> ANDROID_KEYS = {"name", "android_network"};
constexpr std::array<std::string_view, 4> CLIENT_PROFILE_KEYS = {"requested_mode", "dns_preferences", "access",
                                                                 "sharing_visibility"};
constexpr std::array<std::string_view, 2> DNS_PREFERENCE_KEYS = {"home_only_strict", "home_internet_strict"};

// Shared by the profile reader and `mode_word`, so the written word is one that the reader
// accepts.
constexpr std::string_view HOME_ONLY_WORD = "home_only";
constexpr std::string_view HOME_INTERNET_WORD = "home_internet";

// Rejects zero and negatives before the cast and before `.value()`, which relies on the input
// being valid. TOML integers arrive here as signed 64-bit values, so the upper half of the u64
// range cannot appear: 1 is accepted, while 0 and -1 give an error that quotes the number.
ReadResult<HomePolicyGeneration> read_generation(const toml::node& node, const std::string& path) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(node, path, "a nonzero u64"));
  if (integer->get() <= 0) {
    return std::unexpected(error_at(node, path,
                                    "invalid value: integer `" + std::to_string(integer->get()) +
                                        "`, expected a nonzero u64"));
  }
  return HomePolicyGeneration::create(static_cast<std::uint64_t>(integer->get())).value();
}

// Exactly six integers of 0 to 255.
std::optional<std::array<std::uint8_t, 6>> hardware_address_of(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr || array->size() != 6) return std::nullopt;
  std::array<std::uint8_t, 6> out{};
  // Each element is range-checked before it is narrowed; without that, 256 would silently become
  // 0. A non-integer element rejects the whole address.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto* integer = array->get(i)->as_integer();
    if (integer == nullptr || integer->get() < 0 || integer->get() > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(integer->get());
  }
  return out;
}

// Tests for an exact key set. Keys in a TOML table are unique, so once each one is known to be
// listed, equal sizes mean that none is missing. A table holding just `name` passes the loop
// against `HARDWARE_KEYS` but fails on size, 1 against 2.
bool has_only_keys(const toml::table& table, std::span<const std::string_view> keys) {
  for (const auto& [key, value] : table) {
    bool listed = false;
    for (std::string_view name : keys) listed = listed || key.str() == name;
    if (!listed) return false;
  }
  return table.size() == keys.size();
}

// The Hardware form first, then the Android form; each needs exactly its two keys.
ReadResult<HomeInterfaceSelection> read_interface_selection(const toml::node& node, const std::string& path) {
  if (const toml::table* table = node.as_table()) {
    const auto* name = table->get_as<std::string>("name");
    // The key check must come before the lookup on the next line is dereferenced, because `get`
    // returns null for an absent key.
    if (name != nullptr && has_only_keys(*table, HARDWARE_KEYS)) {
      if (auto mac = hardware_address_of(*table->get("hardware_address"))) {
        return HomeInterfaceSelection{HardwareInterface{name->get(), *mac}};
      }
    }
    const auto* network = table->get_as<std::int64_t>("android_network");
    // The sign check keeps the cast to u64 from turning -1 into a huge network number; 0 is
    // accepted. A table carrying both `hardware_address` and `android_network` matches neither
    // form, since each form demands exactly two keys.
    if (name != nullptr && network != nullptr && network->get() >= 0 && has_only_keys(*table, ANDROID_KEYS)) {
      return HomeInterfaceSelection{AndroidInterface{name->get(), static_cast<std::uint64_t>(network->get())}};
    }
  }
  // Every mismatch ends in this one message, so a bad address byte is reported against the whole
  // selection rather than against its own element.
  return std::unexpected(error_at(node, path, "data did not match any variant of untagged enum HomeInterfaceSelection"));
}

ReadResult<HomeDnsPreferences> read_dns_preferences(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct HomeDnsPreferences");
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Both keys are optional, so the struct's own initial values are what stands for a key that is
  // left out.
  HomeDnsPreferences preferences;
  fields->deny_unknown(DNS_PREFERENCE_KEYS)
      .optional("home_only_strict", preferences.home_only_strict, platform::toml_text::read_bool)
      .optional("home_internet_strict", preferences.home_internet_strict, platform::toml_text::read_bool);
  return std::move(*fields).finish(preferences);
}

std::string_view mode_word(HomeConnectionMode mode) {
  return mode == HomeConnectionMode::HomeOnly ? HOME_ONLY_WORD : HOME_INTERNET_WORD;
}

}  // namespace

ReadResult<HostHomePolicy> read_host_policy(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct HostHomePolicy");
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::string display_name;
  // These are optionals so that they can start out empty before their field is read.
  std::optional<HomePolicyGeneration> generation;
  std::optional<HomeInterfaceSelection> selection;
  std::vector<platform::net::IpNet> approved;
  bool allow_home_internet = false;
  std::optional<platform::net::SocketAddr> resolver;
  bool loopback_accepted = false;
  fields->deny_unknown(HOST_POLICY_KEYS)
      .required("display_name", display_name, platform::toml_text::read_text)
      .required("generation", generation, read_generation)
      .required("selected_interface", selection, read_interface_selection)
      .required("approved_networks", approved, toml_text::read_ip_net_list)
      .required("allow_home_internet", allow_home_internet, platform::toml_text::read_bool)
      .required("strict_resolver", resolver, toml_text::read_socket_addr)
      .optional("loopback_resolver_explicitly_accepted", loopback_accepted, platform::toml_text::read_bool);
  // This check has to precede the dereferences of `generation`, `selection` and `resolver` below,
  // which count on a successful `finish` meaning that the required fields were filled.
  if (auto read = std::move(*fields).finish(); !read) return std::unexpected(std::move(read.error()));
  return HostHomePolicy{
      .display_name = std::move(display_name),
      .generation = *generation,
      .selected_interface = std::move(*selection),
      .approved_networks = std::move(approved),
      .allow_home_internet = allow_home_internet,
      .strict_resolver = *resolver,
      .loopback_resolver_explicitly_accepted = loopback_accepted,
  };
}

ReadResult<HomeClientProfile> read_client_profile(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct HomeClientProfile");
  if (!fields) return std::unexpected(std::move(fields.error()));
  // No key is required here, so an empty table is acceptable and yields the profile's initial
  // values. Unknown keys are still refused.
  HomeClientProfile profile;
  fields->deny_unknown(CLIENT_PROFILE_KEYS)
      .optional("requested_mode", profile.requested_mode,
                toml_text::word_reader<HomeConnectionMode>("enum HomeConnectionMode", {HOME_ONLY_WORD,
                                                                                      HOME_INTERNET_WORD}))
      .optional("dns_preferences", profile.dns_preferences, read_dns_preferences)
      .optional("access", profile.access,
                toml_text::word_reader<HomeClientAccess>("enum HomeClientAccess", {"paired", "password"}))
      .optional("sharing_visibility", profile.sharing_visibility,
                toml_text::word_reader<sharing::SharingVisibility>("enum SharingVisibility", {"visible", "hidden"}));
  return std::move(*fields).finish(profile);
}

// The argument `path` names the parent table; with `a`, the interface goes to
// `a.selected_interface`. The keys written match the ones that `read_host_policy` requires, plus
// its optional loopback flag, which is written even when false.
std::string write_host_policy(const HostHomePolicy& policy, std::string_view path) {
  std::vector<std::string> networks;
  for (const platform::net::IpNet& network : policy.approved_networks)
    networks.push_back(platform::net::to_string(network));
  platform::toml_text::TableWriter table;
  table.text("display_name", policy.display_name)
      .integer("generation", policy.generation.value())
      .text_array("approved_networks", networks)
      .boolean("allow_home_internet", policy.allow_home_internet)
      .text("strict_resolver", platform::net::to_string(policy.strict_resolver))
      .boolean("loopback_resolver_explicitly_accepted", policy.loopback_resolver_explicitly_accepted);

  platform::toml_text::TableWriter selection;
  selection.text("name", policy.selected_interface.name());
  // The alternative held by the variant decides which second key is written, giving exactly the
  // two-key shape that `read_interface_selection` insists on.
  if (const auto* hardware = std::get_if<HardwareInterface>(&policy.selected_interface.form)) {
    std::vector<std::string> bytes;
    // Bytes are written as decimal numbers, so 0xff becomes 255, and go through `array` rather
    // than `text_array` because the reader accepts integers, not strings.
    for (std::uint8_t byte : hardware->hardware_address) bytes.push_back(std::to_string(byte));
    selection.array("hardware_address", bytes);
  } else {
    selection.integer("android_network", std::get<AndroidInterface>(policy.selected_interface.form).android_network);
  }
  // The parent's keys must come before the nested table: in TOML, a key after a table header
  // belongs to that header.
  return platform::toml_text::table_text(path, table) + "\n" +
         platform::toml_text::table_text(std::string(path) + ".selected_interface", selection);
}

std::string write_client_profile(const HomeClientProfile& profile, std::string_view path) {
  platform::toml_text::TableWriter table;
  table.text("requested_mode", mode_word(profile.requested_mode));
  // `access` and `sharing_visibility` are written just for `Password` and `Hidden`. The other
  // values are expressed by leaving the key out, so reading them back depends on the initial
  // values in `HomeClientProfile`; changing those would change what existing text means.
  if (profile.access == HomeClientAccess::Password) table.text("access", "password");
  if (profile.sharing_visibility == sharing::SharingVisibility::Hidden) table.text("sharing_visibility", "hidden");
  platform::toml_text::TableWriter preferences;
  preferences.boolean("home_only_strict", profile.dns_preferences.home_only_strict)
      .boolean("home_internet_strict", profile.dns_preferences.home_internet_strict);
  return platform::toml_text::table_text(path, table) + "\n" +
         platform::toml_text::table_text(std::string(path) + ".dns_preferences", preferences);
}

}  // namespace mesh_vpn::home
