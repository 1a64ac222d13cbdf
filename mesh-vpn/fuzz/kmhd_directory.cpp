// Directory frames arrive at members from the host, and introduction requests at the host
// from members.

#include <cstddef>
#include <cstdint>

#include "mesh_vpn/directory.hpp"

namespace directory = mesh_vpn::directory;

namespace {
// Fixed identities (keys of seeds 1 and 2) for the recipient and the host.
constexpr std::string_view RECIPIENT = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w";
constexpr std::string_view HOST = "gTl3Dqh9F19Wo1Rmw0x-zMuNipG07jeiXfYPW4_Js5Q";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  (void)directory::decode_for_host(bytes, RECIPIENT);
  auto frame = directory::decode_for_client(bytes, RECIPIENT, HOST);
  if (!frame) return 0;
  if (const auto* listing = std::get_if<directory::Directory>(&*frame)) {
    // A directory that a member accepts is one the host could have written.
    std::vector<const directory::DirectoryMember*> members;
    for (const auto& member : listing->members) members.push_back(&member);
    flatbuffers::FlatBufferBuilder builder;
    auto encoded = directory::encode_directory(builder, listing->revision, listing->sharing, members);
    if (!encoded) __builtin_trap();
    auto again = directory::decode_for_client(*encoded, RECIPIENT, HOST);
    if (!again || std::get<directory::Directory>(*again) != *listing) __builtin_trap();
  }
  return 0;
}
