// How a download of known size is cut into parts.
#include <algorithm>

#include "staging/chunked.h"

namespace zorv::staging {

std::uint64_t chunked_part_count(std::uint64_t size, std::uint64_t connections,
                                 const DownloadTuning& tuning) {
  if (connections < 2 || size < tuning.min_file_size) return 1;
  const std::uint64_t m = std::max<std::uint64_t>(size / tuning.min_part_size, 1);
  // Starts from the fewest parts that respect the maximum size, then widens to one per connection
  // unless parts would fall below the minimum. Size 100, limits 10 and 50, 8 connections: x rises
  // from 2 to 8, m is 10.
  std::uint64_t x = size / tuning.max_part_size + (size % tuning.max_part_size != 0 ? 1 : 0);
  if (x < std::min(m, connections)) x = connections;
  return std::clamp<std::uint64_t>(std::min(x, m), 1, kMaxDownloadParts);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_part_ranges(std::uint64_t size,
                                                                      std::uint64_t parts) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (parts == 0) return ranges;
  const std::uint64_t base = size / parts;
  const std::uint64_t rest = size % parts;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < parts; ++i) {
    // The first rest ranges take one extra byte: 10 bytes in 3 parts give [0,4), [4,7), [7,10).
    const std::uint64_t len = base + (i < rest ? 1 : 0);
    ranges.emplace_back(at, at + len);
    at += len;
  }
  return ranges;
}

}  // namespace zorv::staging
