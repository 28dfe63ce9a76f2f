/*
 * Checks the JSON record of a self-update and the decisions the worker takes from it when it
 * starts. A record begins as fresh; crash_loop_check adds the current start to it, and the third
 * start within 120 s marks it rolled back and tries to move the backup over the executable. A
 * watcher turns a fresh record stable after 120 s. The tests use real files in a temporary
 * directory and supply the time themselves, so none waits two minutes. The marker file is the
 * state these functions share, so results are checked by reading it back.
 */
#include "handover/update_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/time/time.h"
#include "support/log_capture.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Milliseconds. Tests pass this as the current time and build the other times as offsets from it,
// so results do not depend on the real clock.
constexpr std::int64_t kMarkerNow = 1'700'000'000'000;
constexpr std::string_view kMarkerVersion =
    "20250301120000-0123456789abcdef0123456789abcdef01234567";

// The update lies 5 s before kMarkerNow, well inside the 120 s window. No backup is recorded, so a
// rollback that needs one must start from recorded() instead.
UpdateMarker fresh(std::vector<std::int64_t> boots = {}) {
  return UpdateMarker{.state = UpdateMarkerState::kFresh,
                      .version = std::string(kMarkerVersion),
                      .updated_at_ms = kMarkerNow - 5000,
                      .boots = std::move(boots)};
}

TEST(UpdateMarkerTest, WrittenPrettyInKeyOrderAndReadLeniently) {
  UpdateMarker m = fresh({kMarkerNow - 1, kMarkerNow});
  // Compared as exact text, which fixes the key order, the two-space indent, the null for an
  // absent reason and the lack of a final newline.
  EXPECT_EQ(encode_update_marker(m), R"({
  "state": "fresh",
  "version": "20250301120000-0123456789abcdef0123456789abcdef01234567",
  "updated_at_ms": 1699999995000,
  "boots": [
    1699999999999,
    1700000000000
  ],
  "rolled_back": false,
  "rollback_reason": null
})");
  EXPECT_EQ(decode_update_marker(encode_update_marker(m)), m);

  // Lenient in two ways: the unknown key "x" is ignored, and the missing boots, rolled_back and
  // rollback_reason take the struct's defaults.
  EXPECT_EQ(
      decode_update_marker(R"({"state":"stable","version":"v","updated_at_ms":1,"x":[1]})"),
      (UpdateMarker{.state = UpdateMarkerState::kStable, .version = "v", .updated_at_ms = 1}));
  // Each text breaks one rule: a duplicate key, a missing timestamp, a timestamp given as a
  // string, an unknown state, a fractional start time, and text that is not JSON. One bad field
  // discards the whole marker rather than being defaulted.
  const char* absent[] = {
      R"({"state":"fresh","version":"v","updated_at_ms":1,"version":"w"})",
      R"({"state":"fresh","version":"v"})",
      R"({"state":"fresh","version":"v","updated_at_ms":"1"})",
      R"({"state":"new","version":"v","updated_at_ms":1})",
      R"({"state":"fresh","version":"v","updated_at_ms":1,"boots":[1.5]})",
      "not json",
  };
  for (const char* text : absent) EXPECT_FALSE(decode_update_marker(text)) << text;

  // The backup's record follows the other keys, and only when there is one.
  UpdateMarker recorded = m;
  // The size and digest describe no real file: encoding and decoding carry them along without
  // looking at a backup.
  recorded.backup = UpdateBackup{.size = 7, .sha256 = std::string(64, 'a')};
  EXPECT_TRUE(encode_update_marker(recorded).ends_with(R"(  "rollback_reason": null,
  "backup": {
    "size": 7,
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  }
})")) << encode_update_marker(recorded);
  EXPECT_EQ(decode_update_marker(encode_update_marker(recorded)), recorded);

  test::TempDir dir;
  // None of these folders exists yet, so the write has to create the missing parents itself.
  const auto path = update_marker_path(dir / "var" / "lib" / "gpu-zorvane");
  ASSERT_TRUE(write_update_marker(path, m));
  EXPECT_EQ(load_update_marker(path), m);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file-type bits but keeps setuid, setgid and sticky, so the mode must
  // be exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One entry means that the write left no temporary file beside the marker.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), {}), 1);
  // A bare file name has no parent directory, and the write reports failure for it.
  EXPECT_FALSE(write_update_marker("workerd-update.json", m));
}

// Gives each test its own executable and backup with different contents, so reading the executable
// back tells whether a restore took place. No marker exists until a test stores one.
class CrashLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.write("bin/gpu-zorvane-worker", "updated binary");
    dir_.write("bin/gpu-zorvane-worker.bak", "previous binary");
  }
  stdfs::path marker_path() const { return update_marker_path(state_); }
  // A fresh marker that records the backup the fixture wrote.
  static UpdateMarker recorded(std::vector<std::int64_t> boots = {}) {
    // The size comes to 15 bytes and the digest is taken from the same text that SetUp writes.
    // Changing one text without the other makes a restore refuse the backup.
    UpdateMarker m = fresh(std::move(boots));
    m.backup = UpdateBackup{.size = std::string_view("previous binary").size(),
                            .sha256 = crypto::hex(crypto::sha256("previous binary"))};
    return m;
  }
  // ASSERT_TRUE returns from this helper only; after a failed write the calling test still runs
  // on, already marked as failed.
  void store(const UpdateMarker& m) const { ASSERT_TRUE(write_update_marker(marker_path(), m)); }
  // A missing or undecodable marker becomes a default one, so a comparison fails with a readable
  // difference instead of reading an empty optional.
  UpdateMarker stored() const { return load_update_marker(marker_path()).value_or(UpdateMarker{}); }
  CrashLoopCheck check(std::int64_t now) const { return crash_loop_check(state_, now, exe_); }

  // Must stay declared before state_, whose initializer uses it; members are initialized in
  // declaration order.
  test::TempDir dir_;
  stdfs::path state_ = dir_.path() / "state";
  stdfs::path exe_;
};

TEST_F(CrashLoopTest, BootsInsideTheWindowAreCountedAndOlderOnesDropped) {
  store(fresh());
  auto first = check(kMarkerNow);
  EXPECT_TRUE(first.may_continue);
  // The marker's own update time comes back as the probation token. The watcher is given such a
  // time to recognise the update it was started for.
  EXPECT_EQ(first.probation_updated_at_ms, kMarkerNow - 5000);
  EXPECT_EQ(stored().boots, (std::vector<std::int64_t>{kMarkerNow}));

  // 130 s old: gone before counting; exactly 120 s old: kept.
  store(fresh({kMarkerNow - 130000, kMarkerNow - 120000}));
  // With the oldest start dropped first, this one is the second. Counting before dropping would
  // make it the third and trigger a rollback.
  EXPECT_TRUE(check(kMarkerNow).may_continue);
  EXPECT_EQ(stored().boots, (std::vector<std::int64_t>{kMarkerNow - 120000, kMarkerNow}));
  EXPECT_EQ(stored().state, UpdateMarkerState::kFresh);
  EXPECT_EQ(test::read_file(exe_), "updated binary");
}

TEST_F(CrashLoopTest, ThirdStartWithinTheWindowRestoresTheBackup) {
  store(recorded());
  // Names the log field to capture; lines().back().field below then holds the rollback reason.
  test::LogCapture logs("reason");
  // Starts at 0, 30 and 60 s. The first two leave one and two entries in boots and go on; the
  // third reaches the limit.
  EXPECT_TRUE(check(kMarkerNow).may_continue);
  EXPECT_TRUE(check(kMarkerNow + 30000).may_continue);
  auto third = check(kMarkerNow + 60000);
  // False tells the caller not to go on: the file on disk is now the previous binary, while the
  // running process is still the updated one.
  EXPECT_FALSE(third.may_continue);
  EXPECT_FALSE(third.probation_updated_at_ms);
  EXPECT_EQ(test::read_file(exe_), "previous binary");
  // The backup was moved, not copied, so a second restore would find nothing.
  EXPECT_FALSE(stdfs::exists(update_backup_path(exe_)));
  const std::string reason = "3 restarts within 120s of update to " + std::string(kMarkerVersion);
  auto m = stored();
  EXPECT_EQ(m.state, UpdateMarkerState::kRolledBack);
  EXPECT_TRUE(m.rolled_back);
  EXPECT_EQ(m.rollback_reason, reason);
  EXPECT_EQ(m.boots.size(), 3u);
  EXPECT_EQ(m.backup, recorded().backup);
  ASSERT_EQ(logs.count("rolled back a crash-looping self-update; restarting", "gpu_zorvane_worker"),
            1u);
  EXPECT_EQ(logs.lines().back().field, reason);

  // The restored binary's starts change nothing.
  const std::string before = test::read_file(marker_path());
  // At 61 s the three earlier starts are still inside the window. The rolled-back state alone
  // keeps this start from being counted, which would otherwise set off another rollback.
  auto fourth = check(kMarkerNow + 61000);
  EXPECT_TRUE(fourth.may_continue);
  EXPECT_FALSE(fourth.probation_updated_at_ms);
  EXPECT_EQ(test::read_file(marker_path()), before);
}

TEST_F(CrashLoopTest, RollbackWithoutABackupOrAnExecutableGoesOn) {
  // Two starts already on record make the next check the third, so a single call reaches the
  // rollback.
  UpdateMarker unknown = fresh({kMarkerNow - 2, kMarkerNow - 1});
  unknown.version.clear();
  store(unknown);
  stdfs::remove(update_backup_path(exe_));
  test::LogCapture logs;
  // With nothing to restore, stopping would gain nothing, so the start goes on with the updated
  // binary. The marker is still set to rolled back, which ends the counting for later starts.
  auto result = check(kMarkerNow);
  EXPECT_TRUE(result.may_continue);
  EXPECT_FALSE(result.probation_updated_at_ms);
  EXPECT_EQ(logs.count("crash-loop detected but no .bak to restore"), 1u);
  EXPECT_EQ(stored().rollback_reason, "3 restarts within 120s of update to (unknown)");
  EXPECT_EQ(stored().state, UpdateMarkerState::kRolledBack);
  EXPECT_EQ(test::read_file(exe_), "updated binary");

  // Stored anew because the previous check left a rolled-back marker, which would no longer be
  // counted.
  store(fresh({kMarkerNow - 2, kMarkerNow - 1}));
  // The executable's path is passed as a failed lookup. There is then no place to restore to, yet
  // the marker is updated and the start goes on.
  EXPECT_TRUE(crash_loop_check(state_, kMarkerNow,
                               std::unexpected(fs::Error::invalid_data("no /proc/self/exe")))
                  .may_continue);
  EXPECT_EQ(stored().state, UpdateMarkerState::kRolledBack);

  // No marker, a stable one: nothing is written.
  stdfs::remove(marker_path());
  EXPECT_TRUE(check(kMarkerNow).may_continue);
  EXPECT_FALSE(stdfs::exists(marker_path()));
  // Together with this start there would be three in the window, so only the stable state explains
  // that nothing happens.
  UpdateMarker stable = fresh({kMarkerNow - 2, kMarkerNow - 1});
  stable.state = UpdateMarkerState::kStable;
  store(stable);
  EXPECT_TRUE(check(kMarkerNow).may_continue);
  EXPECT_EQ(stored(), stable);
}

TEST_F(CrashLoopTest, ProbationMarksOnlyTheSameUpdateStable) {
  time::ManualClock clock;
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced meanwhile" : "same update");
    store(fresh({kMarkerNow}));
    test::TestIo io;
    auto watcher = async::spawn(
        io.get_executor(), update_probation_watcher(marker_path(), kMarkerNow - 5000), "probation");
    // Lets the watcher reach its wait before the clock moves; otherwise its 120 s could begin
    // after the first advance.
    io.poll();
    // One second short of the period: the marker must still be untouched. The further second below
    // completes the 120 s.
    clock.advance(119s);
    io.run_for(10ms);
    EXPECT_EQ(stored(), fresh({kMarkerNow}));
    if (replaced) {
      UpdateMarker newer = fresh();
      // A different update time is what tells the watcher that another update has taken over. It
      // must then finish without marking that one stable.
      newer.updated_at_ms = kMarkerNow + 1;
      store(newer);
    }
    clock.advance(1s);
    while (!watcher.finished()) io.run_one_for(100ms);
    if (replaced) {
      EXPECT_EQ(stored().state, UpdateMarkerState::kFresh);
      EXPECT_EQ(stored().updated_at_ms, kMarkerNow + 1);
    } else {
      // Built without boots although the stored marker had one: turning stable also clears the
      // recorded starts.
      UpdateMarker stable = fresh();
      stable.state = UpdateMarkerState::kStable;
      EXPECT_EQ(stored(), stable);
    }
  }
}

TEST_F(CrashLoopTest, BackupAndExecutableHelpers) {
  // The .bak extension is added where there is none and replaces an existing one, so worker.v2
  // gives worker.bak and not worker.v2.bak.
  EXPECT_EQ(update_backup_path("/usr/bin/gpu-zorvane-worker"), "/usr/bin/gpu-zorvane-worker.bak");
  EXPECT_EQ(update_backup_path("/opt/worker.v2"), "/opt/worker.bak");
  // Linux appends " (deleted)" to the target of /proc/self/exe once the running file has been
  // removed or replaced. The suffix has to go before the path can name the file now in place.
  EXPECT_EQ(without_deleted_suffix("/usr/bin/gpu-zorvane-worker (deleted)"),
            "/usr/bin/gpu-zorvane-worker");
  EXPECT_EQ(without_deleted_suffix("/usr/bin/w"), "/usr/bin/w");
  auto self = current_exe_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(stdfs::equivalent(*self, "/proc/self/exe"));

  store(recorded());
  ASSERT_TRUE(restore_update_backup(exe_, marker_path()));
  EXPECT_EQ(test::read_file(exe_), "previous binary");
  // The first restore used up the backup, so repeating it reports a missing file.
  EXPECT_EQ(restore_update_backup(exe_, marker_path()).error(),
            "rollback backup " + update_backup_path(exe_).string() + " is missing");

  // A rollback of a hand-over marks an existing marker only.
  stdfs::remove(marker_path());
  persist_rollback_marker(marker_path(), "handover aborted");
  EXPECT_FALSE(stdfs::exists(marker_path()));
  store(fresh({kMarkerNow}));
  persist_rollback_marker(marker_path(), "handover aborted");
  // Only the state, the flag and the reason change; the recorded start and the update time are
  // kept.
  UpdateMarker rolled = fresh({kMarkerNow});
  rolled.state = UpdateMarkerState::kRolledBack;
  rolled.rolled_back = true;
  rolled.rollback_reason = "handover aborted";
  EXPECT_EQ(stored(), rolled);
}

// A backup that is not the one recorded (cut short by a kill or a full disk, replaced, never
// recorded) is never moved over the executable: the crash loop is logged as an error and the
// start goes on with the binary it has.
TEST_F(CrashLoopTest, ARollbackRefusesABackupThatIsNotTheRecordedOne) {
  const auto backup = update_backup_path(exe_);
  const std::string digest = crypto::hex(crypto::sha256("previous binary"));
  // arrange runs after the loop has set up a restorable backup and a marker with two starts, so it
  // needs to spoil just one thing. error is the beginning of the expected log field.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut short", [&] { dir_.write("bin/gpu-zorvane-worker.bak", "previous"); },
       "rollback backup " + backup.string() + " is 8 bytes, not the 15 recorded"},
      {"other bytes of the same size",
       [&] { dir_.write("bin/gpu-zorvane-worker.bak", "previous binarY"); },
       "rollback backup " + backup.string() + " does not have the recorded SHA-256 " + digest},
      {"not a file",
       [&] {
         stdfs::remove(backup);
         stdfs::create_directory(backup);
       },
       "rollback backup " + backup.string() + " is not a regular file"},
      {"no record",
       [&] {
         // Keeps the two earlier starts, so the check is still the third, but drops the record.
         // The backup's plain text then fails the test for a whole executable.
         store(fresh({kMarkerNow - 2, kMarkerNow - 1}));
       },
       "rollback backup " + backup.string() +
           " has no recorded size and digest and is not a whole executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // One case leaves a directory under the backup's name, which has to go before a file can be
    // written there.
    stdfs::remove_all(backup, ignored);
    dir_.write("bin/gpu-zorvane-worker.bak", "previous binary");
    store(recorded({kMarkerNow - 2, kMarkerNow - 1}));
    c.arrange();
    test::LogCapture logs("error");
    auto result = check(kMarkerNow);
    EXPECT_TRUE(result.may_continue);
    EXPECT_EQ(test::read_file(exe_), "updated binary");
    EXPECT_TRUE(stdfs::exists(backup));
    EXPECT_EQ(stored().state, UpdateMarkerState::kRolledBack);
    ASSERT_EQ(logs.count("crash-loop rollback: cannot restore .bak", "gpu_zorvane_worker"), 1u);
    EXPECT_EQ(logs.lines().back().level, log::Level::kError);
    EXPECT_EQ(logs.lines().back().field, c.error + "; the executable stays in place");
  }
}

// A marker of an earlier build records no backup: a backup that is a whole executable is restored,
// one cut short is not.
TEST_F(CrashLoopTest, ABackupAnEarlierBuildRecordedNothingForIsRestoredOnlyWhenWhole) {
  const auto backup = update_backup_path(exe_);
  // A small executable of the system's, in place of this test's own large one.
  std::ifstream in("/bin/true", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the cases below: an unreadable file would give an empty string, and the cut versions
  // would then not differ from the whole.
  ASSERT_GT(whole.size(), 4096u);
  struct Case {
    std::string name;
    std::string bytes;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"whole", whole, true},
      {"cut short", whole.substr(0, whole.size() / 2), false},
      {"header only", whole.substr(0, 64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, since a successful restore replaces the executable and removes
    // the backup.
    dir_.write("bin/gpu-zorvane-worker", "updated binary");
    dir_.write("bin/gpu-zorvane-worker.bak", c.bytes);
    store(fresh({kMarkerNow - 2, kMarkerNow - 1}));
    check(kMarkerNow);
    // 14 is the length of "updated binary", the size seen when nothing was restored.
    EXPECT_EQ(test::read_file(exe_).size(), c.restored ? whole.size() : 14u);
    EXPECT_EQ(stdfs::exists(backup), !c.restored);
  }
}

}  // namespace
}  // namespace zorv::handover
