// Giving back resident memory that start-up left behind. Start-up runs a great deal of code once,
// and the kernel maps code in 64 KiB windows around each page touched: most of the executable's
// and the libraries' read-only pages stay mapped, counted as the process's, long after. Dropping
// those mappings costs only a minor fault when a page is needed again (they are clean copies of
// their files and stay in the page cache, where the kernel may reclaim them). Freed heap memory
// that the threads' malloc arenas hold on to goes back too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::memory {

struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// One loaded object's load segment, as its program header gives it (addresses already moved by
// the object's load bias).
struct LoadSegment {
  std::uintptr_t begin = 0;
  std::uintptr_t size = 0;
  bool writable = false;
};

// The whole pages inside the segments that are not writable. A page the segment shares with
// another mapping is left alone, and so is every segment of an object whose code is relocated in
// place (text relocations: its pages were written and exist only in memory).
std::vector<AddressRange> droppable_ranges(std::span<const LoadSegment> segments,
                                           bool text_relocations, std::uintptr_t page_size);

struct Released {
  std::size_t bytes = 0;  // of the ranges dropped, resident or not
  std::size_t ranges = 0;
};

// Drops the read-only mappings of every loaded object but the vDSO and trims the malloc arenas.
// The loader's lock is held meanwhile, so no object is unloaded under it.
Released release_idle_pages();

}  // namespace zorv::memory
