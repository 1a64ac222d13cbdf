#pragma once
// Costly proof-of-work checks (Argon2) of received blocks, off the runtime and off its
// shared blocking pool: a pool of PROOF_CHECK_THREADS threads of their own for the whole
// process, fed through lanes (one per relay connection, one per relay handshake). A lane
// holds at most PROOF_CHECK_LANE_LIMIT proofs queued or running and makes a caller over
// that wait for room; the queue holds at most PROOF_CHECK_QUEUE_LIMIT in all and refuses
// beyond. The threads take one proof at a time from the lanes in turn, so a connection
// that floods its lane holds back only its own checks, and another connection's wait for
// a thread is about one check per busy lane.
//
// A proof whose caller went away (its task was dropped) or whose lane was closed is
// answered as refused without hashing; one already running ends with its hash, which the
// receive ceiling bounds.
//
//   auto lane = ProofCheckLane::open();                      // closed when the last handle goes
//   auto checking = lane->check(std::move(proofs));
//   std::vector<CheckedProof> answered = co_await std::move(checking);

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/pow/verify.hpp"

namespace korvane_client_lib::client {

inline constexpr std::size_t PROOF_CHECK_THREADS = 2;
// A full stream batch of costly proofs.
inline constexpr std::size_t PROOF_CHECK_LANE_LIMIT = 32;
inline constexpr std::size_t PROOF_CHECK_QUEUE_LIMIT = 1'024;

namespace proof_checks_detail {
struct LaneQueue;
}

class ProofCheckLane {
 public:
  static std::shared_ptr<ProofCheckLane> open();
  ProofCheckLane(const ProofCheckLane&) = delete;
  ProofCheckLane& operator=(const ProofCheckLane&) = delete;
  ~ProofCheckLane();

  // Every proof back with its answer: true only for a proof checked and found to hold. A
  // proof not checked (the queue was full, or the lane closed first) is answered false.
  platform::runtime::Task<std::vector<relay_lib::pow::CheckedProof>> check(
      std::vector<relay_lib::pow::CheckedProof> proofs) const;

  // Answers the proofs that have not started as refused and refuses every later check.
  void close() const;

 private:
  ProofCheckLane();

  std::shared_ptr<proof_checks_detail::LaneQueue> queue_;
  platform::runtime::Semaphore room_{PROOF_CHECK_LANE_LIMIT};
};

}  // namespace korvane_client_lib::client
