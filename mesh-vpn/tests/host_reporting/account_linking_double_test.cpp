// The maker service double's account-linking endpoints, driven with proofs from the host's
// own encoder over real TLS: the inbox hands out an offered registration once, the code the
// host reports is the one the double records, verification follows the owner's answer, and
// proofs with the wrong scope, receipt or a replayed token are refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "maker_service/maker_service.hpp"
#include "mesh/host_reporting/proof.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::mesh::host_reporting {
namespace {

using maker_service::MakerService;

// Runs the maker service double behind real TLS and talks to it the way a host would. The fixture
// holds one signing key, the identity text derived from it, and a client that trusts the test CA.
// A request is built by passing a scope and receipt to proof() and handing the signed token to
// send(). The service keeps the registrations and a log of requests with their proof verdicts, so
// the tests depend on the order of their calls: an offer has to exist before the inbox returns it,
// and the receipt for later steps comes out of that inbox answer.
struct LinkingDoubleFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"linking-double-"};
  maker_service::TestCa ca;
  // Built from ca, so ca has to stay declared above it; identity depends on key in the same way.
  MakerService service{ca};
  relay_lib::crypto::SigningKey key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  // Optional because the client can only be created in the constructor body, once the root
  // certificate is on disk.
  std::optional<platform::https::Client> client;

  LinkingDoubleFixture() {
    ca.write_root(folder / "ca.pem");
    platform::https::ClientOptions options;
    options.extra_trust_anchor = folder / "ca.pem";
    client.emplace(*platform::https::Client::create(options));
  }

  // Signs a new token on each call with a random token id and the current time. Two calls with
  // equal arguments therefore give different tokens, and only sending one returned string twice
  // counts as a replay.
  std::string proof(std::string_view scope, std::string_view receipt) const {
    const std::string jti = platform::uuid::to_string(platform::uuid::random_v4());
    ProofClaims claims;
    claims.identity = identity;
    claims.audience = service.base_address();
    claims.scope = scope;
    claims.receipt = receipt;
    claims.issued_at = *unix_timestamp();
    claims.token_id = jti;
    return *encode_proof(key, claims);
  }

  // Blocks until the client's task has finished, then returns the response whatever its status, so
  // refusals such as 401 can be compared by the caller. The JSON content type is added only when
  // there is a body.
  platform::https::Response send(std::string method, std::string path, std::string token, std::string body = {}) {
    platform::https::Request request;
    request.method = std::move(method);
    request.url = service.base_address() + path;
    request.headers.push_back({"Authorization", bearer(token)});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    auto answer = test_support::run_current_thread([&]() { return client->send(std::move(request)); });
    EXPECT_TRUE(answer);
    return std::move(*answer);
  }
  static std::string text(const platform::https::Response& response) {
    return std::string(response.body->begin(), response.body->end());
  }
};

TEST_F(LinkingDoubleFixture, RunsOneLinkFromInboxToLinked) {
  const std::string inbox = "/api/hosts/pairing/" + identity + "/requests";
  // The inbox GET has no body to hash, so its receipt is the hash of a fixed text, the scope name
  // itself.
  const std::string inbox_receipt = sha256_hex(platform::as_bytes("home:pairing-inbox"));
  // Nothing has been offered yet: a valid proof gets 204, not an error.
  EXPECT_EQ(send("GET", inbox, proof("home:pairing-inbox", inbox_receipt)).status, 204u);

  const std::string id = "0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d";
  service.offer_registration({id, identity, "Living room", 1'900'000'000, ""});
  const auto offered = send("GET", inbox, proof("home:pairing-inbox", inbox_receipt));
  ASSERT_EQ(offered.status, 200u);
  const auto challenge = nlohmann::ordered_json::parse(text(offered));
  EXPECT_EQ(challenge["registration_id"], id);
  EXPECT_EQ(challenge["host_identity"], identity);
  // From here on the proofs carry the receipt from the challenge, not a hash of the request's own
  // body. That holds even for the ready call, which does send a body.
  const std::string receipt = challenge["receipt_digest"].get<std::string>();
  EXPECT_EQ(send("GET", inbox, proof("home:pairing-inbox", inbox_receipt)).status, 204u);  // handed out once

  const std::string registration = "/api/hosts/registrations/" + id;
  EXPECT_EQ(send("POST", registration + "/ready", proof("home:register", receipt), R"({"code":"0427"})").status, 200u);
  EXPECT_EQ(service.shown_code(id), "0427");
  EXPECT_EQ(text(send("GET", registration + "/verification", proof("home:register", receipt))), R"({"status":"pending"})");
  service.set_verification(id, "verified");
  EXPECT_EQ(text(send("GET", registration + "/verification", proof("home:register", receipt))),
            R"({"status":"verified"})");
  // Being verified is not enough to confirm: the double answers 409 until a confirmed host id has
  // been set, and the same call succeeds after the next line.
  EXPECT_EQ(send("POST", registration + "/confirm", proof("home:register", receipt)).status, 409u);
  service.set_confirmed_host_id(id, "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(text(send("POST", registration + "/confirm", proof("home:register", receipt))),
            R"({"host_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"})");
  EXPECT_EQ(send("POST", registration + "/linked", proof("home:register", receipt)).status, 200u);
  // The log also holds the calls answered 204 and 409. Their proofs must be accepted too, which
  // shows that those statuses came from the registration's state and not from a refused token.
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.proof, maker_service::ProofVerdict::Accepted) << request.target;
  }
}

TEST_F(LinkingDoubleFixture, RefusesProofsOfAnotherScopeReceiptOrAReplayedToken) {
  const std::string id = "1b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d";
  service.offer_registration({id, identity, "Home", 1'900'000'000, ""});
  const std::string inbox = "/api/hosts/pairing/" + identity + "/requests";
  const std::string inbox_receipt = sha256_hex(platform::as_bytes("home:pairing-inbox"));
  // Only the scope is wrong here. The refusal must not use up the offer, since the next inbox call
  // still expects 200.
  EXPECT_EQ(send("GET", inbox, proof("home:register", inbox_receipt)).status, 401u);
  const std::string token = proof("home:pairing-inbox", inbox_receipt);
  const auto offered = send("GET", inbox, token);
  ASSERT_EQ(offered.status, 200u);
  // The offer is already gone, so a fresh token would get 204 here; 401 shows that the reused
  // token itself is refused.
  EXPECT_EQ(send("GET", inbox, token).status, 401u);
  const std::string verification = "/api/hosts/registrations/" + id + "/verification";
  // The scope is right, but the receipt is the inbox's instead of the one in the challenge.
  EXPECT_EQ(send("GET", verification, proof("home:register", inbox_receipt)).status, 401u);
  const auto requests = service.requests();
  // Refused requests are logged as well. Index 1 is the accepted inbox call, which is why the
  // verdicts below skip it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].proof, maker_service::ProofVerdict::WrongScope);
  EXPECT_EQ(requests[2].proof, maker_service::ProofVerdict::Replayed);
  EXPECT_EQ(requests[3].proof, maker_service::ProofVerdict::WrongReceipt);
}

}  // namespace
}  // namespace mesh_vpn::mesh::host_reporting
