#include "web_admin/sessions.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/secret.hpp"
#include "web_admin/body.hpp"
#include "web_admin/password.hpp"

namespace vantorel_host::web_admin {

Response signed_in(const OpenedSession& session) {
  Response answer = Response::bare(204);
  answer.headers.set("Set-Cookie", session.set_cookie);
  answer.headers.set(CSRF_HEADER, session.csrf.expose());
  return answer;
}

platform::runtime::Task<Response> login(std::shared_ptr<Administration> administration, Request request) {
  if (!request.peer || !request.kind) co_return Response::bare(500);
  auto body = read_json(request);
  if (!body) co_return std::move(body.error());
  if (!body->is_object() || body->size() != 1 || !body->contains("password")) {
    co_return unprocessable("the body must hold exactly one member, `password`");
  }
  const auto& member = (*body)["password"];
  if (!member.is_string()) co_return unprocessable("password: invalid type, expected a string");
  platform::SecretString password(member.get_ref<const std::string&>());
  body->clear();

  auto stored = administration->authentication.password_hash();
  if (!stored) co_return Response::bare(401);
  auto permit = administration->authentication.admit_login(request.peer->ip, platform::runtime::now());
  if (!permit) co_return Response::bare(429);

  // The permit goes with the verification, so the next login of this kind waits for it to end
  // even when this request is dropped.
  auto verification = platform::runtime::spawn_blocking(
      [held = std::move(*permit), hash = std::move(*stored), password = std::move(password)]() mutable {
        const bool matches = password::verify(hash, password.expose());
        held.release();
        return matches;
      });
  const auto matched = co_await verification;
  if (!matched) co_return Response::bare(500);
  if (!*matched) co_return Response::bare(401);

  co_return signed_in(administration->authentication.open_session(*request.kind, platform::runtime::now()));
}

platform::runtime::Task<Response> logout(std::shared_ptr<Administration> administration, Request request) {
  if (!request.kind) co_return Response::bare(500);
  const auto authorized =
      administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return Response::bare(authorized.error());
  administration->authentication.logout(*request.kind);
  Response answer = Response::bare(204);
  answer.headers.set("Set-Cookie", std::string(cookie_name(*request.kind)) + "=; " +
                                       std::string(cookie_attributes(*request.kind)) + "; Max-Age=0");
  co_return answer;
}

}  // namespace vantorel_host::web_admin
