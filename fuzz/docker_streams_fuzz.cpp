// The container log and event streams as the daemon sends them: the log cut into frames and the
// events into lines, both fed in pieces of every size the input suggests, each event line decoded
// and handled as the events watcher handles it. Nothing may crash; the frames give back exactly
// their payload bytes, and no event line passes the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "docker/types.h"
#include "engine/container_events.h"

namespace {

constexpr std::size_t kFuzzLineCap = 256;

void check_event_line(std::string_view line) {
  if (line.size() > kFuzzLineCap) std::abort();
  auto event = zorv::docker::decode_event(line);
  if (!event || !event->action) return;
  (void)zorv::container_event_for(*event->action);
  if (event->actor && event->actor->attributes) {
    if (auto it = event->actor->attributes->find("name"); it != event->actor->attributes->end()) {
      (void)zorv::container_class(it->second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size and whether the log is a TTY's raw stream.
  const std::size_t piece = 1 + data[0] % 64;
  const bool raw = (data[0] & 0x80) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  zorv::docker::LogFrameSplitter frames(raw);
  std::size_t payload = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    frames.feed(stream.substr(at, piece), [&](std::uint8_t, std::string_view bytes) {
      if (bytes.empty()) std::abort();  // empty frames give no pieces
      payload += bytes.size();
    });
  }
  if (payload > stream.size()) std::abort();
  if (raw && payload != stream.size()) std::abort();

  zorv::docker::JsonLineSplitter lines(kFuzzLineCap);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    lines.feed(stream.substr(at, piece));
    while (auto line = lines.next()) {
      if (*line) check_event_line(**line);
    }
  }
  if (auto rest = lines.finish()) check_event_line(*rest);
  return 0;
}
