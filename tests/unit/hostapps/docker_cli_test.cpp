#include "hostapps/docker_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace stdfs = std::filesystem;

// The children the calling thread has not reaped yet (zombies included).
std::string unreaped_children() {
  std::ifstream in("/proc/thread-self/children");
  std::string pids;
  std::getline(in, pids);
  return pids;
}

void write_file(const stdfs::path& path, const std::string& text, stdfs::perms mode) {
  std::ofstream(path) << text;
  stdfs::permissions(path, mode);
}

// A program that cannot be started is an error naming why, never an exit status: through the
// launcher's error pipe (a path) and the search path alike; no child is left behind.
TEST(DockerCliTest, ProgramThatCannotStartIsAnError) {
  test::TempDir dir;
  const auto plain = dir.path() / "plain";
  write_file(plain, "not a program\n", stdfs::perms::owner_read | stdfs::perms::owner_write);
  const auto garbage = dir.path() / "garbage";
  write_file(garbage,
             std::string("\x7f"
                         "ELF\x01",
                         5),
             stdfs::perms::owner_all);
  struct Case {
    stdfs::path program;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() / "missing", "failed to exec tool: No such file or directory (os error 2)"},
      {"zorv-no-such-program", "failed to exec tool: No such file or directory (os error 2)"},
      {dir.path(), "failed to exec tool: Permission denied (os error 13)"},
      {garbage, "failed to exec tool: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    auto ran = DockerCli(c.program, "tool").run({"x"});
    ASSERT_FALSE(ran) << c.program << " ran: exit " << ran->exit_code.value_or(-1);
    EXPECT_EQ(ran.error(), c.error) << c.program;
  }
  // Not executable: root may still be refused by the missing execute bits.
  auto ran = DockerCli(plain, "tool").run({});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "failed to exec tool: Permission denied (os error 13)");
  EXPECT_EQ(unreaped_children(), "");

  // The same runner still reports a program that started and failed by its status.
  const auto three = dir.path() / "three";
  write_file(three, "#!/bin/sh\necho out; echo err >&2; exit 3\n", stdfs::perms::owner_all);
  auto exited = DockerCli(three, "tool").run({});
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_FALSE(exited->success);
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_EQ(exited->out, "out\n");
  EXPECT_EQ(exited->err, "err\n");
}

}  // namespace
}  // namespace zorv::hostapps
