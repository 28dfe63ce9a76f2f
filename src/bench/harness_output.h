// What the harness prints: on standard output one JSON event per line ("phase", "point",
// "result"), anything else skipped; on standard error free text, of which a bounded tail is kept.
// Both are read to their end whatever bytes arrive, so that a harness is never left blocked on a
// full pipe.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::bench {

// "phase" (no concurrency) or "point" (a concurrency when the event carries an unsigned one).
struct HarnessProgressEvent {
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  bool operator==(const HarnessProgressEvent&) const = default;
};
// "result": the whole object.
struct HarnessResultEvent {
  boost::json::object result;
  bool operator==(const HarnessResultEvent&) const = default;
};
using HarnessEvent = std::variant<HarnessProgressEvent, HarnessResultEvent>;

// One line of standard output without its line break; none for a line to skip (blank, not
// UTF-8, not a JSON object, no text `event`, an unknown event, a phase that is not text).
// A harness prints events by the million, nearly all of them flat objects of plain members: those
// are read by a scanner that builds nothing; any other line (escapes, nesting, non-ASCII bytes,
// numbers that are not plain digits, a "result") goes through the full JSON parse.
std::optional<HarnessEvent> parse_harness_line(std::string_view line);
// The same through the full JSON parse alone: what the scanner must agree with.
std::optional<HarnessEvent> parse_harness_line_fully(std::string_view line);

// Splits standard output into lines. A line longer than the cap is skipped whole, without
// keeping more of it than the cap; the last line counts without a final line break.
class HarnessLineSplitter {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{16} << 20;
  explicit HarnessLineSplitter(std::size_t max_line = kMaxLine) : max_line_(max_line) {}
  // Calls on_line(line) for every line completed by `chunk`.
  void push(std::string_view chunk, const std::function<void(std::string_view)>& on_line);
  // The end of the stream: the unfinished line, if any.
  void finish(const std::function<void(std::string_view)>& on_line);

 private:
  std::size_t max_line_;
  std::string pending_;
  bool overlong_ = false;  // the current line passed the cap: skipped up to its end
};

// The standard-error tail: lines (one "\n" then one "\r" removed, "\n" put back) appended as
// text, bytes that are not UTF-8 replaced; once it holds more than 16,384 bytes only its last
// 8,192 survive, cut forward to a character boundary. A line without end keeps only its newest
// bytes, so memory stays bounded whatever the harness writes.
class HarnessStderrTail {
 public:
  static constexpr std::size_t kKeepMax = 16384;
  static constexpr std::size_t kKeepAfterTrim = 8192;
  void push(std::string_view chunk);
  // Ends the stream (an unfinished last line counts as a line) and gives the tail.
  std::string finish();
  const std::string& text() const { return tail_; }

 private:
  void add_line(std::string_view raw);
  std::string tail_;
  std::string pending_;
};

}  // namespace zorv::bench
