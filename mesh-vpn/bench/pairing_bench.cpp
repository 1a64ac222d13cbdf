// A full device pairing on each side against the public-key work of its secure session in
// the same run. A side's session costs one Ed25519 signature (its identity proof), one
// verification (the peer's) and one X25519 agreement; that alone is the baseline. The host's
// exchange adds the invitation, the device's Begin and Approve taken through the pairing
// host (strict decode, random draws, transcript, answers) and the commit's hand-over; the
// device's adds reading the invitation text, its Begin, the challenge with its own transcript
// and the approval, and the host's statuses. Goal: each side at most 1.5x its baseline.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "platform/base64.hpp"
#include "platform/runtime/mpsc.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/paired_benchmark.hpp"

namespace pairing_bench {

namespace pairing = mesh_vpn::pairing;
namespace crypto = relay_lib::crypto;
using Bytes = std::vector<std::uint8_t>;

// Every session is live and nothing is sent: the exchange's own work is measured.
class QuietMesh final : public pairing::PairingMesh {
 public:
  mesh_vpn::VpnResult<void> bind_home_endpoint(std::string_view, const pairing::SessionDescriptor&) override {
    return {};
  }
  platform::runtime::Task<mesh_vpn::VpnResult<void>> send_routed(std::string, Bytes) override {
    co_return mesh_vpn::VpnResult<void>();
  }
};

// One side's key material and the public-key work of its secure session.
struct SessionCrypto {
  const crypto::SigningKey& own;
  const crypto::VerifyingKey& peer;
  crypto::Signature peer_proof;
  crypto::X25519SecretKey own_agreement;
  crypto::X25519PublicKey peer_agreement;
  std::array<std::uint8_t, 64> transcript{};

  SessionCrypto(const crypto::SigningKey& own_key, const crypto::SigningKey& peer_key)
      : own(own_key),
        peer(peer_key.verifying_key()),
        peer_proof(peer_key.sign(std::array<std::uint8_t, 64>{})),
        own_agreement(crypto::AsymCrypt::ed_priv_to_x25519(own_key)),
        peer_agreement(crypto::AsymCrypt::ed_pub_to_x25519(peer_key.verifying_key())) {}

  void run() const {
    benchmark::DoNotOptimize(own.sign(transcript));
    benchmark::DoNotOptimize(peer.verify(transcript, peer_proof));
    benchmark::DoNotOptimize(crypto::AsymCrypt::derive_aes_key(own_agreement, peer_agreement));
  }
};

struct Parties {
  crypto::SigningKey host_key = crypto::AsymCrypt::generate_key_pair_signing().first;
  crypto::SigningKey device_key = crypto::AsymCrypt::generate_key_pair_signing().first;
  std::string host = crypto::AsymCrypt::verifying_key_to_string(host_key.verifying_key());
  std::string device = crypto::AsymCrypt::verifying_key_to_string(device_key.verifying_key());
  std::string name = "Kitchen tablet";
  pairing::PairNonce nonce = pairing::random_value<pairing::PairNonce>().value();
  pairing::SessionDescriptor session = [] {
    pairing::SessionDescriptor descriptor;
    descriptor.expires_at = platform::system_clock().now() + std::chrono::hours(1);
    descriptor.session_id.fill(7);
    return descriptor;
  }();
};

Bytes encode(const pairing::Message& message) {
  return pairing::codec::encode(message).value();
}

// The host's side of one pairing, from the owner's invitation to the device's approval taken
// over by the committer.
class HostSide {
 public:
  explicit HostSide(const Parties& parties) : parties_(parties) {
    auto [sender, receiver] =
        platform::runtime::mpsc::channel<pairing::PairSessionId>(pairing::COMMIT_CHANNEL_CAPACITY);
    host_->set_committer(std::move(sender));
    commits_.emplace(std::move(receiver));
  }

  void run() {
    const auto created = host_->create(parties_.host).value();
    const pairing::PairingInvitation& invitation = created.invitation;
    const Bytes begin = encode(pairing::message::Begin{invitation.host_identity, invitation.invitation_id,
                                                       invitation.secret, parties_.nonce, parties_.name});
    const auto challenge_frame = host_->receive(mesh_, parties_.device, parties_.session, begin).value();
    // What the device approves: taken from the host's own comparison, not computed again.
    const auto [pair_id, digest] = [&] {
      auto locked = host_->state();
      const pairing::Comparison& comparison = *locked.state.active->comparison;
      return std::pair{comparison.pair_id, comparison.digest};
    }();
    const Bytes approve = encode(pairing::message::Approve{pair_id, digest});
    benchmark::DoNotOptimize(host_->receive(mesh_, parties_.device, parties_.session, approve).value());
    benchmark::DoNotOptimize(commits_->try_recv());
    benchmark::DoNotOptimize(host_->begin_commit(pair_id).value());
    host_->finish_commit(pair_id, std::nullopt);
    benchmark::DoNotOptimize(challenge_frame);
  }

 private:
  const Parties& parties_;
  std::shared_ptr<pairing::PairingHost> host_ = pairing::PairingHost::make();
  std::shared_ptr<pairing::PairingMesh> mesh_ = std::make_shared<QuietMesh>();
  std::optional<pairing::CommitReceiver> commits_;
};

// The device's side: the frames the host sends are made once, as a host made them.
class DeviceSide {
 public:
  explicit DeviceSide(const Parties& parties) : parties_(parties) {
    auto [sender, receiver] =
        platform::runtime::mpsc::channel<pairing::PairSessionId>(pairing::COMMIT_CHANNEL_CAPACITY);
    auto host = pairing::PairingHost::make();
    host->set_committer(std::move(sender));
    const auto created = host->create(parties.host).value();
    invitation_text_ = pairing::codec::encode_pairing_invitation(created.invitation).value();
    auto mesh = std::make_shared<QuietMesh>();
    const Bytes begin =
        encode(pairing::message::Begin{created.invitation.host_identity, created.invitation.invitation_id,
                                       created.invitation.secret, parties.nonce, parties.name});
    challenge_ = host->receive(mesh, parties.device, parties.session, begin).value();
    const auto challenge = std::get<pairing::message::Challenge>(pairing::codec::decode(challenge_).value());
    const Bytes approve = encode(pairing::message::Approve{challenge.pair_id, challenge.digest});
    approved_ = host->receive(mesh, parties.device, parties.session, approve).value();
    host->begin_commit(challenge.pair_id).value();
    host->finish_commit(challenge.pair_id, std::nullopt);
    const pairing::RevisedSnapshot paired = host->status();
    paired_ = encode(pairing::message::Status{paired.snapshot});
  }

  void run() const {
    const auto text = platform::base64_decode(invitation_text_, platform::Base64Alphabet::UrlSafe).value();
    const auto invitation = std::get<pairing::message::Invitation>(pairing::codec::decode(text).value());
    benchmark::DoNotOptimize(
        encode(pairing::message::Begin{invitation.host_identity, invitation.invitation_id, invitation.secret,
                                       parties_.nonce, parties_.name}));
    const auto challenge = std::get<pairing::message::Challenge>(pairing::codec::decode(challenge_).value());
    const pairing::PairingInvitation read{invitation.host_identity, invitation.invitation_id,
                                          invitation.secret};
    const auto own = pairing::transcript(read, parties_.device, parties_.name, parties_.nonce,
                                         challenge.pair_id, challenge.host_nonce)
                         .value();
    if (!(own.digest == challenge.digest)) throw std::runtime_error("the device disagrees with the host");
    benchmark::DoNotOptimize(encode(pairing::message::Approve{challenge.pair_id, own.digest}));
    benchmark::DoNotOptimize(pairing::codec::decode(approved_).value());
    benchmark::DoNotOptimize(pairing::codec::decode(paired_).value());
  }

 private:
  const Parties& parties_;
  std::string invitation_text_;
  Bytes challenge_;
  Bytes approved_;
  Bytes paired_;
};

void BM_PairingHostSideAgainstItsSessionCrypto(benchmark::State& state) {
  const Parties parties;
  HostSide host(parties);
  const SessionCrypto session(parties.host_key, parties.device_key);
  test_support::run_paired(
      state,
      [&] {
        session.run();
        host.run();
      },
      [&] { session.run(); });
}
BENCHMARK(BM_PairingHostSideAgainstItsSessionCrypto);

void BM_PairingDeviceSideAgainstItsSessionCrypto(benchmark::State& state) {
  const Parties parties;
  const DeviceSide device(parties);
  const SessionCrypto session(parties.device_key, parties.host_key);
  test_support::run_paired(
      state,
      [&] {
        session.run();
        device.run();
      },
      [&] { session.run(); });
}
BENCHMARK(BM_PairingDeviceSideAgainstItsSessionCrypto);

}  // namespace pairing_bench
