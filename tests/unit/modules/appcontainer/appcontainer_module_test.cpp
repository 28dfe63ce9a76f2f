/*
 * Drives the app container module's commands to their end and checks status texts, refusals and
 * replies. Each test starts from a temporary directory that the fixture's context points into,
 * writes the manifest it needs there, and sends commands through the fixture's blocking helper.
 * The self-update function and the Docker options are constructor arguments, so tests swap in a
 * recorder or a throwing runner. Effects are checked in the reply and, for a manifest patch, again
 * in the files on disk.
 */
#include "modules/appcontainer/appcontainer_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <stdexcept>

#include "common/async/runtime.h"
#include "core/manifest.h"
#include "core/worker_state.h"
#include "handover/release.h"
#include "support/module_context.h"
#include "support/test_support.h"

namespace zorv::modules::appcontainer {
namespace {

namespace bj = boost::json;

// What the last self-update call received.
bj::value g_self_update_payload;

// Handed to the module by address, so it has no object to keep the payload in and stores it in the
// global. The "restart" flag in its reply shows the caller that the answer came from here.
boost::asio::awaitable<HandlerResult> recording_self_update(bj::value payload, ContextPtr) {
  g_self_update_payload = std::move(payload);
  co_return bj::value(bj::object{{"ok", true}, {"handover", false}, {"restart", true}});
}

class AppContainerModuleTest : public ::testing::Test {
 protected:
  // Sets paths only and writes no manifest, so a test that skips write_manifest runs the module
  // with none.
  void SetUp() override {
    ctx_->manifest_path = dir_ / "etc" / "manifest.json";
    ctx_->runtime_dir = dir_ / "run";
  }
  // The image and the paths go into the JSON unescaped, so a quote or backslash in them would
  // break the manifest. The cacheDisks path is the one the last test expects back as the models
  // path.
  void write_manifest(const std::string& image) {
    dir_.write("etc/manifest.json",
               R"({"image": ")" + image + R"(", "dataRoot": ")" + (dir_ / "data").string() +
                   R"(", "cacheDisks": [{"hostPath": ")" + (dir_ / "cache").string() + R"("}]})");
  }
  // Blocks until the handler's coroutine is done. The default payload is JSON null, not an empty
  // object.
  HandlerResult run(AppContainerModule& module, const char* command, bj::value payload = {}) {
    return rt_.block_on(module.handle(command, std::move(payload), ctx_));
  }

  test::TempDir dir_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
  // Declared last and so destroyed first, while the context and the directory its work may use
  // still exist.
  async::Runtime rt_{1};
};

// One module object is asked again after each rewrite of the manifest, so a status remembered from
// an earlier call would fail here.
TEST_F(AppContainerModuleTest, StatusSaysWhetherTheManifestDefinesAContainer) {
  AppContainerModule module;
  const ModuleStatus inert{"appcontainer", true, "inert (no app container in manifest)"};
  EXPECT_EQ(module.status(*ctx_), inert);  // no manifest
  dir_.write("etc/manifest.json", "{");
  EXPECT_EQ(module.status(*ctx_), inert);  // unreadable
  write_manifest("  ");
  EXPECT_EQ(module.status(*ctx_), inert);  // blank image
  write_manifest("example/app:1");
  EXPECT_EQ(module.status(*ctx_), (ModuleStatus{"appcontainer", true, "app container configured"}));
  // The manifest still names example/app:1, so the constructor flag alone turns the status to
  // unavailable.
  EXPECT_EQ(AppContainerModule(true).status(*ctx_),
            (ModuleStatus{"appcontainer", false,
                          "host application controls unavailable in process runtime"}));
}

TEST_F(AppContainerModuleTest, RefusalsBeforeAnyJob) {
  // No manifest exists yet, but the refusal names the process runtime and not the missing
  // container: the flag is decided first.
  AppContainerModule process(true);
  for (const char* command : {"cmd:host_apply", "cmd:host_update", "cmd:host_manifest"}) {
    EXPECT_EQ(run(process, command).error().to_string(),
              "capability unavailable: host application and self-update unavailable in process "
              "runtime");
  }
  AppContainerModule module;
  write_manifest(" ");
  EXPECT_EQ(
      run(module, "cmd:host_apply").error(),
      ModuleError::failed("no app container in manifest (this node runs GPU workloads only)"));
  // Without an app container the worker updates itself; that is not built yet.
  EXPECT_EQ(run(module, "cmd:host_update").error().to_string(), "not implemented: cmd:host_update");
  // A missing "patch" key and one holding null are refused with different texts, so the two checks
  // stay distinct.
  EXPECT_EQ(run(module, "cmd:host_manifest", bj::object{}).error().to_string(),
            "cmd:host_manifest requires a 'patch' object");
  EXPECT_EQ(run(module, "cmd:host_manifest", bj::parse(R"({"patch": null})")).error().to_string(),
            "patch must be a JSON object");
  EXPECT_EQ(run(module, "cmd:docker_inspect").error().to_string(),
            "capability unavailable: appcontainer owns no command cmd:docker_inspect");
}

TEST_F(AppContainerModuleTest, HostUpdateWithoutAContainerGoesToTheSelfUpdate) {
  AppContainerModule module(false, &recording_self_update);
  const bj::value payload = bj::parse(R"({"url": "https://rel.example/w"})");
  // No manifest was written, which counts as having no app container, so the command reaches the
  // function given to the constructor. The payload is passed as a copy, leaving the original to
  // compare with what was recorded.
  auto reply = run(module, "cmd:host_update", payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("restart"), true);
  EXPECT_EQ(g_self_update_payload, payload);
}

// The module the sessions build runs the worker's own update: this test program embeds no update
// key, so the update is refused as not configured; the data gateway's ports come from the
// environment.
TEST_F(AppContainerModuleTest, TheSessionsModuleRunsTheWorkerSelfUpdate) {
  // Both variables must be set before self_update_inputs reads them: "off" disables the gateway
  // and the text "9100" becomes the number 9100.
  test::ScopedEnv gateway("ZORV_DATA_GATEWAY", "off");
  test::ScopedEnv port("ZORV_DATA_PORT", "9100");
  ctx_->config.controller_urls = {"wss://ctl.example:8443"};
  const auto inputs = self_update_inputs(*ctx_);
  EXPECT_FALSE(inputs.data_gateway_enabled);
  EXPECT_EQ(inputs.base_data_port, 9100);
  EXPECT_EQ(inputs.runtime_dir, ctx_->runtime_dir);
  EXPECT_EQ(inputs.controller_url, "wss://ctl.example:8443");
  // With an embedded key the refusal below would not come. The checks above have already run by
  // then and hold for either build.
  if (handover::embedded_update_public_key()) GTEST_SKIP() << "this build embeds an update key";
  AppContainerModule module(false, &worker_self_update);
  EXPECT_EQ(run(module, "cmd:host_update").error().to_string(),
            "capability unavailable: self-update is not configured (no signing key embedded)");
}

// An exception escaping the job is a bug; the controller still gets an answer naming it.
TEST_F(AppContainerModuleTest, APanickingJobIsAnswered) {
  write_manifest("example/app:1");
  std::filesystem::create_directories(dir_ / "cache");
  hostapps::ReplaceOptions options;
  // A Docker failure is normally returned as the error string of the std::expected. Throwing
  // instead takes the path for escaped exceptions, and the exception's text must appear after
  // "apply task panicked: ".
  options.docker =
      [](std::span<const std::string>) -> std::expected<hostapps::DockerOutput, std::string> {
    throw std::runtime_error("docker runner broke");
  };
  AppContainerModule module(false, &self_update_not_built, options);
  EXPECT_EQ(run(module, "cmd:host_apply").error(),
            ModuleError::failed("apply task panicked: docker runner broke"));
}

TEST_F(AppContainerModuleTest, HostManifestAppliesThePatchAndRecordsTheModelsPath) {
  write_manifest("example/app:1");
  AppContainerModule module;
  auto reply = run(module, "cmd:host_manifest", bj::parse(R"({"patch": {"cluster": "east"}})"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->at("ok"), true);
  EXPECT_EQ(reply->at("manifest").at("cluster"), "east");
  // Reads the manifest back from disk, since the reply alone would not show that the patch was
  // saved.
  EXPECT_EQ(deserialize_manifest(ctx_->manifest_path)->cluster, "east");
  // The patch sets only the cluster; the recorded path comes from the manifest's cacheDisks entry,
  // and the state file lies beside the manifest.
  EXPECT_EQ(read_worker_local_state(dir_ / "etc" / "worker-state.json")->local_models_path,
            (dir_ / "cache").string());
}

}  // namespace
}  // namespace zorv::modules::appcontainer
