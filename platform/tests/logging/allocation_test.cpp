// enabled() sits in front of every log call on hot paths, so it must not allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/log.hpp"

namespace {
std::atomic<long> allocations{0};
}

// Every plain form of the global allocation functions counts and goes to malloc, so that
// each allocation is freed by its matching form.
namespace {
void* counted_allocation(std::size_t size) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_allocation_or_throw(std::size_t size) {
  if (void* p = counted_allocation(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// GCC cannot see that these allocation functions themselves pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted_allocation_or_throw(size); }
void* operator new[](std::size_t size) { return counted_allocation_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace platform::log {
namespace {

TEST(LogEnabled, AnswersWithoutAllocating) {
  set_filter(*Filter::parse(DEFAULT_FILTER));
  ASSERT_TRUE(enabled("mesh_vpn", Level::Info));  // the first call may set things up
  const std::string long_target = "relay_lib::circuit::session_verification::with::a::long::tail";

  const long before = allocations.load();
  int passed = 0;
  for (int i = 0; i < 1000; ++i) {
    passed += enabled("mesh_vpn::service::sender", Level::Info);
    passed += enabled(long_target, Level::Debug);
    passed += enabled("netstack_brastack::tcp", Level::Trace);
    passed += enabled("korvanemesh::packet_path", Level::Trace);
    VLOG_TRACE("korvanemesh::packet_path", "packet", {"bytes", std::string(200, 'x')});
  }
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(passed, 2000);
}

}  // namespace
}  // namespace platform::log
