// What a peer sends the model-transfer listener and what a probed peer answers: range header
// values, raw path segments, probe response heads. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/peer_files.h"
#include "gateway/transfer_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);
  std::uint64_t file_size = 0;
  for (int i = 1; i < 9; ++i) file_size = (file_size << 8) | data[i];
  switch (data[0] % 3) {
    case 0: {
      const auto range = zorv::gateway::parse_byte_range(rest, file_size);
      if (range && (range->count == 0 || range->start >= file_size ||
                    range->count > file_size - range->start)) {
        std::abort();
      }
      break;
    }
    case 1: {
      const auto segment = zorv::gateway::next_safe_path_segment(rest);
      if (segment && (segment->empty() || *segment == "." || *segment == ".." ||
                      segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)) {
        std::abort();
      }
      break;
    }
    default:
      (void)zorv::gateway::parse_probe_status(rest);
  }
  return 0;
}
