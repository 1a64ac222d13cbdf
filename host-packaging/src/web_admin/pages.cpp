#include "web_admin/pages.hpp"

#include <array>
#include <utility>

namespace vantorel_host::web_admin::pages {

namespace pages_detail {

// INDEX, STYLE, SCRIPT and ICON: the files of the page folder, embedded by the build.
#include "web_admin_page_files.inc"

constexpr std::array<std::pair<std::string_view, PageFile>, 4> FILES = {{
    {"/", {"text/html; charset=utf-8", INDEX}},
    {"/favicon.svg", {"image/svg+xml", ICON}},
    {"/admin.css", {"text/css", STYLE}},
    {"/admin.js", {"application/javascript", SCRIPT}},
}};

}  // namespace pages_detail

std::optional<PageFile> find(std::string_view path) {
  for (const auto& [name, file] : pages_detail::FILES) {
    if (name == path) return file;
  }
  return std::nullopt;
}

}  // namespace vantorel_host::web_admin::pages
