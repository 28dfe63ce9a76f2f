/*
 * Recycles large page-aligned buffers through a mutex-guarded stack of idle ones. take pops the
 * stack or allocates; dropping a buffer pushes its memory back or frees it. Pool and buffers share
 * this state through shared_ptr, so a buffer may outlive its pool, and the last holder frees the
 * idle memory.
 */
#include "common/fs/chunk_pool.h"

#include <cstdlib>
#include <new>
#include <utility>
#include <stdexcept>

namespace zorv::fs {

// Page-aligned, so that O_DIRECT readers and sendfile-less copies work on whole pages.
constexpr std::size_t kChunkAlignment = 4096;

struct ChunkBuffer::Shared {
  explicit Shared(std::size_t max) : idle_max(max) {}
  ~Shared() {
    for (char* p : idle) std::free(p);
  }
  mutable std::mutex mutex;
  std::vector<char*> idle;
  std::size_t idle_max;
  std::uint64_t allocated = 0;
};

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : pool_(std::move(other.pool_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
  if (this != &other) {
    // The old memory must go back before pool_ is overwritten, because give_back locks and fills
    // the pool it came from.
    give_back();
    pool_ = std::move(other.pool_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ChunkBuffer::~ChunkBuffer() { give_back(); }

void ChunkBuffer::set_size(std::size_t n) {
  if (n > kChunkBytes) throw std::length_error("chunk buffer filled past its capacity");
  size_ = n;
}

void ChunkBuffer::give_back() {
  if (data_ == nullptr) return;
  char* p = std::exchange(data_, nullptr);
  size_ = 0;
  {
    std::lock_guard lock(pool_->mutex);
    // With idle_max 64, a buffer returned to 64 idle ones keeps p set and is freed below, outside
    // the lock; otherwise p is null and that free does nothing.
    if (pool_->idle.size() < pool_->idle_max) {
      pool_->idle.push_back(p);
      p = nullptr;
    }
  }
  std::free(p);
  pool_.reset();
}

ChunkPool::ChunkPool(std::size_t idle_max)
    : shared_(std::make_shared<ChunkBuffer::Shared>(idle_max)) {}

ChunkBuffer ChunkPool::take() {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      char* p = shared_->idle.back();
      shared_->idle.pop_back();
      return ChunkBuffer(shared_, p);
    }
    ++shared_->allocated;
  }
  // aligned_alloc wants a size that is a multiple of the alignment: 1048576 / 4096 = 256 whole
  // pages.
  void* p = std::aligned_alloc(kChunkAlignment, kChunkBytes);
  if (p == nullptr) throw std::bad_alloc();
  return ChunkBuffer(shared_, static_cast<char*>(p));
}

std::size_t ChunkPool::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

std::uint64_t ChunkPool::allocated() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->allocated;
}

ChunkPool& chunk_pool() {
  // Never destroyed: buffers may be returned by jobs still running while the process exits.
  static auto* pool = new ChunkPool();
  return *pool;
}

}  // namespace zorv::fs
