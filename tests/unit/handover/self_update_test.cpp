/*
 * These tests run the self-update command from signed staged files to a swapped executable,
 * against a temporary node whose executable, runtime directory and lock belong to the fixture.
 * With the data gateway disabled, the command swaps the binary, replies and then calls the exit
 * hook; with it enabled, it writes a hand-over record and starts the new binary beside the old
 * one. Inputs carry hooks for exit, systemd readiness and the old side, which let a test observe
 * or hold each stage. The update permit and the hand-over flags are process-wide, so tests that
 * run several updates must wait for the permit or reset the flags between them. The failure cases
 * compare the directory, marker and permit with their state before the command.
 */
#include "handover/self_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "core/node_lock.h"
#include "handover/environment.h"
#include "handover/process_identity.h"
#include "handover/record.h"
#include "handover/release.h"
#include "handover/store.h"
#include "handover/update_marker.h"
#include "support/hashing_jobs.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The sizes matter further down: this content is 19 bytes and the new build is 200000 + 16 =
// 200016 bytes.
constexpr std::string_view kRunningWorkerBinary = "#!old worker build\n";
const std::string kUpdateWorkerBinary = std::string(200000, 'n') + "new worker build";

// The mask 07777 keeps the setuid, setgid and sticky bits along with the nine rwx bits and drops
// the file type.
mode_t permission_bits_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A node whose running executable is a file of the fixture: the update swaps it, never the test
// program. The new build is staged in the runtime directory, signed with the test key.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ / "bin");
    // Mode 0750 differs from the 0755 of an installed update, so the tests can tell which file's
    // permissions ended up on the executable and on the backup.
    executable_ = root_.write("bin/gpu-zorvane-worker", std::string(kRunningWorkerBinary));
    ::chmod(executable_.c_str(), 0750);
    runtime_ = root_ / "run";
    stdfs::create_directories(runtime_);
    stage(kUpdateWorkerBinary, ZORV_NEXT_BUILD_ID);
    // The command is refused unless this process owns the node lock, so the fixture takes it and
    // keeps it in lock_ for the length of the test.
    auto lock = acquire_node_lock(node_lock_path());
    ASSERT_TRUE(lock) << lock.error().to_string();
    lock_.emplace(std::move(*lock));
  }

  // Writes the binary under its staged name and has the sign-release script write the signature
  // for that content and build id next to it. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void stage(const std::string& binary, std::string_view build) {
    const auto path = root_.write("run/" + std::string(kStagedBinaryName), binary);
    const auto run = test::run_process(
        {std::string(ZORV_SOURCE_DIR) + "/tests/support/sign-release", path.string(),
         std::string(build), (runtime_ / kStagedSignatureName).string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // The defaults describe a restart-mode update that succeeds; a test changes just the fields its
  // case is about. Enabling the data gateway is what switches to hand-over mode.
  SelfUpdateInputs inputs() {
    SelfUpdateInputs in;
    in.data_gateway_enabled = false;
    in.current_data_port = 8300;
    in.base_data_port = 8300;
    in.runtime_dir = runtime_;
    in.public_key = test::test_update_public_key();
    in.executable = executable_;
    // This answer lets a hand-over go ahead; the tests that want a refusal return the two flags
    // the other way round.
    in.systemd_readiness = [] {
      return SystemdHandoverReadiness{"not under systemd", false, true};
    };
    // exit_status_ must be stored last: the test thread polls that atomic, and seeing it change
    // guarantees that exited_at_, a plain field, and the permit reading are already written.
    in.exit = [this](int status) {
      exited_at_ = std::chrono::steady_clock::now();
      permit_held_at_exit_ = self_update_in_progress();
      exit_status_ = status;
    };
    return in;
  }

  // block_on() returns with the command's reply. In restart mode the exit hook fires later, on
  // rt_, so a test that goes on must expect it.
  std::expected<bj::value, ModuleError> update(bj::value payload, SelfUpdateInputs in) {
    return rt_.block_on(host_update_self_update(std::move(payload), std::move(in)));
  }
  std::expected<bj::value, ModuleError> update(bj::value payload = bj::object{}) {
    return update(std::move(payload), inputs());
  }

  stdfs::path marker_path() const { return update_marker_path(update_state_dir()); }

  // Nothing on disk changed: the old binary runs, no backup, no staging file, no marker.
  void expect_untouched() {
    // The folder check also catches leftover staging and backup files, since a single extra name
    // makes the comparison fail.
    expect_only_the_executable(executable_, std::string(kRunningWorkerBinary));
    EXPECT_EQ(permission_bits_of(executable_), 0750u);
    EXPECT_FALSE(stdfs::exists(marker_path()));
  }
  // The executable's folder holds the executable alone, with `content`.
  static void expect_only_the_executable(const stdfs::path& executable,
                                         const std::string& content) {
    EXPECT_EQ(test::read_file(executable), content);
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(executable.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{executable.filename().string()});
  }

  // After a successful restart-mode update the permit stays taken until the exit hook has run, and
  // another command before then would be refused. The wait gives up quietly after 10 seconds, so a
  // caller that depends on the permit being free must check it.
  void wait_for_the_permit() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (self_update_in_progress() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
  }

  // Declaration order matters: root_ must exist before test_root_ reads its path, and rt_ comes
  // last so that it is destroyed first, before the fields the exit hook writes to.
  test::TempDir root_;
  test::ScopedEnv test_root_{"ZORV_TEST_ROOT", root_.path().string()};
  // Cleared so that the caller's environment cannot change the results: the alternate port is then
  // 8302, and there is no release endpoint to fall back on.
  test::ScopedEnv no_handover_port_{"ZORV_HANDOVER_DATA_PORT", std::nullopt};
  test::ScopedEnv no_release_url_{"ZORV_CONTROLLER_RELEASE_URL", std::nullopt};
  stdfs::path executable_;
  stdfs::path runtime_;
  // Optional so that a test can give up the lock and take it again.
  std::optional<NodeLock> lock_;
  // -1 means the exit hook has not run; the expected exit status is 0.
  std::atomic<int> exit_status_{-1};
  std::atomic<bool> permit_held_at_exit_{false};
  std::chrono::steady_clock::time_point exited_at_{};
  async::Runtime rt_{2};
};

TEST_F(SelfUpdateTest, RestartModeSwapsWithBackupAndFreshMarkerThenExitsAfterTheReply) {
  // Two clock readings bracket the command because the exit timer starts somewhere between them.
  // The full delay must have passed since the first, while the second is allowed 20 ms less, as
  // the reply may reach this thread after the timer began.
  const auto started = std::chrono::steady_clock::now();
  auto reply = update();
  const auto replied = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(bj::serialize(*reply),
            std::string(R"({"ok":true,"handover":false,"restart":true,"version":")") +
                ZORV_NEXT_BUILD_ID + "\"}");

  EXPECT_EQ(test::read_file(executable_), kUpdateWorkerBinary);
  EXPECT_EQ(permission_bits_of(executable_), 0755u);
  EXPECT_EQ(test::read_file(update_backup_path(executable_)), kRunningWorkerBinary);
  EXPECT_EQ(permission_bits_of(update_backup_path(executable_)), 0750u);
  EXPECT_FALSE(stdfs::exists(update_staging_path(executable_)));
  // Two entries are the executable and its backup; a staging or partial file would make it three.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(executable_.parent_path()), {}), 2);
  auto marker = load_update_marker(marker_path());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, UpdateMarkerState::kFresh);
  EXPECT_EQ(marker->version, ZORV_NEXT_BUILD_ID);
  EXPECT_TRUE(marker->boots.empty());
  EXPECT_FALSE(marker->rolled_back);
  EXPECT_FALSE(marker->rollback_reason);
  // The bound checks the unit: a Unix time in seconds would be about a thousand times smaller and
  // fail.
  EXPECT_GE(marker->updated_at_ms, 1'700'000'000'000);
  // Size and hash describe the old binary, so that a backup can be checked against the marker
  // before it is relied on.
  EXPECT_EQ(marker->backup,
            (UpdateBackup{.size = kRunningWorkerBinary.size(),
                          .sha256 = crypto::hex(crypto::sha256(kRunningWorkerBinary))}));

  // The process ends 250 ms after the reply, with status 0; until then no other update starts.
  EXPECT_EQ(exit_status_, -1);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (exit_status_ == -1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(exit_status_, 0);
  EXPECT_GE(exited_at_ - started, kRestartExitDelay);
  EXPECT_GE(exited_at_ - replied, kRestartExitDelay - 20ms);
  // Read inside the exit hook, so it shows that the permit lasted through the whole delay rather
  // than just up to the reply.
  EXPECT_TRUE(permit_held_at_exit_);
  wait_for_the_permit();
  EXPECT_FALSE(self_update_in_progress());
}

// A sandbox that refuses copy_file_range, or a kernel without it: the backup is read and written
// instead. The case above, run again under a filter answering the call with each errno.
TEST(SelfUpdateBackupTest, MadeWhereTheKernelWillNotCopy) {
  const std::string filter =
      std::string(ZORV_BINARY_DIR) + "/tests/fakes/syscall_filter/syscall_filter";
  // The link is resolved here because /proc/self/exe means whichever process reads it; passed on
  // as it is, it would name the filter program instead.
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  for (const char* err : {"EPERM", "ENOSYS"}) {
    SCOPED_TRACE(err);
    auto child =
        test::run_process({filter, "--deny", std::string("copy_file_range=") + err, "--", self,
                           "--gtest_filter=SelfUpdateTest."
                           "RestartModeSwapsWithBackupAndFreshMarkerThenExitsAfterTheReply"});
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    // The exit code alone proves little: a gtest run whose filter matches nothing also exits with
    // 0. The text confirms that the one test really ran.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  }
}

// Every refusal ends the command with its text and changes nothing on disk.
TEST_F(SelfUpdateTest, RefusalsLeaveTheBinaryUntouched) {
  // arrange changes the default inputs or the payload for one case. An empty error means that only
  // the failure is checked, not its wording.
  struct Case {
    std::string name;
    std::function<void(SelfUpdateInputs&, bj::object&)> arrange;
    std::string error;
  };
  const std::string next = ZORV_NEXT_BUILD_ID;
  const std::vector<Case> cases = {
      {"systemd not ready",
       [](SelfUpdateInputs& in, bj::object&) {
         // The readiness hook matters only in hand-over mode, so the gateway must be enabled for
         // this refusal to be reached.
         in.data_gateway_enabled = true;
         in.systemd_readiness = [] {
           return SystemdHandoverReadiness{"systemd NotifyAccess=main blocks the hand-over", true,
                                           false};
         };
       },
       "systemd NotifyAccess=main blocks the hand-over"},
      {"equal data ports",
       [](SelfUpdateInputs& in, bj::object&) {
         in.data_gateway_enabled = true;
         in.base_data_port = 8302;  // ZORV_HANDOVER_DATA_PORT unset: the alternate is 8302 too
       },
       "ZORV_HANDOVER_DATA_PORT must differ from ZORV_DATA_PORT"},
      {"another build requested",
       [next](SelfUpdateInputs&, bj::object& payload) { payload["version"] = next + "-dirty"; },
       "signed worker build " + next + " is not the requested " + next + "-dirty"},
      {"signed by another key",
       [](SelfUpdateInputs& in, bj::object&) {
         // stage() signed the file with the test key, so verification against this different key
         // must fail.
         in.public_key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
       },
       ""},
      {"no staged files and no release endpoint",
       [](SelfUpdateInputs&, bj::object& payload) { payload["binary"] = "/nonexistent/binary"; },
       "no update source: no url/staged binary and no controller release endpoint"},
      {"staged signature unreadable",
       [this](SelfUpdateInputs&, bj::object& payload) {
         payload["signaturePath"] = runtime_.string();  // a directory
       },
       "bad payload: cannot read signature " + runtime_.string() + ": Is a directory"},
  };
  // Inputs and payload are built afresh for each case while the disk is shared, so
  // expect_untouched() also shows that each case starts from the original state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs();
    bj::object payload;
    c.arrange(in, payload);
    auto reply = update(payload, std::move(in));
    ASSERT_FALSE(reply);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error().to_string(), c.error);
    }
    expect_untouched();
    EXPECT_EQ(exit_status_, -1);
  }
}

TEST_F(SelfUpdateTest, RefusalsBeforeAnythingIsRead) {
  // Not the lock owner.
  lock_.reset();
  // The staged files and key are still good at this point, so the missing lock is the only thing
  // that can cause the refusal.
  auto reply = update();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(),
            "self-update is refused until this worker owns the kernel singleton lock");
  expect_untouched();
  // The lock has to be taken back, or the steps below would stop at the ownership refusal and
  // never reach the check they are about.
  lock_.emplace(*acquire_node_lock(node_lock_path()));

  // A live hand-over record: this process is its old generation.
  auto identity = current_process_identity();
  ASSERT_TRUE(identity);
  // The record names this process by pid and start ticks together, since a pid alone can be
  // reused. Its expiry of 2 ms after the epoch is long past, yet a draining record still blocks
  // the update.
  HandoverRecord record{.generation = std::string(32, 'a'),
                        .token = std::string(64, 'b'),
                        .expected_artifact_sha256 = std::string(64, 'c'),
                        .old_pid = identity->pid,
                        .old_start_ticks = identity->start_ticks,
                        .gateway_port = 8302,
                        .old_gateway_port = 8300,
                        .created_at_ms = 1,
                        .expires_at_ms = 2,
                        .state = HandoverState::kDraining};
  ASSERT_TRUE(write_handover_record(handover_record_path(runtime_), record));
  reply = update();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "a worker self-update handover is already active");
  expect_untouched();
  // A finished one does not block.
  record.state = HandoverState::kComplete;
  ASSERT_TRUE(write_handover_record(handover_record_path(runtime_), record));
  auto in = inputs();
  // An exit hook that does nothing lets the process carry on after a successful update; the steps
  // below need it alive.
  in.exit = [](int) {};
  EXPECT_TRUE(update(bj::object{}, std::move(in)));
  wait_for_the_permit();  // held until the restart

  // No key.
  if (!embedded_update_public_key()) {
    in = inputs();
    // The expected text speaks of a missing embedded key, so this step runs only in builds that
    // have none.
    in.public_key.reset();
    reply = update(bj::object{}, std::move(in));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(),
              "capability unavailable: self-update is not configured (no signing key embedded)");
  }
}

// One update at a time: a second command while the first is still being prepared is refused,
// and the permit comes back when the first ends.
TEST_F(SelfUpdateTest, ASecondUpdateWhileOneIsPreparedIsRefused) {
  // The mutex guards both flags: entered tells the test that the first update has reached its
  // readiness check, and release lets that check return.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  auto held = inputs();
  held.data_gateway_enabled = true;  // the readiness check runs; it waits here
  held.systemd_readiness = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    // The released check answers not ready, so the first update ends in a refusal too and the
    // binary is still untouched at the end.
    return SystemdHandoverReadiness{"held", true, false};
  };
  std::thread first([&] {
    auto reply = update(bj::object{}, std::move(held));
    EXPECT_FALSE(reply);
  });
  {
    std::unique_lock lock(mutex);
    // Without this wait the second command could run before the first has taken the permit. The
    // predicate also covers a notification sent before the wait began.
    changed.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(self_update_in_progress());
  // The default inputs leave the gateway disabled, so this command does not depend on the blocked
  // hook.
  auto second = update();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "a worker self-update is already being prepared");
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the change cannot fall between the hook's test of the flag and
    // its going to sleep, which would lose the wakeup.
    release = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_FALSE(self_update_in_progress());
  expect_untouched();
}

// The marker is written before anything is renamed: its failure leaves the old binary alone.
TEST_F(SelfUpdateTest, AMarkerThatCannotBeWrittenLeavesTheOldBinary) {
  auto in = inputs();
  // The parent of this path is a regular file, so the write fails even for root, whom a read-only
  // directory would not stop.
  in.marker_path = root_.write("not-a-dir", "x") / "workerd-update.json";
  auto reply = update(bj::object{}, std::move(in));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().to_string().starts_with("cannot persist update probation marker: "))
      << reply.error().to_string();
  // Neither the backup nor the staging file may remain: a failed marker write has to clean up
  // whatever was prepared for the swap.
  EXPECT_EQ(test::read_file(executable_), kRunningWorkerBinary);
  EXPECT_FALSE(stdfs::exists(update_backup_path(executable_)));
  EXPECT_FALSE(stdfs::exists(update_staging_path(executable_)));
  EXPECT_EQ(exit_status_, -1);
}

// f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the product is
// the number of bytes an ordinary writer can still use.
std::uint64_t free_bytes(const stdfs::path& dir) {
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0) << dir;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// A disk without room for the new binary and the backup together: refused before either is
// written, saying how much is needed, with the disk as it was.
TEST_F(SelfUpdateTest, ADiskWithoutRoomForBothFilesIsRefusedBeforeAnyWrite) {
  const std::string running(300000, 'o');  // 296 KiB on a 4 KiB-page tmpfs
  struct Case {
    std::string name;
    std::string size;
  };
  // The running binary fills 74 pages of 4 KiB. A 400k disk has 100 pages, leaving at most 26, too
  // few for the 49 that the new binary needs. A 600k disk has 150, leaving at most 76: enough for
  // the new binary but not for another 74 of backup.
  const std::vector<Case> cases = {
      {"no room for the new binary", "400k"},
      {"room for the new binary, not for the backup", "600k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallTmpfs disk(root_ / ("disk-" + c.size), c.size);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const auto executable = disk.path() / "gpu-zorvane-worker";
    { std::ofstream(executable) << running; }
    // Measured after the running binary is in place, because the error message must report exactly
    // this number.
    const auto before = free_bytes(disk.path());
    ASSERT_LT(before, kUpdateWorkerBinary.size() + running.size());
    auto in = inputs();
    in.executable = executable;
    auto reply = update(bj::object{}, std::move(in));
    ASSERT_FALSE(reply);
    // The need is counted in whole 4096-byte blocks for each file: 200016 bytes round up to 49
    // blocks (200704) and 300000 to 74 blocks (303104), together 503808. The two sizes in brackets
    // are the plain file lengths.
    EXPECT_EQ(
        reply.error().to_string(),
        fmt::format("not enough free space in {} for the update: it needs 503808 bytes (new "
                    "binary {}, rollback backup {}), {} bytes are free",
                    disk.path().string(), kUpdateWorkerBinary.size(), running.size(), before));
    expect_only_the_executable(executable, running);
    // Equal free space shows that nothing was left behind, including a file with no name in the
    // folder.
    EXPECT_EQ(free_bytes(disk.path()), before);
    EXPECT_FALSE(stdfs::exists(marker_path()));
    EXPECT_EQ(exit_status_, -1);
  }
}

// A write cut short after the room was checked (another writer took it, a file-size limit): what
// the update wrote is removed, and the executable and the marker stay as they were.
TEST_F(SelfUpdateTest, AWriteCutShortRemovesWhatTheUpdateWrote) {
  // An earlier marker is in place beforehand, so the test can tell whether a failed update gives
  // back the old marker or merely deletes its own.
  const UpdateMarker stable{
      .state = UpdateMarkerState::kStable, .version = "earlier", .updated_at_ms = 1};
  ASSERT_TRUE(write_update_marker(marker_path(), stable));
  const std::string marker_before = test::read_file(marker_path());
  struct Case {
    std::string name;
    std::size_t running_size;
    rlim_t limit;
    std::string error;
  };
  // The new binary is 200016 bytes. Under a limit of 100000 its own staging fails. Under 250000 it
  // fits, and the 300000-byte backup is what fails, so that case also needs a finished staging
  // file to be removed.
  const std::vector<Case> cases = {
      {"the new binary", 19, 100000, "cannot stage new binary: File too large"},
      {"the backup", 300000, 250000,
       "cannot create rollback backup " + update_backup_path(executable_).string() +
           ": File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string running(c.running_size, 'o');
    // Written before the limit is set, which would otherwise cut short the fixture's own
    // 300000-byte file.
    root_.write("bin/gpu-zorvane-worker", running);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the file-size limit raises SIGXFSZ, which kills the process by default; once
    // ignored, the write fails with EFBIG, the "File too large" in the expected texts.
    auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, as a process without privileges could not raise the hard
    // limit again. Both limit and signal handler apply to the whole process, so they are restored
    // before anything is asserted.
    limited.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto reply = update();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous_handler);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), c.error);
    expect_only_the_executable(executable_, running);
    EXPECT_EQ(test::read_file(marker_path()), marker_before);
  }
}

// What an update killed midway leaves under the update's own names is replaced, never kept.
TEST_F(SelfUpdateTest, LeftoversOfAKilledUpdateAreReplaced) {
  // One leftover for each name the update writes: the staged binary, the unfinished backup and a
  // complete backup from an earlier update.
  root_.write("bin/gpu-zorvane-worker.new", "half a new");
  root_.write("bin/gpu-zorvane-worker.bak.partial", "half a back");
  root_.write("bin/gpu-zorvane-worker.bak", "an earlier build");
  auto in = inputs();
  in.exit = [](int) {};
  ASSERT_TRUE(update(bj::object{}, std::move(in)));
  EXPECT_EQ(test::read_file(executable_), kUpdateWorkerBinary);
  // The old backup is overwritten with the binary that was running just now, so a rollback goes
  // back one build and not further.
  EXPECT_EQ(test::read_file(update_backup_path(executable_)), kRunningWorkerBinary);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(executable_.parent_path()), {}), 2);
  // The backup must agree with the size and hash in the new marker, which the earlier build's
  // content would not.
  EXPECT_TRUE(check_update_backup(update_backup_path(executable_),
                                  load_update_marker(marker_path())->backup));
}

// Hand-over mode: the record is prepared under the lock, the replacement runs "<exe> run" with
// the four hand-over variables, the payload's staged files are consumed and the old side gets
// the context; generations alternate between the two data ports.
TEST_F(SelfUpdateTest, HandoverModePreparesTheRecordAndStartsTheReplacement) {
  // The started script writes its arguments and environment here, the only view the test has into
  // the replacement.
  const auto out = root_ / "replacement.out";
  // The replacement also reports how many sockets it inherited.
  const std::string script =
      "#!/bin/sh\nprintf '%s %s %s %s %s sockets=%s' \"$1\" \"$ZORV_HANDOVER_GENERATION\" "
      "\"$ZORV_HANDOVER_TOKEN\" \"$ZORV_HANDOVER_GATEWAY_PORT\" "
      "\"$ZORV_HANDOVER_OLD_PID\" \"$(ls -l /proc/$$/fd | grep -c socket:)\" > " +
      out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string() + "\n";
  // A listener as the runtime opens them, without close-on-exec: the replacement must not keep
  // the old generation's ports.
  fs::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  // Port 0 lets the kernel pick a free port, so parallel test runs do not collide.
  sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  stage(script, ZORV_NEXT_BUILD_ID);
  // A worker that was itself once a replacement has this variable set. The output checked below
  // must show the new generation, so the inherited value has to be overridden for the child.
  test::ScopedEnv not_a_replacement("ZORV_HANDOVER_GENERATION", "stale-from-the-environment");
  struct Case {
    std::uint16_t current;
    std::uint16_t replacement;
  };
  // The base port stays 8300 and the alternate is 8302: a worker on 8300 hands over to 8302, and
  // one on 8302 hands back to 8300.
  for (const auto& c : {Case{8300, 8302}, Case{8302, 8300}}) {
    SCOPED_TRACE(c.current);
    std::error_code ignored;
    // Removed so that the second round cannot pass by reading the first round's output.
    stdfs::remove(out, ignored);
    stdfs::remove(update_backup_path(executable_), ignored);
    if (c.current == 8302) stage(script, ZORV_NEXT_BUILD_ID);  // consumed by the first round
    std::optional<OldGenerationContext> old_side;
    auto in = inputs();
    in.data_gateway_enabled = true;
    in.current_data_port = c.current;
    // Keeps the context instead of running the old side's work, so the record stays prepared and
    // the test still owns the replacement's handle.
    in.start_old_side = [&](OldGenerationContext context) { old_side = std::move(context); };
    bj::object payload;
    payload["binary"] = (runtime_ / kStagedBinaryName).string();
    payload["signaturePath"] = (runtime_ / kStagedSignatureName).string();
    auto reply = update(payload, std::move(in));
    ASSERT_TRUE(reply) << reply.error().to_string();

    auto record = parse_handover_record(handover_record_path(runtime_));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->state, HandoverState::kPrepared);
    EXPECT_EQ(record->generation.size(), 32u);
    EXPECT_EQ(record->token.size(), 64u);
    // The digest is that of the staged script, which binds the record to the one binary allowed to
    // claim it.
    EXPECT_EQ(record->expected_artifact_sha256, crypto::hex(crypto::sha256(script)));
    EXPECT_EQ(record->old_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(record->old_start_ticks, current_process_identity()->start_ticks);
    // Empty until the replacement claims the record; this script never does.
    EXPECT_FALSE(record->replacement_pid);
    EXPECT_EQ(record->gateway_port, c.replacement);
    EXPECT_EQ(record->old_gateway_port, c.current);
    // 600000 ms is ten minutes, counted from the creation of the record.
    EXPECT_EQ(record->expires_at_ms, record->created_at_ms + 600000);
    EXPECT_TRUE(open_handover_record(handover_record_path(runtime_)));
    EXPECT_EQ(
        bj::serialize(*reply),
        fmt::format(
            R"({{"ok":true,"handover":true,"version":"{}","generation":"{}","gatewayPort":{}}})",
            ZORV_NEXT_BUILD_ID, record->generation, c.replacement));
    EXPECT_TRUE(handover_in_progress());
    EXPECT_EQ(test::read_file(executable_), script);
    EXPECT_EQ(load_update_marker(marker_path())->state, UpdateMarkerState::kFresh);
    EXPECT_FALSE(stdfs::exists(runtime_ / kStagedBinaryName));
    EXPECT_FALSE(stdfs::exists(runtime_ / kStagedSignatureName));

    ASSERT_TRUE(old_side);
    EXPECT_EQ(old_side->generation, record->generation);
    EXPECT_EQ(old_side->token, record->token);
    EXPECT_EQ(old_side->record_path, handover_record_path(runtime_));
    EXPECT_EQ(old_side->claim_path, handover_claim_path(runtime_));
    // The context carries the executable and marker paths along with the record and claim paths,
    // so the old side can work from it without the original inputs.
    EXPECT_EQ(old_side->executable, executable_);
    EXPECT_EQ(old_side->marker_path, marker_path());
    ASSERT_TRUE(old_side->replacement);
    EXPECT_EQ(old_side->replacement_pid, old_side->replacement->pid);
    EXPECT_TRUE(old_side->replacement->pidfd);
    int status = 0;
    // The replacement is a direct child, so waiting reaps it and also guarantees that the output
    // is finished before it is read. A status of 0 means a normal exit with code 0.
    ASSERT_EQ(::waitpid(static_cast<pid_t>(old_side->replacement_pid), &status, 0),
              static_cast<pid_t>(old_side->replacement_pid));
    EXPECT_EQ(status, 0);
    // The pid is that of this test process, the old generation. Zero sockets shows that the
    // listener opened above was not inherited, although it lacks close-on-exec.
    EXPECT_EQ(test::read_file(out), fmt::format("run {} {} {} {} sockets=0", record->generation,
                                                record->token, c.replacement, ::getpid()));
    // The hand-over is over for the next round: a completed record is replaced.
    record->state = HandoverState::kComplete;
    ASSERT_TRUE(write_handover_record(handover_record_path(runtime_), *record));
    // The first round left the in-progress flag set in this process; it has to be cleared before
    // the next update begins.
    reset_handover_flags_for_test();
  }
}

// A replacement that cannot start: the record goes, the flags clear, the old binary is back.
TEST_F(SelfUpdateTest, AReplacementThatCannotStartUndoesTheSwap) {
  // The default staged binary is a run of letters with neither an ELF header nor a "#!" line. It
  // passes the signature check and is swapped in, but the kernel refuses to execute it.
  auto in = inputs();
  in.data_gateway_enabled = true;
  bool started = false;
  in.start_old_side = [&](OldGenerationContext) { started = true; };
  auto reply = update(bj::object{}, std::move(in));  // the staged binary is no program
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "cannot start replacement worker: Exec format error");
  // The old side begins only after the replacement has started, so it must not have been called
  // here.
  EXPECT_FALSE(started);
  EXPECT_FALSE(stdfs::exists(handover_record_path(runtime_)));
  EXPECT_FALSE(handover_in_progress());
  EXPECT_EQ(test::read_file(executable_), kRunningWorkerBinary);
  EXPECT_FALSE(stdfs::exists(update_backup_path(executable_)));
  // There was no marker before the update, so undoing it means removing the new one, not just
  // resetting its state.
  EXPECT_FALSE(stdfs::exists(marker_path()));
}

TEST(SelfUpdatePathsTest, StagingAndPortsFromTheEnvironment) {
  // The .new suffix is appended to a name without an extension and replaces an existing one, so
  // worker.bin becomes worker.new.
  EXPECT_EQ(update_staging_path("/usr/bin/gpu-zorvane-worker"), "/usr/bin/gpu-zorvane-worker.new");
  EXPECT_EQ(update_staging_path("/opt/w/worker.bin"), "/opt/w/worker.new");
  // A port from 1 to 65535 is taken as given. Unset, 0, non-numeric text and 65536, one past the
  // largest port, fall back to 8302.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> ports = {
      {std::nullopt, 8302}, {"9000", 9000}, {"0", 8302}, {"65536", 8302}, {"x", 8302}};
  for (const auto& [text, port] : ports) {
    test::ScopedEnv env("ZORV_HANDOVER_DATA_PORT", text);
    EXPECT_EQ(handover_data_port_from_env(), port) << text.value_or("unset");
  }
  // Record I/O failures are tagged as storage errors when they become command errors; a hand-over
  // state error carries no tag.
  EXPECT_EQ(handover_error_to_command_error(
                HandoverError::RecordIo{"create handover record", ErrorSource::from_text("x")})
                .tag(),
            ErrorReportTag::kStorageDisk);
  EXPECT_FALSE(handover_error_to_command_error(HandoverError::State{"s"}).tag());
}

// The restart leaves through the process's one exit while blocking jobs hash.
TEST_F(SelfUpdateTest, RestartExitKeepsStatusZeroWhileJobsHash) {
  // The fixture's runtime has threads, and fork() copies only the calling one. In the threadsafe
  // style gtest starts the test binary afresh for the child, so the runtime there has its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no exit hook set, the update uses the real process exit. The endless sleep keeps the main
  // thread from ending the child itself, so status 0 can only come from the restart, while 99
  // marks an update that was refused. Waiting for the hashing jobs is limited to 100 ms.
  EXPECT_EXIT(
      {
        auto in = inputs();
        in.exit = nullptr;
        test::start_hashing_jobs(rt_, 4);
        async::detail::set_exit_job_wait(100ms);
        auto reply = update(bj::object{}, std::move(in));
        if (!reply) std::_Exit(99);
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorv::handover
