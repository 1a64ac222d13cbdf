// A member applies whatever its Home host sends: directories to its store, introduction
// answers to its pending requests. Whatever the frame, the store keeps its rules.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "sharing/directory.hpp"
#include "sharing/introductions.hpp"

namespace sharing_fuzz {
// Fixed identities (keys of seeds 1 and 2) for the member and its host.
constexpr std::string_view MEMBER = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w";
constexpr std::string_view HOST = "gTl3Dqh9F19Wo1Rmw0x-zMuNipG07jeiXfYPW4_Js5Q";
}  // namespace sharing_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = mesh_vpn::directory;
  namespace store = mesh_vpn::sharing::directory;
  auto frame = codec::decode_for_client(platform::ByteView(data, size), sharing_fuzz::MEMBER, sharing_fuzz::HOST);
  if (!frame) return 0;
  if (const auto* result = std::get_if<codec::IntroductionResult>(&*frame)) {
    mesh_vpn::sharing::introductions::PendingIntroductions pending;
    const platform::Instant now{std::chrono::seconds(1)};
    auto sent = pending.begin(now, std::string(sharing_fuzz::HOST), {});
    // Only the request it names is completed; a stranger's id changes nothing.
    (void)pending.complete(result->request_id, result->outcome);
    if (pending.size() != (result->request_id == sent->request_id ? 0u : 1u)) __builtin_trap();
    return 0;
  }
  const auto& directory = std::get<codec::Directory>(*frame);
  store::DirectoryStore members;
  codec::Directory first{1, codec::SharingState::Available, {{std::string(sharing_fuzz::HOST).replace(0, 1, "h"), "Earlier", {0}}}};
  (void)members.apply(first);
  auto applied = members.apply(directory);
  if (!applied) {
    if (directory.revision > 1) __builtin_trap();
    return 0;
  }
  const auto& snapshot = *applied->snapshot;
  if (snapshot.by_identity.size() != directory.members.size()) __builtin_trap();
  if (std::ranges::any_of(snapshot.members, [](const auto& m) { return m.role.value == store::INTRODUCED_ROLE; })) {
    __builtin_trap();
  }
  if (!std::ranges::is_sorted(snapshot.members, [](const auto& a, const auto& b) {
        return std::tie(a.display_name, a.identity) < std::tie(b.display_name, b.identity);
      })) {
    __builtin_trap();
  }
  if (applied->departed.size() > 1) __builtin_trap();
  return 0;
}
