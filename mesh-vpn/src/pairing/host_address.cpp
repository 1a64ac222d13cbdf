#include "mesh_vpn/pairing/host_address.hpp"

#include <flatbuffers/flatbuffers.h>

#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/schema/home_address_generated.h"
#include "platform/base64.hpp"

namespace mesh_vpn::pairing::host_address {

namespace host_address_detail {

constexpr std::uint16_t HOST_ADDRESS_VERSION = 1;
constexpr std::uint8_t HOST_ADDRESS_KIND = 1;

}  // namespace host_address_detail

VpnResult<std::string> encode_home_host_address(std::string_view host_identity) {
  namespace wire = ::korvanemesh::home_address;
  if (auto valid = codec::validate_identity(host_identity); !valid) return std::unexpected(valid.error());
  flatbuffers::FlatBufferBuilder builder(HOST_ADDRESS_MAX_BYTES);
  const auto identity = builder.CreateString(host_identity.data(), host_identity.size());
  wire::HomeHostAddressBuilder table(builder);
  table.add_host_identity(identity);
  table.add_version(host_address_detail::HOST_ADDRESS_VERSION);
  table.add_kind(host_address_detail::HOST_ADDRESS_KIND);
  builder.Finish(table.Finish(), wire::HomeHostAddressIdentifier());
  if (builder.GetSize() > HOST_ADDRESS_MAX_BYTES) {
    return std::unexpected(VpnError::protocol("Home host address exceeds its size limit"));
  }
  return platform::base64_encode(platform::ByteView(builder.GetBufferPointer(), builder.GetSize()),
                                 platform::Base64Alphabet::UrlSafe);
}

}  // namespace mesh_vpn::pairing::host_address
