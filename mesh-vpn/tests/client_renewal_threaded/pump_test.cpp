/*
 * Sets one thread encoding 500 renewals against another that acknowledges them, both through the
 * same authorization handle. The encoder publishes each attempt id in latest under a mutex, and
 * the main thread copies it into a ready-made acceptance and submits that. The flag encoding_done
 * ends the loop, after which one last answer runs with no competitor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "../client_admission/client_fixtures.hpp"
#include "service/home/client_renewal.hpp"

namespace mesh_vpn::service::testing {
namespace renewal_pump_threads {

// The renewal task encodes a new pending attempt while the inbound pump checks the host's
// answers on another thread: an answer counts exactly when it carries the pending attempt.
TEST(ClientRenewalThreads, PumpChecksAnswersWhileRenewalsAreEncoded) {
  const platform::Clock& clock = platform::system_clock();
  FakeClientMesh mesh;
  auto telemetry = telemetry::Telemetry::create(clock);
  const auto endpoint_at = [&clock](std::uint8_t session_byte) {
    return home_authorization::testing::endpoint(clock.now() + std::chrono::hours(1), session_byte);
  };
  const home::ClientAuthorization authorization =
      home::ClientAuthorization::bind(home_authorization::HomeAuthorizationHandle::create(
          packet::testing::home_admission(values::HomeDnsPolicyKind::StrictHome), endpoint_at(1), true,
          clock));
  // Checked before the thread starts, as a fatal failure after that would return with the thread
  // still joinable and terminate the program.
  ASSERT_TRUE(telemetry->bind_home_dns(authorization.dns_telemetry).has_value());

  constexpr int RENEWALS = 500;
  std::mutex latest_lock;
  std::optional<values::HomeAttemptId> latest;
  std::atomic<bool> encoding_done{false};
  std::thread renewal([&] {
    for (int i = 0; i < RENEWALS; ++i) {
      const auto encoded = home::encode_home_renewal(authorization.handle, i, false).value();
      const auto request =
          std::get<values::HomeConnectRequest>(control::home::decode_home_for_host(encoded).value());
      std::lock_guard guard(latest_lock);
      latest = request.attempt_id;
    }
    encoding_done = true;
  });

  control::home::HomeAcceptedMessage accepted{
      .admission = authorization.handle.admission(), .observation = std::nullopt, .internet = std::nullopt};
  int acknowledged = 0;
  std::uint8_t session_byte = 2;
  const auto answer_latest = [&] {
    {
      std::lock_guard guard(latest_lock);
      if (!latest) return;
      accepted.admission.attempt_id = *latest;
    }
    // Steps 2, 4, 6 up to 250 and then back to 2, so it stays off 1, the byte of the endpoint
    // bound at the start.
    session_byte = static_cast<std::uint8_t>(session_byte % 250 + 2);
    auto checked = home::acknowledge_home_renewal(mesh, GATEWAY, endpoint_at(session_byte), authorization,
                                                  accepted, *telemetry);
    ASSERT_TRUE(checked.has_value()) << to_string(checked.error());
    // False is normal here: a newer attempt may have been encoded since latest was copied.
    acknowledged += *checked ? 1 : 0;
  };
  while (!encoding_done) answer_latest();
  // Joining first fixes the last attempt, so the answer below matches it unless the loop already
  // got it acknowledged; either way the count reaches at least 1.
  renewal.join();
  answer_latest();
  EXPECT_GE(acknowledged, 1);
  EXPECT_EQ(mesh.evidence_acknowledged, acknowledged);
  EXPECT_TRUE(authorization.handle.ensure_live().has_value());
}

}  // namespace renewal_pump_threads
}  // namespace mesh_vpn::service::testing
