#include "common/fs/chunk_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorv::fs {
namespace {

TEST(ChunkPoolTest, BuffersAreReusedAndTheIdleListIsBounded) {
  ChunkPool pool(2);
  const char* first = nullptr;
  {
    ChunkBuffer a = pool.take();
    first = a.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 4096, 0u);
    EXPECT_EQ(a.size(), 0u);
    a.set_size(kChunkBytes);
    EXPECT_EQ(a.room().size(), 0u);
    EXPECT_THROW(a.set_size(kChunkBytes + 1), std::length_error);
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    ChunkBuffer again = pool.take();
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again.size(), 0u);  // a reused buffer starts empty
  }
  EXPECT_EQ(pool.allocated(), 1u);

  // Four out at once: four allocations; only two stay idle when they come back.
  {
    std::vector<ChunkBuffer> out;
    for (int i = 0; i < 4; ++i) out.push_back(pool.take());
  }
  EXPECT_EQ(pool.allocated(), 4u);
  EXPECT_EQ(pool.idle(), 2u);

  // A moved-from buffer gives nothing back twice; assignment returns the overwritten one.
  ChunkBuffer x = pool.take();
  ChunkBuffer y = std::move(x);
  EXPECT_EQ(x.data(), nullptr);
  EXPECT_EQ(pool.idle(), 1u);
  y = pool.take();
  EXPECT_EQ(pool.idle(), 1u);
}

// Buffers taken on some threads and dropped on others; ASan sees every one freed once.
TEST(ChunkPoolTest, ThreadsShareOnePool) {
  ChunkPool pool(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 200; ++i) {
        ChunkBuffer b = pool.take();
        b.data()[0] = static_cast<char>(i);
        std::thread([moved = std::move(b)] {}).join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.idle(), 8u);
}

}  // namespace
}  // namespace zorv::fs
