#pragma once
// Structured logging: every event has a target (the module path), a level, a message and
// named fields. A filter decides per target which levels pass; enabled() is cheap and never
// allocates, and the VLOG_* macros evaluate their fields only when the event passes.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view to_string(Level level);

// The filter that applies when the environment sets none.
inline constexpr std::string_view DEFAULT_FILTER =
    "warn,mesh_vpn=info,netstack_brastack::tcp::delivery=info,"
    "relay_lib::transport::quic_client=info,relay_lib::transport::completion_observer=info,"
    "relay_lib::circuit::session_verification=debug";

// The environment variable that overrides DEFAULT_FILTER.
inline constexpr const char* FILTER_VARIABLE = "VANTOREL_LOG";

using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  Field(std::string_view field_name, const char* text) : name(field_name), value(std::string_view(text)) {}
  Field(std::string_view field_name, const std::string& text) : name(field_name), value(std::string_view(text)) {}
  Field(std::string_view field_name, bool flag) : name(field_name), value(flag) {}
  template <std::signed_integral T>
  Field(std::string_view field_name, T number) : name(field_name), value(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view field_name, T number) : name(field_name), value(static_cast<std::uint64_t>(number)) {}
  template <std::floating_point T>
  Field(std::string_view field_name, T number) : name(field_name), value(static_cast<double>(number)) {}
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

struct FilterError {
  enum class Kind { UnknownLevel, EmptyTarget, EmptyLevel, InvalidTarget };
  Kind kind;
  std::string directive;
};

std::string to_string(const FilterError& error);

// Directives separated by commas: "level" sets the default, "target=level" a target and
// everything below it ("a::b" covers "a::b::c" but not "a::bc"), a bare "target" enables
// every level there. The most specific target wins. Levels: off, error, warn, info, debug,
// trace, in any case.
class Filter {
 public:
  static std::expected<Filter, FilterError> parse(std::string_view text);

  bool enabled(std::string_view target, Level level) const noexcept;
  Level level_for(std::string_view target) const noexcept;
  Level max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  // A later directive for the same target replaces the earlier one.
  void set_directive(std::string_view target, Level level);

  Level default_level_ = Level::Error;
  Level max_level_ = Level::Error;
  std::vector<Directive> directives_;  // longest target first
};

// The process-wide filter. Replacing it is rare (start-up, tests); reading it is lock-free.
void set_filter(Filter filter);
// Installs the filter from VANTOREL_LOG, or DEFAULT_FILTER when the variable is unset.
// On a value that does not parse the default stays in force and the error is returned.
std::expected<void, FilterError> init_from_env();

bool enabled(std::string_view target, Level level) noexcept;

// Where formatted events go. The default writes one line per event to standard error.
using Writer = std::function<void(const Event&)>;
void set_writer(Writer writer);
void reset_writer();

// The text form of an event, as the default writer prints it (without a newline). Its
// message and string field values are escaped as append_escaped() does.
std::string format_event(const Event& event);

// Text from outside made safe for a one-line log record, so that it can neither start a
// forged line nor drive a terminal: C0 control characters and DEL become \n, \r, \t or
// \xNN, C1 control characters (U+0080 to U+009F) \u0080 to \u009f, and every byte that
// is not part of valid UTF-8 \xNN. Everything else is kept as it is.
bool needs_escaping(std::string_view text) noexcept;
void append_escaped(std::string& out, std::string_view text);
// In place; allocates nothing when the text needs no escaping.
void escape_controls(std::string& text);

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Lets through a burst of events, then at most one per interval (a burst of 1: one per
// interval); admit() returns how many were held back since the last one that passed, or
// nothing when this one is held back.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds interval, std::uint32_t burst = 1)
      : interval_(interval.count()), allowance_(burst_allowance(interval.count(), burst)) {}
  std::optional<std::uint64_t> admit() noexcept { return admit(std::chrono::steady_clock::now()); }
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now) noexcept;

 private:
  static std::int64_t burst_allowance(std::int64_t interval, std::uint32_t burst) noexcept;

  std::int64_t interval_;
  std::int64_t allowance_;  // how far ahead of now the next free slot may be
  // When the events let through so far would have ended, had they come one per interval.
  std::atomic<std::int64_t> next_free_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<std::uint64_t> held_back_{0};
};

void write_rate_limited(Level level, std::string_view target, std::string_view message,
                        std::uint64_t held_back, std::initializer_list<Field> fields);

// Identities of 23 characters or more are shortened to their first 14 characters, an
// ellipsis and their last 8; shorter ones are returned whole.
std::string short_identity(std::string_view identity);

}  // namespace platform::log

#define VLOG_EVENT(level, target, message, ...)                                  \
  do {                                                                           \
    if (::platform::log::enabled((target), (level)))                             \
      ::platform::log::write((level), (target), (message), {__VA_ARGS__});      \
  } while (false)

#define VLOG_ERROR(target, message, ...) VLOG_EVENT(::platform::log::Level::Error, target, message, __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VLOG_EVENT(::platform::log::Level::Warn, target, message, __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VLOG_EVENT(::platform::log::Level::Info, target, message, __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VLOG_EVENT(::platform::log::Level::Debug, target, message, __VA_ARGS__)
#define VLOG_TRACE(target, message, ...) VLOG_EVENT(::platform::log::Level::Trace, target, message, __VA_ARGS__)

// At most one event per interval from this call site; the event carries a field
// "suppressed" with the number of events held back before it.
#define VLOG_RATE_LIMITED(level, interval, target, message, ...)            \
  do {                                                                      \
    static ::platform::log::RateLimit vlog_rate_limit_{(interval)};         \
    VLOG_LIMITED_BY(vlog_rate_limit_, level, target, message, __VA_ARGS__); \
  } while (false)

// The same with a limiter the caller owns (a RateLimit), for a line limited per object
// rather than per call site.
#define VLOG_LIMITED_BY(limit, level, target, message, ...)                                                 \
  do {                                                                                                      \
    if (::platform::log::enabled((target), (level))) {                                                      \
      if (auto vlog_held_back_ = (limit).admit())                                                           \
        ::platform::log::write_rate_limited((level), (target), (message), *vlog_held_back_, {__VA_ARGS__}); \
    }                                                                                                       \
  } while (false)
