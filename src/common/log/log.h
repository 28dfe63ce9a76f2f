// Structured logging to standard error, text or JSON lines. Lines are formatted on the thread
// that logs and handed to one writer thread through a bounded queue: a reader that stalls (the
// journal, a full pipe) never blocks the caller; lines that do not fit are dropped and counted,
// and the count is logged once the writer has caught up.
// Filter directives: "level" or "target=level", comma separated; default "info".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::log {

enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };
std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// A text in a log line is quoted cut to this many bytes (on a character boundary, "\u2026"
// appended): most texts a line carries came from someone else (the controller's ids and names,
// a peer's reply, an engine's output), and none of them may size a line.
inline constexpr std::size_t kMaxTextBytes = 512;

// The worker's own long text that a line needs whole (a stalled thread's stack).
struct Whole {
  std::string text;
};

// A field value: text, signed/unsigned integer, float, boolean.
struct Value {
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> v;
  Value(std::string s) : v(cut(std::move(s))) {}
  Value(std::string_view s) : v(cut(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Whole w) : v(std::move(w.text)) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(float d) : v(static_cast<double>(d)) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(long i) : v(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) : v(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<std::uint64_t>(i)) {}

 private:
  static std::string cut(std::string_view s);
  static std::string cut(std::string&& s);
};

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
};

enum class Format { kText, kJson };

struct Filter {
  Level default_level = Level::kInfo;
  std::vector<std::pair<std::string, Level>> targets;  // longest matching prefix wins
  bool enabled(Level level, std::string_view target) const;
};
// Parses directives; none when any directive does not parse.
std::optional<Filter> parse_filter(std::string_view directives);

// Installs the process-wide logger once, writing to standard error (colours only on a terminal);
// later calls change nothing and return false. The settings come from the environment
// (core/config: ZORV_LOG, ZORV_LOG_FORMAT).
bool init_logging(Filter filter, Format format);
// Replaces the logger's settings (tests). Lines queued for the previous output are written first,
// so that the caller may close it afterwards.
void configure(Filter filter, Format format, bool colour, int fd = 2);

// What the writer queue holds at most; a line beyond either bound is dropped and counted.
inline constexpr std::size_t kMaxQueuedLines = 32768;
inline constexpr std::size_t kMaxQueuedBytes = 8 << 20;
// How long flush waits for a reader that does not read.
inline constexpr std::chrono::milliseconds kFlushLimit{5000};

// Waits until every line logged before the call has been written (or failed), and the count of
// lines dropped on the way with it, at most `limit`: before the process leaves, before a crash
// report ends it, before other text goes to standard error. False when the limit ran out.
// Also run at exit().
bool flush(std::chrono::milliseconds limit = kFlushLimit);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const Fields& fields);

// Formats one line (with trailing newline) as the sink would write it; control characters in
// texts are escaped.
std::string format_line(Format format, bool colour, const Record& record);

inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::kError, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::kWarn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::kInfo, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  if (enabled(Level::kDebug, target)) write(Level::kDebug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
  if (enabled(Level::kTrace, target)) write(Level::kTrace, target, message, fields);
}

// Test hook: every record that passes the filter is also handed to `observer` (null removes it).
void set_observer(std::function<void(const Record&)> observer);

}  // namespace zorv::log
