#include "relay_lib/bandwidth/error.hpp"

namespace relay_lib::bandwidth {
namespace {

using Kind = BandwidthError::Kind;
using pow::to_decimal;

std::string_view name(Kind kind) {
  switch (kind) {
    case Kind::Disabled: return "Disabled";
    case Kind::InvalidAdvertisement: return "InvalidAdvertisement";
    case Kind::IdentityCapacityExhausted: return "IdentityCapacityExhausted";
    case Kind::IdentityNotRegistered: return "IdentityNotRegistered";
    case Kind::ChannelClosed: return "ChannelClosed";
    case Kind::InvalidDifficulty: return "InvalidDifficulty";
    case Kind::ModeMismatch: return "ModeMismatch";
    case Kind::Underworked: return "Underworked";
    case Kind::HashLengthBelowPolicy: return "HashLengthBelowPolicy";
    case Kind::AssignmentAboveMaximum: return "AssignmentAboveMaximum";
    case Kind::StateUnavailable: return "StateUnavailable";
    case Kind::InvalidIdentityPolicy: return "InvalidIdentityPolicy";
    case Kind::IdentityPolicyCapacityExhausted: return "IdentityPolicyCapacityExhausted";
    case Kind::UnrepresentableIdentityExpiry: return "UnrepresentableIdentityExpiry";
  }
  return "";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string to_string(const BandwidthError& e) {
  switch (e.kind) {
    case Kind::Disabled: return "bandwidth management is disabled";
    case Kind::InvalidAdvertisement: return "advertised client bandwidth must be greater than zero";
    case Kind::IdentityCapacityExhausted: return "bandwidth identity capacity is exhausted";
    case Kind::IdentityNotRegistered: return "bandwidth identity is not registered";
    case Kind::ChannelClosed: return "bandwidth channel is closed";
    case Kind::InvalidDifficulty: return "invalid proof-of-work difficulty: " + e.detail;
    case Kind::ModeMismatch: return "proof-of-work mode differs from the bandwidth policy";
    case Kind::Underworked:
      return "proof-of-work is below bandwidth policy: claimed " + to_decimal(e.claimed) + ", required " +
             to_decimal(e.required);
    case Kind::HashLengthBelowPolicy:
      return "proof-of-work hash length is below bandwidth policy: claimed " + to_decimal(e.claimed) +
             ", required " + to_decimal(e.required);
    case Kind::AssignmentAboveMaximum:
      return "bandwidth assignment work " + to_decimal(e.claimed) + " exceeds the maximum scaled work " +
             to_decimal(e.required);
    case Kind::StateUnavailable: return "bandwidth manager state is unavailable";
    case Kind::InvalidIdentityPolicy: return "invalid identity bandwidth policy: " + e.detail;
    case Kind::IdentityPolicyCapacityExhausted: return "identity bandwidth policy capacity is exhausted";
    case Kind::UnrepresentableIdentityExpiry:
      return "identity bandwidth policy expiry cannot be represented by the local clock";
  }
  return "";
}

std::string debug_string(const BandwidthError& e) {
  std::string out(name(e.kind));
  switch (e.kind) {
    case Kind::InvalidDifficulty:
    case Kind::InvalidIdentityPolicy: return out + "(" + quoted(e.detail) + ")";
    case Kind::Underworked:
    case Kind::HashLengthBelowPolicy:
      return out + " { claimed: " + to_decimal(e.claimed) + ", required: " + to_decimal(e.required) + " }";
    case Kind::AssignmentAboveMaximum:
      return out + " { assigned: " + to_decimal(e.claimed) + ", maximum: " + to_decimal(e.required) + " }";
    default: return out;
  }
}

}  // namespace relay_lib::bandwidth
