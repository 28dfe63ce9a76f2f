#include "common/memory/resident.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace zorv::memory {
namespace {

constexpr std::uintptr_t kPage = 4096;

TEST(DroppableRangesTest, OnlyWholePagesOfReadOnlySegments) {
  struct Case {
    const char* name;
    LoadSegment segment;
    std::vector<AddressRange> expected;
  };
  const std::vector<Case> cases = {
      {"aligned read-only", {0x10000, 3 * kPage, false}, {{0x10000, 0x10000 + 3 * kPage}}},
      {"writable", {0x10000, 3 * kPage, true}, {}},
      // Its first and last pages may hold a neighbour's bytes.
      {"unaligned ends", {0x10000 + 16, 3 * kPage}, {{0x10000 + kPage, 0x10000 + 3 * kPage}}},
      {"within one page", {0x10000 + 16, kPage - 32}, {}},
      {"empty", {0x10000, 0}, {}},
      {"wraps the address space", {UINTPTR_MAX - kPage, 2 * kPage}, {}},
  };
  for (const auto& c : cases) {
    const LoadSegment one[] = {c.segment};
    const auto got = droppable_ranges(one, false, kPage);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].begin, c.expected[i].begin) << c.name;
      EXPECT_EQ(got[i].end, c.expected[i].end) << c.name;
    }
  }
}

TEST(DroppableRangesTest, AnObjectWithTextRelocationsKeepsEverything) {
  const LoadSegment segments[] = {{0x10000, 4 * kPage, false}, {0x20000, kPage, true}};
  EXPECT_TRUE(droppable_ranges(segments, true, kPage).empty());
  EXPECT_EQ(droppable_ranges(segments, false, kPage).size(), 1u);
}

std::size_t rss_file_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Relocated at load time (pointers into this object): the file holds other bytes.
const char* const kRelocated[] = {"first", "second", "third"};
int g_written = 0;

TEST(ReleaseIdlePagesTest, DropsCodeAndKeepsWhatOnlyMemoryHolds) {
  g_written = 41;
  const std::size_t before = rss_file_kib();
  const Released released = release_idle_pages();
  EXPECT_GT(released.ranges, 0u);
  EXPECT_GT(released.bytes, 0u);
  EXPECT_LT(rss_file_kib(), before);
  // Code runs again from its file; relocated and written data kept their values.
  volatile int second = 1;  // read at run time, not folded
  EXPECT_EQ(std::string(kRelocated[second]), "second");
  EXPECT_EQ(++g_written, 42);
  EXPECT_EQ(release_idle_pages().ranges, released.ranges);
}

}  // namespace
}  // namespace zorv::memory
