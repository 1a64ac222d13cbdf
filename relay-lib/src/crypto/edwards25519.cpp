#include "edwards25519.hpp"

#include <openssl/bn.h>

#include "openssl_handles.hpp"

namespace relay_lib::crypto::detail {

namespace {

// p = 2^255 - 19, d = -121665/121666 mod p, and sqrt(-1) = 2^((p - 1) / 4) mod p.
constexpr const char* P_DEC = "57896044618658097711785492504343953926634992332820282019728792003956564819949";
constexpr const char* D_DEC = "37095705934669439343138083508754565189542113879843219016388785533085940283555";
constexpr const char* SQRT_M1_DEC = "19681161376707505956807079304988542015446066515923890162744021073123829784752";

BnPtr make_bn() {
  BnPtr bn(BN_new());
  if (!bn) openssl_fatal("BN_new");
  return bn;
}

BnPtr bn_from_decimal(const char* text) {
  BIGNUM* bn = nullptr;
  if (BN_dec2bn(&bn, text) == 0) openssl_fatal("BN_dec2bn");
  return BnPtr(bn);
}

struct Field {
  BnPtr p = bn_from_decimal(P_DEC);
  BnPtr d = bn_from_decimal(D_DEC);
  BnPtr sqrt_m1 = bn_from_decimal(SQRT_M1_DEC);
  BnPtr p_minus_2 = make_bn();
  BnPtr p_minus_5_over_8 = make_bn();
  Field() {
    if (!BN_sub(p_minus_2.get(), p.get(), BN_value_one()) || !BN_sub_word(p_minus_2.get(), 1)) {
      openssl_fatal("BN_sub");
    }
    if (!BN_copy(p_minus_5_over_8.get(), p.get()) || !BN_sub_word(p_minus_5_over_8.get(), 5) ||
        !BN_rshift(p_minus_5_over_8.get(), p_minus_5_over_8.get(), 3)) {
      openssl_fatal("BN_rshift");
    }
  }
};

const Field& field() {
  static const Field& constants = *new Field();  // never destroyed, like OpenSSL's own tables
  return constants;
}

void check(int ok) {
  if (!ok) openssl_fatal("BIGNUM arithmetic");
}

BnPtr from_le(std::span<const std::uint8_t> bytes) {
  BnPtr bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) openssl_fatal("BN_lebin2bn");
  return bn;
}

std::array<std::uint8_t, 32> to_le(const BIGNUM* bn) {
  std::array<std::uint8_t, 32> out{};
  if (BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size())) != 32) openssl_fatal("BN_bn2lebinpad");
  return out;
}

}  // namespace

std::optional<EdwardsPoint> decompress(std::span<const std::uint8_t, 32> encoding) {
  const Field& f = field();
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) openssl_fatal("BN_CTX_new");

  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnPtr y = from_le(y_bytes);
  check(BN_nnmod(y.get(), y.get(), f.p.get(), ctx.get()));

  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
  BnPtr y2 = make_bn(), u = make_bn(), v = make_bn();
  check(BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get()));
  check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), ctx.get()));
  check(BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get()));
  check(BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), ctx.get()));

  // Candidate root x = u v^3 (u v^7)^((p - 5) / 8), RFC 8032 section 5.1.3 step 3.
  BnPtr v3 = make_bn(), v7 = make_bn(), t = make_bn(), x = make_bn();
  check(BN_mod_sqr(v3.get(), v.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(v3.get(), v3.get(), v.get(), f.p.get(), ctx.get()));
  check(BN_mod_sqr(v7.get(), v3.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(v7.get(), v7.get(), v.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(t.get(), u.get(), v7.get(), f.p.get(), ctx.get()));
  check(BN_mod_exp(t.get(), t.get(), f.p_minus_5_over_8.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(x.get(), u.get(), v3.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(x.get(), x.get(), t.get(), f.p.get(), ctx.get()));

  // Step 4: v x^2 must be u or -u; in the second case multiply by sqrt(-1).
  BnPtr vx2 = make_bn(), minus_u = make_bn();
  check(BN_mod_sqr(vx2.get(), x.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(vx2.get(), vx2.get(), v.get(), f.p.get(), ctx.get()));
  check(BN_mod_sub(minus_u.get(), f.p.get(), u.get(), f.p.get(), ctx.get()));
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), minus_u.get()) != 0) return std::nullopt;
    check(BN_mod_mul(x.get(), x.get(), f.sqrt_m1.get(), f.p.get(), ctx.get()));
  }

  // Step 5 without the refusal of x = 0 with the sign bit set.
  if (!BN_is_zero(x.get()) && (BN_is_odd(x.get()) != 0) != x_sign) {
    check(BN_sub(x.get(), f.p.get(), x.get()));
  }
  return EdwardsPoint{to_le(x.get()), to_le(y.get())};
}

std::array<std::uint8_t, 32> montgomery_u(std::span<const std::uint8_t, 32> reduced_y) {
  const Field& f = field();
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) openssl_fatal("BN_CTX_new");
  BnPtr y = from_le(reduced_y);
  BnPtr numerator = make_bn(), denominator = make_bn(), u = make_bn();
  check(BN_mod_add(numerator.get(), BN_value_one(), y.get(), f.p.get(), ctx.get()));
  check(BN_mod_sub(denominator.get(), BN_value_one(), y.get(), f.p.get(), ctx.get()));
  // Fermat inversion: 0^(p-2) = 0, so the neutral element maps to u = 0.
  check(BN_mod_exp(denominator.get(), denominator.get(), f.p_minus_2.get(), f.p.get(), ctx.get()));
  check(BN_mod_mul(u.get(), numerator.get(), denominator.get(), f.p.get(), ctx.get()));
  return to_le(u.get());
}

}  // namespace relay_lib::crypto::detail
