#pragma once
// What the observation task owns: the summary, the sample under observation and the
// export schedule. Its release (the task ends or is dropped) completes whatever is still
// open with the closing outcome and exports once more.

#include <memory>
#include <optional>

#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/transport/completion_observer.hpp"
#include "transport/completion_observer/transmission.hpp"

namespace relay_lib::transport::completion_observer {

class ObservationLifetime {
 public:
  ObservationLifetime(veltra::Connection connection, std::shared_ptr<ObserverState> state);
  ObservationLifetime(const ObservationLifetime&) = delete;
  ObservationLifetime& operator=(const ObservationLifetime&) = delete;
  ~ObservationLifetime();

  // Records the pending sample with the outcome; may export when 5 s have passed.
  void complete_pending(Outcome outcome);
  // The three summary events.
  void export_events(bool final_partial);

  platform::Instant now() const { return clock_->now(); }

  const platform::Clock* clock_;
  platform::Instant started_at;
  platform::Instant last_export_at;
  std::optional<transmission::PendingSample> pending;
  transmission::Summary summary;
  veltra::Connection connection;
  std::shared_ptr<ObserverState> state;
  Outcome close_outcome = Outcome::OwnerCancelled;
};

// The observation task of one connection.
platform::runtime::Task<void> observe(veltra::Connection connection, std::shared_ptr<ObserverState> state);

}  // namespace relay_lib::transport::completion_observer
