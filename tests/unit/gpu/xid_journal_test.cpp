/*
 * Tests the per-GPU journal of Xid events from its size limits up to the listener thread that
 * fills it. The first tests work on plain journal values and on the file's encoding and decoding.
 * The later ones use a process-wide state behind a lock, which restore_xid_journal sets up, the
 * listener updates and the snapshot reads. The listener tests inject events through a control file
 * and poll that state or the journal file until the effect shows, so the state must be restored
 * before the listener starts.
 */
#include "gpu/xid_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <thread>

#include "common/json/json.h"
#include "common/time/time.h"
#include "support/test_support.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::gpu {
namespace {

namespace bj = boost::json;

TEST(XidJournalBounds, EvictionsMergeIntoOneLossUntilAnotherLossComes) {
  GpuJournal j;
  // The event's time is the loop index. At most 256 events are kept, so 259 pushes evict times 1,
  // 2 and 3, which become one loss from 1 to 3 with count 3.
  for (std::uint64_t i = 1; i <= 259; ++i) {
    j.events.push_back({31, i});
    xid_journal_cap_events(j);
  }
  ASSERT_EQ(j.events.size(), 256u);
  EXPECT_EQ(j.events.front().at, 4u);
  ASSERT_EQ(j.losses.size(), 1u);
  EXPECT_EQ(j.losses[0], (XidLoss{1, 3, 3, "evicted"}));

  // This loss now stands last in the list, so the next eviction cannot extend the earlier
  // "evicted" entry without breaking the order. The event at time 4 therefore gets an entry of its
  // own.
  xid_journal_record_loss(j, 500, 500, kXidLossUnattributed);
  j.events.push_back({31, 600});
  xid_journal_cap_events(j);
  ASSERT_EQ(j.losses.size(), 3u);
  EXPECT_EQ(j.losses[2], (XidLoss{4, 4, 1, "evicted"}));
}

TEST(XidJournalBounds, The33rdLossMergesTheTwoOldestAndCoverageKeepsTheNewest32) {
  GpuJournal j;
  for (std::uint64_t i = 0; i < 33; ++i)
    xid_journal_record_loss(j, 10 + i, 20 + i, kXidLossUnattributed);
  ASSERT_EQ(j.losses.size(), 32u);
  // The two oldest losses, 10 to 20 and 11 to 21, become one from 10 to 21 that carries both
  // counts. The reason changes to "compacted", and the next entry starts at 12.
  EXPECT_EQ(j.losses[0], (XidLoss{10, 21, 2, "compacted"}));
  EXPECT_EQ(j.losses[1].from, 12u);

  // Of 40 segments the 8 oldest are dropped, so the first one left starts at 8.
  for (std::uint64_t i = 0; i < 40; ++i) j.coverage.push_back({i, i + 1});
  xid_journal_cap_coverage(j);
  ASSERT_EQ(j.coverage.size(), 32u);
  EXPECT_EQ(j.coverage.front().from, 8u);
}

std::string journal_file(std::string_view boot, std::size_t gpus, std::uint64_t version = 1) {
  // Builds a file that is valid but unlike what the encoder writes: uuids run downwards from
  // GPU-100, the version comes last, and coverage segments are arrays instead of objects. Each GPU
  // gets one event with code 79 at time 5.
  bj::object all;
  for (std::size_t i = 0; i < gpus; ++i) {
    all[fmt::format("GPU-{:03}", 100 - i)] =
        bj::parse(R"({"losses": [], "coverage": [[1, 2]], "events": [{"at": 5, "code": 79}]})");
  }
  bj::object root;
  root["gpus"] = std::move(all);
  root["bootId"] = boot;
  root["version"] = version;
  return json::to_compact(root);
}

TEST(XidJournalFile, EncodeIsCompactSortedAndDecodesBack) {
  XidJournalState state;
  state.boot_id = "b1";
  // GPU-b is added first but must come second in the output. Empty lists are written too, since
  // decoding refuses a GPU entry with a missing list.
  state.gpus["GPU-b"].events.push_back({79, 5});
  state.gpus["GPU-a"].coverage.push_back({1, 2});
  state.gpus["GPU-a"].losses.push_back({3, 4, 2, "evicted"});
  const auto bytes = encode_xid_journal(state);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"version":1,"bootId":"b1","gpus":{"GPU-a":{"events":[],"coverage":[{"from":1,"to":2}],)"
      R"("losses":[{"from":3,"to":4,"count":2,"reason":"evicted"}]},)"
      R"("GPU-b":{"events":[{"code":79,"at":5}],"coverage":[],"losses":[]}}})");
  auto back = decode_xid_journal(*bytes, "b1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state.gpus);

  // The file is only valid for one boot, so a state without a boot id cannot be encoded.
  state.boot_id.reset();
  EXPECT_FALSE(encode_xid_journal(state));
}

TEST(XidJournalFile, ForeignOrBrokenFilesAreIgnored) {
  // Keys in any order and records as arrays are accepted.
  auto ok = decode_xid_journal(journal_file("b1", 2), "b1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("GPU-100").coverage, (std::vector<XidCoverageSegment>{{1, 2}}));

  // One bad part rejects the whole file; no GPU is salvaged from it. Each text differs from an
  // acceptable file in the one respect its label names.
  const std::pair<const char*, std::string> cases[] = {
      {"version 2", journal_file("b1", 1, 2)},
      {"another boot", journal_file("b0", 1)},
      {"not JSON", "{\"version\":1,"},
      {"missing gpus", R"({"version":1,"bootId":"b1"})"},
      {"missing losses", R"({"version":1,"bootId":"b1","gpus":{"G":{"events":[],"coverage":[]}}})"},
      {"unknown reason", R"({"version":1,"bootId":"b1","gpus":{"G":{"events":[],"coverage":[],)"
                         R"("losses":[{"from":1,"to":1,"count":1,"reason":"lost"}]}}})"},
      {"negative time",
       R"({"version":1,"bootId":"b1","gpus":{"G":{"events":[{"code":1,"at":-1}],"coverage":[],"losses":[]}}})"},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(decode_xid_journal(text, "b1")) << what;
  }
  // When the current boot id is unknown, no file can be matched to it and even a well-formed one
  // is ignored.
  EXPECT_FALSE(decode_xid_journal(journal_file("b1", 1), std::nullopt));
}

TEST(XidJournalFile, SeventyGpusLoadTheSixtyFourSmallestUuidsWithinBounds) {
  auto gpus = decode_xid_journal(journal_file("b1", 70), "b1");
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 64u);
  // The 70 uuids run from GPU-031 to GPU-100; keeping the 64 smallest drops GPU-095 and above.
  EXPECT_EQ(gpus->begin()->first, "GPU-031");
  EXPECT_EQ(gpus->rbegin()->first, "GPU-094");

  // Over-long lists in a file are brought within bounds on load.
  bj::array events;
  // Times run from 0 to 299. Keeping 256 events evicts the 44 oldest, times 0 to 43, and the loss
  // entry records that just as it would for live events.
  for (int i = 0; i < 300; ++i) events.push_back(bj::object{{"code", 1}, {"at", i}});
  bj::object g{{"events", events}, {"coverage", bj::array{}}, {"losses", bj::array{}}};
  bj::object root{{"version", 1}, {"bootId", "b1"}, {"gpus", bj::object{{"G", g}}}};
  auto capped = decode_xid_journal(json::to_compact(root), "b1");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->at("G").events.size(), 256u);
  EXPECT_EQ(capped->at("G").losses, (std::vector<XidLoss>{{0, 43, 44, "evicted"}}));
}

TEST(XidJournalFile, PersistIsPrivateAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto path = dir / "sub" / "xid-journal.json";
  // The parent directory does not exist yet and is created by the first call; the second call
  // replaces the contents.
  ASSERT_TRUE(persist_xid_journal_file(path, "{}"));
  ASSERT_TRUE(persist_xid_journal_file(path, "{\"a\":1}"));
  EXPECT_EQ(test::read_file(path), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "sub")) ++files;
  EXPECT_EQ(files, 1u);
  // A bare file name has no directory part, and the call refuses it instead of writing to the
  // current directory.
  auto refused = persist_xid_journal_file("xid-journal.json", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "journal path has no parent");

  // The journal lies beside the manifest, and a boot id file that is blank after trimming counts
  // as having no id.
  EXPECT_EQ(xid_journal_path("/etc/x/manifest.json"), "/etc/x/xid-journal.json");
  EXPECT_EQ(read_boot_id(dir.write("boot_id", " 5e1f\n")), "5e1f");
  EXPECT_EQ(read_boot_id(dir.write("empty", "\n")), std::nullopt);
  EXPECT_EQ(read_boot_id(dir / "absent"), std::nullopt);
}

TEST(XidJournalSnapshot, SinceIsInclusiveAndEachUuidIsReportedOnce) {
  test::TempDir dir;
  const auto path = dir.write("xid-journal.json", journal_file("b1", 2));
  restore_xid_journal(path, "b1");
  {
    // The inner scope releases the lock before the snapshot below reads the same state.
    auto locked = lock_xid_journal_state();
    locked.state.gpus["GPU-100"].events.push_back({13, 9});
    locked.state.live.insert("GPU-099");
  }
  const std::vector<std::string> uuids = {"GPU-100", "GPU-099", "GPU-100", "GPU-x"};
  auto snap = xid_journal_snapshot(uuids, 5);
  EXPECT_EQ(snap.boot_id, "b1");
  EXPECT_EQ(snap.since, 5u);
  // The repeated GPU-100 appears once, in the place where it was first asked for. The unknown
  // GPU-x still gets an entry, with empty lists.
  ASSERT_EQ(snap.gpus.size(), 3u);
  EXPECT_EQ(snap.gpus[0].events, (std::vector<XidJournalEvent>{{79, 5}, {13, 9}}));
  EXPECT_FALSE(snap.gpus[0].live);
  EXPECT_TRUE(snap.gpus[1].live);
  EXPECT_TRUE(snap.gpus[2].events.empty() && snap.gpus[2].coverage.empty());
  // Both ends of the range count: the event at 9 is included, while the one at 5 lies before 6.
  EXPECT_EQ(xid_codes_between(snap, 6, 9), (std::vector<std::uint64_t>{13}));
  EXPECT_TRUE(xid_journal_snapshot(uuids, 6).gpus[0].events.size() == 1);
  EXPECT_TRUE(xid_journal_snapshot({}, 0).gpus.empty());

  // Another boot: the file is ignored.
  restore_xid_journal(path, "b2");
  // Restoring replaces the state in memory as well, so the event pushed by hand above is gone too.
  EXPECT_TRUE(xid_journal_snapshot(uuids, 0).gpus[0].events.empty());
}

// The listener on the fake NVML, with events injected through its control channel.
class XidListenerTest : public ::testing::Test {
 protected:
  // Three GPUs are listed, but GPU-bbb does not support Xid events, so the tests wait for two live
  // ones.
  static constexpr const char* kTwoGpus = R"({"gpus": [
      {"uuid": "GPU-aaa", "name": "NVIDIA L40S"},
      {"uuid": "GPU-bbb", "name": "NVIDIA L40S", "supported_events": 1},
      {"uuid": "GPU-ccc", "name": "NVIDIA L40S"}]})";

  XidListenerTest()
      : control_(dir_ / "control.jsonl"),
        control_env_("ZORV_FAKE_NVML_CONTROL", control_.string()),
        fake_(kTwoGpus) {
    // Creates an empty control file, so that it exists before the listener loads the fake library.
    std::ofstream(control_).flush();
    options_.journal_path = dir_ / "etc" / "xid-journal.json";
    options_.library_file = test::fake_nvml_path();
    options_.wait_timeout = std::chrono::milliseconds(20);
    options_.retry_pause = std::chrono::milliseconds(50);
    // With no gap between writes, an event can reach the file at once; the clock tests below raise
    // this.
    options_.min_write_gap = std::chrono::milliseconds(0);
    // The journal state outlives a single test, so each one starts from a path with no file yet
    // and a known boot id.
    restore_xid_journal(options_.journal_path, "boot-1", false);
  }
  ~XidListenerTest() override { stop(); }

  void inject(const std::string& line) {
    // The stream closes at the end of the function, which flushes the complete line to the file.
    std::ofstream out(control_, std::ios::app);
    out << line << "\n";
  }
  void start() {
    // The thread reads options_ through this fixture, so a test must finish changing the options
    // before it calls start.
    thread_ = std::jthread([this](std::stop_token st) { run_xid_listener(options_, st); });
  }
  void stop() {
    // After a join the thread is no longer joinable, so a test may stop the listener itself and
    // the destructor can call this again.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // Polls the in-memory journal (real time: the listener is a real thread).
  bool eventually(const std::function<bool(const XidJournalState&)>& pred) {
    // Returns as soon as the condition holds, and false after 10 seconds, so a slow machine delays
    // a test rather than failing it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      {
        // The condition runs under the lock and sees a consistent state. The lock is released
        // before the sleep so that the listener can go on.
        auto locked = lock_xid_journal_state();
        if (pred(locked.state)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  test::TempDir dir_;
  std::filesystem::path control_;
  test::ScopedEnv control_env_;
  test::FakeNvml fake_;
  XidListenerOptions options_;
  // Declared last and so destroyed first, before the options and the files that the thread uses.
  std::jthread thread_;
};

TEST_F(XidListenerTest, InjectedXidIsJournaledPersistedAndCoverageGrows) {
  start();
  ASSERT_TRUE(eventually([](const XidJournalState& s) { return s.live.size() == 2; }));
  {
    auto locked = lock_xid_journal_state();
    EXPECT_TRUE(locked.state.live.contains("GPU-aaa"));
    EXPECT_FALSE(locked.state.live.contains("GPU-bbb"));  // no Xid events on this one
    EXPECT_FALSE(locked.state.gpus.contains("GPU-bbb"));
  }
  // The index counts from zero, so 2 is GPU-ccc.
  inject(R"({"xid": 79, "gpu": 2})");
  inject(R"({"xid": 13, "unattributed": true})");
  ASSERT_TRUE(eventually([](const XidJournalState& s) {
    auto it = s.gpus.find("GPU-ccc");
    return it != s.gpus.end() && it->second.events.size() == 1 && !it->second.losses.empty();
  }));
  {
    auto locked = lock_xid_journal_state();
    const auto& ccc = locked.state.gpus.at("GPU-ccc");
    EXPECT_EQ(ccc.events[0].code, 79u);
    EXPECT_EQ(ccc.losses[0].reason, "unattributed");
    EXPECT_TRUE(locked.state.gpus.at("GPU-aaa").events.empty());
    // An event that names no GPU might belong to any of them, so it is noted as a loss on both
    // live GPUs and not as an event.
    ASSERT_EQ(locked.state.gpus.at("GPU-aaa").losses.size(), 1u);
    ASSERT_EQ(ccc.coverage.size(), 1u);
    // The coverage must reach at least to the event, or the journal would hold an event from a
    // time it does not claim to have watched.
    EXPECT_GE(ccc.coverage[0].to, ccc.events[0].at);
  }
  // The file follows the event.
  const auto path = options_.journal_path;
  // The condition ignores the state in memory and decodes the file itself, because the write may
  // come later than the update in memory.
  ASSERT_TRUE(eventually([&](const XidJournalState&) {
    auto text = fs::read_file(path);
    auto gpus = text ? decode_xid_journal(*text, "boot-1") : std::nullopt;
    return gpus && gpus->contains("GPU-ccc") && gpus->at("GPU-ccc").events.size() == 1;
  }));

  // Stopping takes the GPUs out of the live set and writes that down.
  stop();
  auto locked = lock_xid_journal_state();
  EXPECT_TRUE(locked.state.live.empty());
}

TEST_F(XidListenerTest, AFailedInitDoesNotShutTheBackendsNvmlDown) {
  auto backend = fake_.load();
  ASSERT_TRUE(backend->device_count());
  // The backend has already initialised the library, so this failure meets only the listener's own
  // attempts. A shutdown after a failed init would release the backend's hold on NVML.
  fake_.rewrite(R"({"init_return": 9, "gpus": [{"uuid": "GPU-aaa", "name": "NVIDIA L40S"}]})");
  start();
  // Give the listener a few failed rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop();
  auto count = backend->device_count();
  ASSERT_TRUE(count) << count.error();
  // One GPU instead of the first three shows that the listener's init did run, as the fake rereads
  // its scenario only there.
  EXPECT_EQ(*count, 1u);
  // It never went live and never replaced the file.
  EXPECT_FALSE(std::filesystem::exists(options_.journal_path));
}

TEST_F(XidListenerTest, WithoutBootIdNothingIsWritten) {
  // Overrides the boot id set by the fixture; events are still kept in memory, but no file can be
  // written.
  restore_xid_journal(options_.journal_path, std::nullopt, false);
  start();
  ASSERT_TRUE(eventually([](const XidJournalState& s) { return s.live.size() == 2; }));
  inject(R"({"xid": 48, "gpu": 0})");
  ASSERT_TRUE(eventually([](const XidJournalState& s) {
    auto it = s.gpus.find("GPU-aaa");
    return it != s.gpus.end() && !it->second.events.empty();
  }));
  stop();
  EXPECT_FALSE(std::filesystem::exists(options_.journal_path));
}

// NTP steps the wall clock while the listener runs: the writes keep their pace (the gaps are
// measured on the steady clock), and the events keep their wall-clock times.
class XidListenerClockStep : public XidListenerTest,
                             public ::testing::WithParamInterface<std::chrono::milliseconds> {
 protected:
  // Members of this class are destroyed before the base destructor runs, so the stop in the base
  // would come too late for clock_.
  ~XidListenerClockStep() override { stop(); }  // before the manual clock goes

  std::optional<GpuJournal> persisted(const std::string& uuid) {
    // Gives nothing when the file is absent, cannot be decoded for this boot or lacks the GPU, so
    // callers can poll it from the start.
    auto text = fs::read_file(options_.journal_path);
    auto gpus = text ? decode_xid_journal(*text, "boot-1") : std::nullopt;
    if (!gpus || !gpus->contains(uuid)) return std::nullopt;
    return gpus->at(uuid);
  }

  // Lets a test notice a rewrite with the same contents, as a write puts a new file in place of
  // the old one. Gives 0 when there is no file.
  ino_t inode() {
    struct stat st {};
    return ::stat(options_.journal_path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  time::ManualClock clock_;
};

TEST_P(XidListenerClockStep, AnXidIsWrittenOneGapLaterAndTheCoverWriteEveryThirtySeconds) {
  options_.min_write_gap = std::chrono::milliseconds(1000);
  options_.persist_interval = std::chrono::milliseconds(30000);
  start();
  ASSERT_TRUE(eventually([&](const XidJournalState& s) {
    // Waiting for the first write matters: the gap before the next one is counted from it.
    return s.live.size() == 2 && persisted("GPU-aaa").has_value();
  }));
  clock_.step_wall_clock(GetParam());
  // The manual clock moves only when told to, so the event's time can be compared exactly with
  // this value below.
  const std::uint64_t stepped = time::unix_ms();
  inject(R"({"xid": 79, "gpu": 0})");
  ASSERT_TRUE(
      eventually([](const XidJournalState& s) { return !s.gpus.at("GPU-aaa").events.empty(); }));
  // Within the gap it waits; one gap later on the steady clock it is on disk.
  EXPECT_TRUE(persisted("GPU-aaa")->events.empty());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&](const XidJournalState&) {
    auto aaa = persisted("GPU-aaa");
    return aaa && !aaa->events.empty();
  })) << "the Xid is in memory but not on disk";
  EXPECT_EQ(persisted("GPU-aaa")->events, (std::vector<XidJournalEvent>{{79, stepped}}));

  // Without events, the file is rewritten 30 s after the last write.
  const ino_t before = inode();
  // No event is pending now, so only the 30-second interval can cause this write.
  clock_.advance(std::chrono::seconds(30));
  EXPECT_TRUE(eventually([&](const XidJournalState&) { return inode() != before; }))
      << "no write 30 s after the last one";
}

INSTANTIATE_TEST_SUITE_P(Steps, XidListenerClockStep,
                         ::testing::Values(std::chrono::hours(-1), std::chrono::minutes(-1),
                                           std::chrono::hours(1)),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           const auto ms = info.param.count();
                           // The sign becomes a word because test names may not contain a minus:
                           // the cases are Back3600s, Back60s and Forward3600s.
                           return (ms < 0 ? "Back" : "Forward") +
                                  std::to_string((ms < 0 ? -ms : ms) / 1000) + "s";
                         });

}  // namespace
}  // namespace zorv::gpu
