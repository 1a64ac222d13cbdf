/*
 * Keeps each unanswered request in two maps at once: one by request id, to match the host's
 * answer, and one by deadline and sequence, so that the next one due comes first. Starting,
 * resending, expiring and answering a request change both maps together. The owner starts
 * requests, waits for the next deadline, collects what is due and hands in answers.
 */
#include "sharing/introductions.hpp"

namespace mesh_vpn::sharing::introductions {

std::optional<IntroductionSend> PendingIntroductions::begin(platform::Instant now, std::string target,
                                                            const TransferId& transfer) {
  if (pending_.size() >= MAX_PENDING_INTRODUCTIONS) return std::nullopt;
  IntroductionRequestId request_id = IntroductionRequestId::random();
  // 128 random bits do not collide in practice; drawing again keeps the maps consistent.
  while (pending_.contains(request_id)) request_id = IntroductionRequestId::random();
  const std::uint64_t sequence = ++sequence_;
  const platform::Instant deadline = now + INTRODUCTION_SEND_WAIT;
  // The sequence keeps requests with the same deadline apart; keyed by time alone, the second
  // emplace would be lost.
  deadlines_.emplace(DeadlineKey{deadline, sequence}, request_id);
  pending_.emplace(request_id, Pending{target, deadline, sequence, transfer, 1});
  return IntroductionSend{std::move(target), request_id};
}

std::vector<IntroductionDue> PendingIntroductions::due(platform::Instant now) {
  std::vector<IntroductionDue> result;
  while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
    const IntroductionRequestId request_id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto found = pending_.find(request_id);
    if (found == pending_.end()) continue;
    Pending& pending = found->second;
    if (pending.attempts < INTRODUCTION_MAX_SENDS) {
      pending.sequence = ++sequence_;
      // Counted from `now`, so the new deadline lies past it and the loop ends. Sent at 0 s, a
      // request goes out again at 2 s and 4 s and expires at 6 s.
      pending.deadline = now + INTRODUCTION_SEND_WAIT;
      ++pending.attempts;
      deadlines_.emplace(DeadlineKey{pending.deadline, pending.sequence}, request_id);
      result.emplace_back(IntroductionSend{pending.target, request_id});
    } else {
      result.emplace_back(IntroductionExpired{pending.transfer});
      pending_.erase(found);
    }
  }
  return result;
}

std::optional<TransferId> PendingIntroductions::complete(const IntroductionRequestId& request_id,
                                                         const IntroductionOutcome& outcome) {
  auto found = pending_.find(request_id);
  if (found == pending_.end()) return std::nullopt;
  const Pending pending = std::move(found->second);
  pending_.erase(found);
  deadlines_.erase(DeadlineKey{pending.deadline, pending.sequence});
  // A grant leaves the transfer alone; only a refusal names one to fail.
  if (!outcome.refusal) return std::nullopt;
  return pending.transfer;
}

std::optional<platform::Instant> PendingIntroductions::next_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first.first;
}

}  // namespace mesh_vpn::sharing::introductions
