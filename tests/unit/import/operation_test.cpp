/*
 * Checks the import operation's data and its shared state: how a request is read from JSON, how
 * errors turn into display text and report tags, how cancelling and finishing wake waiters, and
 * how per-model results become one reply. The waiter cases drive coroutines on a test executor:
 * they start a wait, let it run, confirm it is still pending, then change the operation and run
 * until it is done. Cancellation and the result both stay stored in the operation, which is why a
 * wait begun afterwards still completes.
 */
#include "import/operation.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::model_import {
namespace {

namespace pj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

// Built with the real serializer, so reading the payload also checks that a probe reply can be
// sent back unchanged. The single unit's 3 bytes equal the total, and its id is the one the
// payload selects.
pj::value raw_expected() {
  ProbeModelFolderResponse r;
  r.kind = ImportSourceKind::kRawWeights;
  r.canonical_path = "/data/m";
  r.repo_count = 1;
  r.total_bytes = 3;
  ProbeImportUnit u;
  u.kind = ImportUnitKind::kRawWeights;
  u.id = std::string(64, 'a');
  u.label = "m";
  u.size_bytes = 3;
  r.units = {u};
  return to_json(r);
}

// `expectedRootSha256` is left out on purpose, so the base case also covers an absent optional
// field.
pj::object import_payload() {
  return pj::object{{"operationId", "op-1"},
                    {"path", "/data/m"},
                    {"mode", "copy"},
                    {"slug", "m"},
                    {"expected", raw_expected()},
                    {"selectedUnitIds", pj::array{std::string(64, 'a')}}};
}

TEST(ImportPayloadTest, StrictRecordAlsoReadAsAnArray) {
  auto read = json::read<ImportModelFolderPayload>(import_payload());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->operation_id, "op-1");
  EXPECT_EQ(read->mode, ImportMode::kCopy);
  EXPECT_EQ(read->slug, "m");
  EXPECT_EQ(read->expected_root_sha256, std::nullopt);
  EXPECT_EQ(read->expected.units.size(), 1u);

  // The array form holds the fields in declared order.
  pj::array as_array{
      "op-1", "/data/m", "copy", "m", nullptr, raw_expected(), pj::array{std::string(64, 'a')}};
  // An array cannot skip a field, so `nullptr` stands in fifth place for `expectedRootSha256`. It
  // must read as equal to the object form, where that key is absent.
  auto from_array = json::read<ImportModelFolderPayload>(as_array);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  EXPECT_EQ(*from_array, *read);

  // Each call edits a fresh payload, so changes do not add up. Success becomes the text
  // "accepted", which lets one comparison cover both outcomes.
  auto refused = [](auto change) {
    pj::object o = import_payload();
    change(o);
    auto r = json::read<ImportModelFolderPayload>(o);
    return r ? std::string("accepted") : r.error().message;
  };
  // An unknown key is an error rather than being ignored, and the message lists the accepted names
  // in declared order.
  EXPECT_EQ(refused([](pj::object& o) { o["priority"] = 1; }),
            "unknown field `priority`, expected one of `operationId`, `path`, `mode`, `slug`, "
            "`expectedRootSha256`, `expected`, `selectedUnitIds`");
  EXPECT_EQ(refused([](pj::object& o) { o["mode"] = "hardlink"; }),
            "unknown variant `hardlink`, expected one of `link`, `move`, `copy`");
  EXPECT_EQ(refused([](pj::object& o) { o.erase("selectedUnitIds"); }),
            "missing field `selectedUnitIds`");
  // A missing `slug` and an explicit null hash are both accepted, unlike the missing
  // `selectedUnitIds` above.
  EXPECT_EQ(refused([](pj::object& o) {
              o.erase("slug");
              o["expectedRootSha256"] = nullptr;
            }),
            "accepted");
}

TEST(ImportErrorTest, DisplayAndTagPerKind) {
  cache::WeightsError mismatch = cache::WeightsError::mismatch("digest differs");
  struct Case {
    ImportError error;
    std::string display;
    // `nullopt` means the error carries no report tag, as for a rejected request or a
    // cancellation.
    std::optional<ErrorReportTag> tag;
  };
  // Wrapped errors keep the tag of what they wrap: a module failure tagged `kDocker` stays
  // `kDocker`, and a weights error is tagged as a transfer problem for a mismatch but not for a
  // cancellation.
  const std::vector<Case> cases = {
      {ImportError::rejected("no"), "no", std::nullopt},
      {ImportError::io_failure("disk"), "disk", ErrorReportTag::kStorageDisk},
      {ImportError::integrity_failure("bad"), "bad", ErrorReportTag::kModelTransfer},
      {ImportError::cancelled(), "Model folder import cancelled by the operator", std::nullopt},
      {ImportError::system_error("model import preflight task failed", "boom"),
       "model import preflight task failed: boom", ErrorReportTag::kUnhandled},
      {ImportError::internal("broken"), "broken", ErrorReportTag::kUnhandled},
      {ImportError::serialize("x"), "cannot serialize model import result: x", std::nullopt},
      {ImportError::module(ModuleError::bad_payload("p")), "bad payload: p", std::nullopt},
      {ImportError::module(ModuleError::failed("f", ErrorReportTag::kDocker)), "f",
       ErrorReportTag::kDocker},
      {ImportError::weights(mismatch), "digest differs", ErrorReportTag::kModelTransfer},
      {ImportError::weights(cache::WeightsError::cancelled()),
       cache::WeightsError::cancelled().display(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(import_error_failure_class(c.error), c.tag) << c.display;
    const ModuleError m = c.error.to_module_error();
    // The conversion flattens the kind: even the wrapped bad payload comes out as `kFailed`, and
    // only its text still says "bad payload: p".
    EXPECT_EQ(m.kind(), ModuleError::Kind::kFailed);
    EXPECT_EQ(m.to_string(), c.display);
    EXPECT_EQ(m.tag(), c.tag) << c.display;
  }
}

TEST(ImportOperationTest, CancelIsIdempotentAndALateWaiterCompletesAtOnce) {
  zorv::test::TestIo io;
  auto op = std::make_shared<ImportOperation>(ImportModelFolderPayload{});
  // The check is made before the cancel and called again at the end, so it has to look at the
  // operation's current state on each call.
  auto check = model_import_cancel_check(op);
  EXPECT_TRUE(check().has_value());

  auto [early_task, early] = start(io.get_executor(), wait_import_cancelled(op));
  // Lets the started wait run first, so that `done` being false means it is really waiting and not
  // merely unstarted.
  run_briefly(io);
  EXPECT_FALSE(early->done);
  cancel_import_operation(*op);
  cancel_import_operation(*op);
  ASSERT_TRUE(run_until(io, [&] { return early->done; }));
  EXPECT_TRUE(op->cancelled());

  // This wait begins after the cancel signal has been given, so it must see the stored state
  // instead of waiting for another signal.
  auto [late_task, late] = start(io.get_executor(), wait_import_cancelled(op));
  ASSERT_TRUE(run_until(io, [&] { return late->done; }));
  EXPECT_EQ(check().error().to_string(), "Model folder import cancelled by the operator");
}

TEST(ImportOperationTest, EveryWaiterGetsTheStoredResult) {
  zorv::test::TestIo io;
  auto op = std::make_shared<ImportOperation>(ImportModelFolderPayload{});
  // Two waits are pending before the result exists, so finishing has to wake both, not just one.
  auto [t1, first] = start(io.get_executor(), wait_import_operation_finished(op));
  auto [t2, second] = start(io.get_executor(), wait_import_operation_finished(op));
  run_briefly(io);
  EXPECT_FALSE(first->done);
  finish_import_operation(*op, ImportResult(pj::value("done")));
  finish_import_operation(*op, std::unexpected(ImportError::cancelled()));  // the first one stays
  ASSERT_TRUE(run_until(io, [&] { return first->done && second->done; }));
  EXPECT_EQ(*first->value, ImportResult(pj::value("done")));
  EXPECT_EQ(*second->value, ImportResult(pj::value("done")));
  // The result is kept after the earlier waiters have read it, so a wait begun now gets the same
  // value.
  auto [t3, later] = start(io.get_executor(), wait_import_operation_finished(op));
  ASSERT_TRUE(run_until(io, [&] { return later->done; }));
  EXPECT_EQ(*later->value, ImportResult(pj::value("done")));
}

// The last field of a published model tells whether it was already present; it changes the summary
// wording but not the status.
TEST(ImportOutcomeTest, StatusAndSummary) {
  const PublishedModel pub{"org/a", "rev1", 10, false};
  const PublishedModel present{"org/b", "rev2", 20, true};
  const FailedModel fail{"zorv/c", "disk full"};
  EXPECT_EQ(build_import_outcome("/s", {pub, present}, {}).status, ImportStatus::kCompleted);
  EXPECT_EQ(build_import_outcome("/s", {pub, present}, {}).summary,
            "org/a@rev1 — published; org/b@rev2 — already present");
  const auto partial = build_import_outcome("/s", {pub}, {fail});
  EXPECT_EQ(partial.status, ImportStatus::kPartial);
  EXPECT_EQ(partial.summary, "org/a@rev1 — published; zorv/c — failed: disk full");
  // With a failure, the status depends on whether anything was published: one success beside it
  // gives partial, none gives failed.
  EXPECT_EQ(build_import_outcome("/s", {}, {fail}).status, ImportStatus::kFailed);
  // No failures counts as completed even when nothing was published.
  const auto empty = build_import_outcome("/s", {}, {});
  EXPECT_EQ(empty.status, ImportStatus::kCompleted);
  EXPECT_EQ(empty.summary, "");
  // The comparison is on text, so key order matters as well as values. The operation id is passed
  // in separately, and the source path `/s` does not appear in the reply.
  EXPECT_EQ(json::to_compact(import_reply_json("op-1", partial)),
            R"({"operationId":"op-1","status":"partial","published":[{"hfRepo":"org/a",)"
            R"("revision":"rev1","sizeBytes":10,"outcome":"published"}],"failed":[{"hfRepo":)"
            R"("zorv/c","reason":"disk full"}],"summary":"org/a@rev1 — published; zorv/c — )"
            R"(failed: disk full"})");
}

}  // namespace
}  // namespace zorv::model_import
