// Records written by tools/golden/config.py with the FlatBuffers Python builder, PyNaCl
// and b3sum, read by our decoders.

#include <gtest/gtest.h>

#include "../device_registry/golden_data.hpp"
#include "management_fixtures.hpp"
#include "relay_lib/vpn_management/update_lifecycle.hpp"

namespace relay_lib::vpn_management {
namespace {

using namespace testing;
using relay_lib::testing::read_golden;

TEST(ManagementGoldenTest, SignedRecordsDecode) {
  const Parties parties;
  std::vector<std::uint8_t> chunk(1'696);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i % 251);
  const std::vector<std::uint8_t> manifest = read_golden("kmvm_manifest.bin");

  struct Case {
    std::string file;
    ManagementBody body;
    const crypto::SigningKey& signer;
  };
  const Case cases[] = {
      {"kmvm_info_request_opening.bin", parties.message(InfoRequest{}, std::nullopt, 0), parties.admin_transport},
      {"kmvm_host_info.bin", parties.message(full_host_info(), bytes32(0x77), 1), parties.admin_transport},
      {"kmvm_manifest.bin", parties.manifest_body(parties.manifest()), parties.admin_signing},
      {"kmvm_begin_update.bin", parties.message(BeginUpdate{manifest}, bytes32(0x77), 2), parties.admin_transport},
      {"kmvm_artifact_chunk.bin",
       parties.message(ArtifactChunk{bytes32(0x41), bytes32(0x42), 2, 98'304, chunk, platform::blake3::hash(chunk)},
                       bytes32(0x77), 3),
       parties.admin_transport},
      {"kmvm_update_ack.bin",
       parties.message(UpdateAck{bytes32(0x41), bytes32(0x42), 3, 147'456, UpdateState::Received,
                                 ManagementRejection::OutOfOrder},
                       bytes32(0x77), 4),
       parties.admin_transport},
      {"kmvm_reject.bin", parties.message(Reject{ManagementRejection::Cancelled}, bytes32(0x77), 5),
       parties.admin_transport},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> golden = read_golden(c.file);
    ASSERT_FALSE(golden.empty()) << c.file;
    const auto decoded = codec::decode_signed_request(golden);
    ASSERT_TRUE(decoded.has_value()) << c.file << ": " << to_string(decoded.error());
    EXPECT_EQ(decoded->body, c.body) << c.file;
    EXPECT_EQ(decoded->signer, c.signer.verifying_key().as_bytes()) << c.file;
    EXPECT_EQ(decoded->encoded, golden) << c.file;
    // Our own encoding of the same body is accepted as well and reads back the same.
    const auto ours = codec::encode_signed_request(c.body, c.signer);
    ASSERT_TRUE(ours.has_value()) << c.file;
    EXPECT_EQ(ours->body, decoded->body) << c.file;
  }
}

TEST(ManagementGoldenTest, LifecycleRecordsDecode) {
  const Parties parties;
  const SignedHostHealthReceipt expected_receipt_fields{
      {}, bytes32(0x61), parties.host_identity(), bytes32(0x62), bytes32(0x63), {2, 0, 1}, {}};
  struct Case {
    std::string file;
    std::optional<UpdateLifecycleRecord> expected;  // none: the health receipt, checked below
  };
  const Case cases[] = {
      {"kmvu_root_journal.bin",
       RootJournal{bytes32(1), bytes32(2), bytes32(3), bytes32(4), bytes32(5), 77, {1, 0, 0}, {1, 1, 0}, {0, 9, 0}, 6,
                   true}},
      {"kmvu_root_status.bin",
       RootStatus{3, 45, bytes32(7), bytes32(8), bytes32(9), 3, ManagementRejection::Cancelled}},
      {"kmvu_apply_request.bin", ApplyRequest{read_golden("kmvm_manifest.bin")}},
      {"kmvu_executable_probe.bin", ExecutableProbe{{4, 5, 6}, Platform::X86_64, 1}},
      {"kmvu_challenge_request.bin", ChallengeRequest{}},
      {"kmvu_health_receipt.bin", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto golden = read_golden(c.file);
    const auto decoded = decode_lifecycle_record(golden);
    ASSERT_TRUE(decoded.has_value()) << c.file << ": " << to_string(decoded.error());
    if (c.expected) {
      EXPECT_EQ(*decoded, *c.expected) << c.file;
    } else {
      const auto& receipt = std::get<SignedHostHealthReceipt>(*decoded);
      SignedHostHealthReceipt fields = receipt;
      fields.body.clear();
      fields.signature = {};
      EXPECT_EQ(fields, expected_receipt_fields);
      EXPECT_TRUE(parties.host.verifying_key().verify(platform::blake3::hash(receipt.body), receipt.signature));
    }
    // Re-encoded by us, it decodes to the same value.
    const auto encoded = encode_lifecycle_record(*decoded);
    ASSERT_TRUE(encoded.has_value()) << c.file;
    EXPECT_EQ(*decode_lifecycle_record(*encoded), *decoded) << c.file;
  }
}

}  // namespace
}  // namespace relay_lib::vpn_management
