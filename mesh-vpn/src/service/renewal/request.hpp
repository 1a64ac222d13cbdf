#pragma once
// The Renew request of the current renewal cycle, encoded once per cycle (and again when the
// client's sharing advertisement changed before its first send), so that every resend of a
// cycle carries the same attempt id.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh_vpn/home/sharing.hpp"
#include "platform/runtime/watch.hpp"
#include "service/home/client_authorization.hpp"
#include "service/home/client_mesh.hpp"

namespace mesh_vpn::service::renewal {

// The client's sharing advertisement as its sharing link publishes it: the visibility, whose
// changes the renewal follows, and the directory revision.
struct SharingAdvertisements {
  platform::runtime::watch::Receiver<::mesh_vpn::home::sharing::SharingVisibility> visibility;
  std::shared_ptr<const std::atomic<std::uint64_t>> directory_revision;
};

class RenewalRequest {
 public:
  // A request for `authorization`, encoded for the first cycle.
  static VpnResult<RenewalRequest> home(home::ClientAuthorization authorization,
                                        std::optional<SharingAdvertisements> advertisements);

  // A new Renew request (new attempt id) with the advertisement as it is now; on failure the
  // previous encoding stays.
  VpnResult<void> begin_next_cycle();
  // Encodes anew only when the advertisement changed since the last encoding.
  VpnResult<void> prepare_first_transmission();
  // The instant by which the next renewal must go out so that the session the host answers
  // over stays usable: the bound endpoint's expiry, or the peer session's when earlier.
  VpnResult<platform::Instant> session_rotation(const home::ClientMesh& mesh, std::string_view gateway) const;

  const std::vector<std::uint8_t>& encoded() const { return encoded_; }
  const home::ClientAuthorization& authorization() const { return authorization_; }
  // The visibility channel, or null without advertisements.
  platform::runtime::watch::Receiver<::mesh_vpn::home::sharing::SharingVisibility>* visibility() {
    return advertisements_ ? &advertisements_->visibility : nullptr;
  }

 private:
  struct Advertised {
    std::uint64_t directory_revision = 0;
    bool sharing_hidden = false;
    friend bool operator==(const Advertised&, const Advertised&) = default;
  };

  RenewalRequest(home::ClientAuthorization authorization, std::optional<SharingAdvertisements> advertisements)
      : authorization_(std::move(authorization)), advertisements_(std::move(advertisements)) {}

  // Reading marks the visibility seen.
  Advertised read_advertisement();
  VpnResult<void> encode(Advertised advertised);

  home::ClientAuthorization authorization_;
  std::optional<SharingAdvertisements> advertisements_;
  std::vector<std::uint8_t> encoded_;
  Advertised encoded_with_;
};

}  // namespace mesh_vpn::service::renewal
