#include "web_admin/handlers/settings.hpp"

#include <array>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "web_admin/body.hpp"
#include "web_admin/handlers/answers.hpp"
#include "web_admin/status.hpp"

namespace vantorel_host::web_admin::settings {

namespace settings_detail {

// The texts of one endpoint; the three word some of them differently.
struct Texts {
  std::string_view unauthorized;
  std::string_view busy;
  std::string_view refused;
  unsigned refused_status;
  std::string_view status_unavailable;
  std::string_view interrupted;
};

constexpr Texts DNS_TEXTS{
    "This settings request could not be authorized.",
    "Another host action is in progress. Refresh status and try again.",
    "Use unique, valid DNS server IP addresses. Unspecified, multicast and VPN tunnel addresses are not allowed.",
    422,
    "The host settings could not be read. Refresh status before trying again.",
    "The settings operation was interrupted. Refresh status to check your host.",
};
constexpr Texts HOST_NAME_TEXTS{
    "This name change could not be authorized.",
    "Another host action is in progress. Try again when it finishes.",
    "Choose a short host name without control characters.",
    422,
    "The name was saved. Refresh status to check your host.",
    "The name change was interrupted. Refresh status before trying again.",
};
constexpr Texts ACCESS_TEXTS{
    "Sign in to your host before changing VPN access.",
    "Another host action is in progress. Refresh status and try again.",
    // The access choice is checked with the save; a refusal there answers as a failed save.
    "Host settings could not be saved. Check storage and file permissions before trying again.",
    507,
    "Access settings were saved. Refresh status to check your host.",
    "The access change was interrupted. Refresh status before trying again.",
};
constexpr std::string_view UNREADABLE = "The host settings could not be read.";

bool white_space(char32_t scalar) {
  return (scalar >= 0x09 && scalar <= 0x0d) || scalar == 0x20 || scalar == 0x85 || scalar == 0xa0 ||
         scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200a) || scalar == 0x2028 || scalar == 0x2029 ||
         scalar == 0x202f || scalar == 0x205f || scalar == 0x3000;
}

bool control(char32_t scalar) { return scalar <= 0x1f || (scalar >= 0x7f && scalar <= 0x9f); }

// The scalar starting at `at` and its length; the text is valid UTF-8 (it came from JSON).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (at + length > text.size()) return {0xfffd, text.size() - at};
  char32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
  for (std::size_t k = 1; k < length; ++k) scalar = scalar << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3f);
  return {scalar, length};
}

// The start of the last scalar before `end`.
std::size_t previous(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
  return at;
}

platform::runtime::Task<std::expected<void, unsigned>> restart(std::shared_ptr<Administration> administration) {
  administration->backend->stop();
  auto stopping = await_backend(administration, false);
  if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(stopped.error());
  if (auto started = administration->backend->start(); !started) co_return std::unexpected(503u);
  auto starting = await_backend(administration, true);
  auto running = co_await std::move(starting);
  if (!running) co_return std::unexpected(503u);
  co_return std::expected<void, unsigned>{};
}

// The part each endpoint runs in a task of its own: it owns the permit, so the change goes to
// its end even when the request has gone.
platform::runtime::Task<Response> change_task(std::shared_ptr<Administration> administration,
                                              platform::runtime::SemaphorePermit permit,
                                              std::shared_ptr<const Prepared> prepared,
                                              std::optional<std::string> host_name,
                                              const Texts* texts) {
  auto applying = apply_settings(administration, std::move(prepared), std::move(host_name));
  const auto applied = co_await std::move(applying);
  if (!applied) co_return handlers::failure(applied.error().status, applied.error().message);
  const auto status = status::snapshot(*administration);
  permit.release();
  if (!status) co_return handlers::failure(500, texts->status_unavailable);
  co_return Response::json(200, status->dump());
}

// Session, permit, the prepared configuration, and the change in its task.
platform::runtime::Task<Response> run_change(std::shared_ptr<Administration> administration, const Request& request,
                                             Change change, const Texts& texts) {
  if (!request.kind) co_return handlers::failure(500, texts.unauthorized);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return handlers::failure(authorized.error(), texts.unauthorized);
  auto permit = administration->host_action.try_acquire();
  if (!permit) co_return handlers::failure(409, texts.busy);
  if (change.host_name) {
    change.host_name = std::string(trim(*change.host_name));
    if (!valid_host_name(*change.host_name)) co_return handlers::failure(texts.refused_status, texts.refused);
  }
  if (!administration->host_settings) co_return handlers::failure(500, UNREADABLE);
  auto prepared = administration->host_settings->prepare(change);
  if (!prepared) {
    co_return prepared.error() == HostSettings::PrepareError::Unreadable ? handlers::failure(500, UNREADABLE)
                                                                         : handlers::failure(texts.refused_status, texts.refused);
  }
  auto task = platform::runtime::spawn(change_task(administration, std::move(*permit), std::move(*prepared),
                                                   std::move(change.host_name), &texts));
  auto joined = co_await std::move(task);
  if (!joined) co_return handlers::failure(500, texts.interrupted);
  co_return std::move(*joined);
}

}  // namespace settings_detail

std::string_view trim(std::string_view text) {
  using namespace settings_detail;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [scalar, length] = decode(text, begin);
    if (!white_space(scalar)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto at = previous(text, end);
    if (!white_space(decode(text, at).first)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

bool valid_host_name(std::string_view name) {
  if (name.empty() || name.size() > HOST_NAME_MAX_BYTES || trim(name) != name) return false;
  for (std::size_t at = 0; at < name.size();) {
    const auto [scalar, length] = settings_detail::decode(name, at);
    if (settings_detail::control(scalar)) return false;
    at += length;
  }
  return true;
}

platform::runtime::Task<std::expected<void, Failure>> apply_settings(std::shared_ptr<Administration> administration,
                                                                     std::shared_ptr<const Prepared> prepared,
                                                                     std::optional<std::string> host_name) {
  auto& settings = *administration->host_settings;
  const auto same = settings.unchanged(*prepared, host_name);
  if (!same) co_return std::unexpected(Failure{500, "The host configuration could not be read."});
  if (*same) co_return std::expected<void, Failure>{};

  auto saving = platform::runtime::spawn_blocking(
      [administration, prepared, host_name] { return administration->host_settings->save(*prepared, host_name); });
  const auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(Failure{500, "Saving Host settings was interrupted. Refresh status before trying again."});
  }
  if (!*saved) {
    co_return std::unexpected(
        Failure{507, "Host settings could not be saved. Check storage and file permissions before trying again."});
  }
  if (!settings.confirm(prepared, host_name)) {
    co_return std::unexpected(Failure{
        500, "Host settings were saved, but the current host configuration could not be updated. Restart the host "
             "service."});
  }
  administration->changes.notify_waiters();

  // A stopped service stays stopped; a running one comes back with the new settings.
  const auto state = administration->backend->snapshot().state;
  if (state != BackendState::Running && state != BackendState::Preparing) co_return std::expected<void, Failure>{};
  auto restarting = settings_detail::restart(administration);
  auto bounded = platform::runtime::timeout(RESTART_DEADLINE, std::move(restarting));
  const auto restarted = co_await std::move(bounded);
  if (!restarted) {
    co_return std::unexpected(Failure{
        504, "Host settings were saved, but reconnecting timed out. Refresh status before starting the host again."});
  }
  if (!*restarted) {
    co_return std::unexpected(Failure{
        503, "Host settings were saved, but the host could not reconnect. Refresh status, then start the host again."});
  }
  co_return std::expected<void, Failure>{};
}

platform::runtime::Task<Response> dns(std::shared_ptr<Administration> administration, Request request) {
  auto body = handlers::read_object(request, {"dns_servers"});
  if (!body) co_return std::move(body.error());
  const auto list = body->find("dns_servers");
  if (list == body->end() || !list->is_array()) co_return unprocessable("missing field `dns_servers`");
  std::vector<platform::net::IpAddr> servers;
  for (const auto& item : *list) {
    const auto address = item.is_string() ? platform::net::parse_ip(item.get_ref<const std::string&>()) : std::nullopt;
    if (!address) co_return unprocessable("dns_servers: invalid IP address syntax");
    servers.push_back(*address);
  }
  auto changing = settings_detail::run_change(std::move(administration), request, Change{.dns_servers = std::move(servers)},
                                              settings_detail::DNS_TEXTS);
  co_return co_await std::move(changing);
}

platform::runtime::Task<Response> host_name(std::shared_ptr<Administration> administration, Request request) {
  auto body = handlers::read_object(request, {"name"});
  if (!body) co_return std::move(body.error());
  const auto name = handlers::string_member(*body, "name", true);
  if (!name) co_return name.error();
  auto changing = settings_detail::run_change(std::move(administration), request, Change{.host_name = **name},
                                              settings_detail::HOST_NAME_TEXTS);
  co_return co_await std::move(changing);
}

platform::runtime::Task<Response> access(std::shared_ptr<Administration> administration, Request request) {
  auto body = handlers::read_object(request, {"host_access"});
  if (!body) co_return std::move(body.error());
  const auto choice = handlers::string_member(*body, "host_access", true);
  if (!choice) co_return choice.error();
  HostAccess access = HostAccess::LanOnly;
  if (**choice == "internet") {
    access = HostAccess::Internet;
  } else if (**choice != "lan_only") {
    co_return unprocessable("host_access: unknown variant, expected `lan_only` or `internet`");
  }
  auto changing = settings_detail::run_change(std::move(administration), request, Change{.host_access = access},
                                              settings_detail::ACCESS_TEXTS);
  co_return co_await std::move(changing);
}

}  // namespace vantorel_host::web_admin::settings
