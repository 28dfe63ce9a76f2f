#include "bench/harness_output.h"

#include "common/json/json.h"
#include "common/text/text.h"

namespace zorv::bench {

namespace bj = boost::json;

namespace {

std::optional<std::uint64_t> harness_unsigned(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The newest bytes of `s` from a character boundary on, at most `keep` of them.
std::string_view harness_last_bytes(std::string_view s, std::size_t keep) {
  if (s.size() <= keep) return s;
  std::size_t start = s.size() - keep;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// A member value of a flat event line, as far as the scanner reads it.
struct ScannedValue {
  enum class Kind { kAbsent, kText, kUnsigned, kOther } kind = Kind::kAbsent;
  std::string_view text;
  std::uint64_t number = 0;
};

// What the scanner makes of a line: the event, a line to skip, or a line it leaves to the full
// parse.
enum class ScanVerdict { kEvent, kSkip, kParse };

// Reads a line that is a flat JSON object of ASCII members whose values are strings without
// escapes, unsigned integers of plain digits (at most 19, so any fits 64 bits), true, false or
// null. Anything else is kParse: the scanner never decides a line the full parse would decide
// otherwise.
class FlatLineScanner {
 public:
  explicit FlatLineScanner(std::string_view line) : s_(line) {}

  ScanVerdict scan(std::optional<HarnessEvent>& out) {
    if (s_.empty() || s_[0] != '{') return ScanVerdict::kSkip;  // no JSON object, whatever it is
    ++at_;
    ScannedValue event, phase, concurrency;
    skip_ws();
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        std::string_view key;
        ScannedValue value;
        if (!read_string(key)) return ScanVerdict::kParse;
        skip_ws();
        if (peek() != ':') return ScanVerdict::kParse;
        ++at_;
        skip_ws();
        if (!read_value(value)) return ScanVerdict::kParse;
        // A repeated key: the last value wins, as in the full parse.
        if (key == "event") {
          event = value;
        } else if (key == "phase") {
          phase = value;
        } else if (key == "concurrency") {
          concurrency = value;
        }
        skip_ws();
        const char c = peek();
        ++at_;
        if (c == '}') break;
        if (c != ',') return ScanVerdict::kParse;
        skip_ws();
      }
    }
    skip_ws();
    if (at_ != s_.size()) return ScanVerdict::kParse;
    if (event.kind != ScannedValue::Kind::kText) return ScanVerdict::kSkip;
    const bool point = event.text == "point";
    if (!point && event.text != "phase") {
      return event.text == "result" ? ScanVerdict::kParse : ScanVerdict::kSkip;
    }
    if (phase.kind != ScannedValue::Kind::kText) return ScanVerdict::kSkip;
    HarnessProgressEvent progress{std::string(phase.text), std::nullopt};
    if (point && concurrency.kind == ScannedValue::Kind::kUnsigned) {
      progress.concurrency = concurrency.number;
    }
    out = std::move(progress);
    return ScanVerdict::kEvent;
  }

 private:
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  void skip_ws() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  // A string of printable ASCII without escapes.
  bool read_string(std::string_view& out) {
    if (peek() != '"') return false;
    const std::size_t start = ++at_;
    for (; at_ < s_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        out = s_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  bool read_value(ScannedValue& v) {
    const char c = peek();
    if (c == '"') {
      v.kind = ScannedValue::Kind::kText;
      return read_string(v.text);
    }
    if (c >= '0' && c <= '9') {
      const std::size_t start = at_;
      std::uint64_t n = 0;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(s_[at_] - '0');
        ++at_;
      }
      const std::size_t digits = at_ - start;
      if (digits > 19 || (digits > 1 && c == '0')) return false;
      const char next = peek();
      if (next == '.' || next == 'e' || next == 'E') return false;
      v.kind = ScannedValue::Kind::kUnsigned;
      v.number = n;
      return true;
    }
    for (std::string_view word :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (s_.substr(at_, word.size()) == word) {
        at_ += word.size();
        v.kind = ScannedValue::Kind::kOther;
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<HarnessEvent> parse_harness_line(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  std::optional<HarnessEvent> event;
  switch (FlatLineScanner(trimmed).scan(event)) {
    case ScanVerdict::kEvent:
      return event;
    case ScanVerdict::kSkip:
      return std::nullopt;
    case ScanVerdict::kParse:
      break;
  }
  return parse_harness_line_fully(trimmed);
}

std::optional<HarnessEvent> parse_harness_line_fully(std::string_view line) {
  line = text::trim(line);
  if (line.empty() || !text::is_valid_utf8(line)) return std::nullopt;
  auto parsed = json::parse(line, json::ParseOptions{.reject_duplicates = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  bj::object& object = parsed->as_object();
  const bj::value* event = object.if_contains("event");
  if (!event || !event->is_string()) return std::nullopt;
  const bj::string& name = event->get_string();
  if (name == "result") return HarnessResultEvent{std::move(object)};
  if (name != "phase" && name != "point") return std::nullopt;
  const bj::value* phase = object.if_contains("phase");
  if (!phase || !phase->is_string()) return std::nullopt;
  HarnessProgressEvent progress{std::string(phase->get_string()), std::nullopt};
  if (name == "point") progress.concurrency = harness_unsigned(object.if_contains("concurrency"));
  return progress;
}

void HarnessLineSplitter::push(std::string_view chunk,
                               const std::function<void(std::string_view)>& on_line) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!overlong_) {
      if (pending_.size() + piece.size() > max_line_) {
        overlong_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
      } else if (nl != std::string_view::npos && pending_.empty()) {
        on_line(piece);  // the common case: a whole line inside one chunk, not copied
      } else {
        pending_.append(piece);
        if (nl != std::string_view::npos) on_line(pending_);
      }
    }
    if (nl == std::string_view::npos) return;
    pending_.clear();
    overlong_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void HarnessLineSplitter::finish(const std::function<void(std::string_view)>& on_line) {
  if (!overlong_ && !pending_.empty()) on_line(pending_);
  pending_.clear();
  overlong_ = false;
}

void HarnessStderrTail::push(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      // Only the newest bytes of a line this long can survive the trim.
      if (pending_.size() > 2 * kKeepMax) pending_.erase(0, pending_.size() - kKeepMax);
      return;
    }
    if (pending_.empty()) {
      add_line(chunk.substr(0, nl));
    } else {
      pending_.append(chunk.substr(0, nl));
      add_line(pending_);
      pending_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

std::string HarnessStderrTail::finish() {
  if (!pending_.empty()) add_line(pending_);
  pending_.clear();
  return tail_;
}

void HarnessStderrTail::add_line(std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (raw.size() > kKeepMax) raw = raw.substr(raw.size() - kKeepMax);
  if (text::is_valid_utf8(raw)) {
    tail_.append(raw);
  } else {
    tail_.append(text::lossy_utf8(raw));
  }
  tail_.push_back('\n');
  if (tail_.size() > kKeepMax) tail_ = std::string(harness_last_bytes(tail_, kKeepAfterTrim));
}

}  // namespace zorv::bench
