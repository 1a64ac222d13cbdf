#include "tray/tray.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <thread>

#include "platform/log.hpp"

namespace vantorel_host::tray {

namespace tray_detail {

constexpr std::string_view TARGET = "vantorel_host::tray";

std::optional<Action> action_for(std::string_view identifier) {
  if (identifier == "open") return Action::Open;
  if (identifier == "stop") return Action::Stop;
  if (identifier == "quit") return Action::Quit;
  return std::nullopt;
}

// Sends WorkerFinished when the worker body has returned or thrown.
class Completion {
 public:
  explicit Completion(UpdateProxy proxy) : proxy_(std::move(proxy)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { proxy_.send(Update{Update::WorkerFinished{}}); }

 private:
  UpdateProxy proxy_;
};

struct WorkerOutcome {
  bool panicked = false;
  std::expected<void, Error> result;
};

}  // namespace tray_detail

std::expected<void, Error> run(WorkerBody body, Shell& shell, const Alert& alert) {
  using namespace tray_detail;
  auto queue = std::make_shared<UpdateQueue>();
  auto [actions, receiver] = platform::runtime::mpsc::channel<Action>(1);
  platform::runtime::CancellationToken token;

  WorkerOutcome outcome;
  std::thread worker;
  try {
    worker = std::thread([&outcome, body = std::move(body), receiver = std::move(receiver), token, queue]() mutable {
      // The kernel keeps 15 bytes of a thread's name; a longer one is refused whole.
      ::pthread_setname_np(::pthread_self(), std::string(WORKER_THREAD_NAME.substr(0, 15)).c_str());
      Completion completion{UpdateProxy(queue)};
      try {
        outcome.result = body(std::move(receiver), token, UpdateProxy(queue));
      } catch (...) {
        outcome.panicked = true;
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(Error(error.code().message()));
  }

  bool pending = false;
  bool built = false;
  std::optional<Error> tray_error;
  if (auto made = shell.build(UpdateProxy(queue)); made) {
    built = true;
  } else {
    tray_error = made.error();
    token.cancel();
  }
  while (auto update = queue->next()) {
    if (auto* menu = std::get_if<Update::Menu>(&update->kind)) {
      if (pending || token.is_cancelled()) continue;
      const auto action = action_for(menu->identifier);
      if (!action) continue;
      if (!actions.try_send(*action)) continue;
      pending = true;
      if (built) shell.enable(false);
    } else if (auto* finished = std::get_if<Update::ActionFinished>(&update->kind)) {
      pending = false;
      if (built) shell.enable(true);
      if (finished->error) {
        const std::string text = finished->error->to_string();
        VLOG_ERROR(TARGET, "Vantorel tray action failed", {"error", text});
        if (auto shown = alert(text); !shown) {
          const std::string failure = shown.error().to_string();
          VLOG_ERROR(TARGET, "Vantorel could not display its tray error", {"error", failure});
        }
      }
    } else {
      break;  // WorkerFinished
    }
  }
  queue->close();
  token.cancel();
  if (built) shell.remove();
  worker.join();
  if (outcome.panicked) return std::unexpected(Error("the Vantorel host task panicked"));
  if (tray_error) return std::unexpected(std::move(*tray_error).context("cannot keep Vantorel accessible in the tray"));
  return std::move(outcome.result);
}

}  // namespace vantorel_host::tray
