/*
 * Sends the paired devices to the service, checks the policy that comes back and decides when to
 * do so again. run() binds a reporter and telemetry into a step and hands it to run_reports(),
 * which waits for a deadline or a change signal and then awaits the step. The step,
 * refresh_policy(), takes a registry snapshot, has report_approved_clients() make the exchange and
 * publishes an observation unless the registry's revision has moved on meanwhile. Its outcome kind
 * goes back to run_reports(), which picks the next deadline from it.
 */
#include "mesh/host_reporting/report.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "device_registry/registry.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::mesh::host_reporting {

namespace report_detail {

constexpr std::string_view LOG_TARGET = "mesh_vpn::mesh::host_reporting";

// A status without a known phrase still gives readable text, such as "799 <unknown status code>".
std::string status_text(unsigned status) {
  std::string_view phrase = platform::https::reason_phrase(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  return std::to_string(status) + " " + std::string(phrase);
}

VpnError other_status(unsigned status) {
  return VpnError::state("Vantorel host report returned HTTP " + status_text(status));
}

ReportFailure failure(VpnError error, std::optional<ReportRejection> rejection = std::nullopt) {
  ReportFailure failed{std::move(error), rejection};
  return failed;
}

// A text that matches neither constant still counts as a rejection, of kind Other, so new wording
// from the service does not turn a refusal into an outage.
ReportRejection conflict_kind(std::string_view detail) {
  if (detail == DETAIL_IDENTITY_OWNERSHIP) return ReportRejection::IdentityOwnership;
  if (detail == DETAIL_DUPLICATE_IDENTITIES) return ReportRejection::InvalidMetadata;
  return ReportRejection::Other;
}

platform::Instant earlier(platform::Instant a, platform::Instant b) { return std::min(a, b); }

}  // namespace report_detail

// ordered_json keeps the members in the order they are inserted. dump() throws on text that is not
// valid UTF-8, such as a broken display name, and the catch turns that into an error result.
VpnResult<std::string> encode_host_metadata(std::string_view display_name, const Registrations& registrations) {
  try {
    nlohmann::ordered_json body;
    body["display_name"] = display_name;
    // Set before the loop so that a host without paired devices sends an empty array and not a
    // missing member.
    body["approved_clients"] = nlohmann::ordered_json::array();
    for (const auto& registration : registrations) {
      nlohmann::ordered_json client;
      client["identity"] = registration.client_identity;
      client["name"] = registration.display_name;
      body["approved_clients"].push_back(std::move(client));
    }
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(VpnError::state("cannot encode Vantorel host report"));
  }
}

std::optional<HostPolicy> decode_host_policy(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto allowed = answer.find("allowed_device_identities");
  const auto pending = answer.find("pending_relays");
  if (allowed == answer.end() || pending == answer.end() || !allowed->is_array() || !pending->is_boolean()) {
    return std::nullopt;
  }
  HostPolicy policy;
  for (const auto& entry : *allowed) {
    // One entry of another type voids the whole policy, so a partly read list is never returned.
    if (!entry.is_string()) return std::nullopt;
    policy.allowed.push_back(entry.get<std::string>());
  }
  policy.pending_relays = pending->get<bool>();
  return policy;
}

std::optional<std::string> decode_host_error(std::string_view body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  // The size test means that an object with a second member beside detail gives no text at all; a
  // 409 answer like that ends as Other.
  if (answer.is_discarded() || !answer.is_object() || answer.size() != 1) return std::nullopt;
  const auto detail = answer.find("detail");
  if (detail == answer.end() || !detail->is_string()) return std::nullopt;
  return detail->get<std::string>();
}

// Makes one signed POST and maps the answer by status. A failure carries a rejection only where
// the service is taken to have refused the host or its data; refresh_policy() reads its absence as
// the service being unavailable. The reporter is held by reference across the await, so it must
// outlive the task.
platform::runtime::Task<std::expected<HostPolicy, ReportFailure>> report_approved_clients(const HostReporter& reporter,
                                                                                         Registrations registrations) {
  using namespace report_detail;
  // Checked before anything is encoded or sent: 128 registrations pass, 129 fail without a
  // request.
  if (registrations.size() > REPORT_MAX_CLIENTS) {
    co_return std::unexpected(failure(VpnError::state("Vantorel approved client report exceeds its limit")));
  }
  auto body = encode_host_metadata(reporter.display_name(), registrations);
  if (!body) co_return std::unexpected(failure(body.error()));
  // One clock reading dates the proof; a failure here also ends the report before any request is
  // built.
  const auto issued_at = unix_timestamp();
  if (!issued_at) co_return std::unexpected(failure(issued_at.error()));
  auto request = reporter.signed_post("/api/hosts/" + platform::uuid::to_string(reporter.host_id()) + "/metadata",
                                      std::move(*body), SCOPE_METADATA, *issued_at);
  if (!request) co_return std::unexpected(failure(request.error()));
  auto sending = reporter.client().send(std::move(*request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(failure(VpnError::state("Vantorel host report request failed")));

  switch (answer->status) {
    case 200: {
      const auto bytes = read_bounded_response(*answer);
      if (!bytes) co_return std::unexpected(failure(bytes.error()));
      auto policy = decode_host_policy(platform::as_text(*bytes));
      if (!policy) co_return std::unexpected(failure(VpnError::security("Vantorel host policy is invalid")));
      if (policy->allowed.size() > REPORT_MAX_CLIENTS) {
        co_return std::unexpected(failure(VpnError::security("Vantorel host policy exceeds its limits")));
      }
      // The views point into policy->allowed, which must stay unchanged while the loop runs; the
      // policy is moved out only after it.
      std::set<std::string_view> seen;
      for (const std::string& identity : policy->allowed) {
        // The key is parsed just to prove that the text is one; the strings themselves are what
        // gets returned.
        if (!relay_lib::crypto::AsymCrypt::verifying_key_from_string(identity)) {
          co_return std::unexpected(failure(VpnError::security("Vantorel host policy identity is invalid")));
        }
        if (!seen.insert(identity).second) {
          co_return std::unexpected(failure(VpnError::security("Vantorel host policy contains duplicate identities")));
        }
      }
      co_return std::move(*policy);
    }
    case 404: {
      const auto bytes = read_bounded_response(*answer);
      // An unreadable body and an unexpected detail end alike, as a plain HTTP 404 failure without
      // a rejection. Only the exact host-not-found text may mark the host as unknown, since a 404
      // can also come from a wrong path.
      const auto detail = bytes ? decode_host_error(platform::as_text(*bytes)) : std::nullopt;
      if (detail && *detail == DETAIL_HOST_NOT_FOUND) {
        co_return std::unexpected(failure(VpnError::state("Vantorel does not recognise this host"),
                                          ReportRejection::UnknownHost));
      }
      co_return std::unexpected(failure(other_status(404)));
    }
    case 409: {
      const auto bytes = read_bounded_response(*answer);
      // Unlike for 404, the status alone already means refusal here, so a body that cannot be read
      // still yields a rejection.
      if (!bytes) co_return std::unexpected(failure(bytes.error(), ReportRejection::Other));
      const auto detail = decode_host_error(platform::as_text(*bytes));
      const ReportRejection kind = detail ? conflict_kind(*detail) : ReportRejection::Other;
      co_return std::unexpected(failure(VpnError::state("Vantorel device registration was rejected"), kind));
    }
    case 422:
      co_return std::unexpected(
          failure(VpnError::state("Vantorel host metadata was rejected"), ReportRejection::InvalidMetadata));
    default:
      co_return std::unexpected(failure(other_status(answer->status)));
  }
}

// Nothing is published for a registry that has changed since the snapshot: the outcome is then
// RegistryChanged, and run_reports() starts over at once. Both references must stay valid until
// the task ends.
platform::runtime::Task<ReportOutcome> refresh_policy(const HostReporter& reporter, telemetry::Telemetry& telemetry) {
  using namespace report_detail;
  const device_registry::RegistrySnapshot snapshot = reporter.registry()->snapshot();
  // Taken from the same snapshot as the registrations, so the number describes exactly the list
  // that is sent.
  const std::uint64_t revision = snapshot.revision;
  Registrations registrations = *snapshot.registrations;
  auto exchanged = co_await report_approved_clients(reporter, std::move(registrations));
  ReportOutcome outcome;
  // The registry can change during the await. This test comes before the result is looked at, so a
  // stale failure is dropped just like a stale success and leaves telemetry untouched.
  if (reporter.registry()->revision() != revision) {
    outcome.kind = ReportOutcome::Kind::RegistryChanged;
    co_return outcome;
  }
  if (!exchanged) {
    const ReportFailure& failed = exchanged.error();
    const std::string rejection = failed.rejection ? std::string(to_string(*failed.rejection)) : std::string("none");
    VLOG_WARN(LOG_TARGET, "Vantorel website did not accept the host report", {"revision", revision},
              {"rejection", rejection});
    if (failed.rejection == ReportRejection::UnknownHost) telemetry.set_unrecognised_host(reporter.host_id());
    // Tested again because the registry may have changed during the logging and the telemetry
    // update above.
    if (reporter.registry()->revision() != revision) {
      outcome.kind = ReportOutcome::Kind::RegistryChanged;
      co_return outcome;
    }
    ReportObservation observation;
    observation.revision = revision;
    // A 409 or 422 answer gives Rejected; a failed request, a 500 or an invalid policy carries no
    // rejection and gives Unavailable.
    observation.status.kind = failed.rejection ? ReportStatus::Kind::Rejected : ReportStatus::Kind::Unavailable;
    observation.status.rejection = failed.rejection;
    // A failed exchange confirms nothing about the relays, so they are reported as still pending,
    // and no allowed identities are added.
    observation.pending_relays = true;
    reporter.reporting_control()->publish(std::move(observation));
    outcome.kind = ReportOutcome::Kind::Failed;
    outcome.error = failed.error;
    co_return outcome;
  }
  // A valid policy shows that the service knows this host, so an earlier mark is cleared even when
  // the answer still has relays pending.
  telemetry.set_unrecognised_host(std::nullopt);
  if (reporter.registry()->revision() != revision) {
    outcome.kind = ReportOutcome::Kind::RegistryChanged;
    co_return outcome;
  }
  ReportObservation observation;
  observation.revision = revision;
  // report_approved_clients() has already refused duplicates, so no entry is lost in this
  // insertion.
  observation.allowed.insert(exchanged->allowed.begin(), exchanged->allowed.end());
  observation.status.kind = ReportStatus::Kind::Available;
  observation.pending_relays = exchanged->pending_relays;
  reporter.reporting_control()->publish(std::move(observation));
  outcome.kind = exchanged->pending_relays ? ReportOutcome::Kind::AcceptedPending : ReportOutcome::Kind::Accepted;
  co_return outcome;
}

// Keeps two separate delays, one for failures and one for accepted answers with pending relays,
// and a single deadline that signals can bring forward. Reports run one at a time, because the
// loop awaits each step before it waits again.
platform::runtime::Task<VpnResult<void>> run_reports(ReportStep step,
                                                     platform::runtime::watch::Receiver<std::uint64_t> registry_revisions,
                                                     platform::runtime::watch::Receiver<std::uint64_t> lease_versions,
                                                     platform::runtime::CancellationToken token) {
  using namespace report_detail;
  namespace rt = platform::runtime;
  platform::Duration retry_delay = REPORT_FIRST_DELAY;
  platform::Duration follow_up_delay = REPORT_FIRST_DELAY;
  // A deadline of now makes the first report due at once.
  platform::Instant deadline = rt::now();
  for (;;) {
    // All four waits are built anew on each turn, since select consumes them and the deadline may
    // have moved. Their order fixes the indices used in the switch: 0 cancelled, 1 due, 2 leases,
    // 3 registry.
    auto cancelled = token.cancelled();
    auto due = rt::sleep_until(deadline);
    auto leases = lease_versions.changed();
    auto registry = registry_revisions.changed();
    auto first = co_await rt::select(std::move(cancelled), std::move(due), std::move(leases), std::move(registry));
    switch (first.index()) {
      case 0:
        co_return VpnResult<void>();
      case 2:
        if (!std::get<2>(first)) co_return std::unexpected(VpnError::state("Vantorel reporting change channel closed"));
        // Taking the earlier time means a lease change can only bring a report forward. With 40 s
        // left the wait drops to 5 s, with 2 s left it stays at 2 s, and a burst of changes cannot
        // keep pushing the report back.
        deadline = earlier(deadline, rt::now() + LEASE_CHANGE_DELAY);
        continue;
      case 3:
        if (!std::get<3>(first)) {
          co_return std::unexpected(VpnError::state("Vantorel device registry change channel closed"));
        }
        deadline = rt::now();
        // Continues the outer loop rather than leaving the switch, so the report goes through the
        // due branch on the next turn.
        continue;
      default:
        break;
    }
    auto reporting = step();
    // The loop looks at cancellation and change signals again only when the step has finished.
    const ReportOutcome outcome = co_await std::move(reporting);
    switch (outcome.kind) {
      case ReportOutcome::Kind::Failed: {
        const std::string error = outcome.error ? to_string(*outcome.error) : std::string();
        VLOG_WARN(LOG_TARGET, "Vantorel host report failed", {"error", error});
        deadline = rt::now() + retry_delay;
        // The current delay is used before it is doubled, so failures in a row wait 5, 10, 20, 40
        // and then 60 s each time.
        retry_delay = std::min<platform::Duration>(retry_delay * 2, REPORT_MAX_DELAY);
        break;
      }
      case ReportOutcome::Kind::RegistryChanged:
        // The exchange was overtaken, not failed, so the failure delay starts afresh; the
        // follow-up delay keeps its value.
        retry_delay = REPORT_FIRST_DELAY;
        deadline = rt::now();
        break;
      case ReportOutcome::Kind::AcceptedPending:
        retry_delay = REPORT_FIRST_DELAY;
        deadline = rt::now() + follow_up_delay;
        // Grows like the failure delay, from 5 s to at most 60 s, but a failure in between does
        // not reset it; only a fully accepted report does.
        follow_up_delay = std::min<platform::Duration>(follow_up_delay * 2, REPORT_MAX_DELAY);
        break;
      case ReportOutcome::Kind::Accepted:
        retry_delay = REPORT_FIRST_DELAY;
        follow_up_delay = REPORT_FIRST_DELAY;
        deadline = rt::now() + REPORT_INTERVAL;
        break;
    }
  }
}

// The step captures the reporter by reference, so the caller must keep it alive until this task
// ends; telemetry is shared and kept alive by the step itself.
platform::runtime::Task<VpnResult<void>> run(const HostReporter& reporter,
                                             platform::runtime::watch::Receiver<std::uint64_t> lease_versions,
                                             platform::runtime::CancellationToken token,
                                             std::shared_ptr<telemetry::Telemetry> telemetry) {
  ReportStep step = [&reporter, telemetry] { return refresh_policy(reporter, *telemetry); };
  auto schedule = run_reports(std::move(step), reporter.registry()->subscribe(), std::move(lease_versions),
                              std::move(token));
  co_return co_await std::move(schedule);
}

}  // namespace mesh_vpn::mesh::host_reporting
