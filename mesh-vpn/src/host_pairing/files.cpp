/*
 * Keeps the account binding and the pending pairing request on disk as small FlatBuffers files and
 * reads them back with checks. A load first goes through read_link_file, which judges the opened
 * file's type, size, mode and owner, and then through a decoder that works on bytes alone. The
 * decoders' refusals name no path, so the loading functions add it. Saves build the buffer in
 * memory and hand it to secret_store::write_private. A binding reaches a configuration only after
 * its stored key has matched the host's own identity.
 */
#include "host_pairing/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fs/private_file.hpp"
#include "mesh_vpn/identity.hpp"
#include "mesh_vpn/secret_store.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/host_account_binding_generated.h"
#include "relay_lib/schema/host_pairing_display_generated.h"

namespace mesh_vpn::host_pairing {

namespace link_files_detail {

namespace schema = korvanemesh::host_pairing;

// A FlatBuffer with an identifier begins with a 4-byte root offset and the 4-byte identifier, so
// fewer than 8 bytes cannot hold the part that is looked at first.
constexpr std::size_t MIN_BUFFER_BYTES = 8;
// The byte limit is the same constant that read_link_file and the decoders test, so the three
// places cannot disagree about the largest accepted file.
constexpr platform::VerifyLimits LINK_FILE_LIMITS{.max_bytes = LINK_FILE_MAX_BYTES, .max_depth = 64, .max_tables = 1'000'000};
constexpr std::size_t UUID_BYTES = 16;

// The texts of one file's refusals.
struct FileTexts {
  std::string_view unreadable;  // followed by the system's text
  std::string_view not_private;
  std::string_view not_bounded;
  std::string_view invalid;
};

constexpr FileTexts ACCOUNT_TEXTS{"account binding cannot be read: ",
                                  "account binding must be private and owned by the host service",
                                  "account binding must be a bounded private file", "invalid account binding"};
constexpr FileTexts DISPLAY_TEXTS{"verification code cannot be read: ",
                                  "verification code must be private and owned by the host service",
                                  "verification code must be a bounded private file",
                                  "invalid verification code state"};

// Decides which refusal is reported when a file fails both tests. A group-readable file of 5000
// bytes is refused as not private under PrivacyFirst and as not bounded under BoundsFirst.
enum class CheckOrder : std::uint8_t { PrivacyFirst, BoundsFirst };

// A refusal of a stored file names it, so the owner knows which one to mend.
VpnError refused(std::string_view text, const std::filesystem::path& path) {
  return VpnError::state(std::string(text) + ": " + path.string());
}

// Opens and reads one link file under the private-file rules; none when it does not exist.
VpnResult<std::optional<std::vector<std::uint8_t>>> read_link_file(const std::filesystem::path& state_directory,
                                                                   std::string_view name, const FileTexts& texts,
                                                                   CheckOrder order) {
  const std::filesystem::path path = state_directory / name;
  auto opened = private_file::OpenedFile::open_no_follow(path);
  if (!opened) {
    // Absence is the one open failure that is not an error: the empty optional tells the callers
    // that nothing is stored.
    if (opened.error() == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::uint8_t>>();
    return std::unexpected(refused(std::string(texts.unreadable) + opened.error().message(), path));
  }
  // The status is asked of the opened file, not of the path, so the checks and the later read
  // concern the same file even if the name is replaced in between.
  const auto status = opened->status();
  if (!status) return std::unexpected(VpnError::io(status.error()));
  const bool bounded = S_ISREG(status->st_mode) && static_cast<std::uint64_t>(status->st_size) <= LINK_FILE_MAX_BYTES;
  // The mask covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  const bool private_mode = (status->st_mode & 077) == 0;
  if (order == CheckOrder::BoundsFirst && !bounded) return std::unexpected(refused(texts.not_bounded, path));
  if (!private_mode) return std::unexpected(refused(texts.not_private, path));
  struct stat directory{};
  // stat follows links, so a state directory reached through a link is judged by the owner of the
  // directory it leads to.
  if (::stat(state_directory.c_str(), &directory) != 0) {
    return std::unexpected(VpnError::io(std::error_code(errno, std::system_category())));
  }
  // The owner is compared with that of the directory, not with the running user, so the verdict
  // does not depend on who runs the process.
  if (directory.st_uid != status->st_uid) return std::unexpected(refused(texts.not_private, path));
  // Under PrivacyFirst this is where an oversized or irregular file is refused; under BoundsFirst
  // the same test has already passed above.
  if (!bounded) return std::unexpected(refused(texts.not_bounded, path));
  // Asks for one byte more than allowed. A file that grew after its status was taken then gives
  // 2049 bytes and is refused below, instead of being cut to an acceptable 2048.
  auto bytes = opened->read_up_to(LINK_FILE_MAX_BYTES + 1);
  if (!bytes) return std::unexpected(VpnError::io(bytes.error()));
  if (bytes->size() < MIN_BUFFER_BYTES || bytes->size() > LINK_FILE_MAX_BYTES) {
    return std::unexpected(refused(texts.invalid, path));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// The view borrows the vector's bytes: the vector must be present, and the buffer it lies in must
// outlive the view.
platform::ByteView view_of(const ::flatbuffers::Vector<std::uint8_t>* vector) {
  return {vector->data(), vector->size()};
}

}  // namespace link_files_detail

// Copies the fields out, so the result does not depend on the buffer's lifetime. The lengths of
// the two byte fields are not judged here; account::load checks them before it uses them.
VpnResult<BindingFields> decode_binding(platform::ByteView bytes) {
  using namespace link_files_detail;
  const auto invalid = std::unexpected(VpnError::state(std::string(ACCOUNT_TEXTS.invalid)));
  if (bytes.size() < MIN_BUFFER_BYTES || bytes.size() > LINK_FILE_MAX_BYTES) return invalid;
  const auto binding =
      platform::verify_buffer<schema::HostAccountBinding>(bytes, LINK_FILE_LIMITS, platform::FileIdentifier("KMHA"));
  if (!binding) return invalid;
  BindingFields fields;
  const platform::ByteView host_id = view_of((*binding)->host_id());
  const platform::ByteView host_identity = view_of((*binding)->host_identity());
  fields.host_id.assign(host_id.begin(), host_id.end());
  fields.host_identity.assign(host_identity.begin(), host_identity.end());
  fields.display_name = (*binding)->display_name()->str();
  return fields;
}

VpnResult<std::optional<HostPairingSnapshot>> decode_display(platform::ByteView bytes, std::uint64_t now) {
  using namespace link_files_detail;
  const auto invalid = std::unexpected(VpnError::state(std::string(DISPLAY_TEXTS.invalid)));
  if (bytes.size() < MIN_BUFFER_BYTES || bytes.size() > LINK_FILE_MAX_BYTES) return invalid;
  const auto stored =
      platform::verify_buffer<schema::HostPairingDisplay>(bytes, LINK_FILE_LIMITS, platform::FileIdentifier("KMHC"));
  if (!stored) return invalid;
  // Expiry is tested before the code and the identifier, so an expired request gives none even if
  // those are malformed. With expires_at 1000, a clock of 999 goes on and a clock of 1000 already
  // gives none.
  if ((*stored)->expires_at() <= now) return std::optional<HostPairingSnapshot>();
  const std::string_view code = (*stored)->verification_code()->string_view();
  if (code.size() != 4 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return invalid;
  const platform::ByteView registration_id = view_of((*stored)->registration_id());
  // The length must be settled before the copy below, which writes as many bytes as the view holds
  // into the snapshot's fixed identifier. All zeros is what an unset snapshot carries, so it does
  // not count as a request.
  if (registration_id.size() != UUID_BYTES ||
      std::ranges::all_of(registration_id, [](std::uint8_t byte) { return byte == 0; })) {
    return std::unexpected(VpnError::state("invalid verification request"));
  }
  HostPairingSnapshot snapshot;
  snapshot.verification_code = std::string(code);
  std::copy(registration_id.begin(), registration_id.end(), snapshot.registration_id.begin());
  snapshot.expires_at = (*stored)->expires_at();
  return std::optional<HostPairingSnapshot>(std::move(snapshot));
}

namespace account {

VpnResult<void> save(const std::filesystem::path& state_directory, const config::AppConfig& config) {
  using namespace link_files_detail;
  if (!config.vantorel) return std::unexpected(VpnError::state("account binding unavailable"));
  // Only the public half of the identity goes into the binding: it is loaded as text and decoded
  // again to the raw key bytes that load compares.
  auto identity_text = identity::IdentityStore::public_key(config.identity_path);
  if (!identity_text) return std::unexpected(identity_text.error());
  const auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(*identity_text);
  if (!key) return std::unexpected(VpnError::state("host identity invalid"));
  ::flatbuffers::FlatBufferBuilder builder(256);
  // FlatBuffers does not allow nested objects while a table is being built, so the vectors and the
  // string are finished first and the table takes their offsets.
  const auto host_id = builder.CreateVector(config.vantorel->host_id.data(), config.vantorel->host_id.size());
  const auto host_identity = builder.CreateVector(key->as_bytes().data(), key->as_bytes().size());
  const auto display_name = builder.CreateString(config.vantorel->display_name);
  schema::FinishHostAccountBindingBuffer(builder,
                                         schema::CreateHostAccountBinding(builder, host_id, host_identity, display_name));
  return secret_store::write_private(state_directory / ACCOUNT_FILE_NAME,
                                     platform::ByteView(builder.GetBufferPointer(), builder.GetSize()),
                                     "Vantorel account binding");
}

VpnResult<void> load(const std::filesystem::path& state_directory, config::AppConfig& config) {
  using namespace link_files_detail;
  auto bytes = read_link_file(state_directory, ACCOUNT_FILE_NAME, ACCOUNT_TEXTS, CheckOrder::PrivacyFirst);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  auto binding = decode_binding(**bytes);
  if (!binding) return std::unexpected(refused(binding.error().text(), state_directory / ACCOUNT_FILE_NAME));
  const auto key = identity::IdentityStore::load(config.identity_path);
  if (!key) return std::unexpected(key.error());
  // The comparison covers length as well as content, so a stored key that is too short or too long
  // is also taken as another host's.
  if (!std::ranges::equal(binding->host_identity, key->verifying_key().as_bytes())) {
    return std::unexpected(VpnError::state("account binding belongs to another host"));
  }
  // Must stay ahead of the copy into the section's fixed identifier, because decode_binding lets
  // any length through.
  if (binding->host_id.size() != UUID_BYTES) return std::unexpected(VpnError::state("invalid bound host identifier"));
  // The section is placed in a copy and validated there. The caller's configuration is assigned
  // only after everything has succeeded, which keeps it unchanged on each failure path.
  config::AppConfig linked = config;
  config::VantorelHostConfig section;
  std::copy(binding->host_id.begin(), binding->host_id.end(), section.host_id.begin());
  section.display_name = std::move(binding->display_name);
  linked.vantorel = std::move(section);
  auto valid = linked.validate();
  if (!valid) return std::unexpected(valid.error());
  config = std::move(linked);
  return {};
}

// Unlike load, this neither reads the host's identity nor compares keys, so it also answers for a
// binding made for a different key.
VpnResult<std::optional<std::vector<std::uint8_t>>> bound_key(const std::filesystem::path& state_directory) {
  using namespace link_files_detail;
  auto bytes = read_link_file(state_directory, ACCOUNT_FILE_NAME, ACCOUNT_TEXTS, CheckOrder::PrivacyFirst);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::vector<std::uint8_t>>();
  auto binding = decode_binding(**bytes);
  if (!binding) return std::unexpected(refused(binding.error().text(), state_directory / ACCOUNT_FILE_NAME));
  return std::optional<std::vector<std::uint8_t>>(std::move(binding->host_identity));
}

}  // namespace account

namespace display {

// Writes the snapshot as it is given; the form of the code and of the identifier is judged by
// decode_display when the file is loaded.
VpnResult<void> save(const std::filesystem::path& state_directory, const HostPairingSnapshot& snapshot) {
  using namespace link_files_detail;
  ::flatbuffers::FlatBufferBuilder builder(128);
  const auto registration_id = builder.CreateVector(snapshot.registration_id.data(), snapshot.registration_id.size());
  const auto code = builder.CreateString(snapshot.verification_code);
  schema::FinishHostPairingDisplayBuffer(
      builder, schema::CreateHostPairingDisplay(builder, registration_id, code, snapshot.expires_at));
  return secret_store::write_private(state_directory / DISPLAY_FILE_NAME,
                                     platform::ByteView(builder.GetBufferPointer(), builder.GetSize()),
                                     "Vantorel verification code");
}

VpnResult<std::optional<HostPairingSnapshot>> load(const std::filesystem::path& state_directory) {
  using namespace link_files_detail;
  auto bytes = read_link_file(state_directory, DISPLAY_FILE_NAME, DISPLAY_TEXTS, CheckOrder::BoundsFirst);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<HostPairingSnapshot>();
  // The clock is read only once a file has been found, so an invalid clock is no error when
  // nothing is stored.
  const auto now = unix_time();
  if (!now) return std::unexpected(now.error());
  auto stored = decode_display(**bytes, *now);
  if (!stored) return std::unexpected(refused(stored.error().text(), state_directory / DISPLAY_FILE_NAME));
  return stored;
}

VpnResult<void> remove(const std::filesystem::path& state_directory) {
  const std::filesystem::path path = state_directory / DISPLAY_FILE_NAME;
  // errno is looked at only after unlink has failed. Taking ENOENT as success lets the removal be
  // repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(
      VpnError::state("verification code cleanup failed: " + std::error_code(errno, std::system_category()).message()));
}

}  // namespace display

}  // namespace mesh_vpn::host_pairing
