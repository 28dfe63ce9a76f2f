/*
 * Drives the model_import commands (probe, import, cancel and delete) and the session's end
 * against folders under a temporary base. A test starts the coroutine that the module returns and
 * pumps the fixture's io context until its outcome is recorded. Tests about waiting put an
 * ImportOperation into the module's operations map themselves and end it with
 * finish_import_operation, so they decide when waiters wake; others let a real import copy into
 * the temporary primary cache. Import and delete requests are built from a preflight probe,
 * because they must repeat the canonical path it reported.
 */
#include "modules/model_import/model_import_module.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "common/async/runtime.h"
#include "import/import_job.h"
#include "import/import_staging.h"
#include "import/source.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/import/import_fixtures.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

namespace pj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

// Declaration order matters: base_ is resolved from tmp_, and both environment overrides are built
// from base_. Destruction runs backwards, so the context and the io go before the overrides and
// the temporary folder do.
class ModelImportModuleTest : public ::testing::Test {
 protected:
  // The members are ready by the time this body runs. The hub starts out existing but empty, and
  // the context gets the same manifest path that ZORV_MANIFEST_PATH carries.
  ModelImportModuleTest() {
    stdfs::create_directories(base_ / "primary/hub");
    ctx_->manifest_path = base_ / "etc/manifest.json";
  }

  // Runs one command to its end.
  HandlerResult run(ModelImportModule& module, std::string command, pj::value payload) {
    // The started coroutine leaves its result in `out` only once the loop has been pumped, which
    // makes run() synchronous for the tests. Commands that have to stay pending are started by
    // hand instead.
    auto [task, out] =
        start(io_.get_executor(), module.handle(std::move(command), std::move(payload), ctx_));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    return *out->value;
  }
  // A success becomes a text too, so a comparison with an expected error fails readably instead of
  // reading an error that is not there.
  static std::string error_of(const HandlerResult& r) {
    return r ? std::string("succeeded") : r.error().to_string();
  }

  zorv::test::TempDir tmp_;
  // Canonical, because tests compare paths with those the module resolves; a temporary folder
  // reached through a symlink would give a different text.
  stdfs::path base_ = stdfs::canonical(tmp_.path());
  // Keeps imports inside the temporary folder: what they publish lands under primary/hub.
  zorv::test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (base_ / "primary").string()};
  zorv::test::ScopedEnv manifest_env_{"ZORV_MANIFEST_PATH", (base_ / "etc/manifest.json").string()};
  zorv::test::TestIo io_;
  // Shared with the commands, so its use count tells whether an aborted one still holds on to it.
  std::shared_ptr<ModuleContext> ctx_ = zorv::test::module_context();
};

TEST_F(ModelImportModuleTest, StatusCommandsAndShellAnswers) {
  ModelImportModule docker;
  // The flag selects the process runtime, in which status() reports the module as unavailable.
  ModelImportModule process(true);
  EXPECT_EQ(docker.status(*ctx_),
            (ModuleStatus{"model_import", true, "local model-folder import available"}));
  EXPECT_EQ(
      process.status(*ctx_),
      (ModuleStatus{"model_import", false, "local model import unavailable in process runtime"}));
  // Copied into a vector to compare the whole list: a missing, extra or reordered command fails.
  const std::vector<std::string_view> commands(docker.commands().begin(), docker.commands().end());
  EXPECT_EQ(commands, (std::vector<std::string_view>{
                          "cmd:probe_model_folder", "cmd:import_model_folder",
                          "cmd:delete_model_folder_units", "cmd:cancel_model_import"}));
  // An empty object shows which missing field a command reports first: operationId for import and
  // cancel, path for delete.
  EXPECT_EQ(error_of(run(docker, "cmd:import_model_folder", pj::object{})),
            "bad payload: missing field `operationId`");
  EXPECT_EQ(error_of(run(docker, "cmd:delete_model_folder_units", pj::object{})),
            "bad payload: missing field `path`");
  EXPECT_EQ(error_of(run(docker, "cmd:cancel_model_import", pj::object{})),
            "bad payload: missing field `operationId`");
  EXPECT_EQ(error_of(run(docker, "cmd:probe_origin", pj::object{})),
            "capability unavailable: model_import owns no command cmd:probe_origin");
}

TEST_F(ModelImportModuleTest, ProbeReadsAStrictPayload) {
  ModelImportModule module;
  const auto source = base_ / "weights";
  test::make_file(source / "model.bin", 12);
  auto answer = run(module, "cmd:probe_model_folder", pj::object{{"path", source.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  // The same check called directly supplies the reference, so the command may neither add to nor
  // drop anything from the probe's record.
  auto expected = validate_import_source(std::nullopt, source.string(), never_cancelled());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*answer, to_json(*expected));
  // The array form of the record.
  EXPECT_EQ(run(module, "cmd:probe_model_folder", pj::array{source.string()}), answer);
  EXPECT_EQ(error_of(run(module, "cmd:probe_model_folder",
                         pj::object{{"path", source.string()}, {"verbose", true}})),
            "bad payload: unknown field `verbose`, expected `path`");
  EXPECT_EQ(error_of(run(module, "cmd:probe_model_folder", pj::object{})),
            "bad payload: missing field `path`");
  EXPECT_EQ(error_of(run(module, "cmd:probe_model_folder", pj::object{{"path", "weights"}})),
            "bad payload: path must be absolute");
  // /etc is absolute, so it passes the payload check that stopped "weights" and fails on scope
  // instead, with a text that has no "bad payload" prefix.
  EXPECT_EQ(error_of(run(module, "cmd:probe_model_folder", pj::object{{"path", "/etc"}})),
            "source folder is outside the fixed browse scope and cache roots");
}

TEST_F(ModelImportModuleTest, AnAbortedProbeLetsGoOfEverything) {
  const auto source = base_ / "big";
  // 20 folders of 200 files make 4000 entries to walk, which gives the abort a good chance of
  // landing while the probe is still at work.
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 200; ++f)
      test::make_file(source / std::to_string(d) / std::to_string(f), 1);
  }
  auto module = std::make_shared<ModelImportModule>();
  auto [task, out] =
      start(io_.get_executor(),
            module->handle("cmd:probe_model_folder", pj::object{{"path", source.string()}}, ctx_));
  // Gives the command a first run, so that the abort meets a probe under way and not one that has
  // yet to start.
  io_.poll();
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  // The command being done does not mean its blocking job is. The module goes first and the pool
  // is drained next, so that only a leftover of the aborted probe could still hold ctx_.
  module.reset();
  ASSERT_TRUE(run_until(io_, [] { return async::blocking_jobs_pending() == 0; }));
  // The one owner left is the fixture; a job or coroutine frame that kept its copy would make it
  // two or more.
  EXPECT_EQ(ctx_.use_count(), 1);
}

TEST_F(ModelImportModuleTest, SessionEndCancelsEveryOperationAndWaitsForIt) {
  ModelImportModule module;
  auto op = std::make_shared<ImportOperation>(ImportModelFolderPayload{.operation_id = "op-1"});
  // Registered directly, so no import drives the operation and it ends only when the test finishes
  // it.
  module.operations()->update([&](auto& ops) { ops.emplace("op-1", op); });
  auto [task, end] = start(io_.get_executor(), module.on_session_end());
  async::test_util::run_briefly(io_);
  // Cancelling only raises a flag. The session's end must go on waiting until an outcome is
  // recorded, which finish_import_operation does below.
  EXPECT_TRUE(op->cancelled());
  EXPECT_FALSE(end->done);  // still waiting for the operation to finish
  finish_import_operation(*op, std::unexpected(ImportError::cancelled()));
  ASSERT_TRUE(run_until(io_, [&] { return end->done; }));
}

// A raw folder probed as the controller would, and the request that imports all of it.
class ModelImportCommandTest : public ModelImportModuleTest {
 protected:
  // The files must exist before the probe, since expected_ records what it found and later
  // requests are built from it.
  ModelImportCommandTest() {
    test::make_file(raw() / "model.safetensors", 2048);
    test::make_file(raw() / "config.json", 10);
    expected_ = validate_import_source(std::nullopt, raw().string(), never_cancelled()).value();
  }
  stdfs::path raw() const { return base_ / "weights"; }

  // A valid request that the tests then bend. The slug comes from the probe: the folder `weights`
  // is published as zorv/weights, in the hub folder models--zorv--weights.
  pj::object request(std::string id = "op-1") const {
    pj::array ids;
    for (const auto& u : expected_.units) ids.emplace_back(u.id);
    return pj::object{{"operationId", id},
                      {"path", expected_.canonical_path},
                      {"mode", "copy"},
                      {"slug", *expected_.suggested_slug},
                      {"expected", to_json(expected_)},
                      {"selectedUnitIds", ids}};
  }

  ProbeModelFolderResponse expected_;
};

// A row breaks one field of a valid request, so the error can be tied to that field. The trailing
// slash still names the same folder but is refused, because the path is compared as text with the
// canonical one.
TEST_F(ModelImportCommandTest, RequestChecksRunBeforeAnythingIsRegistered) {
  ModelImportModule module;
  struct Case {
    const char* name;
    std::function<void(pj::object&)> change;
    std::string error;
  } cases[] = {
      {"blank id", [](pj::object& r) { r["operationId"] = "  "; },
       "bad payload: operationId must contain 1 to 128 characters"},
      {"trailing slash",
       [](pj::object& r) { r["path"] = std::string(r["path"].as_string()) + "/"; },
       "bad payload: path must equal the canonical path returned by the preflight"},
      {"no slug", [](pj::object& r) { r.erase("slug"); },
       "bad payload: slug is required for raw weights"},
      {"slug not normal", [](pj::object& r) { r["slug"] = "My Model"; },
       "bad payload: slug must already be normalized by the private model rule"},
      {"digest upper case", [](pj::object& r) { r["expectedRootSha256"] = std::string(64, 'A'); },
       "bad payload: expectedRootSha256 must be a lowercase sha256 digest"},
      {"unknown mode", [](pj::object& r) { r["mode"] = "rsync"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's change does not leak into the next.
    auto r = request();
    c.change(r);
    const auto answer = run(module, "cmd:import_model_folder", r);
    ASSERT_FALSE(answer.has_value());
    // An empty text in the table means that only the prefix is checked, as for the unknown mode.
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(answer.error().to_string().starts_with("bad payload: "));
    }
    // An entry left behind by a refused request would block later imports, which are turned away
    // while another operation is registered.
    EXPECT_TRUE(module.operations()->update([](auto& ops) { return ops.empty(); }));
  }
}

TEST_F(ModelImportCommandTest, IdenticalRequestsShareOneOperationAndOthersAreRefused) {
  ModelImportModule module;
  // Parsed from the same JSON that the commands will send, so the plans are equal and the commands
  // join this operation instead of being refused.
  const auto parsed = json::read<ImportModelFolderPayload>(pj::value(request())).value();
  // A running operation nobody drives: the test finishes it.
  auto op = std::make_shared<ImportOperation>(parsed);
  module.operations()->update([&](auto& ops) { ops.emplace("op-1", op); });

  auto [t1, first] =
      start(io_.get_executor(), module.handle("cmd:import_model_folder", request(), ctx_));
  auto [t2, second] =
      start(io_.get_executor(), module.handle("cmd:import_model_folder", request(), ctx_));
  // The same id with any field changed is another plan.
  auto reordered = request();
  reordered["slug"] = "other";
  EXPECT_EQ(error_of(run(module, "cmd:import_model_folder", reordered)),
            "model import operation op-1 is already running with a different plan");
  // Only the id differs here, and the refusal is another one: op-2 may not start while op-1 is
  // active, whatever its plan.
  EXPECT_EQ(error_of(run(module, "cmd:import_model_folder", request("op-2"))),
            "model import operation op-1 is already active on this node");
  async::test_util::run_briefly(io_);
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);

  // The reply is made up. Getting exactly this value back shows that both commands took it from
  // the shared operation and ran no import of their own.
  const pj::value reply = pj::object{{"operationId", "op-1"}, {"status", "completed"}};
  finish_import_operation(*op, reply);
  ASSERT_TRUE(run_until(io_, [&] { return first->done && second->done; }));
  EXPECT_EQ(*first->value, HandlerResult(reply));
  EXPECT_EQ(*second->value, HandlerResult(reply));
}

TEST_F(ModelImportCommandTest, CancelAnswersAfterTheOperationEnded) {
  ModelImportModule module;
  // An id that is not registered is a normal answer with stopped false, not an error, and there is
  // nothing to wait for.
  EXPECT_EQ(run(module, "cmd:cancel_model_import", pj::object{{"operationId", "nope"}}),
            HandlerResult(pj::object{{"operationId", "nope"}, {"stopped", false}}));
  auto op = std::make_shared<ImportOperation>(ImportModelFolderPayload{.operation_id = "op-1"});
  module.operations()->update([&](auto& ops) { ops.emplace("op-1", op); });
  auto [task, cancel] =
      start(io_.get_executor(),
            module.handle("cmd:cancel_model_import", pj::object{{"operationId", "op-1"}}, ctx_));
  async::test_util::run_briefly(io_);
  // The flag goes up at once while the answer is held back, so stopped true tells the caller that
  // the operation is over and not merely asked to end.
  EXPECT_TRUE(op->cancelled());
  EXPECT_FALSE(cancel->done);
  finish_import_operation(*op, std::unexpected(ImportError::cancelled()));
  ASSERT_TRUE(run_until(io_, [&] { return cancel->done; }));
  EXPECT_EQ(*cancel->value, HandlerResult(pj::object{{"operationId", "op-1"}, {"stopped", true}}));
}

TEST_F(ModelImportCommandTest, ImportRunsToItsReplyAndADroppedCommandLeavesItRunning) {
  {
    ModelImportModule module;
    const auto answer = run(module, "cmd:import_model_folder", request());
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->at("status"), "completed");
    EXPECT_EQ(answer->at("published").as_array().at(0).at("hfRepo"), "zorv/weights");
    // By the time the reply arrives the operation has left the map, which makes room for the next
    // import.
    EXPECT_TRUE(module.operations()->update([](auto& ops) { return ops.empty(); }));
  }
  // The first import published into this hub. Emptying it makes the existence check at the end
  // speak for the second import alone.
  stdfs::remove_all(base_ / "primary/hub");
  stdfs::create_directories(base_ / "primary/hub");

  auto module = std::make_shared<ModelImportModule>();
  auto [task, out] =
      start(io_.get_executor(), module->handle("cmd:import_model_folder", request("op-2"), ctx_));
  // Lets the command register its operation before the abort; the lookup below relies on finding
  // it.
  io_.poll();
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  // Copies the shared pointer out of the map, so op stays valid after the import removes its
  // entry. Aborting the command drops just the waiter: the operation must still be there,
  // uncancelled.
  auto op = module->operations()->update(
      [](auto& ops) { return ops.empty() ? nullptr : ops.begin()->second; });
  ASSERT_TRUE(op);
  EXPECT_FALSE(op->cancelled());
  // Nobody waits for op-2 any more, so its leaving the map is the sign that it has ended.
  ASSERT_TRUE(run_until(
      io_, [&] { return module->operations()->update([](auto& ops) { return ops.empty(); }); }));
  EXPECT_TRUE(stdfs::exists(base_ / "primary/hub/models--zorv--weights"));
}

// An import whose blocking job throws still ends: the command, a cancel and the session's end
// waiting for it are all answered, the command with the failed task's text.
TEST_F(ModelImportCommandTest, AJobThatThrowsLeavesNobodyWaiting) {
  // Atomic, because the blocking job sets it on its own thread while the test's loop reads it.
  std::atomic<bool> entered{false};
  std::promise<void> release;
  // A shared_future can be copied into the hook, where a plain future could only be moved.
  std::shared_future<void> released = release.get_future().share();
  // Holds the job still until the waiters have gathered, then makes it fail.
  set_import_job_hook([&entered, released] {
    entered = true;
    released.wait();
    throw std::runtime_error("injected fault");
  });
  // The hook outlives this scope unless it is removed, and it refers to `entered` on this stack.
  // The guard clears it on a failed ASSERT too, and before `entered` goes, being declared later.
  struct Unhook {
    ~Unhook() { set_import_job_hook(nullptr); }
  } unhook;

  ModelImportModule module;
  auto [t1, import] =
      start(io_.get_executor(), module.handle("cmd:import_model_folder", request(), ctx_));
  // With the job inside the hook the operation is surely registered; a cancel sent earlier might
  // not find it and answer stopped false.
  ASSERT_TRUE(run_until(io_, [&] { return entered.load(); }));
  auto [t2, cancel] =
      start(io_.get_executor(),
            module.handle("cmd:cancel_model_import", pj::object{{"operationId", "op-1"}}, ctx_));
  auto [t3, end] = start(io_.get_executor(), module.on_session_end());
  async::test_util::run_briefly(io_);
  EXPECT_FALSE(import->done || cancel->done || end->done);

  release.set_value();
  ASSERT_TRUE(run_until(io_, [&] { return import->done && cancel->done && end->done; }));
  // The fault decides the outcome although a cancel came first. The cancel still answers stopped
  // true, because the operation did end.
  EXPECT_EQ(error_of(*import->value), "primary model hub task failed: injected fault");
  EXPECT_EQ(*cancel->value, HandlerResult(pj::object{{"operationId", "op-1"}, {"stopped", true}}));
  EXPECT_TRUE(module.operations()->update([](auto& ops) { return ops.empty(); }));
}

TEST_F(ModelImportCommandTest, DeleteChecksAndRemovesTheRawSource) {
  ModelImportModule module;
  pj::array ids{expected_.units[0].id};
  pj::object r{{"path", expected_.canonical_path},
               {"expected", to_json(expected_)},
               {"selectedUnitIds", ids}};
  // The variants are copies with one change, so r stays valid for the real deletion below, which
  // also shows that the refused requests removed nothing.
  auto referenced = r;
  referenced["expected"].as_object()["sourceOwnership"] = "referenced";
  EXPECT_EQ(error_of(run(module, "cmd:delete_model_folder_units", referenced)),
            "bad payload: referenced cache sources are read-only");
  auto moved = r;
  moved["path"] = (base_ / "elsewhere").string();
  EXPECT_EQ(error_of(run(module, "cmd:delete_model_folder_units", moved)),
            "bad payload: path must equal the canonical path returned by the cleanup probe");
  EXPECT_EQ(
      run(module, "cmd:delete_model_folder_units", r),
      HandlerResult(pj::object{{"deletedUnitIds", ids}, {"alreadyAbsentUnitIds", pj::array{}}}));
  EXPECT_FALSE(stdfs::exists(raw()));
  // Repeating the request succeeds though the source is gone: the id moves from deletedUnitIds to
  // alreadyAbsentUnitIds, so a caller can retry after losing an answer.
  EXPECT_EQ(
      run(module, "cmd:delete_model_folder_units", r),
      HandlerResult(pj::object{{"deletedUnitIds", pj::array{}}, {"alreadyAbsentUnitIds", ids}}));
}

}  // namespace
}  // namespace zorv::model_import
