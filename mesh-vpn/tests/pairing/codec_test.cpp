// The KMPA pairing envelope: golden frames of every kind and status, the strict decoder's
// refusals, the identifier texts and the encoder's checks.

#include "mesh_vpn/pairing/codec.hpp"

#include <functional>

#include "mesh_vpn/pairing/host_address.hpp"
#include "pairing_fixtures.hpp"
#include "platform/base64.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::pairing {
namespace {

using testing::Bytes;
using testing::golden_message;
using testing::golden_value;
using testing::outcome;
using testing::protocol;
using testing::RawEnvelope;
using testing::write_raw;

// Checks the pairing envelope against frames made outside the encoder, against frames bent field
// by field, and by encoding and decoding in turn. The values here are the shared raw material:
// golden_messages turns them into typed messages, while valid_raw and status_raw turn them into
// loose envelopes that can be written with missing, wrong or surplus fields. The decoder tests
// change such an envelope, write it to bytes and compare the outcome, either "ok" or the full
// error text. The last tests cover the hexadecimal identifiers, the random values and the host
// address record, which has the same identity errors as the codec.
struct GoldenValues {
  std::string host = testing::host_identity();
  std::string client = testing::client_identity();
  PairInvitationId invitation_id = golden_value<PairInvitationId>("invitation_id");
  PairSessionId pair_id = golden_value<PairSessionId>("pair_id");
  PairingSecret secret = testing::golden_secret();
  PairNonce client_nonce = golden_value<PairNonce>("client_nonce");
  PairNonce host_nonce = golden_value<PairNonce>("host_nonce");
  PairTranscriptDigest digest = golden_value<PairTranscriptDigest>("digest");
};

// The messages the golden frames were written from (tools/golden/pairing.py).
std::vector<std::pair<std::string, Message>> golden_messages() {
  const GoldenValues v;
  using S = PairingSnapshot;
  // Each name is also the key under which the stored frame is looked up, so a name and its message
  // must be changed together. Optional and defaulted fields get an entry for each form, such as a
  // paired status with and without a host name.
  return {
      {"invitation", message::Invitation{v.host, v.invitation_id, v.secret, 0}},
      {"invitation_remaining", message::Invitation{v.host, v.invitation_id, v.secret, 300'000}},
      {"begin", message::Begin{v.host, v.invitation_id, v.secret, v.client_nonce, "Anna's phone"}},
      {"challenge", message::Challenge{v.invitation_id, v.pair_id, v.host_nonce, v.digest, 299'000}},
      {"approve", message::Approve{v.pair_id, v.digest}},
      {"reject", message::Reject{v.pair_id}},
      {"cancel", message::Cancel{v.invitation_id}},
      {"status_idle", message::Status{{S::Idle{}}}},
      {"status_inviting", message::Status{{S::Inviting{v.invitation_id, 250'000}}}},
      {"status_comparing", message::Status{{S::Comparing{v.client, "Anna's phone", "04817263", v.invitation_id,
                                                         v.pair_id, v.digest, 120'000, false, true}}}},
      {"status_paired", message::Status{{S::Paired{v.client, "Home", v.pair_id}}}},
      {"status_paired_unnamed", message::Status{{S::Paired{v.client, std::nullopt, v.pair_id}}}},
      {"status_rejected", message::Status{{S::Rejected{}}}},
      {"status_expired", message::Status{{S::Expired{}}}},
      {"status_failed", message::Status{{S::Failed{EnrollmentFailure::IdentityOwnership}}}},
      {"status_failed_unspecified", message::Status{{S::Failed{EnrollmentFailure::Unspecified}}}},
  };
}

// Encoding and decoding are each compared with the stored frame. A round trip alone would miss a
// mistake that both directions share, such as two swapped fields.
TEST(PairingCodecGolden, EncodesTheIndependentBytesAndDecodesThemBack) {
  for (const auto& [name, message] : golden_messages()) {
    SCOPED_TRACE(name);
    const Bytes frame = golden_message(name);
    EXPECT_EQ(codec::encode(message).value(), frame);
    EXPECT_EQ(codec::decode(frame).value(), message);
  }
}

TEST(PairingCodecGolden, InvitationTextIsUnpaddedUrlSafeBase64OfTheEnvelope) {
  const std::string text = codec::encode_pairing_invitation(testing::golden_invitation()).value();
  EXPECT_EQ(text, testing::pairing_vectors()["invitation_text"].get<std::string>());
  // Searches for the padding sign and the two characters of the standard alphabet that the
  // URL-safe one replaces.
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  const Bytes frame = platform::base64_decode(text, platform::Base64Alphabet::UrlSafe).value();
  const GoldenValues v;
  // The invitation text carries no remaining time, so it decodes to 0.
  EXPECT_EQ(codec::decode(frame).value(), Message(message::Invitation{v.host, v.invitation_id, v.secret, 0}));
}

// A valid frame of each kind as the raw writer builds it; cases below change one thing.
RawEnvelope valid_raw(std::uint8_t kind) {
  const GoldenValues v;
  // Copies each value into a vector of its own, so that a case can shorten or extend a field
  // without touching the golden values.
  const auto bytes = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
  RawEnvelope raw;
  raw.kind = kind;
  // Kinds 1 and 2 share the host identity, invitation id and secret, and kind 2 adds the client's
  // nonce and name. Any other number gets the kind alone: 7 is filled in by status_raw, and an
  // unknown 9 is used to test the kind check.
  switch (kind) {
    case 1:
    case 2:
      raw.host_identity = v.host;
      raw.invitation_id = bytes(v.invitation_id.bytes());
      raw.secret = bytes(v.secret.expose());
      if (kind == 2) {
        raw.client_nonce = bytes(v.client_nonce.bytes());
        raw.client_name = "Anna's phone";
      }
      break;
    case 3:
      raw.invitation_id = bytes(v.invitation_id.bytes());
      raw.pair_id = bytes(v.pair_id.bytes());
      raw.host_nonce = bytes(v.host_nonce.bytes());
      raw.digest = bytes(v.digest.bytes());
      break;
    case 4:
      raw.pair_id = bytes(v.pair_id.bytes());
      raw.digest = bytes(v.digest.bytes());
      break;
    case 5: raw.pair_id = bytes(v.pair_id.bytes()); break;
    case 6: raw.invitation_id = bytes(v.invitation_id.bytes()); break;
    default: break;
  }
  return raw;
}

// Builds on kind 7. State 3 needs the code, both ids, the client and the digest, and state 4 needs
// the pair id and client. The remaining states carry no fields, so state 7 is a failure without a
// failure code.
RawEnvelope status_raw(std::uint8_t state) {
  const GoldenValues v;
  RawEnvelope raw = valid_raw(7);
  raw.state = state;
  if (state == 3) {
    raw.code = "12345678";
    raw.invitation_id = Bytes(v.invitation_id.bytes().begin(), v.invitation_id.bytes().end());
    raw.pair_id = Bytes(v.pair_id.bytes().begin(), v.pair_id.bytes().end());
    raw.client_identity = v.client;
    raw.client_name = "Anna's phone";
    raw.digest = Bytes(v.digest.bytes().begin(), v.digest.bytes().end());
  } else if (state == 4) {
    raw.pair_id = Bytes(v.pair_id.bytes().begin(), v.pair_id.bytes().end());
    raw.client_identity = v.client;
  }
  return raw;
}

// The client identity written with the standard alphabet: the same key, another text.
std::string noncanonical_identity() {
  std::string text = testing::client_identity();
  // The golden identity must contain '-' or '_'. Without one the replacement would change nothing,
  // and the cases that expect a noncanonical identity would be testing a valid one.
  EXPECT_NE(text.find_first_of("-_"), std::string::npos);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return text;
}

// One frame with its expected outcome. The frame is a function, so it is built when its case runs
// and a failure while building it shows under that case's name.
struct FrameCase {
  const char* name;
  std::function<Bytes()> frame;
  std::string expected;  // "ok" or the error's full text
};

// Works on its own copy of the envelope. A case can reset a field, which leaves it out of the
// frame, or give it a bad value; the decoder often answers these two differently.
Bytes changed_frame(RawEnvelope raw, const std::function<void(RawEnvelope&)>& change) {
  change(raw);
  return write_raw(raw);
}

TEST(PairingCodecDecode, RefusesHostileFramesWithTheirFixedTexts) {
  const Bytes valid_begin = write_raw(valid_raw(2));
  Bytes long_frame = valid_begin;
  // resize fills with zeros, so this frame is a valid one that is a single byte over the limit.
  // The next one ends exactly on the limit and must be accepted, which shows that the limit is
  // inclusive and that trailing zeros are tolerated.
  long_frame.resize(PAIRING_FRAME_MAX_BYTES + 1);
  Bytes largest_frame = valid_begin;
  largest_frame.resize(PAIRING_FRAME_MAX_BYTES);
  // "invalid pairing frame" is for a wrong size or identifier, found before the structure is
  // looked at; "malformed pairing frame" is for a structure that does not hold together or text
  // that is not UTF-8.
  const std::string frame_error = protocol("invalid pairing frame");
  const std::string malformed = protocol("malformed pairing frame");
  const std::string unexpected = protocol("pairing frame contains unexpected fields");
  const std::string length = protocol("invalid pairing field length");
  const std::string empty = protocol("pairing identifier is empty");
  const std::string bad_identity = protocol("invalid pairing identity");
  const std::string bad_code = protocol("invalid verification code");
  const Bytes zero16(16, 0), zero32(32, 0);
  // The cases run from the outside in: size, identifier, structure, version, kind, state, surplus
  // fields and then the fields themselves. A surplus field is refused for its value, not its
  // presence: remaining time 1 on an approval fails, while remaining time written as 0 or an
  // approval written as false passes. A field the schema does not know passes too. Failure codes
  // end at 6, with 2 accepted although it is reserved. A missing identifier counts as a wrong
  // length, but one of the right length made of zeros is reported as empty.
  const std::vector<FrameCase> cases = {
      // Size, identifier and structure.
      {"7 bytes", [&] { return Bytes(valid_begin.begin(), valid_begin.begin() + 7); }, frame_error},
      {"2049 bytes", [&] { return long_frame; }, frame_error},
      {"8 bytes with the identifier", [] { return Bytes{8, 0, 0, 0, 'K', 'M', 'P', 'A'}; }, malformed},
      {"2048 bytes of a frame and zeros", [&] { return largest_frame; }, "ok"},
      {"another record's identifier", [] { RawEnvelope r = valid_raw(2); r.identifier = "KMHA"; return write_raw(r); },
       frame_error},
      {"root offset past the end", [&] { Bytes b = valid_begin; b[2] = 0x01; return b; }, malformed},
      {"string without its terminating zero",
       [&] {
         Bytes b = valid_begin;
         const std::string name = "Anna's phone";
         // Finds the device name within the frame's bytes. The name is 12 characters long, so
         // at[12] is the zero that ends it; overwriting that one byte leaves the sizes and offsets
         // as they were.
         auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
         at[static_cast<std::ptrdiff_t>(name.size())] = 'x';
         return b;
       },
       malformed},
      {"name that is not UTF-8", [] { return changed_frame(valid_raw(2), [](auto& r) { r.client_name = "Ann\xff"; }); },
       malformed},
      // Version, kind and state.
      {"no version", [] { return changed_frame(valid_raw(2), [](auto& r) { r.version.reset(); }); },
       protocol("unsupported pairing version")},
      {"version 1", [] { return changed_frame(valid_raw(2), [](auto& r) { r.version = 1; }); },
       protocol("unsupported pairing version")},
      {"version 3", [] { return changed_frame(valid_raw(2), [](auto& r) { r.version = 3; }); },
       protocol("unsupported pairing version")},
      {"no kind", [] { return changed_frame(valid_raw(2), [](auto& r) { r.kind.reset(); }); }, protocol("invalid pairing kind")},
      {"kind 0", [] { return changed_frame(valid_raw(2), [](auto& r) { r.kind = 0; }); }, protocol("invalid pairing kind")},
      {"kind 8 (the transcript's)", [] { return changed_frame(valid_raw(2), [](auto& r) { r.kind = 8; }); },
       protocol("invalid pairing kind")},
      {"status without state", [] { return changed_frame(status_raw(1), [](auto& r) { r.state.reset(); }); },
       protocol("invalid pairing state")},
      {"status state 0", [] { return changed_frame(status_raw(1), [](auto& r) { r.state = 0; }); },
       protocol("invalid pairing state")},
      {"status state 8", [] { return changed_frame(status_raw(1), [](auto& r) { r.state = 8; }); },
       protocol("invalid pairing state")},
      // Fields a kind does not carry.
      {"challenge with a secret", [&] { return changed_frame(valid_raw(3), [&](auto& r) { r.secret = *valid_raw(1).secret; }); },
       unexpected},
      {"reject with a digest", [&] { return changed_frame(valid_raw(5), [&](auto& r) { r.digest = *valid_raw(4).digest; }); },
       unexpected},
      {"invitation with a host name", [] { return changed_frame(valid_raw(1), [](auto& r) { r.host_name = "Home"; }); },
       unexpected},
      {"begin with a state", [] { return changed_frame(valid_raw(2), [](auto& r) { r.state = 3; }); }, unexpected},
      {"approve with remaining time", [] { return changed_frame(valid_raw(4), [](auto& r) { r.remaining_millis = 1; }); },
       unexpected},
      {"cancel with an approval", [] { return changed_frame(valid_raw(6), [](auto& r) { r.client_approved = true; }); },
       unexpected},
      {"idle status with a failure", [] { return changed_frame(status_raw(1), [](auto& r) { r.failure = 3; }); }, unexpected},
      {"paired status with a code", [] { return changed_frame(status_raw(4), [](auto& r) { r.code = "12345678"; }); },
       unexpected},
      {"reject with host_approved written as false",
       [] { return changed_frame(valid_raw(5), [](auto& r) { r.host_approved = false; }); }, "ok"},
      {"begin with remaining time written as 0",
       [] { return changed_frame(valid_raw(2), [](auto& r) { r.remaining_millis = 0; }); }, "ok"},
      {"a field of a newer schema", [] { return changed_frame(valid_raw(4), [](auto& r) { r.newer_field = 7; }); }, "ok"},
      // Failure codes.
      {"failed without failure", [] { return write_raw(status_raw(7)); }, "ok"},
      {"failure 6", [] { return changed_frame(status_raw(7), [](auto& r) { r.failure = 6; }); }, "ok"},
      {"failure 2 (reserved)", [] { return changed_frame(status_raw(7), [](auto& r) { r.failure = 2; }); }, "ok"},
      {"failure 7", [] { return changed_frame(status_raw(7), [](auto& r) { r.failure = 7; }); },
       protocol("invalid pairing failure")},
      // Comparison codes.
      {"code of 7 digits", [] { return changed_frame(status_raw(3), [](auto& r) { r.code = "1234567"; }); }, bad_code},
      {"code of 9 digits", [] { return changed_frame(status_raw(3), [](auto& r) { r.code = "123456789"; }); }, bad_code},
      {"code of 7 digits and a letter", [] { return changed_frame(status_raw(3), [](auto& r) { r.code = "1234567a"; }); },
       bad_code},
      {"no code", [] { return changed_frame(status_raw(3), [](auto& r) { r.code.reset(); }); }, bad_code},
      {"code of eight zeros", [] { return changed_frame(status_raw(3), [](auto& r) { r.code = "00000000"; }); }, "ok"},
      // Identities.
      {"no host identity", [] { return changed_frame(valid_raw(1), [](auto& r) { r.host_identity.reset(); }); },
       protocol("missing pairing identity")},
      {"identity of 42 characters", [] { return changed_frame(valid_raw(1), [](auto& r) { r.host_identity->pop_back(); }); },
       bad_identity},
      {"identity of 44 characters", [] { return changed_frame(valid_raw(1), [](auto& r) { *r.host_identity += "A"; }); },
       bad_identity},
      {"identity of 43 characters that are not base64",
       [] { return changed_frame(valid_raw(1), [](auto& r) { (*r.host_identity)[5] = '!'; }); }, bad_identity},
      {"noncanonical host identity", [] { return changed_frame(valid_raw(2), [](auto& r) { r.host_identity = noncanonical_identity(); }); },
       protocol("noncanonical pairing identity")},
      {"noncanonical client identity",
       [] { return changed_frame(status_raw(4), [](auto& r) { r.client_identity = noncanonical_identity(); }); },
       protocol("noncanonical pairing identity")},
      // Identifiers, nonces, secrets and digests.
      {"pair id of 15 bytes", [] { return changed_frame(valid_raw(5), [](auto& r) { r.pair_id->pop_back(); }); }, length},
      {"pair id of 17 bytes", [] { return changed_frame(valid_raw(5), [](auto& r) { r.pair_id->push_back(1); }); }, length},
      {"no pair id", [] { return changed_frame(valid_raw(5), [](auto& r) { r.pair_id.reset(); }); }, length},
      {"pair id of zeros", [&] { return changed_frame(valid_raw(5), [&](auto& r) { r.pair_id = zero16; }); }, empty},
      {"invitation id of zeros", [&] { return changed_frame(valid_raw(6), [&](auto& r) { r.invitation_id = zero16; }); }, empty},
      {"secret of zeros", [&] { return changed_frame(valid_raw(1), [&](auto& r) { r.secret = zero32; }); },
       protocol("invalid pairing secret")},
      {"secret of 31 bytes", [] { return changed_frame(valid_raw(1), [](auto& r) { r.secret->pop_back(); }); }, length},
      {"client nonce of zeros", [&] { return changed_frame(valid_raw(2), [&](auto& r) { r.client_nonce = zero32; }); }, empty},
      {"host nonce of 33 bytes", [] { return changed_frame(valid_raw(3), [](auto& r) { r.host_nonce->push_back(1); }); }, length},
      {"digest of zeros", [&] { return changed_frame(valid_raw(4), [&](auto& r) { r.digest = zero32; }); }, empty},
      {"digest of 16 bytes", [&] { return changed_frame(valid_raw(4), [&](auto& r) { r.digest = Bytes(16, 1); }); }, length},
      // Names.
      {"begin without a device name", [] { return changed_frame(valid_raw(2), [](auto& r) { r.client_name.reset(); }); },
       protocol("missing pairing device name")},
      {"device name that looks like a credential",
       [] { return changed_frame(valid_raw(2), [](auto& r) { r.client_name = "token=abc"; }); },
       protocol("invalid pairing device name")},
      {"device name with an address",
       [] { return changed_frame(status_raw(3), [](auto& r) { r.client_name = "pc at 192.168.1.4"; }); },
       protocol("invalid pairing device name")},
      {"empty host name", [] { return changed_frame(status_raw(4), [](auto& r) { r.host_name = ""; }); },
       "configuration error: Home display name is invalid"},
      {"host name of 49 bytes", [] { return changed_frame(status_raw(4), [](auto& r) { r.host_name = std::string(49, 'h'); }); },
       "configuration error: Home display name is invalid"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas refer to this test's local frames and arrays, so they may be called only while
    // the test is running.
    const Bytes frame = c.frame();
    EXPECT_EQ(outcome(codec::decode(frame)), c.expected);
  }
}

// The field readers run in the stated order: the first fault of a frame with several wins.
TEST(PairingCodecDecode, ReadsFieldsInTheirOrder) {
  struct Case {
    const char* name;
    RawEnvelope raw;
    std::string expected;
  };
  // Two faults in one frame: a secret of zeros and no device name. The second would be reported as
  // a missing device name if the secret were not read first.
  RawEnvelope begin = valid_raw(2);
  begin.secret = Bytes(32, 0);
  begin.client_name.reset();
  RawEnvelope comparing = status_raw(3);
  // One digit where eight are needed, together with a pair id of zeros. The code error must win.
  comparing.code = "1";
  comparing.pair_id = Bytes(16, 0);
  RawEnvelope paired = status_raw(4);
  // 60 bytes is past the 48 a host name may have, and the pair id is missing as well.
  paired.host_name = std::string(60, 'x');
  paired.pair_id.reset();
  // Kind 9 does not exist, so there is no list of allowed fields to hold the secret against. The
  // kind has to be settled first.
  RawEnvelope kind_and_extra = valid_raw(9);
  kind_and_extra.secret = Bytes(32, 1);
  const Case cases[] = {
      {"secret before the device name", begin, protocol("invalid pairing secret")},
      {"code before the identifiers", comparing, protocol("invalid verification code")},
      {"host name before the pair id", paired, "configuration error: Home display name is invalid"},
      {"kind before unexpected fields", kind_and_extra, protocol("invalid pairing kind")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(codec::decode(write_raw(c.raw))), c.expected);
  }
}

TEST(PairingCodecDecode, FailureCodesReadAsTheirEnrollmentFailure) {
  // Codes 0 and 2 both read as Unspecified, so the mapping can't be turned round: a frame with
  // code 2 does not keep that number once decoded.
  const std::pair<std::uint8_t, EnrollmentFailure> codes[] = {
      {0, EnrollmentFailure::Unspecified},       {1, EnrollmentFailure::Capacity},
      {2, EnrollmentFailure::Unspecified},       {3, EnrollmentFailure::AccountNotLinked},
      {4, EnrollmentFailure::IdentityOwnership}, {5, EnrollmentFailure::RegistrationUnavailable},
      {6, EnrollmentFailure::Rejected},
  };
  for (const auto& [code, failure] : codes) {
    RawEnvelope raw = status_raw(7);
    raw.failure = code;
    const Message decoded = codec::decode(write_raw(raw)).value();
    // The cast prints the code as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(decoded, Message(message::Status{{PairingSnapshot::Failed{failure}}})) << int(code);
  }
}

// Checks which faults the encoder refuses by itself. A message it accepts is not always one the
// decoder accepts: the code "code" is written without complaint here, although the decoder wants
// eight digits.
TEST(PairingCodecEncode, ValidatesTextsBeforeBuilding) {
  const GoldenValues v;
  using S = PairingSnapshot;
  const std::string name_error = "configuration error: device name is invalid";
  const std::string home_name_error = "configuration error: Home display name is invalid";
  // The identities are cut or extended by one character from the valid 43, giving 42 and 44. A
  // device name fails when it is empty, starts with a space or has 65 characters. The two entries
  // with the identity "bad" differ in the host name alone: the one with 49 characters reports the
  // name, the one with a good name reports the identity.
  const std::pair<Message, std::string> cases[] = {
      {message::Invitation{noncanonical_identity(), v.invitation_id, v.secret, 0},
       protocol("noncanonical pairing identity")},
      {message::Begin{v.host.substr(1), v.invitation_id, v.secret, v.client_nonce, "Phone"},
       protocol("invalid pairing identity")},
      {message::Begin{v.host, v.invitation_id, v.secret, v.client_nonce, " Phone"}, name_error},
      {message::Begin{v.host, v.invitation_id, v.secret, v.client_nonce, std::string(65, 'p')}, name_error},
      {message::Status{{S::Comparing{v.client + "A", "Phone", "12345678", v.invitation_id, v.pair_id, v.digest}}},
       protocol("invalid pairing identity")},
      {message::Status{{S::Comparing{v.client, "", "12345678", v.invitation_id, v.pair_id, v.digest}}}, name_error},
      // The host name is checked before the client identity.
      {message::Status{{S::Paired{"bad", std::string(49, 'h'), v.pair_id}}}, home_name_error},
      {message::Status{{S::Paired{"bad", "Home", v.pair_id}}}, protocol("invalid pairing identity")},
      // Neither the secret nor the code is checked on encoding.
      {message::Invitation{v.host, v.invitation_id, PairingSecret{}, 0}, "ok"},
      {message::Status{{S::Comparing{v.client, "Phone", "code", v.invitation_id, v.pair_id, v.digest}}}, "ok"},
  };
  for (const auto& [message, expected] : cases) {
    // The kind is added to the failure message because these cases have no names.
    EXPECT_EQ(outcome(codec::encode(message)), expected) << int(kind_of(message));
  }
  // The text form of an invitation goes through the same identity check as the plain envelope.
  EXPECT_EQ(outcome(codec::encode_pairing_invitation({"short", v.invitation_id, v.secret})),
            protocol("invalid pairing identity"));
}

// Takes values at the edges of what the encoder accepts and requires the decoder to accept them as
// well and to lose nothing.
TEST(PairingCodecEncode, EveryAcceptedMessageDecodesToItself) {
  const GoldenValues v;
  using S = PairingSnapshot;
  const std::string longest_name(64, 'n');
  // The second entry puts a four-byte emoji before 63 letters: 64 characters but 67 bytes, so the
  // limit of 64 for device names counts characters. The largest 64-bit remaining time must come
  // back whole, and the comparing entries include codes of eight zeros and eight nines.
  const Message messages[] = {
      message::Invitation{v.host, v.invitation_id, v.secret, UINT64_MAX},
      message::Begin{v.host, v.invitation_id, v.secret, v.client_nonce, "\xF0\x9F\x98\x80" + longest_name.substr(1)},
      message::Challenge{v.invitation_id, v.pair_id, v.host_nonce, v.digest, 0},
      message::Status{{S::Comparing{v.client, "Phone", "00000000", v.invitation_id, v.pair_id, v.digest, 1, true, true}}},
      message::Status{{S::Comparing{v.client, longest_name, "99999999", v.invitation_id, v.pair_id, v.digest, 0, true, false}}},
      message::Status{{S::Paired{v.client, std::string(48, 'h'), v.pair_id}}},
      message::Status{{S::Failed{EnrollmentFailure::Rejected}}},
      message::Status{{S::Failed{EnrollmentFailure::Capacity}}},
  };
  for (const Message& message : messages) {
    const Bytes frame = codec::encode(message).value();
    // The same limit the decoder enforces; a longer frame would be one that the other side
    // refuses.
    EXPECT_LE(frame.size(), PAIRING_FRAME_MAX_BYTES);
    EXPECT_EQ(codec::decode(frame).value(), message) << int(kind_of(message));
  }
}

TEST(PairingIdentifiers, TextFormsReadBothCasesAndWriteLowerCase) {
  // 32 hexadecimal digits for a 16-byte id. Either letter case gives the same value, but it is
  // written out in lower case, so a text does not always come back as it was typed.
  const auto id = PairSessionId::from_text("0123456789ABCDEFabcdef0123456789").value();
  EXPECT_EQ(id, PairSessionId::from_text("0123456789abcdefabcdef0123456789").value());
  EXPECT_EQ(id.to_string(), "0123456789abcdefabcdef0123456789");
  // A digest has 32 bytes and thus takes 64 digits.
  const std::string digest_text(64, 'F');
  EXPECT_EQ(PairTranscriptDigest::from_text(digest_text).value().to_string(), std::string(64, 'f'));
  EXPECT_EQ(golden_value<PairNonce>("host_nonce").to_string(), testing::pairing_vectors()["host_nonce"]);

  const std::string refused = protocol("invalid pairing identifier");
  // Lengths just either side of 32, then texts of exactly 32 bytes that contain something other
  // than a hexadecimal digit, so a length check alone would let them through. The last text is
  // well formed and gets the other error, because the value it stands for is zero.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(31, 'a'), refused},
      {std::string(33, 'a'), refused},
      {std::string(30, 'a') + "\xC3\xA9", refused},  // 32 bytes, one character not ASCII
      {std::string(31, 'a') + "g", refused},
      {std::string(30, 'a') + " a", refused},
      {std::string(32, '0'), protocol("pairing identifier is empty")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(PairInvitationId::from_text(text)), expected) << text;
  }
  // 32 digits are right for an id but half of what a digest needs, so the length depends on the
  // type being read.
  EXPECT_EQ(outcome(PairTranscriptDigest::from_text(std::string(32, 'a'))), refused);
  const std::array<std::uint8_t, 16> zeros{};
  // The rule against an all-zero value also holds for raw bytes, not just for text.
  EXPECT_EQ(outcome(PairInvitationId::from_bytes(zeros)), protocol("pairing identifier is empty"));
}

TEST(PairingIdentifiers, RandomValuesAreDrawnFresh) {
  const PairInvitationId first = random_value<PairInvitationId>().value();
  const PairInvitationId second = random_value<PairInvitationId>().value();
  // Two draws of 16 random bytes are equal with a chance of 1 in 2^128, so a match means that the
  // values are not random.
  EXPECT_NE(first, second);
  const PairingSecret secret = random_secret().value();
  EXPECT_NE(secret, PairingSecret{});
  // More than one entropy call's worth: the bytes past the first call are drawn too.
  std::vector<std::uint8_t> large(600, 0);
  ASSERT_TRUE(random_bytes(large).has_value());
  // 344 bytes lie past the first 256. Random data has about 344 / 256, or one to two, zeros there,
  // while an undrawn rest would have 344. The limit of 40 is far from both, so the check does not
  // fail by chance.
  EXPECT_LT(std::count(large.begin() + 256, large.end(), 0), 40);
}

// Compares the record with a stored one and then tries identities of 42 and 44 characters and one
// in the standard alphabet. The errors are the same as for an envelope.
TEST(PairingHostAddress, EncodesTheIndependentRecordAndChecksTheIdentity) {
  EXPECT_EQ(host_address::encode_home_host_address(testing::host_identity()).value(),
            testing::pairing_vectors()["host_address"].get<std::string>());
  EXPECT_EQ(outcome(host_address::encode_home_host_address(testing::host_identity().substr(1))),
            protocol("invalid pairing identity"));
  EXPECT_EQ(outcome(host_address::encode_home_host_address(testing::host_identity() + "A")),
            protocol("invalid pairing identity"));
  EXPECT_EQ(outcome(host_address::encode_home_host_address(noncanonical_identity())),
            protocol("noncanonical pairing identity"));
}

}  // namespace
}  // namespace mesh_vpn::pairing
