#include "launcher/setup_page.hpp"

#include <system_error>

#include "platform/bytes.hpp"
#include "platform/secret.hpp"
#include "web_admin/claim/claim.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::launcher {

namespace setup_page_detail {

std::string attribute(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace setup_page_detail

std::string setup_page_text(const std::string& address) {
  const std::string target = setup_page_detail::attribute(address);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\">\n<title>Vantorel</title>\n</head>\n<body>\n"
         "<p><a href=\"" + target + "\">Open Vantorel administration</a></p>\n"
         "<script>location.replace(document.links[0].href);</script>\n</body>\n</html>\n";
}

std::expected<std::filesystem::path, Error> write_setup_page(const std::string& address) {
  const auto folders = web_admin::claim::setup_page_folders();
  if (folders.empty()) {
    return std::unexpected(Error("neither XDG_RUNTIME_DIR nor HOME names an absolute folder")
                               .context("cannot prepare the Vantorel setup page"));
  }
  const auto& folder = folders.front();
  // The folder is the host's own: private to this user, and refused when another user holds it.
  if (const auto made = web_admin::storage::private_directory(folder); !made) {
    return std::unexpected(Error(made.error().message).context("cannot prepare the Vantorel setup page"));
  }
  const auto page = folder / web_admin::claim::SETUP_PAGE_FILE;
  std::string text = setup_page_text(address);
  auto written = web_admin::storage::write(folder, page, platform::as_bytes(text));
  platform::secure_wipe(text.data(), text.size());
  if (!written) {
    return std::unexpected(Error(written.error().message).context("cannot prepare the Vantorel setup page"));
  }
  return page;
}

std::string file_address(const std::filesystem::path& file) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : file.string()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace vantorel_host::launcher
