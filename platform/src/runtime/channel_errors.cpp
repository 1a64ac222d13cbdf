#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::runtime {

std::string_view mpsc::to_string(TrySendErrorKind kind) {
  return kind == TrySendErrorKind::Full ? "channel full" : "channel closed";
}

std::string_view mpsc::to_string(TryRecvError error) {
  return error == TryRecvError::Empty ? "channel empty" : "channel closed";
}

std::string_view oneshot::to_string(RecvError) { return "sender dropped without sending"; }

std::string_view oneshot::to_string(TryRecvError error) {
  return error == TryRecvError::Empty ? "no value yet" : "sender dropped without sending";
}

std::string_view watch::to_string(RecvError) { return "watch sender dropped"; }

}  // namespace platform::runtime
