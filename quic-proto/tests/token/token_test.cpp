#include <gtest/gtest.h>

#include <set>

#include "platform/net/ip.hpp"
#include "platform/random.hpp"

#include "golden.hpp"
#include "veltra_proto/token/token.hpp"
#include "veltra_proto/token/token_key.hpp"

namespace veltra_proto {
namespace {

using namespace std::chrono_literals;

IpAddress parse_ip(const std::string& text) {
  const auto parsed = platform::net::parse_ip(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TokenNonce nonce_of(const std::vector<std::uint8_t>& bytes) {
  TokenNonce nonce;
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

platform::SystemTime unix_seconds(std::uint64_t seconds) { return decode_unix_secs(seconds); }

// Remembers accepted nonces, as a server's token log does.
class SetTokenLog final : public TokenLog {
 public:
  bool check_and_insert(const TokenNonce& nonce, platform::SystemTime, platform::Duration) override {
    return seen_.insert(nonce).second;
  }

 private:
  std::set<TokenNonce> seen_;
};

TEST(TokenTest, SealsAndOpensLikeTheIndependentVectors) {
  const auto retry = golden::vectors("retry_token");
  const auto validation = golden::vectors("validation_token");
  ASSERT_EQ(retry.size(), 3u);
  ASSERT_EQ(validation.size(), 2u);
  for (const auto& c : retry) {
    const HkdfTokenKey key(golden::bytes(c[0]));
    const Token token(RetryTokenPayload{SocketAddress{parse_ip(c[2]), static_cast<std::uint16_t>(std::stoul(c[3]))},
                                        ConnectionId(golden::bytes(c[4])), unix_seconds(std::stoull(c[5]))},
                      nonce_of(golden::bytes(c[1])));
    const auto encoded = golden::bytes(c[6]);
    EXPECT_EQ(token.encode(key), encoded) << c[2];
    const auto decoded = Token::decode(key, encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->payload(), token.payload());
    EXPECT_EQ(decoded->nonce(), token.nonce());
  }
  for (const auto& c : validation) {
    const HkdfTokenKey key(golden::bytes(c[0]));
    const Token token(ValidationTokenPayload{parse_ip(c[2]), unix_seconds(std::stoull(c[3]))},
                      nonce_of(golden::bytes(c[1])));
    const auto encoded = golden::bytes(c[4]);
    EXPECT_EQ(token.encode(key), encoded) << c[2];
    const auto decoded = Token::decode(key, encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->payload(), token.payload());
  }
}

TEST(TokenTest, MalformedPayloadsAreRejected) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "-"},
      {"unknown kind", "02" "00" "c0000207" "0000000000000001"},
      {"unknown family", "01" "02" "c0000207" "0000000000000001"},
      {"truncated address", "01" "01" "20010db8"},
      {"truncated time", "01" "00" "c0000207" "00000000"},
      {"identifier over 20 bytes", "00" "00" "c0000207" "01bb" "15" "000102030405060708090a0b0c0d0e0f1011121314"
                                   "0000000000000001"},
      {"identifier cut short", "00" "00" "c0000207" "01bb" "08" "0001"},
      {"bytes left over", "01" "00" "c0000207" "0000000000000001" "00"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Token::decode_payload(golden::bytes(c.hex)).has_value()) << c.name;
  }
  // The same layout without the fault parses.
  EXPECT_TRUE(Token::decode_payload(golden::bytes("01" "00" "c0000207" "0000000000000001")).has_value());
}

TEST(TokenTest, UnixSecondsClampAtTheEnds) {
  EXPECT_EQ(encode_unix_secs(platform::SystemTime(-5s)), 0u);
  EXPECT_EQ(encode_unix_secs(unix_seconds(1'700'000'000)), 1'700'000'000u);
  // Beyond the clock's range: its last whole second, which encodes back to itself.
  const platform::SystemTime last = decode_unix_secs(UINT64_MAX);
  EXPECT_GT(last, platform::SystemTime::max() - 1s);
  EXPECT_EQ(decode_unix_secs(encode_unix_secs(last)), last);
}

// The server side of checking a client's Initial token.
class IncomingTokenTest : public ::testing::Test {
 protected:
  IncomingTokenTest() : clock_(unix_seconds(1'700'000'000)) {}

  TokenCheck check() { return TokenCheck{*key_, 15s, 24h, &log_, clock_}; }

  std::vector<std::uint8_t> retry_token(const SocketAddress& address, platform::SystemTime issued) {
    return Token(RetryTokenPayload{address, original_, issued}).encode(*key_);
  }
  std::vector<std::uint8_t> validation_token(const IpAddress& ip, platform::SystemTime issued) {
    return Token(ValidationTokenPayload{ip, issued}).encode(*key_);
  }

  std::shared_ptr<const HkdfTokenKey> key_ = HkdfTokenKey::random();
  SetTokenLog log_;
  platform::ManualClock clock_;
  const SocketAddress client_{parse_ip("192.0.2.7"), 50'000};
  const ConnectionId original_{golden::bytes("0102030405060708")};
  const ConnectionId dst_{golden::bytes("a1a2a3a4a5a6a7a8")};
  const IncomingToken unvalidated_{dst_, std::nullopt, false};
};

TEST_F(IncomingTokenTest, ValidRetryTokenValidatesWithBothIdentifiers) {
  const auto token = retry_token(client_, clock_.system_now() - 10s);
  const auto result = IncomingToken::from_header(token, dst_, client_, check());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (IncomingToken{original_, dst_, true}));
}

TEST_F(IncomingTokenTest, RetryTokenForAnotherAddressOrTooOldIsRefused) {
  struct Case {
    const char* name;
    SocketAddress bound;
    platform::Duration age;
  };
  const Case cases[] = {
      {"other port", SocketAddress{client_.ip, 50'001}, 1s},
      {"other IP", SocketAddress{parse_ip("192.0.2.8"), client_.port}, 1s},
      {"other family", SocketAddress{parse_ip("::ffff:192.0.2.7"), client_.port}, 1s},
      {"expired", client_, 16s},
  };
  for (const Case& c : cases) {
    const auto token = retry_token(c.bound, clock_.system_now() - c.age);
    const auto result = IncomingToken::from_header(token, dst_, client_, check());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(to_string(result.error()), "invalid retry token");
  }
}

TEST_F(IncomingTokenTest, ValidationTokenValidatesOnceForItsIp) {
  const auto token = validation_token(client_.ip, clock_.system_now() - 1h);
  // Another port of the same IP is fine.
  const SocketAddress moved{client_.ip, 40'000};
  EXPECT_EQ(IncomingToken::from_header(token, dst_, moved, check()), (IncomingToken{dst_, std::nullopt, true}));
  // Reuse is caught by the token log.
  EXPECT_EQ(IncomingToken::from_header(token, dst_, moved, check()), unvalidated_);
  // Without a log, reuse could not be caught: no validation token is accepted.
  TokenCheck without_log = check();
  without_log.log = nullptr;
  const auto fresh = validation_token(client_.ip, clock_.system_now());
  EXPECT_EQ(IncomingToken::from_header(fresh, dst_, client_, without_log), unvalidated_);
}

TEST_F(IncomingTokenTest, AnythingElseLeavesTheAddressUnvalidated) {
  auto tampered = validation_token(client_.ip, clock_.system_now());
  tampered[3] ^= 0x40;
  auto other_nonce = validation_token(client_.ip, clock_.system_now());
  other_nonce.back() ^= 0x01;
  const auto other_key = Token(ValidationTokenPayload{client_.ip, clock_.system_now()}).encode(*HkdfTokenKey::random());
  // A well-sealed token whose payload does not parse.
  std::vector<std::uint8_t> unknown_kind = golden::bytes("05" "00" "c0000207" "0000000000000001");
  const TokenNonce nonce = platform::random_array<16>();
  key_->aead_from_hkdf(nonce)->seal(unknown_kind);
  unknown_kind.insert(unknown_kind.end(), nonce.begin(), nonce.end());

  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"shorter than a nonce", std::vector<std::uint8_t>(15, 7)},
      {"only a nonce", std::vector<std::uint8_t>(16, 7)},
      {"tampered payload", tampered},
      {"tampered nonce", other_nonce},
      {"other server key", other_key},
      {"unknown kind", unknown_kind},
      {"other IP", validation_token(parse_ip("2001:db8::1"), clock_.system_now())},
      {"expired", validation_token(client_.ip, clock_.system_now() - 25h)},
  };
  for (const auto& [name, token] : cases) {
    const auto result = IncomingToken::from_header(token, dst_, client_, check());
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_EQ(*result, unvalidated_) << name;
  }
}

}  // namespace
}  // namespace veltra_proto
