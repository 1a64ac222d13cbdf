/*
 * Builds the endpoint from two environment variables, testing each for null before reading its
 * first character; without a usable value the default address stays and no extra anchor is set.
 */
#include "service_endpoint.hpp"

#include <cstdlib>

namespace mesh_vpn::service_endpoint {

ServiceEndpoint from_environment() {
  ServiceEndpoint endpoint;
  const char* base = std::getenv(BASE_ADDRESS_VARIABLE);
  endpoint.base_address = base != nullptr && *base != '\0' ? std::string(base) : std::string(DEFAULT_BASE_ADDRESS);
  const char* anchor = std::getenv(TRUST_ANCHOR_VARIABLE);
  if (anchor != nullptr && *anchor != '\0') endpoint.extra_trust_anchor = std::filesystem::path(anchor);
  return endpoint;
}

}  // namespace mesh_vpn::service_endpoint
