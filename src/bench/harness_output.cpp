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

}  // namespace

std::optional<HarnessEvent> parse_harness_line(std::string_view line) {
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
