#include "link/lazy_values.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.h"

namespace zorv {
namespace {

using std::chrono::system_clock;

TEST(ProcStat, StartTimeIsTheTwentiethFieldAfterTheName) {
  const std::string tail =
      "R 12039 12039 4248 0 -1 4194304 98 0 0 0 1 1 0 0 20 0 1 0 73457 3133440 387 0 0\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"12041 (cat) " + tail, "73457"},
      // The command name may hold spaces, parentheses and ") " itself.
      {"12041 (a) b) R 1) " + tail, "73457"},
      {"12041 (x y  z) " + tail, "73457"},
      // Runs of white space count as one separator.
      {"1 (c)   R  2\t3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 999", "999"},
      {"1 (c) R 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19", std::nullopt},
      {"1 (c)R 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stat, expected] : cases) {
    EXPECT_EQ(parse_proc_stat_start_time(stat), expected) << stat;
  }
}

TEST(ProcessInstanceToken, FallsBackToWallClockNanos) {
  auto at = system_clock::time_point(std::chrono::nanoseconds(1'500'000'000'123));
  EXPECT_EQ(make_process_instance_token(42, std::nullopt, at), "42:1500000000123");
  EXPECT_EQ(make_process_instance_token(42, "garbage", at), "42:1500000000123");
  auto before_epoch = system_clock::time_point(-std::chrono::seconds(5));
  EXPECT_EQ(make_process_instance_token(42, std::nullopt, before_epoch), "42:0");
  EXPECT_EQ(make_process_instance_token(
                7, "7 (w) R 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 555", at),
            "7:555");
}

TEST(ProcessInstanceToken, OneValueForTheWholeProcess) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = process_instance_token(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(&process_instance_token(), &process_instance_token());

  auto start = parse_proc_stat_start_time(test::read_file("/proc/self/stat"));
  ASSERT_TRUE(start);
  EXPECT_EQ(seen[0], std::to_string(::getpid()) + ":" + *start);
}

TEST(ReleaseBase, EmptyUntilSetAndSharedAcrossThreads) {
  set_release_base(std::nullopt);
  EXPECT_FALSE(release_base());
  std::thread writer([] { set_release_base("https://ctl.example/releases"); });
  writer.join();
  EXPECT_EQ(release_base(), "https://ctl.example/releases");
  EXPECT_EQ(release_base_registry().get(), "https://ctl.example/releases");
  set_release_base(std::nullopt);
  EXPECT_FALSE(release_base());
}

TEST(BootId, TrimmedOrNone) {
  test::TempDir dir;
  EXPECT_EQ(read_boot_id_from(dir.write("id", " 56f8dd61-67e9\n")), "56f8dd61-67e9");
  EXPECT_EQ(read_boot_id_from(dir.write("blank", " \n")), std::nullopt);
  EXPECT_EQ(read_boot_id_from(dir / "missing"), std::nullopt);
  if (std::filesystem::exists("/proc/sys/kernel/random/boot_id")) {
    auto id = read_boot_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
  }
}

}  // namespace
}  // namespace zorv
