// A JSON memory resource whose large blocks are shared by every thread: a block freed on one thread
// is the next one handed out on any thread, and memory beyond what is in use plus a fixed amount
// is given back to the system.
//
// malloc gives a large block back to the arena of the thread that allocated it. Values built by
// tasks that move between runtime threads and freed on another thread (the session's outbound
// queue) then leave every thread's arena at its own peak, together far above what is ever in use
// at once.
#pragma once

#include <boost/json/memory_resource.hpp>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zorv::json {

class BlockPool final : public boost::json::memory_resource {
 public:
  // Blocks from kMinBlockBytes to kMaxBlockBytes come from the pool; the others from operator
  // new. A larger block would never be kept, and its unmapping, a TLB shootdown on every CPU the
  // process ran on, would fall on whichever runtime thread frees it.
  static constexpr std::size_t kMinBlockBytes = std::size_t{16} << 10;
  static constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 20;
  static constexpr bool pooled_size(std::size_t bytes) {
    return bytes >= kMinBlockBytes && bytes <= kMaxBlockBytes;
  }

  // At most `retained_bytes` of freed blocks are kept for reuse; past it, a batch is unmapped.
  explicit BlockPool(std::size_t retained_bytes) : retained_limit_(retained_bytes) {}
  // Unmaps the kept blocks. Every block handed out must have been freed.
  ~BlockPool() override;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  struct Stats {
    std::size_t in_use_bytes = 0;    // handed out, by mapped size
    std::size_t retained_bytes = 0;  // freed and kept
    std::size_t peak_bytes = 0;      // the most ever mapped at once (in use plus kept)
  };
  Stats stats() const;

  // The mapped size of a pooled block for a request of `bytes`: whole pages, in eight steps from
  // one power of two to the next (so at most an eighth above the request, plus a page).
  static std::size_t block_bytes(std::size_t bytes);

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  const std::size_t retained_limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, std::vector<void*>> free_;  // by block size
  Stats stats_;
};

}  // namespace zorv::json
