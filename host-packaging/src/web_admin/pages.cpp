#include "web_admin/pages.hpp"

#include <array>
#include <utility>

namespace vantorel_host::web_admin::pages {

namespace pages_detail {

// The page shell; its cards and script grow with the handlers behind them.
constexpr std::string_view INDEX = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantorel Home</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/admin.css">
<script src="/admin.js" defer></script>
</head>
<body>
<main id="app"><h1>Vantorel Home</h1><p id="state">Loading…</p></main>
</body>
</html>
)";

constexpr std::string_view STYLE = R"(body { font-family: system-ui, sans-serif; margin: 2rem; color: #1d1d1f; }
main { max-width: 40rem; margin: 0 auto; }
)";

constexpr std::string_view SCRIPT = R"("use strict";
(async () => {
  const state = document.getElementById("state");
  try {
    const answer = await fetch("/api/status", { credentials: "same-origin" });
    state.textContent = answer.ok ? "Signed in." : "Sign in to manage this home.";
  } catch (error) {
    state.textContent = "The administration cannot be reached.";
  }
})();
)";

constexpr std::string_view ICON =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="M8 1 1 7h2v8h4v-5h2v5h4V7h2z" fill="#1d6fd6"/></svg>)";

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
