/*
 * Checks how a change between two model inventories becomes a worker event, from comparing entries
 * up to the message on the outbound queue. The first three tests work on in-memory JSON entries:
 * they pin the exact payload text, the key that decides whether two entries are the same, and the
 * agreement of that key with the inventory digest. The fixture tests then build a cache tree on
 * disk, run the sending coroutine and inspect the queue or the log. Those tests share the
 * published inventory, which each send compares against and then replaces, so the order of sends
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache/hub_layout.h"
#include "common/json/json.h"
#include "cache/inventory.h"
#include "cache/models_event.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

// Two distinct revisions, so that a test can change the revision of an entry and nothing else.
const std::string kEventRev = "3333333333333333333333333333333333333333";
const std::string kEventRev2 = "4444444444444444444444444444444444444444";

// Builds an entry with fixed size fields, so two entries differ only in what the caller passes.
// With no quants the "quants" member is left out altogether instead of being an empty array.
bj::object event_entry(std::string repo, std::string revision, std::string disk,
                       std::vector<std::string> quants = {}) {
  bj::object e{{"hfRepo", repo}, {"revision", revision}, {"sizeGb", 0.0}, {"sizeBytes", 1},
               {"disk", disk}};
  if (!quants.empty()) {
    bj::array q;
    for (auto& s : quants) q.emplace_back(s);
    e["quants"] = std::move(q);
  }
  return e;
}

cache::ModelsInventory event_inventory(std::vector<bj::object> entries, bool truncated = false) {
  cache::ModelsInventory inv;
  inv.entries = std::move(entries);
  inv.truncated = truncated;
  return inv;
}

// Each case diffs two inventories and compares the whole compact JSON text, so member order counts
// too: nodeId, added, removed, reason, truncated. An empty added or removed list is left out.
// Added entries appear in full, while removed ones carry only hfRepo, revision and disk. For
// example, giving org/a the quant m-q8_0.gguf changes its key, so the old entry is listed as
// removed and the new one as added.
TEST(ModelsEventTest, DiffOfTwoInventories) {
  const auto a = event_entry("org/a", kEventRev, "primary");
  const auto b = event_entry("org/b", kEventRev, "shared");
  const auto a_quant = event_entry("org/a", kEventRev, "primary", {"m-q8_0.gguf"});
  auto with_metadata = a;
  with_metadata["privateMetadata"] = bj::object{{"version", 1}};
  // The reason is the one passed in; the payload shows the one sent. They differ in one case:
  // "external" turns into "removed" when entries only disappeared, but stays "external" when
  // something was added.
  struct Case {
    std::string what;
    cache::ModelsInventory before, after;
    std::string reason;
    std::optional<std::string> payload;  // compact JSON; none: nothing sent
  } cases[] = {
      {"unchanged", event_inventory({a, b}), event_inventory({b, a}), "external", std::nullopt},
      {"case of hfRepo only", event_inventory({a}),
       event_inventory({event_entry("ORG/A", kEventRev, "primary")}), "removed", std::nullopt},
      {"one removed, external becomes removed", event_inventory({a, b}), event_inventory({a}),
       "external",
       R"({"nodeId":"w1","removed":[{"hfRepo":"org/b","revision":")" + kEventRev +
           R"(","disk":"shared"}],"reason":"removed","truncated":false})"},
      {"one added stays external", event_inventory({a}), event_inventory({a, b}), "external",
       R"({"nodeId":"w1","added":[)" + json::to_compact(b) +
           R"(],"reason":"external","truncated":false})"},
      {"quant change is removed and added", event_inventory({a}), event_inventory({a_quant}),
       "imported",
       R"({"nodeId":"w1","added":[)" + json::to_compact(a_quant) +
           R"(],"removed":[{"hfRepo":"org/a","revision":")" + kEventRev +
           R"(","disk":"primary"}],"reason":"imported","truncated":false})"},
      {"disk change is removed and added", event_inventory({a}),
       event_inventory({event_entry("org/a", kEventRev, "extra")}), "evicted",
       R"({"nodeId":"w1","added":[)" + json::to_compact(event_entry("org/a", kEventRev, "extra")) +
           R"(],"removed":[{"hfRepo":"org/a","revision":")" + kEventRev +
           R"(","disk":"primary"}],"reason":"evicted","truncated":false})"},
      {"private metadata change is removed and added", event_inventory({a}),
       event_inventory({with_metadata}), "imported",
       R"({"nodeId":"w1","added":[)" + json::to_compact(with_metadata) +
           R"(],"removed":[{"hfRepo":"org/a","revision":")" + kEventRev +
           R"(","disk":"primary"}],"reason":"imported","truncated":false})"},
      {"truncation alone", event_inventory({a}), event_inventory({a}, true), "evicted",
       R"({"nodeId":"w1","reason":"evicted","truncated":true})"},
      {"removed entry without text revision or disk",
       event_inventory({bj::object{{"hfRepo", "x/y"}, {"revision", nullptr}}}), event_inventory({}),
       "removed",
       R"({"nodeId":"w1","removed":[{"hfRepo":"x/y"}],"reason":"removed","truncated":false})"},
      {"entries without a text hfRepo take no part", event_inventory({bj::object{{"hfRepo", 5}}}),
       event_inventory({}), "removed", std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = models_event_payload("w1", c.before, c.after, c.reason);
    if (!c.payload) {
      // The dereference of the payload runs only when the expectation fails, that is, when a
      // payload exists, because gtest evaluates the streamed message only on failure.
      EXPECT_FALSE(payload) << c.what << ": " << json::to_compact(*payload);
      continue;
    }
    // Must be an ASSERT, since the next line dereferences the payload.
    ASSERT_TRUE(payload) << c.what;
    EXPECT_EQ(json::to_compact(*payload), *c.payload) << c.what;
  }
}

// The key folds case beyond ASCII, so Ä and ä match, while a change of disk or private metadata
// gives another key. An entry without hfRepo has no key, which is why such entries take no part in
// the diff.
TEST(ModelsEventTest, KeysFoldUnicodeCaseAndKeepEveryIdentityField) {
  auto upper = event_entry("Org/ÄÖ-Model", kEventRev, "primary");
  auto lower = event_entry("org/äö-model", kEventRev, "primary");
  EXPECT_EQ(models_entry_key(upper), models_entry_key(lower));
  // The explicit lengths keep the embedded NUL separators, which a plain C string conversion would
  // cut off. The first part is 15 bytes: "org/" is 4, ä and ö are 2 each in UTF-8, "-model" is 6
  // and the NUL is 1. The last part is 1 + 7 + 2 = 10 bytes; its two closing NULs stand although
  // the entry has neither quants nor private metadata.
  EXPECT_EQ(*models_entry_key(lower), std::string("org/äö-model\0", 15) + kEventRev +
                                          std::string("\0primary\0\0", 10));
  auto other_disk = lower;
  other_disk["disk"] = "extra";
  EXPECT_NE(models_entry_key(other_disk), models_entry_key(lower));
  auto with_metadata = lower;
  with_metadata["privateMetadata"] = bj::object{{"version", 1}};
  EXPECT_NE(models_entry_key(with_metadata), models_entry_key(lower));
  EXPECT_FALSE(models_entry_key(bj::object{{"revision", kEventRev}}));
}

// The event keys and the digest's lines come from one builder: they tell apart the same fields,
// except that the event ignores the case of the repository while the digest keeps it as written.
TEST(ModelsEventTest, KeysAndDigestTellApartTheSameFields) {
  const auto base = event_entry("org/a", kEventRev, "primary", {"a.gguf"});
  std::vector<bj::object> variants;
  for (auto [key, value] : std::initializer_list<std::pair<const char*, bj::value>>{
           {"revision", bj::value(kEventRev2)},
           {"disk", bj::value("extra")},
           {"quants", bj::array{"b.gguf"}},
           {"privateMetadata", bj::object{{"version", 1}}}}) {
    auto v = base;
    // Replaces revision, disk or quants, but inserts privateMetadata, which the base entry lacks.
    // Each variant therefore differs from the base in exactly one field.
    v[key] = value;
    variants.push_back(std::move(v));
  }
  const auto digest_of = [](const bj::object& e) { return inventory_digest(std::vector{e}); };
  for (const auto& v : variants) {
    EXPECT_NE(models_entry_key(v), models_entry_key(base)) << json::to_compact(v);
    EXPECT_NE(digest_of(v), digest_of(base)) << json::to_compact(v);
  }
  auto other_case = base;
  other_case["hfRepo"] = "ORG/A";
  EXPECT_EQ(models_entry_key(other_case), models_entry_key(base));
  EXPECT_NE(digest_of(other_case), digest_of(base));
  // Fields outside the identity change neither.
  auto resized = base;
  resized["sizeBytes"] = 2;
  EXPECT_EQ(models_entry_key(resized), models_entry_key(base));
  EXPECT_EQ(digest_of(resized), digest_of(base));
}

class ModelsEventSendTest : public ::testing::Test {
 protected:
  // The published inventory outlives a single test. Without a reset, entries left by an earlier
  // test would be the baseline of the first diff and could show up as removed.
  void SetUp() override { cache::reset_models_inventory_for_tests(); }
  void TearDown() override { cache::reset_models_inventory_for_tests(); }

  // Lays out a repository with one snapshot directory and a refs/main file naming that revision.
  // The snapshot stays empty, which is still enough for the repository to be listed. The root must
  // match the path the tests put in ZORV_CACHE_HOST_PATH.
  void make_repo(std::string_view id, const std::string& revision) {
    const auto repo = cache::build_hf_repo_dir(dir_ / "cache", id);
    stdfs::create_directories(repo / "snapshots" / revision);
    dir_.write(stdfs::relative(repo / "refs/main", dir_.path()), revision);
  }

  // Sends one event and returns what reached the queue.
  std::vector<WsMessage> send(const std::shared_ptr<ModuleContext>& ctx, std::string reason) {
    test::TestIo io;
    auto [task, out] = start(io.get_executor(), send_models_event(ctx, std::move(reason)));
    EXPECT_TRUE(run_until(io, [&] { return out->done; }));
    // Drains the queue until it is empty, so the next call returns only messages of its own event.
    std::vector<WsMessage> sent;
    while (auto m = ctx->events->try_receive()) sent.push_back(std::move(*m));
    return sent;
  }

  test::TempDir dir_;
};

TEST_F(ModelsEventSendTest, RebuildsAndSendsOnlyChanges) {
  // Has to be in place before the first send, because the rebuild looks for repositories under
  // this path.
  test::ScopedEnv cache_env("ZORV_CACHE_HOST_PATH", (dir_ / "cache").string());
  auto ctx = test::module_context("node-7");
  ctx->manifest_path = dir_ / "no-manifest.json";
  make_repo("org/a", kEventRev);

  // After the reset the baseline is empty, so org/a counts as added.
  auto first = send(ctx, "imported");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, "worker:models_event");
  EXPECT_FALSE(first[0].request_id);
  EXPECT_GT(first[0].timestamp, 0u);
  EXPECT_EQ(first[0].payload.at("nodeId"), "node-7");
  EXPECT_EQ(first[0].payload.at("added").as_array().size(), 1u);
  EXPECT_EQ(first[0].payload.at("reason"), "imported");

  // Nothing on disk changed since the last send, so no message is queued, even though the reason
  // is a different one.
  EXPECT_TRUE(send(ctx, "external").empty());

  // Swaps org/a for org/b between two sends, so one event carries both a removal and an addition.
  // Because something was added, the reason stays "external".
  stdfs::remove_all(cache::build_hf_repo_dir(dir_ / "cache", "org/a"));
  make_repo("org/b", kEventRev2);
  auto second = send(ctx, "external");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(json::to_compact(second[0].payload.at("removed")),
            R"([{"hfRepo":"org/a","revision":")" + kEventRev + R"(","disk":"primary"}])");
  EXPECT_EQ(second[0].payload.at("added").at(0).at("hfRepo"), "org/b");
  EXPECT_EQ(second[0].payload.at("reason"), "external");
  EXPECT_EQ(cache::read_models_inventory().entries.size(), 1u);
}

TEST_F(ModelsEventSendTest, FullQueueDropsTheEventWithAWarning) {
  test::ScopedEnv cache_env("ZORV_CACHE_HOST_PATH", (dir_ / "cache").string());
  // The queue holds one message, and the filler below takes that place. If the filler were not
  // queued, the event would fit and no warning would be logged, hence the ASSERT.
  auto ctx = test::module_context("w1", std::make_shared<OutboundQueue>(1));
  ctx->manifest_path = dir_ / "no-manifest.json";
  ASSERT_EQ(ctx->events->try_send(WsMessage{"filler", std::nullopt, nullptr, 0, {}}),
            async::SendResult::kQueued);
  make_repo("org/a", kEventRev);
  test::LogCapture logs("event");
  test::TestIo io;
  // Started directly, since the fixture's send() would also empty the queue.
  auto [task, out] = start(io.get_executor(), send_models_event(ctx, "removed"));
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  bool warned = false;
  // One matching line is enough and other log lines are allowed, but message, field and target
  // must all match on the same line.
  for (const auto& line : logs.lines())
    warned |= line.message == "outbound WS channel full \u2014 dropping event" &&
              line.field == "worker:models_event" && line.target == "gpu_zorvane_worker::module";
  EXPECT_TRUE(warned);
  // The rebuild was published all the same: the next event does not send it again.
  EXPECT_EQ(cache::read_models_inventory().entries.size(), 1u);
}

}  // namespace
}  // namespace zorv::cache
