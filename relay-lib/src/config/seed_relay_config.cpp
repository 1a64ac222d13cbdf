#include "relay_lib/config/seed_relay_config.hpp"

#include "relay_lib/config/toml_reader.hpp"

namespace relay_lib::config {

namespace {

ReadResult<SeedRelay> read_seed_relay(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct SeedRelay");
  if (!fields) return std::unexpected(std::move(fields.error()));
  SeedRelay relay;
  fields->required("address", relay.address, read_text)
      .optional("name", relay.name, read_text)
      .optional("region", relay.region, read_text);
  return std::move(*fields).finish(std::move(relay));
}

ReadResult<std::vector<SeedRelay>> read_relays(const toml::node& node, const std::string& path) {
  return read_table_array<SeedRelay>(node, path, read_seed_relay);
}

}  // namespace

ReadResult<SeedRelayConfig> read_seed_relay_config(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  SeedRelayConfig config;
  FieldReader fields = FieldReader::root(*document);
  fields.required("relay", config.relay, read_relays);
  return std::move(fields).finish(std::move(config));
}

}  // namespace relay_lib::config
