/*
 * Checks how a worker hands its MainPID to systemd, with a Python listener in systemd's place on a
 * real notification socket. Sending the main pid takes two datagrams: the message, then a barrier
 * carrying a pipe descriptor, whose closing by the receiver is the acknowledgement. The listener
 * logs what arrives and treats the descriptor as its mode says, which gives the tests success,
 * wrong data and silence. The fixture first unsets the variables systemd would provide, and each
 * test puts back the ones it needs. The last test also moves the process into a service cgroup and
 * puts a stub systemctl first in PATH to check the readiness report.
 */
#include "handover/systemd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;

// One message as the listener logged it, with the number of descriptors that came along. The
// default equality lets tests compare a whole log at once, order included.
struct Datagram {
  std::string text;
  int fds = 0;
  bool operator==(const Datagram&) const = default;
};

// notify_listener.py bound at `address`, handling passed descriptors by `mode`.
class NotifyListener {
 public:
  NotifyListener(std::string address, const char* mode, const stdfs::path& log)
      : address_(std::move(address)),
        log_(log),
        process_({"/usr/bin/python3", test::support_script("notify_listener.py"), address_, mode,
                  log.string()}) {
    // Blocks until the script's first line, so a test that checks `ready` sends nothing before the
    // listener has reported itself ready.
    ready_ = process_.read_line() == "ready";
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  // Reads the log afresh on every call, so it can be polled. A log that does not exist yet gives
  // an empty list.
  std::vector<Datagram> received() const {
    std::vector<Datagram> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto v = boost::json::parse(line).as_object();
      out.push_back(
          {std::string(v.at("text").as_string()), static_cast<int>(v.at("fds").as_int64())});
    }
    return out;
  }

 private:
  std::string address_;
  stdfs::path log_;
  // Must stay below `address_`: members are initialised in declaration order and the command line
  // reads that one.
  test::PeerProcess process_;
  bool ready_ = false;
};

class SystemdNotifyTest : public ::testing::Test {
 protected:
  // An abstract name, marked by "@", lives outside any directory, so the pid keeps parallel runs
  // apart. Just one branch raises `count_`, so the socket and its log share a number. The listener
  // is built directly in the caller's variable, without a copy or move.
  NotifyListener listen(const char* mode, bool abstract = false) {
    const std::string address = abstract
                                    ? fmt::format("@zorv-notify-test-{}-{}", ::getpid(), ++count_)
                                    : (dir_ / fmt::format("notify-{}.sock", ++count_)).string();
    return NotifyListener(address, mode, dir_ / fmt::format("log-{}.jsonl", count_));
  }

  test::TempDir dir_;
  // Unset for the whole test, so results do not depend on whether the test run itself is under
  // systemd.
  test::ScopedEnv socket_{"NOTIFY_SOCKET", std::nullopt};
  test::ScopedEnv invocation_{"INVOCATION_ID", std::nullopt};
  int count_ = 0;
};

std::string main_pid_text() {
  return fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", ::getpid());
}

TEST_F(SystemdNotifyTest, WithoutSystemdNothingIsSentAndNothingIsRequired) {
  // With neither variable set, sending succeeds without doing anything, so a worker started by
  // hand is not held up.
  EXPECT_TRUE(notify_systemd_main_pid(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(notify_systemd_status("Protocol compatible; worker connected"));
  // Without a socket even a two-line status has nowhere to go.
  EXPECT_TRUE(notify_systemd_status("two\nlines"));
  // The first flag tells whether systemd supervises the worker, the second whether the hand-over
  // may go ahead. Here it may, because there is no MainPID to move.
  EXPECT_EQ(
      check_systemd_main_pid_transfer(),
      (SystemdHandoverReadiness{
          "worker is not supervised by systemd; MainPID transfer is not required", false, true}));

  // The invocation id alone marks the worker as supervised. From here a missing socket is an error
  // for the main pid, yet status lines still succeed, as they are only informative.
  test::ScopedEnv invocation("INVOCATION_ID", "abc");
  const std::string text =
      "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
  auto moved = notify_systemd_main_pid(1234);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<HandoverError::Systemd>());
  EXPECT_EQ(moved.error().to_string(), text);
  EXPECT_TRUE(notify_systemd_status("still fine"));
  EXPECT_EQ(check_systemd_main_pid_transfer(), (SystemdHandoverReadiness{text, true, false}));
  // Overrides the fixture's setting; the scoped values are undone in reverse order at the end of
  // the test.
  test::ScopedEnv empty("NOTIFY_SOCKET", "");
  EXPECT_EQ(check_systemd_main_pid_transfer(),
            (SystemdHandoverReadiness{"systemd exposed an empty NOTIFY_SOCKET", true, false}));
  // The byte 0xff never occurs in UTF-8.
  test::ScopedEnv invalid("NOTIFY_SOCKET", "/run/\xff");
  EXPECT_EQ(check_systemd_main_pid_transfer(),
            (SystemdHandoverReadiness{"NOTIFY_SOCKET is not valid UTF-8", true, false}));
  EXPECT_EQ(notify_systemd_main_pid(1).error().to_string(), "NOTIFY_SOCKET is not valid UTF-8");
}

TEST_F(SystemdNotifyTest, MainPidIsAcknowledgedWhenTheBarrierPipeCloses) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    auto listener = listen("close", abstract);
    ASSERT_TRUE(listener.ready());
    test::ScopedEnv socket("NOTIFY_SOCKET", listener.address());
    auto moved = notify_systemd_main_pid(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(moved) << moved.error().to_string();
    // The order matters: the barrier confirms only what was sent before it. It alone carries a
    // descriptor, the pipe end that the listener closes.
    EXPECT_EQ(listener.received(), (std::vector<Datagram>{{main_pid_text(), 0}, {"BARRIER=1", 1}}));
  }
}

TEST_F(SystemdNotifyTest, BarrierAnsweredWithDataIsRefused) {
  auto listener = listen("write");
  ASSERT_TRUE(listener.ready());
  test::ScopedEnv socket("NOTIFY_SOCKET", listener.address());
  // The pid only ends up in the message text here, so it need not be that of this process.
  auto moved = notify_systemd_main_pid(77);
  ASSERT_FALSE(moved);
  // Only the end of the pipe counts as an acknowledgement; a byte arriving on it is an error.
  EXPECT_EQ(moved.error().to_string(), "systemd barrier pipe returned unexpected data");
}

TEST_F(SystemdNotifyTest, BarrierNeverClosedFailsAfterFiveSeconds) {
  auto listener = listen("keep");
  ASSERT_TRUE(listener.ready());
  test::ScopedEnv socket("NOTIFY_SOCKET", listener.address());
  // Runs into the real timeout, so this test takes at least five seconds.
  auto moved = notify_systemd_main_pid(77);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<HandoverError::Systemd>());
  EXPECT_EQ(moved.error().to_string(),
            "systemd did not acknowledge the MainPID notification within 5s");
  // The barrier was not lost on the way: the listener has it (and keeps its pipe end open).
  while (listener.received().size() < 2) std::this_thread::yield();
  EXPECT_EQ(listener.received(), (std::vector<Datagram>{{"MAINPID=77\nSTATUS=Worker handover "
                                                         "generation active",
                                                         0},
                                                        {"BARRIER=1", 1}}));
}

TEST_F(SystemdNotifyTest, StatusLinesAndSocketFailures) {
  auto listener = listen("close");
  ASSERT_TRUE(listener.ready());
  {
    test::ScopedEnv socket("NOTIFY_SOCKET", listener.address());
    EXPECT_TRUE(notify_systemd_status("Protocol compatible; worker connected"));
    // The protocol separates assignments by line breaks, so "a\nb" would send "STATUS=a" and then
    // a stray "b".
    for (const char* text : {"a\nb", "a\rb"}) {
      auto refused = notify_systemd_status(text);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), "systemd status must be one line");
    }
    // Status lines wait for nobody; the acknowledged main-pid message after them shows that the
    // listener has handled everything sent before it.
    ASSERT_TRUE(notify_systemd_main_pid(static_cast<std::uint32_t>(::getpid())));
    // The two refused texts are absent, so they were rejected before anything was sent.
    EXPECT_EQ(listener.received(),
              (std::vector<Datagram>{{"STATUS=Protocol compatible; worker connected", 0},
                                     {main_pid_text(), 0},
                                     {"BARRIER=1", 1}}));
  }
  // Nothing is bound at this path. The failure is a system error and has its own kind,
  // `SystemdIo`, unlike the `Systemd` errors for a bad setup or answer.
  test::ScopedEnv missing("NOTIFY_SOCKET", (dir_ / "nobody.sock").string());
  auto unreachable = notify_systemd_status("x");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is<HandoverError::SystemdIo>());
  EXPECT_EQ(unreachable.error().to_string(),
            "connect systemd notify socket: No such file or directory");
  // Linux socket addresses hold 108 bytes, so 200 characters fit in neither form. The abstract
  // name fails while it is parsed, the path under the connect step.
  auto long_name = connect_systemd_notify_socket("@" + std::string(200, 'n'));
  ASSERT_FALSE(long_name);
  EXPECT_TRUE(long_name.error().to_string().starts_with("parse abstract NOTIFY_SOCKET: "));
  auto long_path = connect_systemd_notify_socket("/" + std::string(200, 'p'));
  ASSERT_FALSE(long_path);
  EXPECT_TRUE(long_path.error().to_string().starts_with("connect systemd notify socket: "));
}

TEST(SystemdUnitTest, FirstServiceNameAmongTheCgroupLines) {
  // The first line ends in a scope, so the search moves on to the second.
  EXPECT_EQ(systemd_unit_from_cgroup("1:name=systemd:/system.slice/session-3.scope\n"
                                     "0::/system.slice/gpu-zorvane-worker.service\n"),
            "gpu-zorvane-worker.service");
  // Only the last path component counts: "a.service" has a child below it and is passed over.
  EXPECT_EQ(systemd_unit_from_cgroup("0::/system.slice/a.service/inner\n2:x:/b.service"),
            "b.service");
  EXPECT_EQ(systemd_unit_from_cgroup("x.service"), "x.service");
  EXPECT_FALSE(systemd_unit_from_cgroup("0::/\n4:memory:/process_api/abc\n"));
  EXPECT_FALSE(systemd_unit_from_cgroup(""));
}

// The test process moved into "<name>.service" of a named cgroup v1 hierarchy that the test mounts,
// standing in for systemd's; moved back and unmounted at the end.
class ServiceCgroup {
 public:
  explicit ServiceCgroup(const stdfs::path& mount_point)
      : mount_point_(mount_point), unit_(fmt::format("zorv-test-{}.service", ::getpid())) {
    stdfs::create_directories(mount_point_);
    // "none" asks for a hierarchy without controllers, so moving the process into it changes no
    // resource limits.
    if (::mount("cgroup", mount_point_.c_str(), "cgroup", 0, "none,name=zorv_test_systemd") != 0) {
      // A constructor cannot use ASSERT, so the failure is kept as text for the test to check.
      error_ = fmt::format("mount a named cgroup hierarchy: {}", std::strerror(errno));
      return;
    }
    // Set only once the mount exists, so after a failed mount the destructor leaves everything
    // alone.
    mounted_ = true;
    stdfs::create_directory(mount_point_ / unit_);
    // Writing a pid to cgroup.procs moves that process into the group; the stream closes at the
    // end of the statement, which sends the write.
    std::ofstream(mount_point_ / unit_ / "cgroup.procs") << ::getpid() << "\n";
  }
  // The order is fixed: the process returns to the root group first, because a group that still
  // has a member cannot be removed, and the unmount comes last.
  ~ServiceCgroup() {
    if (!mounted_) return;
    { std::ofstream(mount_point_ / "cgroup.procs") << ::getpid() << "\n"; }
    ::rmdir((mount_point_ / unit_).c_str());
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  const std::string& unit() const { return unit_; }

 private:
  stdfs::path mount_point_;
  std::string unit_;
  std::string error_;
  bool mounted_ = false;
};

TEST_F(SystemdNotifyTest, ReadinessInsideAServiceAsksSystemctlForNotifyAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a cgroup hierarchy needs root";
  // Declared before the listener and so destroyed after it. The listener starts as a child inside
  // this group, and the group cannot be removed while a process is left in it.
  ServiceCgroup cgroup(dir_ / "cgroup");
  ASSERT_EQ(cgroup.error(), "");
  // Makes sure the first service found is the test's own; if the run were already inside another
  // service, systemctl would be asked about that one.
  ASSERT_EQ(systemd_unit_from_cgroup(test::read_file("/proc/self/cgroup")), cgroup.unit());

  auto listener = listen("close");
  ASSERT_TRUE(listener.ready());
  const std::string stub_dir = std::string(ZORV_SOURCE_DIR) + "/tests/support/stub-systemctl";
  // The stub directory comes first, so a lookup of systemctl finds the stub before any installed
  // one.
  test::ScopedEnv path("PATH", stub_dir + ":/usr/bin:/bin");
  test::ScopedEnv invocation("INVOCATION_ID", "0123");
  test::ScopedEnv socket("NOTIFY_SOCKET", listener.address());
  // The stub leaves its arguments in this file, one per line, which lets the test check the exact
  // query.
  test::ScopedEnv args("STUB_SYSTEMCTL_ARGS", (dir_ / "args").string());
  const std::string& unit = cgroup.unit();
  {
    test::ScopedEnv out("STUB_SYSTEMCTL_OUT", "all\n");
    EXPECT_EQ(check_systemd_main_pid_transfer(),
              (SystemdHandoverReadiness{
                  "systemd notification socket is available for acknowledged MainPID transfer",
                  true, true}));
    EXPECT_EQ(test::read_file(dir_ / "args"),
              "show\n--property=NotifyAccess\n--value\n" + unit + "\n");
    // The socket is checked last.
    test::ScopedEnv gone("NOTIFY_SOCKET", (dir_ / "gone.sock").string());
    EXPECT_EQ(check_systemd_main_pid_transfer(),
              (SystemdHandoverReadiness{"connect systemd notify socket: No such file or directory",
                                        true, false}));
  }
  {
    test::ScopedEnv out("STUB_SYSTEMCTL_OUT", "main\n");
    // The line break after "main" is trimmed before the value goes into the message.
    EXPECT_EQ(check_systemd_main_pid_transfer(),
              (SystemdHandoverReadiness{
                  fmt::format("systemd unit {} has NotifyAccess=main; reinstall it with "
                              "NotifyAccess=all",
                              unit),
                  true, false}));
  }
  {
    // The error text comes back without its leading spaces and final line break.
    test::ScopedEnv err("STUB_SYSTEMCTL_ERR", "  Unit not found.\n");
    test::ScopedEnv code("STUB_SYSTEMCTL_EXIT", "1");
    EXPECT_EQ(
        check_systemd_main_pid_transfer().detail,
        fmt::format("cannot inspect NotifyAccess for systemd unit {}: Unit not found.", unit));
  }
  // The only PATH entry is a directory that was never created, so systemctl cannot be started and
  // the system's own error takes the place of its output.
  test::ScopedEnv no_systemctl("PATH", (dir_ / "empty").string());
  EXPECT_EQ(
      check_systemd_main_pid_transfer().detail,
      fmt::format("cannot inspect NotifyAccess for systemd unit {}: No such file or directory",
                  unit));
}

}  // namespace
}  // namespace zorv::handover
