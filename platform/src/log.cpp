/*
 * Decides whether a log event is wanted, renders it as one text line and hands it to a writer.
 * Filter::parse() turns comma-separated directives into a Filter; install() publishes it through
 * an atomic pointer that enabled() reads without a lock. write() does not consult the filter, so
 * that check belongs before the call; it builds an Event, which goes to the writer set by
 * set_writer() or else, formatted by format_event(), to standard error. The escaping helpers keep
 * control characters and broken UTF-8 out of that text, and RateLimit::admit() supplies the count
 * that write_rate_limited() reports.
 */
#include "platform/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace platform::log {

namespace {

// Matches regardless of case: setting bit 0x20 turns 'W' (0x57) into 'w' (0x77). The table must
// stay in lower case, and the sizes are compared first because std::equal reads as many characters
// from the name as the word has.
std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> LEVELS[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : LEVELS) {
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(),
                   [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Module paths: identifiers joined by "::".
bool valid_target(std::string_view target) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = target.find("::", start);
    std::string_view segment = target.substr(start, end == std::string_view::npos ? end : end - start);
    // Rejects an empty target as well as "::a", "a::" and "a::::b". A single colon, as in "a:b",
    // is not a separator and fails the character check below.
    if (segment.empty()) return false;
    for (char c : segment) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

// A directive covers its own module and those below it: "net" covers "net" and "net::tcp" but not
// "network", which is why the prefix must be followed by "::" or nothing.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

// Filters are never freed once installed, so readers need no lock or reference count.
std::atomic<const Filter*> current_filter{nullptr};
// Held across both the append and the store, so that with concurrent calls the filter published
// last is also the last in the list.
std::mutex install_mutex;

const Filter* install(Filter filter) {
  std::lock_guard lock(install_mutex);
  // Holding pointers keeps each Filter at its address when the vector grows, so references handed
  // out earlier by active_filter() stay valid. The price is that every installed filter stays in
  // memory.
  static std::vector<std::unique_ptr<Filter>> installed;
  installed.push_back(std::make_unique<Filter>(std::move(filter)));
  // The release store pairs with the acquire load in active_filter(): a thread that sees the
  // pointer also sees the finished Filter behind it.
  current_filter.store(installed.back().get(), std::memory_order_release);
  return installed.back().get();
}

const Filter& active_filter() {
  const Filter* filter = current_filter.load(std::memory_order_acquire);
  if (filter != nullptr) return *filter;
  // First use before any set_filter(): the default filter, unless one was set meanwhile.
  static const Filter default_filter = *Filter::parse(DEFAULT_FILTER);
  const Filter* expected = nullptr;
  // If the pointer is still null, the default goes in and `expected` stays null. Otherwise the
  // exchange fails and writes the filter found there into `expected`, so a set_filter() that got
  // in first is not overwritten.
  current_filter.compare_exchange_strong(expected, &default_filter, std::memory_order_acq_rel);
  return expected != nullptr ? *expected : default_filter;
}

std::shared_ptr<spdlog::logger> stderr_logger() {
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto created = std::make_shared<spdlog::logger>("vantorel", sink);
    // Prints the bare message, because format_event() has already put the time, level and target
    // into it.
    created->set_pattern("%v");
    created->set_level(spdlog::level::trace);
    return created;
  }();
  return logger;
}

// Guards the pointer below, not the call to the writer.
std::mutex writer_mutex;
std::shared_ptr<const Writer> custom_writer;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The length of the character at `at` when it is kept as it is; 0 when it must be escaped:
// a C0 control character, DEL, a C1 control character or a byte that is not UTF-8. The
// ranges of the second byte follow Table 3-7 of the Unicode standard (no overlong forms,
// no surrogates, nothing above U+10FFFF); a lead byte of 0xc2 starts at 0xa0 because
// U+0080 to U+009F are the C1 controls.
std::size_t kept_length(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return lead < 0x20 || lead == 0x7f ? 0 : 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The subtraction cannot wrap, as `at` must lie inside the text. A sequence cut off by the end,
  // such as 0xe2 0x80 with nothing after it, counts as broken.
  if (text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Whether eight bytes are all printable ASCII (0x20 to 0x7e), a word at a time: no high
// bit, no byte below 0x20 and none equal to 0x7f (the classic "has a zero byte" test).
bool printable_ascii_word(const char* bytes) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  std::uint64_t word;
  // Copying the bytes avoids an unaligned read. Their order in the word does not matter, since the
  // result only says whether some byte failed.
  std::memcpy(&word, bytes, sizeof word);
  // A byte below 0x20 borrows and sets its high bit. The borrow can also mark the byte above it,
  // but only when a real hit already exists, so the yes-or-no answer stays exact.
  const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
  const std::uint64_t del = word ^ (ONES * 0x7f);
  const std::uint64_t is_del = (del - ONES) & ~del & HIGHS;
  return ((word & HIGHS) | below_space | is_del) == 0;
}

// Printable ASCII is the common case and needs no decoding.
std::size_t first_to_escape(std::string_view text) noexcept {
  // The index moves by whole characters, so a returned position never lies inside a valid one and
  // callers can split the text there.
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8 && printable_ascii_word(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // One unsigned comparison tests for 0x20 to 0x7e: smaller values wrap to huge ones, and 0x7f
    // gives 0x5f, which is just out of range.
    if (c - 0x20u < 0x5fu) {
      ++i;
      continue;
    }
    const std::size_t kept = kept_length(text, i);
    if (kept == 0) return i;
    i += kept;
  }
  return std::string_view::npos;
}

// Escapes what append_escaped() escapes, and also quotes and backslashes when the text goes
// between quotes.
void append_escaped_text(std::string& out, std::string_view text, bool quoted) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(c);
      ++i;
      continue;
    }
    if (const std::size_t kept = kept_length(text, i); kept != 0) {
      out.append(text.substr(i, kept));
      i += kept;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        // Zero stands for "no next byte", so a 0xc2 at the very end is written as \xc2.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {  // a C1 control character
          out.append("\\u00");
          out.push_back(HEX_DIGITS[next >> 4]);
          out.push_back(HEX_DIGITS[next & 0x0f]);
          i += 2;
          continue;
        }
        // Escapes a single byte and lets the loop test the next one afresh, so a broken lead byte
        // does not swallow what follows: 0xe2 followed by 'A' gives \xe2A.
        out.append("\\x");
        out.push_back(HEX_DIGITS[byte >> 4]);
        out.push_back(HEX_DIGITS[byte & 0x0f]);
      }
    }
    ++i;
  }
}

// Keeps name=value pairs separable: a value with a space, quote, equals sign or backslash is
// quoted, and an empty one becomes "". Where char is signed, bytes from 0x80 up compare as
// negative, so non-ASCII text is quoted and passes through the escaping too.
void append_quoted_if_needed(std::string& out, std::string_view text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c != '"' && c != '=' && c != '\\' && c != 0x7f;
  });
  if (plain) {
    out.append(text);
    return;
  }
  out.push_back('"');
  append_escaped_text(out, text, true);
  out.push_back('"');
}

void write_event(const Event& event) {
  // The copy keeps the writer alive while it runs, even if set_writer() or reset_writer() replaces
  // it meanwhile. Calling it outside the lock lets writers run in parallel and log or change the
  // writer themselves; a replaced writer may still be finishing an event.
  std::shared_ptr<const Writer> writer;
  {
    std::lock_guard lock(writer_mutex);
    writer = custom_writer;
  }
  if (writer) {
    (*writer)(event);
    return;
  }
  // The sink writes the text as given, without reading it as a format string, and ends
  // the line.
  const std::string line = format_event(event);
  // spdlog's `off` is its highest level, so the line passes the logger's own threshold whatever
  // the event's level was.
  stderr_logger()->log(spdlog::level::off, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string to_string(const FilterError& error) {
  std::string text = "invalid log filter directive \"" + error.directive + "\": ";
  switch (error.kind) {
    case FilterError::Kind::UnknownLevel: text += "unknown level"; break;
    case FilterError::Kind::EmptyTarget: text += "empty target"; break;
    case FilterError::Kind::EmptyLevel: text += "empty level"; break;
    case FilterError::Kind::InvalidTarget: text += "invalid target"; break;
  }
  return text;
}

// Reads directives from left to right and stops at the first bad one. Empty pieces are skipped, so
// "info,,net=debug," is accepted, and an empty text gives a filter without directives.
std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view directive = trim(text.substr(start, end - start));
    // When the last piece ends at text.size(), this moves one past it and ends the loop.
    start = end + 1;
    if (directive.empty()) continue;

    auto fail = [&](FilterError::Kind kind) {
      // Keep the echoed directive short: it comes from the environment.
      return std::unexpected(FilterError{kind, std::string(directive.substr(0, 128))});
    };
    std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A bare word is tried as a level first and as a target second: "debug" sets the default
      // level, while "net" lets everything from that module through. A misspelt level such as
      // "inof" is therefore taken as a target, not reported.
      if (auto level = parse_level(directive)) {
        filter.default_level_ = *level;
      } else if (valid_target(directive)) {
        filter.set_directive(directive, Level::Trace);
      } else {
        return fail(FilterError::Kind::InvalidTarget);
      }
      continue;
    }
    std::string_view target = trim(directive.substr(0, equals));
    std::string_view level_text = trim(directive.substr(equals + 1));
    if (target.empty()) return fail(FilterError::Kind::EmptyTarget);
    if (level_text.empty()) return fail(FilterError::Kind::EmptyLevel);
    if (!valid_target(target)) return fail(FilterError::Kind::InvalidTarget);
    auto level = parse_level(level_text);
    if (!level) return fail(FilterError::Kind::UnknownLevel);
    filter.set_directive(target, *level);
  }
  // level_for() returns the first match, so longer targets must come first: with
  // "net=warn,net::tcp=trace", the target "net::tcp::read" has to meet "net::tcp" before "net".
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The most verbose level any target can reach, which lets enabled() turn down anything beyond it
  // without a search.
  filter.max_level_ = filter.default_level_;
  for (const auto& directive : filter.directives_) filter.max_level_ = std::max(filter.max_level_, directive.level);
  return filter;
}

// Drops an earlier directive for the same target, so the last one wins. It neither sorts the list
// nor updates max_level_; parse() does both after its last call.
void Filter::set_directive(std::string_view target, Level level) {
  std::erase_if(directives_, [&](const Directive& d) { return d.target == target; });
  directives_.push_back({std::string(target), level});
}

Level Filter::level_for(std::string_view target) const noexcept {
  for (const auto& directive : directives_) {
    if (covers(directive.target, target)) return directive.level;
  }
  return default_level_;
}

bool Filter::enabled(std::string_view target, Level level) const noexcept {
  // With "warn,net=debug" the maximum is Debug, so Trace is refused here at once. Debug gets past
  // this for any target, and then passes for "net" but fails for "ui", whose level is Warn.
  if (level == Level::Off || level > max_level_) return false;
  return level <= level_for(target);
}

void set_filter(Filter filter) { install(std::move(filter)); }

// Installs a filter in every case. A text that does not parse falls back to the default and still
// returns the error, so the caller can report it with logging already working. A variable set to
// an empty text counts as set.
std::expected<void, FilterError> init_from_env() {
  const char* value = std::getenv(FILTER_VARIABLE);
  if (value == nullptr) {
    set_filter(*Filter::parse(DEFAULT_FILTER));
    return {};
  }
  auto parsed = Filter::parse(value);
  if (!parsed) {
    set_filter(*Filter::parse(DEFAULT_FILTER));
    return std::unexpected(parsed.error());
  }
  set_filter(std::move(*parsed));
  return {};
}

bool enabled(std::string_view target, Level level) noexcept { return active_filter().enabled(target, level); }

void set_writer(Writer writer) {
  auto shared = std::make_shared<const Writer>(std::move(writer));
  std::lock_guard lock(writer_mutex);
  // The previous writer may be destroyed here with the mutex held, so its destructor must not log
  // or set a writer.
  custom_writer = std::move(shared);
}

void reset_writer() {
  std::lock_guard lock(writer_mutex);
  custom_writer.reset();
}

std::string format_event(const Event& event) {
  std::string out;
  out.reserve(96 + event.message.size());
  auto since_epoch = event.time.time_since_epoch();
  // Rounding down keeps the fraction positive for times before the epoch: -0.25 s becomes second
  // -1 plus 750000 microseconds, where truncation would leave a negative remainder.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  std::time_t time = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&time, &utc);
  char stamp[40];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  out.append(stamp, length);
  char fraction[16];
  int written = std::snprintf(fraction, sizeof fraction, ".%06lldZ ", static_cast<long long>(micros));
  out.append(fraction, static_cast<std::size_t>(written));
  std::string_view level = to_string(event.level);
  // Pads on the left to five characters, so "INFO" lines up with "ERROR". The min() keeps the
  // unsigned subtraction from wrapping for a longer name.
  out.append(5 - std::min<std::size_t>(5, level.size()), ' ');
  out.append(level);
  out.push_back(' ');
  // The target and the field names are written unescaped; the message and string values are what
  // gets escaped, so names must already be fit for a single line.
  out.append(event.target);
  out.append(": ");
  append_escaped_text(out, event.message, false);
  for (const Field& field : event.fields) {
    out.push_back(' ');
    out.append(field.name);
    out.push_back('=');
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            append_quoted_if_needed(out, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.append(value ? "true" : "false");
          } else if constexpr (std::is_same_v<T, double>) {
            char number[32];
            // Six significant digits: 1234567.0 is written as 1.23457e+06.
            int n = std::snprintf(number, sizeof number, "%g", value);
            out.append(number, static_cast<std::size_t>(n));
          } else {
            out.append(std::to_string(value));
          }
        },
        field.value);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  write_event(Event{std::chrono::system_clock::now(), level, target, message, fields});
}

// Adds the number of events held back since the last one let through as a final field, for example
// suppressed=12. Zero adds nothing and avoids the copy of the fields.
void write_rate_limited(Level level, std::string_view target, std::string_view message,
                        std::uint64_t held_back, std::initializer_list<Field> fields) {
  if (held_back == 0) {
    write(level, target, message, fields);
    return;
  }
  std::vector<Field> all(fields.begin(), fields.end());
  all.emplace_back("suppressed", held_back);
  write(level, target, message, std::span<const Field>(all));
}

bool needs_escaping(std::string_view text) noexcept { return first_to_escape(text) != std::string_view::npos; }

void append_escaped(std::string& out, std::string_view text) {
  const std::size_t first = first_to_escape(text);
  if (first == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, first));
  append_escaped_text(out, text.substr(first), false);
}

void escape_controls(std::string& text) {
  const std::size_t first = first_to_escape(text);
  // The usual clean text is left untouched, without an allocation.
  if (first == std::string::npos) return;
  std::string escaped;
  escaped.reserve(text.size() + 16);
  escaped.append(text, 0, first);
  append_escaped_text(escaped, std::string_view(text).substr(first), false);
  // Replaced last, because the escaping above still reads from the old text.
  text = std::move(escaped);
}

// How far the next free slot may lie ahead of now: an interval of 10 with a burst of 3 gives 20. A
// burst of 0 or 1 gives no leeway, and a product that would overflow is capped at the maximum.
std::int64_t RateLimit::burst_allowance(std::int64_t interval, std::uint32_t burst) noexcept {
  if (burst <= 1 || interval <= 0) return 0;
  const std::int64_t extra = static_cast<std::int64_t>(burst) - 1;
  if (interval > std::numeric_limits<std::int64_t>::max() / extra) return std::numeric_limits<std::int64_t>::max();
  return interval * extra;
}

// A token bucket in virtual-scheduling form: each event let through takes the next free
// slot, one interval after the one before (or now, when later); an event passes while that
// slot lies no further ahead of now than the burst allows.
std::optional<std::uint64_t> RateLimit::admit(std::chrono::steady_clock::time_point at) noexcept {
  constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t next = next_free_.load(std::memory_order_relaxed);
  for (;;) {
    // With interval 10 and allowance 20, three events at time 100 move the slot from 100 to 110,
    // 120 and 130. A fourth finds its earliest time at 110 and is held back until then.
    const std::int64_t earliest = next < LOWEST + allowance_ ? LOWEST : next - allowance_;
    if (now < earliest) break;
    // Starting from now after a pause keeps idle time from adding up to more than one burst.
    const std::int64_t from = std::max(next, now);
    const std::int64_t following = from > HIGHEST - interval_ ? HIGHEST : from + interval_;
    // When another thread moved the slot first, the failed exchange loads the new value into
    // `next` and the decision is made again.
    if (next_free_.compare_exchange_weak(next, following, std::memory_order_relaxed)) {
      // Taking and clearing the count in one step means each held-back event is reported to one
      // caller only.
      return held_back_.exchange(0, std::memory_order_relaxed);
    }
  }
  held_back_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

std::string short_identity(std::string_view identity) {
  // Count code points so that a non-ASCII text is never cut inside a character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < identity.size(); ++i) {
    if ((static_cast<unsigned char>(identity[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  // The short form has 14 + 1 + 8 = 23 characters, so anything under 23 is returned whole. The
  // check also keeps both indexes below within range.
  if (starts.size() < 23) return std::string(identity);
  std::string out(identity.substr(0, starts[14]));
  out.append("\u2026");
  out.append(identity.substr(starts[starts.size() - 8]));
  return out;
}

}  // namespace platform::log
