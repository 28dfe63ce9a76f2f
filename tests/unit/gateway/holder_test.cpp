/*
 * Tests that a Holder can swap its value while others read it: a value taken earlier survives the
 * swap, and concurrent readers see only whole strings.
 */
#include "gateway/holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zorv::gateway {
namespace {

TEST(HolderTest, ReaderKeepsTheValueItTookAcrossReplacement) {
  Holder<std::string> holder("old");
  auto taken = holder.load();
  holder.store("new");
  EXPECT_EQ(*taken, "old");
  EXPECT_EQ(*holder.load(), "new");
}

TEST(HolderTest, ConcurrentReadersSeeWholeValues) {
  Holder<std::string> holder(std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = holder.load();
        // Every stored string is one letter repeated 64 times, so another length or a second
        // letter means a mix of two values.
        if (v->size() != 64 || v->find_first_not_of(v->front()) != std::string::npos) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) holder.store(std::string(64, static_cast<char>('a' + i % 26)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zorv::gateway
