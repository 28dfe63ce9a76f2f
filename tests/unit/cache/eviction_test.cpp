/*
 * Tests how the model cache frees space, both when a budget or free-space floor is exceeded and
 * when a sweep by age is requested. Each reclaim starts as a task on the test's executor, queues
 * an advice request, and waits until the test completes that request through the process-wide
 * registry, as the controller would. The tests then compare the offered candidates, the folders
 * left on disk and the events sent. Repository size, age, ownership and revision come from the
 * files the fixture writes, so the helpers must run before the reclaim starts.
 */
#include "cache/eviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/models_event.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "core/pending_requests.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

// Forty characters long, which also matters for sizes: written to refs/main it adds 40 bytes to a
// repository.
const std::string kEvictRevA(40, 'a');

// A primary cache under a temporary directory (found through the environment) and a session
// whose outbound queue the test reads as the controller would.
class EvictionTest : public ::testing::Test {
 protected:
  // The models inventory outlives a single test, so it is cleared before and after; otherwise one
  // test's repositories would affect which changes the next one reports.
  void SetUp() override {
    reset_models_inventory_for_tests();
    ctx_->manifest_path = dir_ / "no-manifest.json";
  }
  void TearDown() override { reset_models_inventory_for_tests(); }

  stdfs::path root() const { return dir_ / "cache"; }

  // A repository of `bytes` bytes, last used at `mtime` (Unix seconds).
  stdfs::path make_repo(std::string_view id, std::size_t bytes, std::int64_t mtime, bool owned,
                        std::optional<std::string> revision = std::nullopt) {
    // Without a revision the snapshot folder still gets a name of forty f's, but refs/main is not
    // written, so the candidate is offered without a revision.
    const auto repo = build_hf_repo_dir(root(), id);
    const std::string rev = revision.value_or(std::string(40, 'f'));
    dir_.write(stdfs::relative(repo / "snapshots" / rev / "model.bin", dir_.path()),
               std::string(bytes, 'x'));
    if (revision) dir_.write(stdfs::relative(repo / "refs/main", dir_.path()), *revision);
    // The lock marker is what makes a repository ours. Both markers lie beside the repository
    // folder, so their bytes do not count towards its size.
    if (owned) dir_.write(stdfs::relative(build_lock_marker_path(repo), dir_.path()), "{}");
    dir_.write(stdfs::relative(build_weights_marker_path(repo), dir_.path()), "{}");
    // Must come last: creating snapshots or refs inside the folder updates its modification time,
    // which is read as the time of last use.
    stdfs::last_write_time(repo, stdfs::file_time_type::clock::from_sys(
                                     std::chrono::system_clock::from_time_t(mtime)));
    return repo;
  }

  // Takes the inventory as the controller last saw it, so that only later changes are reported.
  void prime_inventory() {
    auto [task, done] = start(io_.get_executor(), cache::send_models_event(ctx_, "startup"));
    ASSERT_TRUE(run_until(io_, [&] { return done->done; }));
    // Discards the startup event, so that a later count of models events starts from zero.
    while (ctx_->events->try_receive()) {
    }
  }

  // Empties the queue and keeps one type; messages of other types are lost, so a second call for
  // another type would find nothing from before.
  std::vector<WsMessage> sent(std::string_view type) {
    std::vector<WsMessage> out;
    while (auto m = ctx_->events->try_receive()) {
      if (m->type == type) out.push_back(std::move(*m));
    }
    return out;
  }

  // Runs until the advice request is queued and returns its payload.
  bj::object await_request() {
    std::optional<WsMessage> request;
    EXPECT_TRUE(run_until(io_, [&] {
      while (auto m = ctx_->events->try_receive()) {
        if (m->type == kEvictionAdviceRequestType) request = std::move(*m);
      }
      return request.has_value();
    }));
    // If no request came, the empty object makes the caller's at() throw instead of reading an
    // empty optional.
    return request ? request->payload.as_object() : bj::object{};
  }

  // Declared before the members below because the cache path in the environment is built from it,
  // and destroyed after them.
  test::TempDir dir_;
  test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (dir_ / "cache").string()};
  ::zorv::test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = ::zorv::test::module_context("node-e");
};

TEST_F(EvictionTest, ReclaimOffersOwnedUnusedReposOldestFirstAndDeletesOnlyWhatIsAllowed) {
  const auto old_repo = make_repo("org/old", 3000, 1000, true, kEvictRevA);
  const auto newer = make_repo("org/newer", 3000, 2000, true);
  const auto spare = make_repo("org/spare", 3000, 3000, true);
  // This one and "busy" are older than "old", so their absence from the offer is due to ownership
  // and use, not to age.
  const auto unowned = make_repo("org/unowned", 3000, 500, false);
  const auto busy = make_repo("org/busy", 3000, 100, true);
  // Scratch beside a repository is never a candidate, even when unmanaged repos are allowed.
  stdfs::create_directories(root() / "hub" / "models--org--old.staging-tmp");
  prime_inventory();

  // 15040 used (the ref adds 40) + 1000 incoming against a budget of 10000 bytes: 6040 to free,
  // which "old" and "newer" cover exactly.
  const double budget_gb = 10000.0 / 1073741824.0;
  // The budget is given in units of 2^30 bytes, so 10000 bytes are divided by 1073741824. The
  // engine argument that names org/busy is what marks that repository as in use.
  auto [task, done] =
      start(io_.get_executor(), reclaim_cache_space(root(), budget_gb, EvictionPolicy{},
                                                    {"--model /m/org/busy"}, 1000, ctx_));
  const auto request = await_request();
  const std::string id(request.at("requestId").as_string());
  EXPECT_TRUE(id.starts_with("node-e-")) << id;
  EXPECT_EQ(request.at("diskId"), bj::value(root().string()));
  EXPECT_DOUBLE_EQ(request.at("neededGb").as_double(), 6040.0 / 1073741824.0);
  std::vector<std::string> offered;
  for (const auto& c : request.at("candidates").as_array())
    offered.emplace_back(c.at("hfRepo").as_string());
  EXPECT_EQ(offered, (std::vector<std::string>{"org/old", "org/newer", "org/spare"}));
  const auto& first = request.at("candidates").at(0).as_object();
  // 3040 is the 3000 byte model file plus the 40 byte refs/main. The whole text is compared, so
  // key order and the absence of extra keys are checked too.
  EXPECT_EQ(json::to_compact(first), R"({"hfRepo":"org/old","revision":")" + kEvictRevA +
                                         R"(","sizeGb":)" +
                                         json::to_compact(bj::value(3040.0 / 1073741824.0)) +
                                         R"(,"lastUsedAt":1000,"owned":true})");
  // "newer" was made without refs/main, and the key is then left out rather than sent as null.
  EXPECT_FALSE(request.at("candidates").at(1).as_object().contains("revision"));

  // Not offered, a wrong revision, the same repository twice, then enough; "spare" comes after
  // the deficit is covered.
  std::vector<EvictionAllowedModel> allowed = {
      {"org/unowned", std::nullopt}, {"org/busy", std::nullopt}, {"ORG/Old", std::string(40, 'b')},
      {"Org/OLD", kEvictRevA},       {"org/old", std::nullopt},  {"org/newer", std::nullopt},
      {"org/spare", std::nullopt}};
  // True means the request with this id was still pending; the waiting task then resumes with this
  // list.
  ASSERT_TRUE(eviction_advice_registry().complete(id, allowed));
  ASSERT_TRUE(run_until(io_, [&] { return done->done; }));

  EXPECT_FALSE(stdfs::exists(old_repo));
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(old_repo)));
  EXPECT_FALSE(stdfs::exists(build_weights_marker_path(old_repo)));
  EXPECT_FALSE(stdfs::exists(newer));
  // "spare" was both offered and allowed, yet stays: "old" and "newer" free 3040 + 3000 = 6040
  // bytes, the exact deficit, and deletion stops there.
  for (const auto& kept : {spare, unowned, busy}) {
    EXPECT_TRUE(stdfs::exists(kept / "snapshots")) << kept;
    EXPECT_TRUE(stdfs::exists(build_weights_marker_path(kept))) << kept;
  }
  const auto events = sent("worker:models_event");
  // Two repositories were removed, but the change is reported in a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("reason"), "evicted");
}

TEST_F(EvictionTest, NoAnswerWithinFifteenSecondsDeletesNothing) {
  // Set up before the reclaim starts, so that the advice timeout runs on this clock and the test
  // does not wait in real time.
  time::ManualClock clock;
  const auto repo = make_repo("org/only", 100, 1000, true);
  test::LogCapture logs("freed_gb");
  EvictionPolicy floor_policy;
  floor_policy.free_space_floor_gb = 1e9;  // never reachable: the floor always asks
  // The registry is shared by the process, so the test compares with the count before its own
  // request instead of with zero.
  const auto pending_before = eviction_advice_registry().size();
  auto [task, done] = start(io_.get_executor(),
                            reclaim_cache_space(root(), std::nullopt, floor_policy, {}, 0, ctx_));
  const auto request = await_request();
  ASSERT_EQ(request.at("candidates").as_array().size(), 1u);
  const std::string id(request.at("requestId").as_string());

  // One second short of the limit: the task gets a chance to run and must still be waiting.
  clock.advance(std::chrono::seconds(14));
  run_briefly(io_);
  EXPECT_FALSE(done->done);
  // 14 s + 1.001 s = 15.001 s, just past the limit.
  clock.advance(std::chrono::milliseconds(1001));
  ASSERT_TRUE(run_until(io_, [&] { return done->done; }));
  // The timeout takes the pending entry out again, so unanswered requests do not pile up.
  EXPECT_EQ(eviction_advice_registry().size(), pending_before);
  // A late answer finds no entry and deletes nothing.
  EXPECT_FALSE(eviction_advice_registry().complete(id, {{"org/only", std::nullopt}}));
  EXPECT_TRUE(stdfs::exists(repo / "snapshots"));
  EXPECT_TRUE(sent("worker:models_event").empty());
  bool warned = false;
  for (const auto& line : logs.lines()) {
    // Message and field must match on the same log line; the captured freed_gb value of 0 shows
    // that the reclaim went on without freeing anything.
    warned |= line.message ==
                  "cache still over its limit after eviction \u2014 no more evictable models, "
                  "proceeding anyway" &&
              line.field == "0";
  }
  EXPECT_TRUE(warned);
}

TEST_F(EvictionTest, UnmanagedReposAreOfferedButNeverScratchOrMarkers) {
  make_repo("org/kept", 100, 2000, false);
  make_repo("org/mine", 100, 1000, true);
  stdfs::create_directories(root() / "hub" / "models--org--kept.staging-tmp-1");
  stdfs::create_directories(root() / "hub" / ".staging-tmp" / "models--org--kept");
  EvictionPolicy policy;
  policy.allow_unmanaged = true;
  // The budget is about a thousandth of a byte, so whatever is in the cache exceeds it and a
  // request is certain.
  auto [task, done] =
      start(io_.get_executor(), reclaim_cache_space(root(), 1e-12, policy, {}, 0, ctx_));
  const auto request = await_request();
  // The order is by last use alone: the owned repository comes first because 1000 is before 2000,
  // not because it is owned. Sizes are measured again here instead of being written out.
  EXPECT_EQ(
      json::to_compact(request.at("candidates")),
      json::to_compact(bj::value(bj::array{
          to_json(EvictionCandidate{"org/mine", std::nullopt,
                                    directory_size_bytes(build_hf_repo_dir(root(), "org/mine")),
                                    1000, true, "", ""}),
          to_json(EvictionCandidate{"org/kept", std::nullopt,
                                    directory_size_bytes(build_hf_repo_dir(root(), "org/kept")),
                                    2000, false, "", ""})})));
  // Put through the folder naming, these ids would point at the scratch folder and at a lock
  // marker. Neither was offered, so allowing them must have no effect.
  ASSERT_TRUE(eviction_advice_registry().complete(
      std::string(request.at("requestId").as_string()),
      {{"org/kept.staging-tmp-1", std::nullopt}, {"org/mine.zorv.lock", std::nullopt}}));
  ASSERT_TRUE(run_until(io_, [&] { return done->done; }));
  EXPECT_TRUE(stdfs::exists(root() / "hub" / "models--org--kept.staging-tmp-1"));
  EXPECT_TRUE(stdfs::exists(build_lock_marker_path(build_hf_repo_dir(root(), "org/mine"))));
}

// Engines write the hub too. A link in a repository counts only what it reaches inside that
// repository; a repository folder that is a link is never sized or offered; and a deletion through
// a hub that is a link removes nothing, wherever the link leads.
TEST_F(EvictionTest, LinksInTheHubAreNeverSizedOfferedOrFollowed) {
  const auto outside = dir_ / "outside";
  // Laid out like a hub, with its own lock marker, so that following a link to it would find a
  // repository that looks complete and owned.
  dir_.write("outside/models--org--victim/snapshots/r/w.bin", std::string(5000, 'v'));
  dir_.write("outside/models--org--victim.zorv.lock", "{}");
  const auto real = make_repo("org/real", 100, 1000, true);
  stdfs::create_symlink(outside / "models--org--victim/snapshots/r/w.bin",
                        real / "snapshots" / std::string(40, 'f') / "host.bin");
  stdfs::create_symlink(outside / "models--org--victim", root() / "hub/models--org--linked");
  // The linked repository gets a lock marker as well, so a missing marker cannot be the reason it
  // is not offered.
  dir_.write("cache/hub/models--org--linked.zorv.lock", "{}");

  std::map<std::string, std::uint64_t> sizes;
  for (const auto& u : list_hub_repo_usage(root() / "hub")) sizes[u.folder_name] = u.size_bytes;
  // 100 and not 5100: the link to the 5000 byte file outside adds nothing.
  EXPECT_EQ(sizes.at("models--org--real"), 100u);
  // The linked folder is still listed, but with size zero, because its target is not measured.
  EXPECT_EQ(sizes.at("models--org--linked"), 0u);
  std::vector<std::string> offered;
  for (const auto& c :
       next_eviction_candidate(list_hub_repo_usage(root() / "hub"), ctx_->worker_id))
    offered.push_back(c.hf_repo);
  EXPECT_EQ(offered, std::vector<std::string>{"org/real"});

  stdfs::rename(root() / "hub", dir_ / "hub.real");
  // Now the hub itself is the link. The victim folder behind it is a real directory, so the
  // refusal has to come from checking the parent and not just the last component.
  stdfs::create_symlink(outside, root() / "hub");
  EXPECT_TRUE(list_hub_repo_usage(root() / "hub").empty());
  auto deleted = delete_evicted_repo(root() / "hub/models--org--victim");
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().find("symbolic link"), std::string::npos) << deleted.error();
  // The refusal must come before any change, so both the content and the marker outside are
  // checked.
  EXPECT_EQ(test::read_file(outside / "models--org--victim/snapshots/r/w.bin"),
            std::string(5000, 'v'));
  EXPECT_TRUE(stdfs::exists(outside / "models--org--victim.zorv.lock"));
}

TEST_F(EvictionTest, ReclaimWithinLimitsSendsNothing) {
  make_repo("org/small", 100, 1000, true);
  struct Case {
    std::optional<double> budget_gb;
    // No limits at all, limits of zero, which count as no limit, and a budget of 2^30 bytes that
    // 100 stored plus 100 incoming bytes stay well within.
    std::optional<double> floor_gb;
  } cases[] = {{std::nullopt, std::nullopt}, {0.0, 0.0}, {1.0, std::nullopt}};
  for (const auto& c : cases) {
    EvictionPolicy policy;
    policy.free_space_floor_gb = c.floor_gb;
    auto [task, done] =
        start(io_.get_executor(), reclaim_cache_space(root(), c.budget_gb, policy, {}, 100, ctx_));
    ASSERT_TRUE(run_until(io_, [&] { return done->done; }));
    EXPECT_TRUE(sent(kEvictionAdviceRequestType).empty());
  }
}

// Same cache and session, with the engine runtime set to process, for the sweeps by age. Under
// this setting a request about images is answered with nothing removed.
class EvictStaleTest : public EvictionTest {
 protected:
  test::ScopedEnv runtime_env_{"ZORV_ENGINE_RUNTIME", "process"};
};

TEST_F(EvictStaleTest, ModelSweepTakesOnlyReposOlderThanTheCut) {
  constexpr std::int64_t kNow = 1'800'000'000;
  time::ManualClock clock(static_cast<std::uint64_t>(kNow) * 1000);
  // 1800000000 - 30 * 86400 = 1797408000. The clock takes milliseconds, while file times and the
  // cut are in seconds.
  const std::int64_t cut = kNow - 30 * 86400;
  const auto stale = make_repo("org/stale", 700, cut - 1, true, kEvictRevA);
  // Last used exactly at the cut and therefore kept; a model must be older than the cut, unlike an
  // engine image, which goes at the cut too.
  const auto at_cut = make_repo("org/at-cut", 700, cut, true);
  const auto unowned = make_repo("org/unowned", 700, cut - 100, false);
  // What a removal killed after its rename left: swept before the survey.
  const auto leftover = root() / "hub" / (std::string(kRemovingPrefix) + "models--org--x.00ff");
  dir_.write(stdfs::relative(leftover / "blobs/b", dir_.path()), std::string(5000, 'x'));
  // Taken after the repositories are made, so the one models event expected later comes from the
  // eviction.
  prime_inventory();

  auto [task, out] = start(io_.get_executor(),
                           evict_stale(json::parse(R"({"modelsOlderThanDays":30})").value(), ctx_));
  const auto request = await_request();
  ASSERT_EQ(request.at("candidates").as_array().size(), 1u);
  EXPECT_EQ(request.at("candidates").at(0).at("hfRepo"), "org/stale");
  // The answer also allows "at-cut", which was not offered; permission alone must not get it
  // deleted.
  ASSERT_TRUE(eviction_advice_registry().complete(
      std::string(request.at("requestId").as_string()),
      {{"org/stale", std::nullopt}, {"org/at-cut", std::nullopt}}));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value->has_value()) << out->value->error().to_string();
  // 740 is the 700 byte model plus the 40 byte ref. The 5000 bytes of the leftover were swept as
  // well but are not counted as freed.
  EXPECT_EQ(json::to_compact(**out->value), R"({"removed":1,"freedBytes":740})");
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(at_cut));
  EXPECT_TRUE(stdfs::exists(unowned));
  EXPECT_EQ(sent("worker:models_event").size(), 1u);
  // Neither the leftover nor anything of the evicted repository stays under a hidden name.
  for (const auto& e : stdfs::directory_iterator(root() / "hub")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kRemovingPrefix)) << e.path();
  }
}

// Ours is the marker or this node's claim; a model a stage, import or copy holds is never offered,
// nor deleted when one began while the controller was being asked.
TEST_F(EvictStaleTest, OursIsOfferedAndWhatTheWorkerHoldsIsNeverTaken) {
  // No manual clock here: a time in January 1970 is far more than 30 days old on the real one.
  constexpr std::int64_t kStale = 1000;
  // Writes an ownership claim beside the repository, naming the node that holds it. Unlike the
  // lock marker, it makes the model ours only if that node is this worker.
  const auto claim = [&](std::string_view id, std::string_view node) {
    dir_.write(stdfs::relative(
                   root() / "hub" / (hf_repo_folder_name(id) + std::string(kOwnershipClaimSuffix)),
                   dir_.path()),
               ownership_marker_json(id, std::nullopt, node, "upstream"));
  };
  const auto claimed = make_repo("org/claimed", 100, kStale, false);
  // The session's worker id is node-e, so this claim counts as ours although there is no lock
  // marker; the claim by node-x below does not.
  claim("org/claimed", "node-e");
  const auto foreign = make_repo("org/foreign", 100, kStale, false);
  claim("org/foreign", "node-x");
  const auto held = make_repo("org/held", 100, kStale, true);
  const auto locked = make_repo("org/locked", 100, kStale, true);
  const auto late = make_repo("org/late", 100, kStale, true);
  // The handle must stay alive to the end of the test, as it is what keeps the model in use. This
  // one is taken before the sweep, so the model is not even offered.
  const auto stage = model_dir_use_acquire("org/held");

  auto [task, out] = start(io_.get_executor(),
                           evict_stale(json::parse(R"({"modelsOlderThanDays":30})").value(), ctx_));
  const auto request = await_request();
  std::vector<std::pair<std::string, bool>> offered;
  for (const auto& c : request.at("candidates").as_array())
    offered.emplace_back(c.at("hfRepo").as_string(), c.at("owned").as_bool());
  std::ranges::sort(offered);  // equal times: the hub's listing order
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, bool>>{
                         {"org/claimed", true}, {"org/late", true}, {"org/locked", true}}));
  // Begun while the controller was being asked: an import holding the target, a stage.
  auto import = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/locked")->try_lock();
  // Getting the lock also shows that the sweep does not hold the target while it waits for advice.
  ASSERT_TRUE(import);
  const auto late_stage = model_dir_use_acquire("org/late");
  // Allows all five, including two that were not offered and two that became busy after the offer,
  // so use has to be checked again just before deletion.
  ASSERT_TRUE(eviction_advice_registry().complete(std::string(request.at("requestId").as_string()),
                                                  {{"org/claimed", std::nullopt},
                                                   {"org/foreign", std::nullopt},
                                                   {"org/held", std::nullopt},
                                                   {"org/locked", std::nullopt},
                                                   {"org/late", std::nullopt}}));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value->has_value()) << out->value->error().to_string();
  // "claimed" is the one repository that is ours, was offered and is still free when the answer
  // arrives.
  EXPECT_EQ((**out->value).at("removed"), 1);
  EXPECT_FALSE(stdfs::exists(claimed));
  for (const auto& kept : {foreign, held, locked, late})
    EXPECT_TRUE(stdfs::exists(kept / "snapshots")) << kept;
}

TEST_F(EvictStaleTest, DaysThatDoNotCountSendNoRequest) {
  // Old enough and owned, so a valid number of days would offer it; a missing request is then due
  // to the payload.
  const auto repo = make_repo("org/ancient", 100, 1000, true);
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. Out-of-range, negative,
  // text and zero values count as not given, and so does a missing key; the answer is a success
  // with zeros, not an error.
  for (const char* payload :
       {R"({"modelsOlderThanDays":4294967296})", R"({"modelsOlderThanDays":-1})",
        R"({"modelsOlderThanDays":"3"})", R"({"modelsOlderThanDays":0})", R"({})", R"([0,null])",
        R"({"imagesOlderThanDays":5})"}) {
    auto [task, out] = start(io_.get_executor(), evict_stale(json::parse(payload).value(), ctx_));
    ASSERT_TRUE(run_until(io_, [&] { return out->done; })) << payload;
    ASSERT_TRUE(out->value->has_value()) << payload;
    EXPECT_EQ(json::to_compact(**out->value), R"({"removed":0,"freedBytes":0})") << payload;
    EXPECT_TRUE(sent(kEvictionAdviceRequestType).empty()) << payload;
  }
  EXPECT_TRUE(stdfs::exists(repo));
  // A bare string is refused with an error, whereas the array above is accepted as a request that
  // asks for nothing.
  auto [task, out] = start(io_.get_executor(), evict_stale(json::parse(R"("x")").value(), ctx_));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_FALSE(out->value->has_value());
}

}  // namespace
}  // namespace zorv::cache
