// The benchmark harness's output as the worker reads it: standard output as event lines, and the
// same bytes as standard error for the bounded tail. The line scanner decides every line as the
// full JSON parse does, a progress event always has a phase that is valid text, and the tail stays
// valid UTF-8 within its bound whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/harness_output.h"
#include "common/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto check_line = [](std::string_view line) {
    auto event = zorv::bench::parse_harness_line(line);
    if (event != zorv::bench::parse_harness_line_fully(line)) std::abort();
    if (!event) return;
    if (auto* p = std::get_if<zorv::bench::HarnessProgressEvent>(&*event)) {
      if (!zorv::text::is_valid_utf8(p->phase)) std::abort();
    }
  };
  // Small chunks and a small line cap reach the splitter's joins and its overlong path.
  zorv::bench::HarnessLineSplitter lines(64);
  zorv::bench::HarnessStderrTail tail;
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    const std::string_view chunk = bytes.substr(at, 7);
    lines.push(chunk, check_line);
    tail.push(chunk);
  }
  lines.finish(check_line);
  check_line(bytes);
  const std::string text = tail.finish();
  if (!zorv::text::is_valid_utf8(text)) std::abort();
  if (text.size() > zorv::bench::HarnessStderrTail::kKeepMax) std::abort();
  return 0;
}
