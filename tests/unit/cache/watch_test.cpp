#include "cache/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/hub_layout.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "core/cache_roots.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/cache/tree_notifier_threads.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using async::test_util::run_briefly;
using async::test_util::run_until;

// Whether a notification of these paths counts, read through the filter.
bool hub_change_counts(const stdfs::path& hub, std::vector<stdfs::path> paths) {
  return filter_model_hub_event(paths, hub);
}

class ModelUseRegistryTest : public ::testing::Test {
 protected:
  ModelUseRegistryTest() { model_use_registry().reset_for_tests(); }
  ~ModelUseRegistryTest() override { model_use_registry().reset_for_tests(); }

  bool counts(std::string_view folder) { return hub_change_counts(hub_, {hub_ / folder / "x"}); }

  time::ManualClock clock_;
  const stdfs::path hub_ = "/cache/hub";
};

// Guards count per repository: the last release starts a 2 s quiet window, which a new guard
// ends; a moved guard releases once.
TEST_F(ModelUseRegistryTest, GuardsAndQuietWindow) {
  std::optional<CacheWatchGuard> first = model_dir_use_acquire("org/m");
  EXPECT_EQ(first->folder(), "models--org--m");
  std::optional<CacheWatchGuard> second = model_dir_use_acquire("org/m");
  EXPECT_FALSE(counts("models--org--m"));
  EXPECT_TRUE(counts("models--org--other"));

  first.reset();
  clock_.advance(std::chrono::seconds(5));
  EXPECT_FALSE(counts("models--org--m")) << "one guard is still held";

  CacheWatchGuard moved = std::move(*second);
  second.reset();  // the moved-from guard releases nothing
  EXPECT_EQ(model_use_registry().get().in_use.at("models--org--m"), 1u);
  { const CacheWatchGuard last = std::move(moved); }
  EXPECT_TRUE(model_use_registry().get().in_use.empty());
  clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(counts("models--org--m")) << "within the quiet window";
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(counts("models--org--m")) << "the window has ended";
  EXPECT_TRUE(model_use_registry().get().quiet_until.empty()) << "expired windows are dropped";

  // A guard taken during a window ends it: its own release starts a fresh one.
  { const auto guard = model_dir_use_acquire("org/m"); }
  clock_.advance(std::chrono::seconds(1));
  {
    const auto guard = model_dir_use_acquire("org/m");
    EXPECT_FALSE(model_use_registry().get().quiet_until.contains("models--org--m"));
  }
  clock_.advance(std::chrono::milliseconds(1500));
  EXPECT_FALSE(counts("models--org--m"));
  clock_.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(counts("models--org--m"));

  // Releasing a folder nobody holds changes nothing.
  release_watch_suppression("models--org--m");
  EXPECT_TRUE(model_use_registry().get().quiet_until.empty());
}

// Which notifications count while models--org--m is being written and models--org--q is quiet.
TEST_F(ModelUseRegistryTest, FilterAttributesPathsToRepositories) {
  const auto held = model_dir_use_acquire("org/m");
  { const auto released = model_dir_use_acquire("org/q"); }
  const stdfs::path& hub = hub_;
  struct Case {
    std::vector<stdfs::path> paths;
    bool counts;
  };
  const Case cases[] = {
      {{hub / "models--org--m/snapshots/abc/model.safetensors"}, false},
      {{hub / "models--org--m"}, false},
      {{hub / "models--org--q/refs/main"}, false},
      {{hub / "models--org--other/refs/main"}, true},
      // Markers beside a repository are changes of that repository.
      {{hub / "models--org--m.zorv.lock"}, false},
      {{hub / "models--org--m.zorv.manifest.ok"}, false},
      {{hub / "models--org--m.zorv.manifest.ok.tmp"}, false},
      {{hub / "models--org--other.zorv.lock"}, true},
      // A durably written marker passes through a temporary sibling first.
      {{hub / ".models--org--m.zorv.lock.4242.7.tmp"}, false},
      {{hub / ".models--org--other.zorv.lock.4242.7.tmp"}, true},
      {{hub / ".models--org--m.zorv.lock.0123456789abcdef01234567.tmp"}, false},
      {{hub / ".models--org--other.zorv.lock.0123456789abcdef01234567.tmp"}, true},
      // The worker's scratch directories belong to their repository.
      {{hub / ".staging-tmp/models--org--m/0123abcd/weights.bin"}, false},
      {{hub / ".staging-tmp/models--org--m"}, false},
      {{hub / ".staging-tmp/models--org--other/0123abcd/weights.bin"}, true},
      {{hub / ".staging-tmp"}, false},
      // A repository the worker is removing, under its hidden name.
      {{hub / ".zorv-removing-models--org--other-1f2e/snapshots/abc/f"}, false},
      {{hub / ".zorv-removing-models--org--other-1f2e"}, false},
      {{hub / "models--org--m", hub / ".zorv-removing-models--org--m-1f2e"}, false},
      {{hub / "models--org--other", hub / ".zorv-removing-models--org--other-1f2e"}, true},
      {{hub / "models--org--m.staging-tmp/snapshots/abc/f"}, false},
      {{hub / "models--org--m.staging-tmp-0123abcd/f"}, false},
      {{hub / "models--org--m.staging-tmp2"}, false},
      {{hub / "models--org--m.zorv-import-17/f"}, false},
      {{hub / ".models--org--m.zorv-import-0123abcd/snapshots/0123abcd/f"}, false},
      {{hub / ".models--org--m.zorv-import-0123abcd.identity"}, false},
      // A move's record beside its staging folder, and that record's durable temporary.
      {{hub / ".models--org--m.zorv-import-0123abcd.move"}, false},
      {{hub / "..models--org--m.zorv-import-0123abcd.move.4242.7.tmp"}, false},
      {{hub / ".models--org--other.zorv-import-0123abcd.move"}, true},
      {{hub / ".models--org--other.zorv-import-0123abcd/f"}, true},
      {{hub / "models--org--other.staging-tmp"}, true},
      // Nothing attributable counts as a change.
      {{hub / "version.txt"}, true},
      {{hub / ".staging-tmp/stray"}, true},
      {{hub}, true},
      {{"/elsewhere/models--org--other"}, true},
      {{hub / std::string("\xff\xfe")}, true},
      {{}, true},
      // Several paths: anything not suppressed counts; unattributable ones add nothing then.
      {{hub / "models--org--m/a", hub / "models--org--other/b"}, true},
      {{hub / "models--org--m/a", hub / "version.txt"}, false},
      {{hub / "models--org--m/a", hub / ".staging-tmp"}, false},
      // Spelling of the paths does not matter.
      {{stdfs::path("/cache/./hub/models--org--m/x")}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.paths) shown += p.string() + " ";
    EXPECT_EQ(hub_change_counts(hub, c.paths), c.counts) << shown;
  }
  EXPECT_FALSE(hub_change_counts("/cache/hub/", {hub / "models--org--m/x"}));
}

// The levels whose changes the models events report: repository folders, refs/, snapshots/, each
// snapshot and three levels inside it; never blobs/, the worker's hidden or scratch names, or other
// entries.
TEST(ModelHubWatchScope, CoversTheRepositoryLevelsOnly) {
  struct Case {
    const char* rel;
    bool watched;
  };
  const Case cases[] = {
      {"models--org--m", true},
      {"models--org--m/refs", true},
      {"models--org--m/snapshots", true},
      {"models--org--m/snapshots/0123abcd", true},
      {"models--org--m/snapshots/0123abcd/q4", true},
      {"models--org--m/snapshots/0123abcd/q4/a/b", true},
      {"models--org--m/snapshots/0123abcd/q4/a/b/c", false},
      {"models--org--m/refs/pr", false},
      {"models--org--m/blobs", false},
      {"models--org--m/anything", false},
      {"models--org--m.staging-tmp", false},
      {"models--org--m.staging-tmp/snapshots", false},
      {"models--org--m.zorv-import-17", false},
      {".staging-tmp", false},
      {".staging-tmp/models--org--m", false},
      {".zorv-removing-models--org--m-1f2e", false},
      {".models--org--m.zorv-import-0123abcd", false},
      {"version-folder", false},
      {"datasets--org--d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_hub_watched_folder(c.rel), c.watched) << c.rel;
}

// A rescan sees what the watch would: entries at the watched levels and at the top of the hub,
// not blobs/ nor what lies below the watched depth.
TEST(ModelHubScan, ChangesAtTheWatchedLevelsOnly) {
  test::TempDir dir;
  const auto hub = dir / "cache/hub";
  const auto repo = hub / "models--org--m";
  const auto deep = repo / "snapshots/rev/a/b/c/d";
  stdfs::create_directories(deep);
  stdfs::create_directories(repo / "blobs");
  stdfs::create_directories(repo / "refs");
  dir.write("cache/hub/models--org--m/refs/main", "rev");
  dir.write("cache/hub/version.txt", "1");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<stdfs::path> reported;
  };
  const Case cases[] = {
      {"nothing", [] {}, {}},
      {"a blob", [&] { dir.write("cache/hub/models--org--m/blobs/b2", "x"); }, {}},
      {"below the watched depth", [&] { std::ofstream(deep / "f") << "x"; }, {}},
      {"the ref rewritten", [&] { std::ofstream(repo / "refs/main") << "rev2"; }, {repo}},
      {"a snapshot file",
       [&] { std::ofstream(repo / "snapshots/rev/a/m-Q4_K_M.gguf") << "x"; },
       {repo}},
      {"a new repository",
       [&] { stdfs::create_directory(hub / "models--org--n"); },
       {hub / "models--org--n"}},
      {"a file removed", [&] { stdfs::remove(hub / "version.txt"); }, {hub / "version.txt"}},
  };
  // A scanner that remembers the folders it read answers as a fresh scan does: a ref rewritten in
  // place leaves its folder's times alone and is still seen.
  ModelHubScanner remembering(kModelHubMinWatches);
  ModelHubScan last = scan_model_hub(hub);
  ModelHubScan last_remembered = remembering.scan(hub);
  EXPECT_EQ(last.named.size(), 2u);
  EXPECT_EQ(last_remembered, last);
  for (const auto& c : cases) {
    c.change();
    ModelHubScan fresh = scan_model_hub(hub);
    EXPECT_EQ(model_hub_scan_changes(last, fresh, hub), c.reported) << c.name;
    ModelHubScan fresh_remembered = remembering.scan(hub);
    EXPECT_EQ(model_hub_scan_changes(last_remembered, fresh_remembered, hub), c.reported)
        << c.name << " (remembered)";
    EXPECT_EQ(fresh_remembered, fresh) << c.name;
    last = std::move(fresh);
    last_remembered = std::move(fresh_remembered);
  }
  // The hub, the repository, refs/, snapshots/ and the snapshot's chain down to the watched depth.
  EXPECT_EQ(last.folders, 9u);
  EXPECT_EQ(remembering.remembered(), 9u);
  // A hub that is gone holds nothing: every entry it had is a change.
  stdfs::rename(hub, dir / "cache/elsewhere");
  EXPECT_EQ(model_hub_scan_changes(last, scan_model_hub(hub), hub),
            (std::vector<stdfs::path>{repo, hub / "models--org--n"}));
  EXPECT_EQ(model_hub_scan_changes(last_remembered, remembering.scan(hub), hub),
            (std::vector<stdfs::path>{repo, hub / "models--org--n"}));
  EXPECT_EQ(remembering.remembered(), 0u);
}

// The watch's bound is a share of the kernel's per-user limit, of the user namespace's own where
// that is lower, within a floor and a ceiling.
TEST(ModelHubWatchBound, AQuarterOfTheKernelsLimitWithinBounds) {
  struct Case {
    std::optional<std::size_t> user, ns;
    std::size_t bound;
  };
  const Case cases[] = {
      {8192, 8192, 4096},       // kernels before 5.11
      {192499, 192499, 48124},  // sized by memory since
      {192499, 40000, 10000},   // a namespace's lower limit
      {40000, 192499, 10000},
      {5, 5, kModelHubMinWatches},  // the floor: the kernel's own refusal says the rest
      {1048576, std::nullopt, kModelHubWatchesCap},
      {std::nullopt, std::nullopt, kModelHubMinWatches},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_hub_max_watches_for(c.user, c.ns), c.bound)
        << c.user.value_or(0) << " " << c.ns.value_or(0);
  }
}

asio::awaitable<void> hub_watch_count_report(std::shared_ptr<int> reports) {
  ++*reports;
  co_return;
}

asio::awaitable<void> hub_debounce_recording_end(std::shared_ptr<FileChangeChannel> changes,
                                                 stdfs::path hub, std::shared_ptr<int> reports,
                                                 std::shared_ptr<std::string> ended) {
  auto loop = debounce_model_hub_changes(std::move(changes), std::move(hub),
                                         [reports] { return hub_watch_count_report(reports); });
  *ended = co_await std::move(loop);
}

// The watcher's trace and debug lines: each change read and each quiet window closed. Waiting for
// them is how a test knows the watcher got that far, without depending on how fast it runs.
class HubWatchLog {
 public:
  HubWatchLog() {
    log::configure(*log::parse_filter("info,gpu_zorvane_worker::modules::cache::watch=trace"),
                   log::Format::kText, false);
  }
  ~HubWatchLog() { log::configure(*log::parse_filter("info"), log::Format::kText, false); }
  HubWatchLog(const HubWatchLog&) = delete;
  HubWatchLog& operator=(const HubWatchLog&) = delete;

  // Lines with this message, and among them those whose "path" field is `path`.
  std::size_t count(std::string_view message) const { return capture_.count(message); }
  bool has_change(const stdfs::path& path) const {
    for (const auto& line : capture_.lines()) {
      if (line.message == "model hub change" && line.field == path.string()) return true;
    }
    return false;
  }
  const test::LogCapture& capture() const { return capture_; }

 private:
  test::LogCapture capture_{"path"};
};

// The debounce loop fed by hand, on the manual clock.
class ModelHubDebounceTest : public ::testing::Test {
 protected:
  ModelHubDebounceTest() {
    model_use_registry().reset_for_tests();
    task_ = async::spawn(io_.get_executor(),
                         hub_debounce_recording_end(changes_, hub_, reports_, ended_), "debounce");
  }
  ~ModelHubDebounceTest() override {
    task_.abort();
    run_briefly(io_);
    model_use_registry().reset_for_tests();
  }

  // Queues one item and waits until the loop has read it.
  void send(FileChangeItem item, std::string_view logged) {
    const std::size_t before = log_.count(logged);
    ASSERT_EQ(changes_->try_send(std::move(item)), async::SendResult::kQueued);
    ASSERT_TRUE(run_until(io_, [&] { return log_.count(logged) == before + 1; }));
  }
  void change(const stdfs::path& rel) { send(FileChange{{hub_ / rel}}, "model hub change"); }
  // A step that closes no window: what would be reported by then has been.
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    run_briefly(io_);
  }
  // Steps past the deadline until the window closes: on a loaded machine the notifier can hand
  // over a change after the clock moved, which opens the window again.
  void settle(std::chrono::milliseconds d) {
    const std::size_t quiet = log_.count("model hub quiet");
    ASSERT_TRUE(run_until(io_, [&] {
      if (log_.count("model hub quiet") > quiet) return true;
      clock_.advance(d);
      return false;
    }));
  }

  time::ManualClock clock_;
  HubWatchLog log_;
  test::TestIo io_;
  const stdfs::path hub_ = "/cache/hub";
  std::shared_ptr<FileChangeChannel> changes_ = std::make_shared<FileChangeChannel>(64);
  std::shared_ptr<int> reports_ = std::make_shared<int>(0);
  std::shared_ptr<std::string> ended_ = std::make_shared<std::string>();
  async::TaskHandle task_;
};

// Ten seconds of changes with gaps under 2 s give one report, 2 s after the last.
TEST_F(ModelHubDebounceTest, BurstGivesOneReportAfterTheLastChange) {
  for (int i = 0; i < 7; ++i) {
    change("models--ext--" + std::to_string(i));
    advance(std::chrono::milliseconds(1500));
  }
  advance(std::chrono::milliseconds(400));
  EXPECT_EQ(log_.count("model hub quiet"), 0u);
  settle(std::chrono::milliseconds(200));
  EXPECT_EQ(*reports_, 1);
  advance(std::chrono::seconds(10));
  EXPECT_EQ(log_.count("model hub quiet"), 1u);
  EXPECT_EQ(*reports_, 1);
}

// A suppressed change neither reports nor turns a later window dirty; it still pushes the report
// of a dirty window out. A notifier failure counts as a change.
TEST_F(ModelHubDebounceTest, SuppressedChangesAndFailures) {
  {
    const auto guard = model_dir_use_acquire("org/own");
    change("models--org--own/blobs/x");
    settle(std::chrono::seconds(3));
  }
  change("models--org--own.zorv.lock");  // inside the quiet window
  settle(std::chrono::seconds(3));
  EXPECT_EQ(*reports_, 0);

  const auto guard = model_dir_use_acquire("org/own");
  change("version.txt");
  advance(std::chrono::milliseconds(1500));
  change("models--org--own/blobs/y");
  advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(log_.count("model hub quiet"), 2u) << "the suppressed change pushed the deadline";
  settle(std::chrono::milliseconds(600));
  EXPECT_EQ(*reports_, 1);

  // After a report the next window starts clean.
  change("models--org--own/blobs/z");
  settle(std::chrono::seconds(3));
  EXPECT_EQ(*reports_, 1);

  send(std::unexpected(FileChangeFailure{"overflowed", false}),
       "model hub notifier reported an error");
  settle(std::chrono::seconds(3));
  EXPECT_EQ(*reports_, 2);
}

// At debug, a stage of many files is one "model hub change" line, and so is a window of changes by
// others; each change is a trace line.
TEST_F(ModelHubDebounceTest, DebugLineOncePerStageAndOncePerWindow) {
  auto debug_changes = [&] {
    std::size_t n = 0;
    for (const auto& line : log_.capture().lines()) {
      n += line.message == "model hub change" && line.level == log::Level::kDebug;
    }
    return n;
  };
  for (int stage = 1; stage <= 2; ++stage) {
    const auto guard = model_dir_use_acquire("org/own");
    for (int i = 0; i < 6; ++i) {
      change(".staging-tmp/models--org--own/rev/f" + std::to_string(i));
      change("models--org--own/blobs/b" + std::to_string(i));
    }
    EXPECT_EQ(debug_changes(), static_cast<std::size_t>(stage));
  }
  // The ownership marker, written after the hold, in the quiet window: no new line.
  change("models--org--own.zorv.lock");
  settle(std::chrono::seconds(3));
  EXPECT_EQ(debug_changes(), 2u);
  for (int i = 0; i < 4; ++i) change("models--ext--a/f" + std::to_string(i));
  settle(std::chrono::seconds(3));
  EXPECT_EQ(debug_changes(), 3u);
  change("models--ext--a/later");
  EXPECT_EQ(debug_changes(), 4u);
  EXPECT_EQ(log_.count("model hub change"), 12u * 2 + 1 + 4 + 1);
}

// A closed channel or a lost watch ends the loop with the reason, also with a window armed
// (nothing is reported then: the watcher reports once it follows the hub again).
TEST_F(ModelHubDebounceTest, ClosedChannelEndsTheLoop) {
  change("models--ext--a");
  changes_->close();
  ASSERT_TRUE(run_until(io_, [&] { return task_.finished(); }));
  EXPECT_EQ(*reports_, 0);
  EXPECT_EQ(*ended_, "the file-change notifier stopped");
}

TEST_F(ModelHubDebounceTest, LostWatchEndsTheLoop) {
  change("models--ext--a");
  ASSERT_EQ(changes_->try_send(std::unexpected(FileChangeFailure{"cannot watch x: denied", true})),
            async::SendResult::kQueued);
  ASSERT_TRUE(run_until(io_, [&] { return task_.finished(); }));
  EXPECT_EQ(*reports_, 0);
  EXPECT_EQ(*ended_, "cannot watch x: denied");
}

// What the watcher's calls into other parts saw.
struct HubWatchCalls {
  std::vector<std::string> models_events;
  std::vector<stdfs::path> refreshed;
  int reaps = 0;
};

asio::awaitable<void> hub_watch_record_event(std::shared_ptr<HubWatchCalls> calls,
                                             std::string reason) {
  calls->models_events.push_back(std::move(reason));
  co_return;
}

asio::awaitable<void> hub_watch_record_refresh(std::shared_ptr<HubWatchCalls> calls,
                                               NodeCachePaths paths) {
  calls->refreshed.push_back(paths.primary.host_path);
  co_return;
}

asio::awaitable<std::expected<void, std::string>> hub_watch_failing_reap(
    std::shared_ptr<HubWatchCalls> calls) {
  ++calls->reaps;
  co_return std::unexpected(std::string("read process state: denied"));
}

// The whole watcher on a real hub in a temporary cache, with the notifier's thread, on the manual
// clock. The debug line of each change is how the test knows the watcher has read it; the changes
// waited for are single events (a new directory), so that none trails behind a clock step.
class ModelHubWatchTest : public ::testing::Test {
 protected:
  ModelHubWatchTest() {
    model_use_registry().reset_for_tests();
    auto ctx = test::module_context();
    ctx->manifest_path = dir_ / "manifest.json";
    ctx->runtime_dir = dir_.path();
    ctx_ = ctx;
  }
  ~ModelHubWatchTest() override {
    task_.abort();
    run_until(io_, [&] { return task_.finished(); });
    model_use_registry().reset_for_tests();
  }

  ModelHubWatchHooks hooks() {
    return ModelHubWatchHooks{
        .reap_process_workloads = [c = calls_](ContextPtr) { return hub_watch_failing_reap(c); },
        .refresh_cache_inventory =
            [c = calls_](NodeCachePaths p) { return hub_watch_record_refresh(c, p); },
        .send_models_event = [c = calls_](ContextPtr,
                                          std::string r) { return hub_watch_record_event(c, r); },
        .max_watches = [] { return kModelHubMinWatches; }};
  }

  ::testing::AssertionResult start_watch() {
    task_ = async::spawn(io_.get_executor(), run_model_hub_watch(ctx_, hooks()), "hub-watch");
    return run_until(
        io_, [&] { return log_.count("watching primary model hub") == 1 || task_.finished(); });
  }

  // Waits until the watcher has read a change of `path` (the last one made).
  ::testing::AssertionResult seen(const stdfs::path& path) {
    return run_until(io_, [&] { return log_.has_change(path); });
  }

  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    run_briefly(io_);
  }
  // Steps past the deadline until the window closes: on a loaded machine the notifier can hand
  // over a change after the clock moved, which opens the window again.
  void settle(std::chrono::milliseconds d) {
    const std::size_t quiet = log_.count("model hub quiet");
    ASSERT_TRUE(run_until(io_, [&] {
      if (log_.count("model hub quiet") > quiet) return true;
      clock_.advance(d);
      return false;
    }));
  }

  time::ManualClock clock_;
  test::TempDir dir_;
  test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (dir_ / "cache").string()};
  test::ScopedEnv hf_env_{"HF_HOME", std::nullopt};
  test::ScopedEnv runtime_env_{"ZORV_ENGINE_RUNTIME", std::nullopt};
  const stdfs::path hub_ = dir_ / "cache/hub";
  HubWatchLog log_;
  test::TestIo io_;
  ContextPtr ctx_;
  std::shared_ptr<HubWatchCalls> calls_ = std::make_shared<HubWatchCalls>();
  async::TaskHandle task_;
};

// Setup creates the hub and refreshes the inventory once; an outside change is reported once,
// 2 s after the hub went quiet, and a ten-second burst once as well.
TEST_F(ModelHubWatchTest, OutsideChangesGiveOneExternalEvent) {
  ASSERT_TRUE(start_watch());
  EXPECT_TRUE(stdfs::is_directory(hub_));
  EXPECT_EQ(calls_->refreshed, std::vector<stdfs::path>{dir_ / "cache"});
  EXPECT_EQ(calls_->reaps, 0) << "not a process-runtime node";

  stdfs::create_directory(hub_ / "models--ext--one");
  ASSERT_TRUE(seen(hub_ / "models--ext--one"));
  advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(log_.count("model hub quiet"), 0u);
  settle(std::chrono::milliseconds(200));
  EXPECT_EQ(calls_->models_events, std::vector<std::string>{"external"});

  for (int i = 0; i < 7; ++i) {
    const auto made = hub_ / ("models--ext--burst" + std::to_string(i));
    stdfs::create_directory(made);
    ASSERT_TRUE(seen(made));
    advance(std::chrono::milliseconds(1500));
  }
  advance(std::chrono::milliseconds(400));
  EXPECT_EQ(log_.count("model hub quiet"), 1u);
  settle(std::chrono::milliseconds(200));
  EXPECT_EQ(calls_->models_events.size(), 2u);
  advance(std::chrono::seconds(5));
  EXPECT_EQ(log_.count("model hub quiet"), 2u);
}

// The worker's own staging: per-file scratch under hub/.staging-tmp, a staging sibling renamed
// into place, the ownership marker written durably after the guard is gone and the scratch
// purged; none of it is reported.
TEST_F(ModelHubWatchTest, OwnStagingGivesNoEvent) {
  ASSERT_TRUE(start_watch());
  // Held throughout: its changes mark how far the watcher has read.
  const auto sentinel_guard = model_dir_use_acquire("test/sentinel");
  const auto sentinel = hub_ / "models--test--sentinel";
  stdfs::create_directory(sentinel);
  ASSERT_TRUE(seen(sentinel));
  {
    const auto guard = model_dir_use_acquire("org/model");
    const auto scratch = hub_ / ".staging-tmp/models--org--model/0123abcd";
    stdfs::create_directories(scratch);
    std::ofstream(scratch / "weights.bin") << "weights";
    const auto sibling = hub_ / "models--org--model.staging-tmp";
    stdfs::create_directories(sibling / "snapshots/0123abcd");
    std::ofstream(sibling / "snapshots/0123abcd/config.json") << "{}";
    stdfs::rename(sibling, hub_ / "models--org--model");
    std::ofstream(hub_ / "models--org--model/refs-main") << "0123abcd";
  }
  ASSERT_TRUE(fs::write_durably(hub_ / "models--org--model.zorv.lock", "{}"));
  stdfs::remove_all(hub_ / ".staging-tmp/models--org--model");
  stdfs::create_directory(sentinel / "done");
  ASSERT_TRUE(seen(sentinel / "done"));
  settle(std::chrono::seconds(3));
  EXPECT_TRUE(calls_->models_events.empty());

  // Past the quiet window the same repository is someone else's change again.
  stdfs::create_directory(hub_ / "models--org--model/later");
  ASSERT_TRUE(seen(hub_ / "models--org--model/later"));
  settle(std::chrono::seconds(3));
  EXPECT_EQ(calls_->models_events.size(), 1u);
}

// Aborting the watcher (the session's end) stops the notifier's thread; a process-runtime node
// reaps first, and a failed reap is a warning only.
TEST_F(ModelHubWatchTest, ReapsFirstAndAbortStopsTheThread) {
  const test::ScopedEnv process_runtime("ZORV_ENGINE_RUNTIME", "process");
  ASSERT_TRUE(test_threads::no_tree_notifier_threads_left());
  const std::size_t before = 0;
  ASSERT_TRUE(start_watch());
  EXPECT_EQ(calls_->reaps, 1);
  EXPECT_EQ(log_.capture().count("could not reap process-runtime workloads from a previous worker",
                                 "gpu_zorvane_worker::modules::staging"),
            1u);
  EXPECT_FALSE(task_.finished());
  EXPECT_TRUE(test_threads::tree_notifier_threads_become(before + 1));
  task_.abort();
  ASSERT_TRUE(run_until(io_, [&] { return task_.finished(); }));
  EXPECT_TRUE(test_threads::tree_notifier_threads_become(before));
}

// Past the watch limit the watcher rescans: one warning, the status says so, the failed watch's
// thread is gone, a change by others is still reported (at the next rescan), and once the hub fits
// again the watch is back, with one report for whatever changed in between.
TEST_F(ModelHubWatchTest, RescansWhileTheWatchCannotBeHad) {
  const auto wide = hub_ / "models--ext--wide/snapshots/rev";
  for (std::size_t i = 0; i < kModelHubMinWatches; ++i) {
    stdfs::create_directories(wide / std::to_string(i));
  }
  ASSERT_TRUE(test_threads::no_tree_notifier_threads_left());
  task_ = async::spawn(io_.get_executor(), run_model_hub_watch(ctx_, hooks()), "hub-watch");
  ASSERT_TRUE(run_until(io_, [&] { return model_hub_watch_status().mode == "rescan"; }));
  EXPECT_NE(model_hub_watch_status().error->find("the limit of 4096 watched folders is reached"),
            std::string::npos)
      << *model_hub_watch_status().error;
  EXPECT_TRUE(test_threads::tree_notifier_threads_become(0));
  // One report on entering rescan mode, for what changed before the first scan.
  EXPECT_EQ(calls_->models_events, std::vector<std::string>{"external"});

  stdfs::create_directory(hub_ / "models--ext--new");
  ASSERT_TRUE(run_until(io_, [&] {
    clock_.advance(std::chrono::seconds(1));
    return calls_->models_events.size() == 2;
  }));
  // A rescan that finds nothing new reports nothing; the retries keep failing quietly.
  for (int i = 0; i < 7; ++i) advance(std::chrono::seconds(10));
  EXPECT_EQ(calls_->models_events.size(), 2u);

  stdfs::remove_all(hub_ / "models--ext--wide");
  ASSERT_TRUE(run_until(io_, [&] {
    clock_.advance(std::chrono::seconds(1));
    return model_hub_watch_status().mode == "watching";
  }));
  EXPECT_FALSE(model_hub_watch_status().error.has_value());
  // The removal is reported by a rescan, or by the report made when the watch came back.
  ASSERT_TRUE(run_until(io_, [&] { return calls_->models_events.size() >= 3; }));
  run_briefly(io_);
  const std::size_t reported = calls_->models_events.size();
  EXPECT_EQ(log_.count("watching primary model hub"), 1u);
  std::size_t warnings = 0;
  for (const auto& line : log_.capture().lines()) {
    warnings += line.level == log::Level::kWarn && line.message == "cannot watch primary model hub";
  }
  EXPECT_EQ(warnings, 1u);

  stdfs::create_directory(hub_ / "models--ext--after");
  ASSERT_TRUE(seen(hub_ / "models--ext--after"));
  settle(std::chrono::seconds(3));
  EXPECT_EQ(calls_->models_events.size(), reported + 1);
}

// A cache that another worker holds is neither read nor watched (its hub is not even made) while
// it is held; the status says why, and once the holder lets go it is taken and watched.
TEST_F(ModelHubWatchTest, ACacheHeldByAnotherWorkerIsLeftAloneUntilLetGo) {
  struct LocksOn {
    LocksOn() {
      release_cache_root_locks_for_tests();
      enable_cache_root_locks();
    }
    ~LocksOn() { release_cache_root_locks_for_tests(); }
  } on;
  stdfs::create_directories(dir_ / "cache");
  const auto lock = dir_ / "cache" / kCacheRootLockName;
  auto holder = std::make_unique<fs::Fd>(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::write(holder->get(), "4242\n", 5), 5);
  ASSERT_TRUE(fs::try_lock_exclusive(holder->get()));

  task_ = async::spawn(io_.get_executor(), run_model_hub_watch(ctx_, hooks()), "hub-watch");
  ASSERT_TRUE(run_until(io_, [&] { return model_hub_watch_status().error.has_value(); }));
  EXPECT_EQ(model_hub_watch_status().mode, "starting");
  EXPECT_NE(model_hub_watch_status().error->find("another worker holds it (pid 4242"),
            std::string::npos)
      << *model_hub_watch_status().error;
  for (int i = 0; i < 5; ++i) advance(std::chrono::seconds(2));
  EXPECT_TRUE(calls_->refreshed.empty());
  EXPECT_FALSE(stdfs::exists(hub_));

  holder.reset();
  ASSERT_TRUE(run_until(io_, [&] {
    clock_.advance(std::chrono::milliseconds(500));
    return log_.count("watching primary model hub") == 1;
  }));
  EXPECT_EQ(calls_->refreshed, std::vector<stdfs::path>{dir_ / "cache"});
  EXPECT_EQ(model_hub_watch_status().mode, "watching");
}

// A watch that failed after taking many folders is not tried again while the hub is as large (each
// try takes them all, one by one, and gives them back), only after a long while or once the hub has
// shrunk below what the failed try had taken.
TEST_F(ModelHubWatchTest, AWatchThatTookManyFoldersIsNotRetriedWhileTheHubIsAsLarge) {
  // 110 repositories of three watched folders each, and the hub: 331 folders.
  constexpr std::size_t kBound = kModelHubCheapRetryWatches + 44;
  for (std::size_t i = 0; i < 110; ++i) {
    const auto repo = hub_ / ("models--ext--m" + std::to_string(i));
    stdfs::create_directories(repo / "refs");
    stdfs::create_directories(repo / "snapshots");
  }
  auto small = hooks();
  small.max_watches = [] { return kBound; };
  task_ = async::spawn(io_.get_executor(), run_model_hub_watch(ctx_, small), "hub-watch");
  ASSERT_TRUE(run_until(io_, [&] { return model_hub_watch_status().mode == "rescan"; }));
  EXPECT_NE(model_hub_watch_status().error->find("the limit of 300 watched folders is reached"),
            std::string::npos)
      << *model_hub_watch_status().error;
  auto tries = [&] {
    return log_.count("cannot watch primary model hub") +
           log_.count("model hub watch still unavailable");
  };
  ASSERT_EQ(tries(), 1u);
  const auto entered = time::Clock::now();
  for (int i = 0; i < 30; ++i) advance(std::chrono::seconds(10));
  EXPECT_EQ(tries(), 1u);
  ASSERT_TRUE(run_until(io_, [&] {
    clock_.advance(std::chrono::seconds(10));
    return tries() == 2;
  }));
  EXPECT_GE(time::Clock::now() - entered, kModelHubWatchRetryLong);

  for (std::size_t i = 0; i < 20; ++i) {
    stdfs::remove_all(hub_ / ("models--ext--m" + std::to_string(i)));
  }
  ASSERT_TRUE(run_until(io_, [&] {
    clock_.advance(std::chrono::seconds(1));
    return model_hub_watch_status().mode == "watching";
  }));
}

// A hub that cannot be created, or one that is a link (to a folder laid out as a hub, which is
// not the worker's to watch): one warning however often it is tried again, the status says why,
// no thread is left; once mended the hub is watched.
class UnusableHubWatchTest : public ModelHubWatchTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusableHubWatchTest, RescansWithOneWarningUntilMended) {
  const bool file = std::string_view(GetParam()) == "file";
  if (file) {
    dir_.write("cache", "a file where the cache should be");
  } else {
    stdfs::create_directories(dir_ / "outside/models--org--host");
    stdfs::create_directories(dir_ / "cache");
    stdfs::create_directory_symlink(dir_ / "outside", hub_);
  }
  ASSERT_TRUE(test_threads::no_tree_notifier_threads_left());
  task_ = async::spawn(io_.get_executor(), run_model_hub_watch(ctx_, hooks()), "hub-watch");
  ASSERT_TRUE(run_until(io_, [&] { return model_hub_watch_status().mode == "rescan"; }));
  for (int i = 0; i < 10; ++i) advance(std::chrono::seconds(10));
  EXPECT_FALSE(task_.finished());
  std::vector<test::LoggedLine> warnings;
  for (const auto& line : log_.capture().lines()) {
    if (line.level == log::Level::kWarn && line.target == kCacheWatchLogTarget) {
      warnings.push_back(line);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "cannot create primary hub for model watch");
  EXPECT_EQ(warnings[0].field, hub_.string());
  EXPECT_TRUE(model_hub_watch_status().error.has_value());
  EXPECT_EQ(log_.count("watching primary model hub"), 0u);
  EXPECT_EQ(calls_->models_events.size(), 1u) << "one report on entering rescan mode";
  EXPECT_TRUE(test_threads::tree_notifier_threads_become(0));

  stdfs::remove(file ? dir_ / "cache" : hub_);
  ASSERT_TRUE(run_until(io_, [&] {
    clock_.advance(std::chrono::seconds(1));
    return model_hub_watch_status().mode == "watching";
  }));
  EXPECT_TRUE(stdfs::is_directory(hub_));
}

INSTANTIATE_TEST_SUITE_P(Hubs, UnusableHubWatchTest, ::testing::Values("file", "link"));

}  // namespace
}  // namespace zorv::cache
