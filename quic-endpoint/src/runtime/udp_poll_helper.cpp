#include "veltra/runtime.hpp"

namespace veltra {

// The wait lives in the awaiting frame: dropped with it, and made afresh on the next call.
platform::runtime::Task<IoResult> UdpPollHelper::poll_writable() { co_return co_await factory_(); }

}  // namespace veltra
