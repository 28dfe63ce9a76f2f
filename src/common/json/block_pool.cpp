#include "common/json/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <new>
#include <unordered_map>
#include <vector>

namespace zorv::json {

namespace {

std::size_t page_bytes() {
  static const std::size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return page;
}

bool pooled(std::size_t bytes, std::size_t align) {
  return BlockPool::pooled_size(bytes) && align <= page_bytes();
}

struct Block {
  char* at;
  std::size_t size;
};

// Takes kept blocks out of `free` until no more than `down_to` of `retained` bytes are kept.
std::vector<Block> take_kept(std::unordered_map<std::size_t, std::vector<void*>>& free,
                             std::size_t& retained, std::size_t down_to) noexcept {
  std::vector<Block> taken;
  try {
    for (auto& [size, blocks] : free) {
      while (retained > down_to && !blocks.empty()) {
        taken.push_back({static_cast<char*>(blocks.back()), size});
        blocks.pop_back();
        retained -= size;
      }
    }
  } catch (const std::bad_alloc&) {
    // The rest stay kept until a later free.
  }
  return taken;
}

// Unmaps the blocks, adjacent ones in one call.
void unmap(std::vector<Block> blocks) noexcept {
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.at < b.at; });
  std::size_t i = 0;
  while (i < blocks.size()) {
    char* const start = blocks[i].at;
    char* end = start + blocks[i].size;
    for (++i; i < blocks.size() && blocks[i].at == end; ++i) end += blocks[i].size;
    ::munmap(start, static_cast<std::size_t>(end - start));
  }
}

}  // namespace

std::size_t BlockPool::block_bytes(std::size_t bytes) {
  const std::size_t page = page_bytes();
  std::size_t pages = std::max<std::size_t>(1, (bytes + page - 1) / page);
  if (pages > 8) {
    const std::size_t step = std::bit_floor(pages) / 8;
    pages = (pages + step - 1) / step * step;
  }
  return pages * page;
}

BlockPool::~BlockPool() {
  for (auto& [size, blocks] : free_) {
    for (void* p : blocks) ::munmap(p, size);
  }
}

BlockPool::Stats BlockPool::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void* BlockPool::do_allocate(std::size_t bytes, std::size_t align) {
  if (!pooled(bytes, align)) return ::operator new (bytes, std::align_val_t{align});
  const std::size_t size = block_bytes(bytes);
  {
    std::lock_guard lock(mutex_);
    if (auto it = free_.find(size); it != free_.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      stats_.retained_bytes -= size;
      stats_.in_use_bytes += size;
      return p;
    }
  }
  // Mapped on its own, not taken from malloc: unmapped, it is back with the system at once.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  std::lock_guard lock(mutex_);
  stats_.in_use_bytes += size;
  stats_.peak_bytes = std::max(stats_.peak_bytes, stats_.in_use_bytes + stats_.retained_bytes);
  return p;
}

void BlockPool::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  if (!pooled(bytes, align)) {
    ::operator delete (p, bytes, std::align_val_t{align});
    return;
  }
  const std::size_t size = block_bytes(bytes);
  std::vector<Block> released;
  bool kept = true;
  {
    std::lock_guard lock(mutex_);
    stats_.in_use_bytes -= size;
    try {
      free_[size].push_back(p);
    } catch (const std::bad_alloc&) {
      kept = false;
    }
    if (kept) {
      stats_.retained_bytes += size;
      // Given back in batches, down to half the limit: each munmap costs a TLB shootdown on every
      // CPU the process runs on, and blocks freed one after another mostly lie side by side.
      if (stats_.retained_bytes > retained_limit_) {
        released = take_kept(free_, stats_.retained_bytes, retained_limit_ / 2);
      }
    }
  }
  if (!kept) ::munmap(p, size);
  unmap(std::move(released));
}

}  // namespace zorv::json
