#include "relay_lib/bandwidth/error.hpp"

namespace relay_lib::bandwidth {
namespace {

using BandwidthKind = BandwidthError::Kind;
using pow::to_decimal;

std::string_view name(BandwidthKind kind) {
  switch (kind) {
    case BandwidthKind::Disabled: return "Disabled";
    case BandwidthKind::InvalidAdvertisement: return "InvalidAdvertisement";
    case BandwidthKind::IdentityCapacityExhausted: return "IdentityCapacityExhausted";
    case BandwidthKind::IdentityNotRegistered: return "IdentityNotRegistered";
    case BandwidthKind::ChannelClosed: return "ChannelClosed";
    case BandwidthKind::InvalidDifficulty: return "InvalidDifficulty";
    case BandwidthKind::ModeMismatch: return "ModeMismatch";
    case BandwidthKind::Underworked: return "Underworked";
    case BandwidthKind::HashLengthBelowPolicy: return "HashLengthBelowPolicy";
    case BandwidthKind::AssignmentAboveMaximum: return "AssignmentAboveMaximum";
    case BandwidthKind::StateUnavailable: return "StateUnavailable";
    case BandwidthKind::InvalidIdentityPolicy: return "InvalidIdentityPolicy";
    case BandwidthKind::IdentityPolicyCapacityExhausted: return "IdentityPolicyCapacityExhausted";
    case BandwidthKind::UnrepresentableIdentityExpiry: return "UnrepresentableIdentityExpiry";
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
    case BandwidthKind::Disabled: return "bandwidth management is disabled";
    case BandwidthKind::InvalidAdvertisement: return "advertised client bandwidth must be greater than zero";
    case BandwidthKind::IdentityCapacityExhausted: return "bandwidth identity capacity is exhausted";
    case BandwidthKind::IdentityNotRegistered: return "bandwidth identity is not registered";
    case BandwidthKind::ChannelClosed: return "bandwidth channel is closed";
    case BandwidthKind::InvalidDifficulty: return "invalid proof-of-work difficulty: " + e.detail;
    case BandwidthKind::ModeMismatch: return "proof-of-work mode differs from the bandwidth policy";
    case BandwidthKind::Underworked:
      return "proof-of-work is below bandwidth policy: claimed " + to_decimal(e.claimed) + ", required " +
             to_decimal(e.required);
    case BandwidthKind::HashLengthBelowPolicy:
      return "proof-of-work hash length is below bandwidth policy: claimed " + to_decimal(e.claimed) +
             ", required " + to_decimal(e.required);
    case BandwidthKind::AssignmentAboveMaximum:
      return "bandwidth assignment work " + to_decimal(e.claimed) + " exceeds the maximum scaled work " +
             to_decimal(e.required);
    case BandwidthKind::StateUnavailable: return "bandwidth manager state is unavailable";
    case BandwidthKind::InvalidIdentityPolicy: return "invalid identity bandwidth policy: " + e.detail;
    case BandwidthKind::IdentityPolicyCapacityExhausted: return "identity bandwidth policy capacity is exhausted";
    case BandwidthKind::UnrepresentableIdentityExpiry:
      return "identity bandwidth policy expiry cannot be represented by the local clock";
  }
  return "";
}

std::string debug_string(const BandwidthError& e) {
  std::string out(name(e.kind));
  switch (e.kind) {
    case BandwidthKind::InvalidDifficulty:
    case BandwidthKind::InvalidIdentityPolicy: return out + "(" + quoted(e.detail) + ")";
    case BandwidthKind::Underworked:
    case BandwidthKind::HashLengthBelowPolicy:
      return out + " { claimed: " + to_decimal(e.claimed) + ", required: " + to_decimal(e.required) + " }";
    case BandwidthKind::AssignmentAboveMaximum:
      return out + " { assigned: " + to_decimal(e.claimed) + ", maximum: " + to_decimal(e.required) + " }";
    default: return out;
  }
}

}  // namespace relay_lib::bandwidth
