/*
 * Checks the list of modules as a whole: build_modules() must agree by position with
 * module_table(), and each command must belong to one module. Further tests send commands through
 * the dispatcher or straight to a module's handle(), driving the coroutine on a TestIo until an
 * answer is there. They cover repeated payload members, the modules still marked as shells, and
 * the effect of the engine runtime on hardware writes. Several tests address modules by fixed
 * index, so a change of order has to be carried through all of them.
 */
#include "modules/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "common/json/json.h"
#include "core/ws_message.h"
#include "link/dispatcher.h"
#include "modules/apps/apps_module.h"
#include "modules/discovery_relay/discovery_relay.h"
#include "modules/docker/docker_module.h"
#include "modules/gpu_reintegration/gpu_reintegration_module.h"
#include "modules/hwctl/hwctl_module.h"
#include "modules/led/led.h"
#include "modules/model_transfer/model_transfer_module.h"
#include "modules/pcie/pcie_module.h"
#include "modules/registry/registry_module.h"
#include "modules/staging/staging_module.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::modules {
namespace {

using async::test_util::run_until;
using async::test_util::start;

// The same order is expected from the built modules and from the table, because the tests use one
// index for both. Adding or moving a module means updating this list and the fixed indices below.
TEST(RegistryTest, SixteenModulesInOrder) {
  const std::vector<std::string_view> want = {"discovery_relay",
                                              "monitor",
                                              "gpu_reintegration",
                                              "model_transfer",
                                              "docker",
                                              "hwctl",
                                              "pcie",
                                              "led",
                                              "host",
                                              "model_import",
                                              "registry",
                                              "appcontainer",
                                              "apps",
                                              "selfupdate",
                                              "staging",
                                              "bench"};
  const ModuleList modules = build_modules();
  // Both sizes are asserted before the loop, which indexes the two lists with the bounds of the
  // expected one.
  ASSERT_EQ(modules.size(), want.size());
  ASSERT_EQ(module_table().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(modules[i]->name(), want[i]);
    EXPECT_EQ(module_table()[i].name, want[i]);
    const auto commands = modules[i]->commands();
    // With both end iterators given, std::equal also fails on different lengths, so a command
    // missing at the end of either list is noticed.
    EXPECT_TRUE(std::equal(commands.begin(), commands.end(), module_table()[i].commands.begin(),
                           module_table()[i].commands.end()))
        << want[i];
  }
  // Built subsystems replace their shells.
  EXPECT_NE(dynamic_cast<discovery_relay::DiscoveryRelayModule*>(modules[0].get()), nullptr);
  // The name alone cannot tell a real module from a shell, hence the cast to the concrete type.
  // Index 5 is hwctl in the list above, and likewise for the other indices; the shell flag in the
  // table must agree with the type.
  EXPECT_NE(dynamic_cast<hwctl::HwctlModule*>(modules[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<led::LedModule*>(modules[7].get()), nullptr);
  EXPECT_FALSE(module_table()[0].shell);
  EXPECT_NE(dynamic_cast<pcie::PcieModule*>(modules[6].get()), nullptr);
  EXPECT_FALSE(module_table()[5].shell);
  EXPECT_FALSE(module_table()[6].shell);
  EXPECT_NE(dynamic_cast<gpu_reintegration::GpuReintegrationModule*>(modules[2].get()), nullptr);
  EXPECT_FALSE(module_table()[2].shell);
  EXPECT_FALSE(module_table()[7].shell);
  EXPECT_NE(dynamic_cast<staging::StagingModule*>(modules[14].get()), nullptr);
  EXPECT_FALSE(module_table()[14].shell);
  EXPECT_NE(dynamic_cast<docker_module::DockerModule*>(modules[4].get()), nullptr);
  EXPECT_FALSE(module_table()[4].shell);
  EXPECT_NE(dynamic_cast<model_transfer::ModelTransferModule*>(modules[3].get()), nullptr);
  EXPECT_FALSE(module_table()[3].shell);
  EXPECT_NE(dynamic_cast<apps::AppsModule*>(modules[12].get()), nullptr);
  EXPECT_FALSE(module_table()[12].shell);
  EXPECT_NE(dynamic_cast<registry::RegistryModule*>(modules[10].get()), nullptr);
  EXPECT_FALSE(module_table()[10].shell);
}

TEST(RegistryTest, EveryCommandHasExactlyOneOwner) {
  // The views stay in the map after the loop has destroyed the modules, so names and commands must
  // live in storage that does not belong to a module object.
  std::map<std::string_view, std::string_view> owner;
  for (const auto& module : build_modules()) {
    ASSERT_FALSE(module->commands().empty()) << module->name();
    for (std::string_view command : module->commands()) {
      EXPECT_TRUE(command.starts_with("cmd:")) << command;
      // On a duplicate, emplace keeps the first entry, so it->second is the earlier owner and the
      // message can name both modules.
      auto [it, fresh] = owner.emplace(command, module->name());
      EXPECT_TRUE(fresh) << command << " in " << it->second << " and " << module->name();
    }
  }
  // Has to be raised or lowered whenever a command is added or removed. It is checked before the
  // lookups with [] below, which would insert an empty entry for an unknown command and change the
  // size.
  EXPECT_EQ(owner.size(), 70u);
  EXPECT_FALSE(owner.contains("cmd:host_status"));  // answered by the dispatcher itself
  EXPECT_FALSE(owner.contains("cmd:extend_stage_sources"));
  EXPECT_EQ(owner["cmd:http_forward"], "docker");
  EXPECT_EQ(owner["cmd:pull_inventory"], "staging");
  EXPECT_EQ(owner["cmd:host_led_refresh"], "led");
  EXPECT_EQ(owner["cmd:gpu_details"], "hwctl");
}

// A payload that names a member twice, from the frame through the dispatcher to the owning module:
// each command refuses it in the form of its other reading errors, or reads past it.
TEST(RegistryTest, RepeatedPayloadMembersMeetEachCommandsOwnReading) {
  ::zorv::test::TestIo io;
  ::zorv::test::TempDir dir;
  // The context sends into this queue, which is where the answers are picked up.
  OutboundChannel channel = make_outbound_queue();
  auto ctx = ::zorv::test::module_context("node-1", channel.sender);
  ctx->manifest_path = dir.path() / "manifest.json";
  ctx->runtime_dir = dir.path();
  const auto modules = std::make_shared<const ModuleList>(build_modules());
  struct Case {
    const char* command;
    const char* payload;
    const char* answer;
  };
  // The first two commands put "bad payload: " before the message and the third does not, as each
  // keeps the form of its own reading errors. The second payload repeats host with the same value,
  // so a repeat is refused even when the values agree.
  const Case cases[] = {
      {"cmd:launch_recipe", R"({"name":"a","name":"b"})",
       R"({"requestId":"r","success":false,"error":"bad payload: duplicate field `name`"})"},
      {"cmd:probe_model_transfer", R"({"host":"a/b","port":1,"timeoutMs":5,"host":"a/b"})",
       R"({"requestId":"r","success":false,"error":"bad payload: duplicate field `host`"})"},
      {"cmd:update_inference_pressure", R"({"active":true,"active":false})",
       R"({"requestId":"r","success":false,"error":"duplicate field `active`"})"},
  };
  // Carries one command the whole way: text frame, parser, dispatcher, module, outbound queue. It
  // takes one message per call, so anything left in the queue would be mistaken for the answer to
  // the next command.
  auto answer = [&](std::string_view command, std::string_view payload) -> std::string {
    // The payload is pasted in as raw text, because a parsed JSON object could no longer hold the
    // same member twice.
    auto m = parse_ws_message(fmt::format(
        R"({{"type":"{}","requestId":"r","payload":{},"timestamp":1}})", command, payload));
    if (!m) return "unreadable frame";
    // The repeated key travels beside the payload as an argument of its own, since the parsed
    // payload no longer shows it.
    async::spawn(
        io.get_executor(),
        dispatch_module_command(modules, ctx, m->type, "r", std::move(m->payload),
                                default_nvml_write_blocker, std::move(m->payload_repeated_key)));
    // A full round ends when something is queued; a command that never answers turns into a text
    // that matches no expected answer.
    if (!run_until(io, [&] { return channel.sender->size() > 0; })) return "no answer";
    auto sent = channel.receiver.try_receive();
    return sent ? json::to_compact(sent->payload) : "no answer";
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.payload), c.answer) << c.command;
  // The status command ignores its payload, repeated members and all.
  EXPECT_TRUE(answer("cmd:model_transfer_status", R"({"a":1,"a":2})")
                  .starts_with(R"({"requestId":"r","success":true,)"));
}

TEST(RegistryTest, EachSessionGetsFreshModules) {
  const ModuleList a = build_modules();
  const ModuleList b = build_modules();
  // Both lists are alive at the same time, so equal addresses could only mean a shared module.
  // Sharing would carry state from one session into the next.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].get(), b[i].get());
}

// Every module the table marks as a shell answers each of its commands "not implemented" and
// refuses a command it does not list.
TEST(ShellModuleTest, ShellsAnswerEveryCommandAsNotImplemented) {
  ::zorv::test::TestIo io;
  const ContextPtr ctx = ::zorv::test::module_context();
  // Returns the handler's outcome, or an error of its own when the coroutine did not finish, so
  // that callers can go on to compare errors.
  auto run = [&](Module& module, std::string command) {
    auto [task, out] =
        start(io.get_executor(), module.handle(std::move(command), boost::json::object(), ctx));
    EXPECT_TRUE(run_until(io, [&] { return out->done; }));
    return out->value.value_or(std::unexpected(ModuleError::failed("did not finish")));
  };
  const ModuleList modules = build_modules();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // The table decides what is tested here: a module whose shell flag is cleared drops out
    // without any change to this test.
    if (!module_table()[i].shell) continue;
    Module& shell = *modules[i];
    SCOPED_TRACE(std::string(shell.name()));
    // A shell reports itself as available even though none of its commands work; only the detail
    // text tells the difference.
    EXPECT_EQ(shell.status(*ctx),
              (ModuleStatus{std::string(shell.name()), true, "not implemented"}));
    for (std::string_view command : shell.commands()) {
      EXPECT_EQ(run(shell, std::string(command)).error(),
                ModuleError::failed("not implemented: " + std::string(command)));
    }
    // This command belongs to hwctl, which is no shell, so every module that gets here must refuse
    // it as foreign. That answer differs from "not implemented", which is kept for a shell's own
    // commands.
    EXPECT_EQ(run(shell, "cmd:gpu_details").error().to_string(),
              "capability unavailable: " + std::string(shell.name()) +
                  " owns no command cmd:gpu_details");
    // The context is null, so a shell has to return its empty list without looking at it.
    EXPECT_TRUE(shell.background_tasks(nullptr, io.get_executor()).empty());
    EXPECT_EQ(shell.status_report(*ctx), std::nullopt);
  }
}

// The hardware-control module gets the session's engine runtime: on a process-runtime node NVML
// writes are refused before any is tried.
TEST(RegistryTest, HwctlFollowsTheEngineRuntime) {
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA L40S",
    "memory": {"total": 48305799168, "used": 0, "free": 48305799168}}]})");
  auto ctx = ::zorv::test::module_context();
  ctx->gpu = fake.load();
  ::zorv::test::TestIo io;
  // The list is a parameter so that the same context and fake NVML serve both runtimes. Index 5 is
  // hwctl, which is asserted below before the first call.
  auto run = [&](const ModuleList& modules, std::string command, const char* payload) {
    auto [task, out] =
        start(io.get_executor(),
              modules[5]->handle(std::move(command), boost::json::parse(payload), ctx));
    EXPECT_TRUE(run_until(io, [&] { return out->done; }));
    return out->value.value_or(std::unexpected(ModuleError::failed("did not finish")));
  };
  const ModuleList process = build_modules({.process_runtime = true});
  ASSERT_EQ(process[5]->name(), "hwctl");
  // One payload serves both commands. The refusal must come from the runtime setting, as the GPU
  // exists in the fake and the context has it loaded.
  for (const char* command : {"cmd:host_nvidia", "cmd:apply_throttles"}) {
    auto refused = run(process, command, R"({"gpuIndex": 0, "mhz": 900, "caps": []})");
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error().to_string(),
              "capability unavailable: hwctl writes unavailable in process runtime")
        << command;
  }
  const ModuleList docker = build_modules({.process_runtime = false});
  // The outcome is dropped on purpose: what counts is that a write reached the fake driver, not
  // whether the command succeeded.
  run(docker, "cmd:host_nvidia", R"({"gpuIndex": 0, "mhz": 900})");
  EXPECT_GT(fake.writes().size(), 0u);  // the Docker runtime tries the NVML writes
}

}  // namespace
}  // namespace zorv::modules
