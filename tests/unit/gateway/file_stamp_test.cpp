/*
 * Tests the stamp made of a file's modification time and size, and two readers that return a
 * file's text or nothing. Files are written to a temporary folder, and where a stamp matters the
 * time is set after the write, because writing moves it.
 */
#include "gateway/file_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "support/test_support.h"

namespace zorv::gateway {
namespace {

using test::TempDir;

// Sets access and modification time alike. A failed ASSERT leaves only this helper, so the calling
// test would run on.
void set_mtime(const std::filesystem::path& path, long seconds, long nanos) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileStampTest, ReadsTimeAndSize) {
  TempDir dir;
  auto path = dir.write("token", "abcde");
  set_mtime(path, 1'700'000'000, 123'456'789);
  auto stamp = file_stamp(path);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (FileStamp{1'700'000'000, 123'456'789, 5}));
}

TEST(FileStampTest, EqualityOfPresentAndAbsentStamps) {
  TempDir dir;
  auto path = dir.write("token", "abc");
  set_mtime(path, 1'700'000'000, 0);
  auto before = file_stamp(path);
  // Same size, same time: equal even though the content changed.
  dir.write("token", "xyz");
  set_mtime(path, 1'700'000'000, 0);
  EXPECT_EQ(file_stamp(path), before);
  // One nanosecond is enough to make a different stamp.
  set_mtime(path, 1'700'000'000, 1);
  EXPECT_NE(file_stamp(path), before);
  // Four bytes instead of three, with the time put back below, so only the size can tell the two
  // apart.
  dir.write("token", "abcd");
  set_mtime(path, 1'700'000'000, 0);
  EXPECT_NE(file_stamp(path), before);

  EXPECT_EQ(file_stamp(dir / "missing"), std::nullopt);
  EXPECT_EQ(file_stamp(dir / "missing"), file_stamp(dir / "also-missing"));
  EXPECT_NE(file_stamp(dir / "missing"), before);
}

TEST(FileStampTest, ModificationTimeBefore1970IsNoStamp) {
  TempDir dir;
  auto path = dir.write("token", "abc");
  // Ten seconds before the epoch: the file exists, yet it gets the same empty result as a missing
  // one.
  set_mtime(path, -10, 0);
  EXPECT_EQ(file_stamp(path), std::nullopt);
}

TEST(FileStampTest, PresentAndTokenFileRules) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> present;
    std::optional<std::string> token;
  };
  // The first expectation is the text untouched, the second the text with white space trimmed at
  // both ends, Unicode spaces included. Blank text and invalid UTF-8 give nothing from either
  // reader.
  const Case cases[] = {
      {"plain", "tok", "tok", "tok"},
      {"trailing newline", "tok\n", "tok\n", "tok"},
      {"spaces around", "  a b \t\r\n", "  a b \t\r\n", "a b"},
      {"unicode spaces", "\u00a0tok\u3000", "\u00a0tok\u3000", "tok"},
      {"empty", "", std::nullopt, std::nullopt},
      {"blank", " \n\t ", std::nullopt, std::nullopt},
      {"unicode blank", "\u2003\u00a0\n", std::nullopt, std::nullopt},
      {"not utf-8",
       "to\xff"
       "k",
       std::nullopt, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write("f", c.content);
    EXPECT_EQ(read_present_file(path), c.present);
    EXPECT_EQ(read_token_file(path), c.token);
  }
  EXPECT_EQ(read_present_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_token_file(dir / "missing"), std::nullopt);
  // A directory cannot be read as text.
  EXPECT_EQ(read_token_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace zorv::gateway
