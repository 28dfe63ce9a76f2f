#include "common/log/log.h"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/text.h"

namespace zorv::log {
namespace {

// "off" has no Level of its own: a threshold below kError lets nothing through.
constexpr Level kOff = static_cast<Level>(0);

struct Settings {
  Filter filter;
  Format format = Format::kText;
  bool colour = false;
  int fd = -1;  // -1 until a logger is installed: records reach only the observer
  std::shared_ptr<const std::function<void(const Record&)>> observer;
};

struct State {
  std::mutex mutex;
  std::shared_ptr<const Settings> settings = std::make_shared<Settings>();
  bool installed = false;
};

// Never destroyed: the writer thread and late loggers may still use it while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

std::shared_ptr<const Settings> current() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", kOff},
      {"error", Level::kError},
      {"warn", Level::kWarn},
      {"warning", Level::kWarn},
      {"info", Level::kInfo},
      {"debug", Level::kDebug},
      {"trace", Level::kTrace},
      {"0", kOff},
      {"1", Level::kError},
      {"2", Level::kWarn},
      {"3", Level::kInfo},
      {"4", Level::kDebug},
      {"5", Level::kTrace},
  };
  for (const auto& [name, level] : kNames) {
    if (text::iequals(s, name)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' ||
         c == ':' || c == '-' || u >= 0x80;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  text::append_escaped(out, s, text::kSafeJsonString);
  out += '"';
}

// Shortest round-trip form that still reads as a float: 2.5, 1.0, 1e20.
std::string format_double(double d) {
  std::string s = fmt::format("{}", d);
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";  // "n": nan, inf
  return s;
}

void append_value(std::string& out, const Value& value, Format format) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (format == Format::kJson) {
            append_json_string(out, v);
          } else {
            out += '"';
            text::append_escaped(out, v, text::kSafeQuotedText);
            out += '"';
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (format == Format::kJson && !std::isfinite(v)) {
            out += "null";
          } else {
            out += format_double(v);
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.v);
}

std::string timestamp_now() {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1'000'000);
  auto frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kTrace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

constexpr std::string_view kDroppedTarget = "gpu_zorvane_worker";

// Writes everything unless the output is gone: logging never fails the caller. Waits for room
// when the output was left non-blocking; only the writer thread calls this.
void write_iov(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

// Lines waiting for the writer, as one run of bytes with the output each stretch goes to: a line
// costs the writer no allocation and no free of its own.
struct Pending {
  std::string bytes;
  std::vector<std::pair<int, std::size_t>> outputs;  // (fd, where its stretch ends), in order
  std::size_t lines = 0;

  void append(int fd, std::string_view line) {
    if (outputs.empty() || outputs.back().first != fd) outputs.emplace_back(fd, bytes.size());
    bytes.append(line);
    outputs.back().second = bytes.size();
    ++lines;
  }
  void clear() {
    // What a burst grew past this is given back.
    constexpr std::size_t kKeptCapacity = 1 << 20;
    if (bytes.capacity() > kKeptCapacity) {
      std::string().swap(bytes);
    } else {
      bytes.clear();
    }
    outputs.clear();
    lines = 0;
  }
};

// The queue between the threads that log and the one thread that writes. The bounds count what
// the writer has taken and not yet written too.
struct Writer {
  std::mutex mutex;
  std::condition_variable wake;     // lines queued or dropped
  std::condition_variable written;  // lines or the dropped count have been written
  Pending pending;
  std::size_t held_lines = 0;
  std::size_t held_bytes = 0;
  std::uint64_t queued_total = 0;   // lines ever queued
  std::uint64_t written_total = 0;  // of those, written (or failed)
  std::uint64_t dropped = 0;        // not yet reported
  int dropped_fd = -1;
  bool idle = false;  // the writer waits for a wake-up
  bool writing = false;
  bool started = false;
  // No writer thread (none could be made, or this is a forked child): lines are written by their
  // caller.
  bool direct = false;
};

Writer& writer() {
  static Writer* w = new Writer();  // never destroyed, as State
  return *w;
}

void write_all(int fd, std::string_view bytes) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  write_iov(fd, &iov, 1);
}

void write_dropped_notice(int fd, std::uint64_t dropped) {
  try {
    auto settings = current();
    if (!settings->filter.enabled(Level::kWarn, kDroppedTarget)) return;
    const Fields fields{{"dropped", dropped}};
    std::string line =
        format_line(settings->format, settings->colour,
                    Record{Level::kWarn, kDroppedTarget,
                           "log lines dropped: standard error was not read in time", fields});
    write_all(fd, line);
  } catch (...) {
  }
}

// Writes whole lines a write, each write no larger than PIPE_BUF unless one line is: a pipe keeps
// such a write in one piece, so another process writing to the same output (the other generation
// during a hand-over) never splits a line.
void write_pending(const Pending& pending) {
  const char* data = pending.bytes.data();
  std::size_t at = 0;
  for (const auto& [fd, end] : pending.outputs) {
    while (at < end) {
      std::size_t cut = end;
      if (end - at > PIPE_BUF) {
        const void* last = ::memrchr(data + at, '\n', PIPE_BUF);
        if (last == nullptr) last = std::memchr(data + at, '\n', end - at);
        cut = last == nullptr ? end : static_cast<const char*>(last) - data + 1;
      }
      write_all(fd, std::string_view(data + at, cut - at));
      at = cut;
    }
  }
}

// Takes everything queued at once, so that the threads that log wait for the lock no longer than
// it takes to swap two buffers.
[[noreturn]] void writer_loop() {
  Writer& w = writer();
  Pending taken;
  std::unique_lock lock(w.mutex);
  for (;;) {
    while (w.pending.lines == 0 && w.dropped == 0) {
      w.idle = true;
      w.wake.wait(lock);
    }
    w.idle = false;
    if (w.pending.lines == 0) {
      // Caught up with what was kept: say how much was not.
      const std::uint64_t dropped = std::exchange(w.dropped, 0);
      const int fd = w.dropped_fd;
      w.writing = true;
      lock.unlock();
      write_dropped_notice(fd, dropped);
      lock.lock();
      w.writing = false;
      w.written.notify_all();
      continue;
    }
    std::swap(taken, w.pending);
    w.writing = true;
    lock.unlock();
    write_pending(taken);
    const std::size_t lines = taken.lines;
    const std::size_t bytes = taken.bytes.size();
    taken.clear();
    lock.lock();
    w.held_lines -= lines;
    w.held_bytes -= bytes;
    w.written_total += lines;
    w.writing = false;
    w.written.notify_all();
  }
}

// A child made by fork() has no writer thread and drops the parent's queued lines. It writes its
// own lines itself: a thread started in a forked child of a threaded process may wait forever for
// a lock another thread of the parent held at the fork (the sanitizers' allocator is one).
void reset_writer_in_child() {
  Writer& w = writer();
  new (&w.mutex) std::mutex();
  new (&w.wake) std::condition_variable();
  new (&w.written) std::condition_variable();
  w.pending.clear();
  w.held_lines = w.held_bytes = 0;
  w.queued_total = w.written_total = 0;
  w.dropped = 0;
  w.idle = w.writing = false;
  w.started = w.direct = true;
}

// Called with the writer's mutex held.
void start_writer(Writer& w) {
  w.started = true;
  try {
    std::thread thread(writer_loop);
    pthread_setname_np(thread.native_handle(), "log-writer");
    thread.detach();
  } catch (...) {
    w.direct = true;
    return;
  }
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    std::atexit([] { flush(); });
    ::pthread_atfork([] { writer().mutex.lock(); }, [] { writer().mutex.unlock(); },
                     reset_writer_in_child);
  });
}

void enqueue(int fd, std::string_view line) {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  if (!w.started) start_writer(w);
  if (w.direct) {
    lock.unlock();
    write_all(fd, line);
    return;
  }
  if (w.held_lines >= kMaxQueuedLines || w.held_bytes + line.size() > kMaxQueuedBytes) {
    ++w.dropped;
    w.dropped_fd = fd;
    return;
  }
  ++w.held_lines;
  w.held_bytes += line.size();
  ++w.queued_total;
  w.pending.append(fd, line);
  // One wake-up per wait, not one per line.
  const bool wake = std::exchange(w.idle, false);
  lock.unlock();
  if (wake) w.wake.notify_one();
}

void install(Settings settings) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  settings.observer = s.settings->observer;
  s.settings = std::make_shared<const Settings>(std::move(settings));
  s.installed = true;
}

}  // namespace

std::string Value::cut(std::string_view s) {
  return s.size() <= kMaxTextBytes ? std::string(s) : text::cut_peer_text(s, kMaxTextBytes);
}

std::string Value::cut(std::string&& s) {
  return s.size() <= kMaxTextBytes ? std::move(s) : text::cut_peer_text(s, kMaxTextBytes);
}

bool flush(std::chrono::milliseconds limit) {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  const std::uint64_t target = w.queued_total;
  return w.written.wait_for(
      lock, limit, [&] { return w.written_total >= target && w.dropped == 0 && !w.writing; });
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "OFF";
}

bool Filter::enabled(Level level, std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& entry : targets) {
    if (target.starts_with(entry.first) && (!best || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  Level threshold = best ? best->second : default_level;
  return static_cast<int>(level) <= static_cast<int>(threshold);
}

// Directive grammar: `level`, or `target`, `target=` or `target=level` (a bare target enables
// everything for it); a `[span]` part is accepted, but as no event runs inside a span such a
// directive never matches and is dropped. Without a bare level, unnamed targets are off.
std::optional<Filter> parse_filter(std::string_view directives) {
  Filter filter;
  filter.default_level = kOff;
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    std::string_view directive = trim_ascii(directives.substr(0, comma));
    if (!directive.empty()) {
      any = true;
      if (auto global = parse_level(directive)) {
        filter.default_level = *global;
      } else {
        std::string_view rest = directive;
        std::size_t target_len = 0;
        while (target_len < rest.size() && is_target_char(rest[target_len])) ++target_len;
        std::string_view target = rest.substr(0, target_len);
        rest.remove_prefix(target_len);
        bool has_span = false;
        if (rest.starts_with('[')) {
          auto close = rest.find(']');
          if (close == std::string_view::npos) return std::nullopt;
          has_span = true;
          rest.remove_prefix(close + 1);
        }
        if (target.empty() && !has_span) return std::nullopt;
        Level level = Level::kTrace;
        if (!rest.empty()) {
          if (rest.front() != '=') return std::nullopt;
          rest.remove_prefix(1);
          if (!rest.empty()) {
            auto parsed = parse_level(rest);
            if (!parsed) return std::nullopt;
            level = *parsed;
          }
        }
        if (!has_span) {
          std::erase_if(filter.targets, [&](const auto& e) { return e.first == target; });
          filter.targets.emplace_back(std::string(target), level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) filter.default_level = Level::kInfo;
  return filter;
}

bool init_logging(Filter filter, Format format) {
  Settings settings;
  settings.filter = std::move(filter);
  settings.format = format;
  settings.colour = settings.format == Format::kText && ::isatty(2) == 1;
  settings.fd = 2;

  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return false;
  settings.observer = s.settings->observer;
  s.settings = std::make_shared<const Settings>(std::move(settings));
  s.installed = true;
  return true;
}

void configure(Filter filter, Format format, bool colour, int fd) {
  flush();
  Settings settings;
  settings.filter = std::move(filter);
  settings.format = format;
  settings.colour = colour;
  settings.fd = fd;
  install(std::move(settings));
}

bool enabled(Level level, std::string_view target) {
  return current()->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  try {
    auto settings = current();
    if (!settings->filter.enabled(level, target)) return;
    // Messages are the worker's own, but some are built around a text from outside.
    std::string cut_message;
    if (message.size() > kMaxTextBytes) {
      cut_message = text::cut_peer_text(message, kMaxTextBytes);
      message = cut_message;
    }
    Record record{level, target, message, fields};
    if (settings->fd >= 0) {
      enqueue(settings->fd, format_line(settings->format, settings->colour, record));
    }
    if (settings->observer) (*settings->observer)(record);
  } catch (...) {
    // Out of memory while logging, or a throwing observer: drop the record.
  }
}

std::string format_line(Format format, bool colour, const Record& record) {
  std::string line;
  line.reserve(128 + record.message.size());
  std::string ts = timestamp_now();
  if (format == Format::kJson) {
    line += "{\"timestamp\":";
    append_json_string(line, ts);
    line += ",\"level\":";
    append_json_string(line, level_name(record.level));
    line += ",\"fields\":{\"message\":";
    append_json_string(line, record.message);
    for (const auto& field : record.fields) {
      line += ',';
      append_json_string(line, field.key);
      line += ':';
      append_value(line, field.value, format);
    }
    line += "},\"target\":";
    append_json_string(line, record.target);
    line += "}\n";
    return line;
  }

  auto styled = [&](std::string_view style, auto&& body) {
    if (colour) line += style;
    body();
    if (colour) line += kReset;
  };
  styled(kDim, [&] { line += ts; });
  line += ' ';
  styled(level_colour(record.level),
         [&] { fmt::format_to(std::back_inserter(line), "{:>5}", level_name(record.level)); });
  line += ' ';
  styled(kDim, [&] {
    text::append_escaped(line, record.target, text::kSafeText);
    line += ':';
  });
  line += ' ';
  text::append_escaped(line, record.message, text::kSafeText);
  for (const auto& field : record.fields) {
    line += ' ';
    styled(kItalic, [&] { text::append_escaped(line, field.key, text::kSafeText); });
    styled(kDim, [&] { line += '='; });
    append_value(line, field.value, format);
  }
  line += '\n';
  return line;
}

void set_observer(std::function<void(const Record&)> observer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto next = std::make_shared<Settings>(*s.settings);
  next->observer =
      observer ? std::make_shared<const std::function<void(const Record&)>>(std::move(observer))
               : nullptr;
  s.settings = std::move(next);
}

}  // namespace zorv::log
