#pragma once
// The page files, embedded in the program and served from memory.

#include <optional>
#include <string_view>

namespace vantorel_host::web_admin::pages {

struct PageFile {
  std::string_view content_type;
  std::string_view bytes;
};

std::optional<PageFile> find(std::string_view path);

}  // namespace vantorel_host::web_admin::pages
