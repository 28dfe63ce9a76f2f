// The Xid journal file reader (xid-journal.json). What it accepts is within the journal's bounds
// and encodes to a file that reads back to the same GPUs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gpu/xid_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto gpus = zorv::gpu::decode_xid_journal(text, std::string("boot-1"));
  if (!gpus) return 0;
  if (gpus->size() > zorv::gpu::kXidJournalMaxGpus) std::abort();
  for (const auto& [uuid, journal] : *gpus) {
    if (journal.events.size() > zorv::gpu::kXidJournalMaxEvents ||
        journal.coverage.size() > zorv::gpu::kXidJournalMaxCoverage ||
        journal.losses.size() > zorv::gpu::kXidJournalMaxLosses) {
      std::abort();
    }
  }
  zorv::gpu::XidJournalState state;
  state.boot_id = "boot-1";
  state.gpus = *gpus;
  const auto bytes = zorv::gpu::encode_xid_journal(state);
  if (!bytes) std::abort();
  auto again = zorv::gpu::decode_xid_journal(*bytes, std::string("boot-1"));
  if (!again || *again != *gpus) std::abort();
  return 0;
}
