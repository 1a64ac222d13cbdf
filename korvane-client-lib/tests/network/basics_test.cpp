// The engine's small fixed pieces: identity previews, the error texts, relay back-off.

#include <gtest/gtest.h>

#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/network/backoff.hpp"
#include "korvane_client_lib/network/engine_error.hpp"

namespace korvane_client_lib::network {
namespace {

using namespace std::chrono_literals;

// Pins exact results of three independent pieces: the shortened identity text, the two text forms
// of an engine error, and the wait after relay failures. The first two run over tables of input
// and expected text. The back-off test passes its own instants instead of reading a clock, so its
// waits are checked to the nanosecond without sleeping.
TEST(IdentityPreviewTest, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The limit is eight bytes, not eight characters, and a character that would cross it is dropped
  // whole, so a longer text may give as few as five bytes. In these literals the text after a \x
  // escape must not begin with a hex digit, or the escape would absorb it.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghijk", "abcdefgh"},
      {"abcdefg\xc3\xa9xyz", "abcdefg"},             // byte 8 inside a 2-byte character: 7
      {"abcdef\xe2\x82\xac!!", "abcdef"},            // inside a 3-byte character: 6
      {"abcde\xf0\x9f\x98\x80!!", "abcde"},          // inside a 4-byte character: 5
      {"abcdefgh\xc3\xa9", "abcdefgh"},              // byte 8 starts a character
  };
  for (const Case& c : cases) EXPECT_EQ(identity_preview(c.text), c.expected) << c.text;
}

TEST(EngineErrorTest, DisplayAndDebugForms) {
  struct Case {
    EngineError error;
    const char* display;
    const char* debug;
  };
  // Kinds that carry a text display it unchanged, except the relay ping, which puts a prefix
  // before it. The debug form names the kind and quotes the text; a profile is written there
  // without quotes.
  const std::vector<Case> cases = {
      {EngineError::identity_not_registered(), "No identity registered", "IdentityNotRegistered"},
      {EngineError::no_relay_connection(), "No relay connection", "NoRelayConnection"},
      {EngineError::invalid_key("bad key"), "bad key", "InvalidKey(\"bad key\")"},
      {EngineError::encryption("sealed"), "sealed", "Encryption(\"sealed\")"},
      {EngineError::block_build("no block"), "no block", "BlockBuild(\"no block\")"},
      {EngineError::no_authenticated_circuit(), "Block builder returned no authenticated circuit",
       "NoAuthenticatedCircuit"},
      {EngineError::circuit_send_failed(), "Authenticated circuit send failed", "CircuitSendFailed"},
      {EngineError::stream_frame("frame"), "frame", "StreamFrame(\"frame\")"},
      {EngineError::live_session("live"), "live", "LiveSession(\"live\")"},
      {EngineError::relay_ping("gone"), "relay ping failed: gone", "RelayPing(\"gone\")"},
      {EngineError::profile_unavailable(EngineProfile::LiveOnly),
       "operation is unavailable for the LiveOnly engine profile", "ProfileUnavailable(LiveOnly)"},
      {EngineError::profile_unavailable(EngineProfile::Messaging),
       "operation is unavailable for the Messaging engine profile", "ProfileUnavailable(Messaging)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(RelayBackoffTest, DelaySequenceAndCaps) {
  using backoff::RelayBackoff;
  using backoff::RelayBackoffPolicy;
  using backoff::RelayFailureKind;
  const RelayBackoffPolicy vpn;
  // A fixed origin for all instants below; only differences from it matter.
  const platform::Instant start{};
  RelayBackoff entry;
  // From the second failure on, each wait doubles the last: 2, 4, 8, 16 s. The sixth would be 32
  // s, and the 30 s cap holds it and the seventh.
  const std::vector<platform::Duration> expected = {2s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t n = 0; n < expected.size(); ++n) {
    // Each failure is recorded at the same instant, so the wait is measured from start again every
    // time and the count alone makes it grow.
    entry.record(RelayFailureKind::Path, start);
    EXPECT_EQ(entry.failures, n + 1);
    EXPECT_EQ(entry.remaining(vpn, true, start), expected[n]) << "failure " << n + 1;
    EXPECT_EQ(entry.remaining(vpn, true, start + expected[n] - 1ns), 1ns);
    EXPECT_EQ(entry.remaining(vpn, true, start + expected[n]), std::nullopt);  // over exactly at its end
  }

  // Each cap by the kind of the latest failure and whether the relay is configured; the
  // exponent stops at max_exponent, and a huge base saturates before the cap.
  const RelayBackoffPolicy caps{.base = 1s, .path_cap_configured = 100s, .path_cap_other = 50s,
                                .relay_cap = 20s, .free_failures = 0, .max_exponent = 16};
  // With 40 failures the exponent stops at 16, giving 65536 s, which is above each cap here, so
  // the result is the cap itself.
  RelayBackoff many{start, 40, RelayFailureKind::Path};
  EXPECT_EQ(many.delay(caps, true), 100s);
  EXPECT_EQ(many.delay(caps, false), 50s);
  // Only the kind changes, which is enough to move from the 50 s path cap to the 20 s relay cap.
  many.kind = RelayFailureKind::Relay;
  EXPECT_EQ(many.delay(caps, false), 20s);
  // A cap that can't be reached leaves the exponent limit alone in charge: 1 s times 2 to the
  // power 3 is 8 s.
  const RelayBackoffPolicy uncapped{.base = 1s, .path_cap_configured = platform::Duration::max(),
                                    .free_failures = 0, .max_exponent = 3};
  EXPECT_EQ((RelayBackoff{start, 10, RelayFailureKind::Path}).delay(uncapped, true), 8s);
  // Half the maximum can be doubled once; a second doubling overflows, so the delay must stick at
  // the maximum instead of wrapping to a small or negative wait.
  const RelayBackoffPolicy huge{.base = platform::Duration::max() / 2, .path_cap_configured = platform::Duration::max(),
                                .free_failures = 0, .max_exponent = 40};
  EXPECT_EQ((RelayBackoff{start, 40, RelayFailureKind::Path}).delay(huge, true), platform::Duration::max());

  // The count must stay at its maximum. Wrapping to zero would make a relay that keeps failing
  // look like one that has not failed, while the kind must still follow the latest failure.
  RelayBackoff saturated{start, UINT32_MAX, RelayFailureKind::Path};
  saturated.record(RelayFailureKind::Relay, start + 1s);
  EXPECT_EQ(saturated.failures, UINT32_MAX);
  EXPECT_EQ(saturated.kind, RelayFailureKind::Relay);
  EXPECT_EQ(to_string(RelayFailureKind::Path), "Path");
  EXPECT_EQ(to_string(RelayFailureKind::Relay), "Relay");
}

}  // namespace
}  // namespace korvane_client_lib::network
