/*
 * Lets the kernel take back pages of loaded objects that may sit unused. dl_iterate_phdr calls
 * drop_object once per object; it turns the program headers into LoadSegments, droppable_ranges
 * reduces those to page-aligned ranges by plain arithmetic, and madvise drops each one. The totals
 * travel through the callback's data pointer, which points at the Released of release_idle_pages.
 */
#include "common/memory/resident.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace zorv::memory {

std::vector<AddressRange> droppable_ranges(std::span<const LoadSegment> segments,
                                           bool text_relocations, std::uintptr_t page_size) {
  std::vector<AddressRange> out;
  if (text_relocations || page_size == 0) return out;
  for (const auto& s : segments) {
    // The last test keeps begin + size from wrapping past the top of the address space.
    if (s.writable || s.size == 0 || s.begin > UINTPTR_MAX - s.size) continue;
    // Whole pages only: the first and last may be shared with the neighbouring segment.
    const std::uintptr_t begin = (s.begin + page_size - 1) / page_size * page_size;
    const std::uintptr_t end = (s.begin + s.size) / page_size * page_size;
    // With 4096-byte pages, 0x2000 bytes at 0x1100 give 0x2000 to 0x3000, while 0x800 bytes at
    // 0x1100 round to 0x2000 and 0x1000 and hold no whole page. A begin below s.begin means the
    // rounding up wrapped.
    if (begin < s.begin || end <= begin) continue;
    out.push_back(AddressRange{begin, end});
  }
  return out;
}

namespace {

bool has_text_relocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int drop_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& released = *static_cast<Released*>(data);
  // The vDSO is the kernel's own page, not a file's.
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "linux-vdso") != nullptr) return 0;
  std::vector<LoadSegment> segments;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    segments.push_back(LoadSegment{info->dlpi_addr + ph.p_vaddr, ph.p_memsz,
                                   (ph.p_flags & PF_W) != 0});
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const auto& r : droppable_ranges(segments, has_text_relocations(*info), page)) {
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) != 0) continue;
    released.bytes += r.end - r.begin;
    ++released.ranges;
  }
  // Zero keeps dl_iterate_phdr going; any other value would end the walk at this object.
  return 0;
}

}  // namespace

Released release_idle_pages() {
  Released released;
  ::dl_iterate_phdr(drop_object, &released);
  ::malloc_trim(0);
  return released;
}

}  // namespace zorv::memory
