// Fixed 1 MiB buffers for hot paths that copy file or network data through user space. A buffer
// goes back to its pool when dropped and the next taker reuses it: with the process's low mmap
// threshold every fresh 1 MiB allocation would be a new mapping and every free an unmap with TLB
// flushes on all threads. The pool keeps at most a bounded number of idle buffers; beyond that a
// returned buffer is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::fs {

inline constexpr std::size_t kChunkBytes = 1024 * 1024;
inline constexpr std::size_t kChunkPoolIdleMax = 64;

class ChunkPool;

// One buffer of kChunkBytes with a fill level; movable, returned to its pool when destroyed.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&& other) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  static constexpr std::size_t capacity() { return kChunkBytes; }
  // The bytes filled so far.
  std::size_t size() const { return size_; }
  void set_size(std::size_t n);
  std::string_view view() const { return {data_, size_}; }
  std::span<char> room() { return {data_ + size_, kChunkBytes - size_}; }

 private:
  friend class ChunkPool;
  struct Shared;
  ChunkBuffer(std::shared_ptr<Shared> pool, char* data) : pool_(std::move(pool)), data_(data) {}
  void give_back();

  std::shared_ptr<Shared> pool_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

class ChunkPool {
 public:
  explicit ChunkPool(std::size_t idle_max = kChunkPoolIdleMax);
  // An empty buffer: an idle one when there is one, else a fresh allocation. Never waits.
  ChunkBuffer take();
  std::size_t idle() const;
  // How many buffers it has allocated in all (reuse keeps this flat).
  std::uint64_t allocated() const;

 private:
  std::shared_ptr<ChunkBuffer::Shared> shared_;
};

// The process-wide pool.
ChunkPool& chunk_pool();

}  // namespace zorv::fs
