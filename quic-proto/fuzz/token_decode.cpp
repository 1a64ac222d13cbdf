// Address-validation tokens arrive in clients' Initial packets: any bytes must be handled
// without a crash. Half of the inputs are sealed with the server's key first, so the
// payload parser behind the authentication is reached too.

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "veltra_proto/token/token.hpp"
#include "veltra_proto/token/token_key.hpp"

namespace {

using namespace veltra_proto;

class FuzzTokenLog final : public TokenLog {
 public:
  bool check_and_insert(const TokenNonce& nonce, platform::SystemTime, platform::Duration) override {
    if (seen_.size() > 1024) seen_.clear();
    return seen_.insert(nonce).second;
  }

 private:
  std::set<TokenNonce> seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HkdfTokenKey key(std::vector<std::uint8_t>(64, 0x5a));
  static FuzzTokenLog log;
  static platform::ManualClock clock(decode_unix_secs(1'700'000'000));
  static const TokenCheck check{key, std::chrono::seconds(15), std::chrono::hours(24), &log, clock};
  static const SocketAddress client{IpAddress::v4({192, 0, 2, 7}), 4433};
  static const std::uint8_t dst_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const ConnectionId dst(dst_bytes);

  const platform::ByteView input(data, size);
  (void)Token::decode_payload(input);
  (void)IncomingToken::from_header(input, dst, client, check);

  if (size > 0 && (data[0] & 1) != 0) {
    std::vector<std::uint8_t> sealed(data + 1, data + size);
    const TokenNonce nonce{};
    key.aead_from_hkdf(nonce)->seal(sealed);
    sealed.insert(sealed.end(), nonce.begin(), nonce.end());
    const auto result = IncomingToken::from_header(sealed, dst, client, check);
    // A parsed payload survives encoding and parsing again (issue times beyond the clock's
    // range are clamped, so the bytes themselves may differ).
    if (const auto payload = Token::decode_payload(platform::ByteView(data + 1, size - 1))) {
      const auto again = Token::decode_payload(Token(*payload, nonce).encode_payload());
      if (!again || *again != *payload) __builtin_trap();
    }
    (void)result;
  }
  return 0;
}
