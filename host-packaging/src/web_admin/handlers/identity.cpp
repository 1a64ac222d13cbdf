#include "web_admin/handlers/identity.hpp"

#include <nlohmann/json.hpp>

#include "platform/runtime/time.hpp"
#include "web_admin/handlers/qr.hpp"

namespace vantorel_host::web_admin::identity {

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request) {
  if (!request.kind) co_return Response::bare(500);
  const auto authorized = administration->authentication.authorize(request.headers, *request.kind, platform::runtime::now());
  if (!authorized) co_return Response::bare(authorized.error());
  auto rendering = qr::svg(administration->identity);
  auto svg = co_await std::move(rendering);
  if (!svg) co_return Response::bare(500);
  nlohmann::ordered_json body;
  body["identity"] = administration->identity;
  body["qr_svg"] = std::move(*svg);
  co_return Response::json(200, body.dump());
}

}  // namespace vantorel_host::web_admin::identity
