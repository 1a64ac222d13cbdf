// Log filter directives from the environment: any text parses to a filter or a typed error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filter = Filter::parse(text);
  if (!filter) {
    if (filter.error().directive.size() > 128 || to_string(filter.error()).empty()) std::abort();
    return 0;
  }
  // Ask about the input's own pieces as targets: the answer must follow max_level().
  for (std::string_view target : {text, text.substr(0, text.find('=')), text.substr(text.find_last_of(',') + 1),
                                  std::string_view("mesh_vpn::service")}) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      if (filter->enabled(target, level) && level > filter->max_level()) std::abort();
    }
  }
  return 0;
}
