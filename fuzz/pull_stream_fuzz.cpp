// The progress stream of an image pull, as the daemon sends it: cut into record lines in pieces of
// every size the input suggests, each line decoded; and the image inspection answer. Nothing may
// crash; a line past the cap is refused, and an error member always comes out as an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "docker/types.h"
#include "staging/image.h"

namespace {

void check_pull_line(std::string_view line) {
  if (line.size() > zorv::docker::kPullRecordLineCap) std::abort();
  auto record = zorv::docker::decode_pull_record(line);
  if (!record) return;
  if (record->error && record->error->empty()) std::abort();
  if (zorv::staging::image_pull_progress_text(*record).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The answer to an image inspection comes from the same daemon.
  (void)zorv::docker::decode_image_inspect(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // The first byte picks the piece size, so that lines are split at every kind of place.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  zorv::docker::PullRecordSplitter splitter;
  bool open = true;
  while (open && !stream.empty()) {
    const std::string_view part = stream.substr(0, piece);
    stream.remove_prefix(part.size());
    auto fed = splitter.feed(part, [](std::string_view line) {
      check_pull_line(line);
      return true;
    });
    open = fed.has_value();
  }
  if (open) {
    if (auto rest = splitter.finish()) check_pull_line(*rest);
  }
  return 0;
}
