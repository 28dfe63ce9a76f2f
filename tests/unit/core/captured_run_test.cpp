#include "core/captured_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zorv {
namespace {

std::expected<CapturedRun, int> sh(const std::string& script, const CaptureStop* stop = nullptr,
                                   std::size_t keep = kCapturedStreamKeep) {
  const std::vector<std::string> args = {"-c", script};
  return run_captured("/bin/sh", args, stop, keep);
}

bool exited_zero(const CapturedRun& run) {
  return WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0;
}

// True once `pid` has ended (a zombie counts): its pidfd turns readable, or it is gone already.
bool ends_within(pid_t pid, int limit_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, limit_ms) == 1;
  ::close(fd);
  return ended;
}

TEST(CapturedRunTest, EachStreamKeepsItsFirstBytesAndCountsTheRest) {
  struct Case {
    const char* name;
    std::string script;
    std::string out;
    std::uint64_t out_dropped;
    std::string err;
    std::uint64_t err_dropped;
  };
  const Case cases[] = {
      {"both within", "printf abc; printf de >&2", "abc", 0, "de", 0},
      {"exactly the bound", "printf abcd", "abcd", 0, "", 0},
      {"output past it", "printf abcdefgh; printf x >&2", "abcd", 4, "x", 0},
      {"error past it", "printf 123456 >&2; printf ab", "ab", 0, "1234", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = sh(c.script, nullptr, 4);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(exited_zero(*ran));
    EXPECT_EQ(ran->out, c.out);
    EXPECT_EQ(ran->out_dropped, c.out_dropped);
    EXPECT_EQ(ran->err, c.err);
    EXPECT_EQ(ran->err_dropped, c.err_dropped);
  }
  // With the standard bound: the program is read to its end (it exits), 1 MiB of it kept.
  auto ran = sh("head -c 3145728 /dev/zero; head -c 1048577 /dev/zero >&2");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(exited_zero(*ran));
  EXPECT_EQ(ran->out.size(), kCapturedStreamKeep);
  EXPECT_EQ(ran->out_dropped, 2u << 20);
  EXPECT_EQ(ran->err.size(), kCapturedStreamKeep);
  EXPECT_EQ(ran->err_dropped, 1u);
}

TEST(CapturedRunTest, TextSaysWhereItWasCut) {
  struct Case {
    std::string kept;
    std::uint64_t dropped;
    std::string text;
  };
  const Case cases[] = {
      {"abc", 0, "abc"},
      {"a\xc3", 0, "a\xef\xbf\xbd"},  // nothing dropped: an odd end is the program's own
      {"abc", 5, "abc\n[output cut after 3 bytes; 5 more bytes dropped]"},
      {"ab\n", 1, "ab\n[output cut after 3 bytes; 1 more bytes dropped]"},
      {"", 7, "[output cut after 0 bytes; 7 more bytes dropped]"},
      // A character the bound split goes with the dropped bytes.
      {"a\xc3", 2, "a\n[output cut after 1 bytes; 3 more bytes dropped]"},
      {"a\xe2\x82", 1, "a\n[output cut after 1 bytes; 3 more bytes dropped]"},
      {"a\xf0\x9f\x98", 1, "a\n[output cut after 1 bytes; 4 more bytes dropped]"},
      {"a\xe2\x82\xac", 1, "a\xe2\x82\xac\n[output cut after 4 bytes; 1 more bytes dropped]"},
      {"a\xff", 1, "a\xef\xbf\xbd\n[output cut after 2 bytes; 1 more bytes dropped]"},
      {"\x80\x80\x80\x80", 1,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n"
       "[output cut after 4 bytes; 1 more bytes dropped]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captured_text(c.kept, c.dropped), c.text) << c.kept << " / " << c.dropped;
  }
}

// A stop ends the program's whole group and reaps the program, whether it is writing without
// end or has closed its outputs and waits; a stop that came first starts nothing.
TEST(CapturedRunTest, StopKillsTheGroupAndReapsTheProgram) {
  test::TempDir dir;
  const auto fifo = dir.path() / "pids";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string then;  // what the program does once it has told its pids
  };
  const Case cases[] = {
      {"writes without end", "exec yes"},
      {"closed its outputs", "exec >&- 2>&-; exec sleep 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stop = std::make_shared<CaptureStop>();
    auto running = std::async(std::launch::async, [&] {
      return sh("sleep 1000 >/dev/null 2>&1 & echo $$ $! > " + fifo.string() + "; " + c.then,
                stop.get());
    });
    pid_t leader = 0;
    pid_t member = 0;
    {
      std::ifstream pids(fifo);  // opens once the program does
      pids >> leader >> member;
    }
    ASSERT_GT(leader, 0);
    ASSERT_GT(member, 0);
    stop->request();
    auto ran = running.get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), ECANCELED);
    // Reaped: no longer a child of this process to wait for.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(ends_within(member, 30000));
    ::kill(member, SIGKILL);  // should the check have failed
  }

  CaptureStop early;
  early.request();
  EXPECT_TRUE(early.requested());
  auto ran = sh("echo $$ > " + (dir.path() / "started").string(), &early);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), ECANCELED);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "started"));
}

}  // namespace
}  // namespace zorv
