/*
 * Checks a registry that guards one value: reads return copies, and changes go through a callback
 * run on the stored value. A reset builds the initial value again, and updates from several
 * threads must not overwrite each other.
 */
#include "common/async/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zorv::async {
namespace {

TEST(AsyncRegistryTest, GetSetUpdateAndReset) {
  int made = 0;
  // The factory stores its own call count, so "start" tells which build is being read: 1 at first,
  // 2 after the reset.
  Registry<std::map<std::string, int>> registry([&made] {
    ++made;
    return std::map<std::string, int>{{"start", made}};
  });
  EXPECT_EQ(registry.get(), (std::map<std::string, int>{{"start", 1}}));
  registry.set({{"a", 1}});
  const bool fresh = registry.update([](auto& m) { return m.emplace("b", 2).second; });
  EXPECT_TRUE(fresh);
  auto copy = registry.get();
  copy["c"] = 3;  // a copy: the registry does not see it
  EXPECT_EQ(registry.get(), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // The seam makes the initial value afresh.
  registry.reset_for_tests();
  EXPECT_EQ(registry.get(), (std::map<std::string, int>{{"start", 2}}));
  Registry<int> zero;
  EXPECT_EQ(zero.get(), 0);
}

TEST(AsyncRegistryTest, UpdatesFromManyThreadsAreNotLost) {
  Registry<std::vector<int>> registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 1000; ++i) registry.update([&](auto& v) { v.push_back(t); });
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 1000 appends each give 8000; a lost update would leave fewer.
  EXPECT_EQ(registry.get().size(), 8000u);
}

}  // namespace
}  // namespace zorv::async
