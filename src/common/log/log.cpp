#include "common/log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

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

State& state() {
  static State s;
  return s;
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

void write_all(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone or full: logging never fails the caller
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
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
      write_all(settings->fd, format_line(settings->format, settings->colour, record));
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
