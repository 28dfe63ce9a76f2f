#include "modules/model_import/model_import_module.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/async/runtime.h"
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

class ModelImportModuleTest : public ::testing::Test {
 protected:
  ModelImportModuleTest() {
    stdfs::create_directories(base_ / "primary/hub");
    ctx_->manifest_path = base_ / "etc/manifest.json";
  }

  // Runs one command to its end.
  HandlerResult run(ModelImportModule& module, std::string command, pj::value payload) {
    auto [task, out] =
        start(io_.get_executor(), module.handle(std::move(command), std::move(payload), ctx_));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    return *out->value;
  }
  static std::string error_of(const HandlerResult& r) {
    return r ? std::string("succeeded") : r.error().to_string();
  }

  zorv::test::TempDir tmp_;
  stdfs::path base_ = stdfs::canonical(tmp_.path());
  zorv::test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (base_ / "primary").string()};
  zorv::test::ScopedEnv manifest_env_{"ZORV_MANIFEST_PATH", (base_ / "etc/manifest.json").string()};
  zorv::test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = zorv::test::module_context();
};

TEST_F(ModelImportModuleTest, StatusCommandsAndShellAnswers) {
  ModelImportModule docker;
  ModelImportModule process(true);
  EXPECT_EQ(docker.status(*ctx_),
            (ModuleStatus{"model_import", true, "local model-folder import available"}));
  EXPECT_EQ(
      process.status(*ctx_),
      (ModuleStatus{"model_import", false, "local model import unavailable in process runtime"}));
  const std::vector<std::string_view> commands(docker.commands().begin(), docker.commands().end());
  EXPECT_EQ(commands, (std::vector<std::string_view>{
                          "cmd:probe_model_folder", "cmd:import_model_folder",
                          "cmd:delete_model_folder_units", "cmd:cancel_model_import"}));
  for (const char* c :
       {"cmd:import_model_folder", "cmd:delete_model_folder_units", "cmd:cancel_model_import"}) {
    EXPECT_EQ(error_of(run(docker, c, pj::object{})), std::string("not implemented: ") + c);
  }
  EXPECT_EQ(error_of(run(docker, "cmd:probe_origin", pj::object{})),
            "capability unavailable: model_import owns no command cmd:probe_origin");
}

TEST_F(ModelImportModuleTest, ProbeReadsAStrictPayload) {
  ModelImportModule module;
  const auto source = base_ / "weights";
  test::make_file(source / "model.bin", 12);
  auto answer = run(module, "cmd:probe_model_folder", pj::object{{"path", source.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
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
  EXPECT_EQ(error_of(run(module, "cmd:probe_model_folder", pj::object{{"path", "/etc/ssl"}})),
            "source folder is outside the fixed browse scope and cache roots");
}

TEST_F(ModelImportModuleTest, AnAbortedProbeLetsGoOfEverything) {
  const auto source = base_ / "big";
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 200; ++f)
      test::make_file(source / std::to_string(d) / std::to_string(f), 1);
  }
  auto module = std::make_shared<ModelImportModule>();
  auto [task, out] =
      start(io_.get_executor(),
            module->handle("cmd:probe_model_folder", pj::object{{"path", source.string()}}, ctx_));
  io_.poll();
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  module.reset();
  ASSERT_TRUE(run_until(io_, [] { return async::blocking_jobs_pending() == 0; }));
  EXPECT_EQ(ctx_.use_count(), 1);
}

TEST_F(ModelImportModuleTest, SessionEndCancelsEveryOperationAndWaitsForIt) {
  ModelImportModule module;
  auto op = std::make_shared<ImportOperation>(ImportModelFolderPayload{.operation_id = "op-1"});
  module.operations()->update([&](auto& ops) { ops.emplace("op-1", op); });
  auto [task, end] = start(io_.get_executor(), module.on_session_end());
  async::test_util::run_briefly(io_);
  EXPECT_TRUE(op->cancelled());
  EXPECT_FALSE(end->done);  // still waiting for the operation to finish
  finish_import_operation(*op, std::unexpected(ImportError::cancelled()));
  ASSERT_TRUE(run_until(io_, [&] { return end->done; }));
}

}  // namespace
}  // namespace zorv::model_import
