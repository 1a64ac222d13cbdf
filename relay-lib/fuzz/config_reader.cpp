// The configuration documents are TOML text: the relay-network document, the seed-relay
// list and the management section of the VPN configuration file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay_lib/config/network_config.hpp"
#include "relay_lib/config/seed_relay_config.hpp"
#include "relay_lib/vpn_management/management_config_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = relay_lib::config::read_network_config(text)) {
    (void)config->validate();
  } else {
    (void)relay_lib::config::to_string(config.error());
  }
  (void)relay_lib::config::read_seed_relay_config(text);
  auto document = relay_lib::config::parse_document(text);
  if (!document && document.error().message == "the text is not a valid TOML document" && text.size() <= 2048) {
    // The nesting scan in front of toml++ never turns a valid document away: what the
    // reader calls not TOML, toml++ refuses too. Only small texts, which cannot nest deep
    // enough to hurt toml++, are handed to it directly.
    try {
      (void)toml::parse(text);
      __builtin_trap();
    } catch (const toml::parse_error&) {
    }
  }
  if (document) {
    if (const toml::node* section = document->get("management")) {
      if (auto management = relay_lib::vpn_management::read_management_config(*section, "management")) {
        (void)management->validate();
        // What is read is written back to the same section.
        const std::string written = relay_lib::vpn_management::write_management_config(*management);
        auto again = relay_lib::config::parse_document(written);
        if (!again) __builtin_trap();
        auto reread = relay_lib::vpn_management::read_management_config(*again->get("management"), "management");
        if (!reread || !(*reread == *management)) __builtin_trap();
      }
    }
  }
  return 0;
}
