#include "modules/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "modules/hwctl/hwctl_module.h"
#include "modules/led/led.h"
#include "unit/common/async/async_test_util.h"
#include "support/test_io.h"

namespace zorv::modules {
namespace {

namespace asio = boost::asio;
using async::test_util::run_until;
using async::test_util::start;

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
  ASSERT_EQ(modules.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(modules[i]->name(), want[i]);
    EXPECT_EQ(module_table()[i].name, want[i]);
    const auto commands = modules[i]->commands();
    EXPECT_TRUE(std::equal(commands.begin(), commands.end(), module_table()[i].commands.begin(),
                           module_table()[i].commands.end()))
        << want[i];
    // Built subsystems replace their shells.
    const bool is_shell = dynamic_cast<ShellModule*>(modules[i].get()) != nullptr;
    EXPECT_EQ(is_shell, want[i] != "led" && want[i] != "hwctl") << want[i];
  }
  EXPECT_NE(dynamic_cast<hwctl::HwctlModule*>(modules[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<led::LedModule*>(modules[7].get()), nullptr);
}

TEST(RegistryTest, EveryCommandHasExactlyOneOwner) {
  std::map<std::string_view, std::string_view> owner;
  for (const auto& module : build_modules()) {
    ASSERT_FALSE(module->commands().empty()) << module->name();
    for (std::string_view command : module->commands()) {
      EXPECT_TRUE(command.starts_with("cmd:")) << command;
      auto [it, fresh] = owner.emplace(command, module->name());
      EXPECT_TRUE(fresh) << command << " in " << it->second << " and " << module->name();
    }
  }
  EXPECT_EQ(owner.size(), 70u);
  EXPECT_FALSE(owner.contains("cmd:host_status"));  // answered by the dispatcher itself
  EXPECT_FALSE(owner.contains("cmd:extend_stage_sources"));
  EXPECT_EQ(owner["cmd:http_forward"], "docker");
  EXPECT_EQ(owner["cmd:pull_inventory"], "staging");
  EXPECT_EQ(owner["cmd:host_led_refresh"], "led");
  EXPECT_EQ(owner["cmd:gpu_details"], "hwctl");
}

TEST(RegistryTest, EachSessionGetsFreshModules) {
  const ModuleList a = build_modules();
  const ModuleList b = build_modules();
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].get(), b[i].get());
}

TEST(ShellModuleTest, AnswersEveryCommandAsNotImplemented) {
  ::zorv::test::TestIo io;
  ModuleContext ctx;
  ShellModule shell(module_table()[14]);  // staging
  const ModuleStatus status = shell.status(ctx);
  EXPECT_EQ(status.name, "staging");
  EXPECT_TRUE(status.available);
  for (std::string_view command : {"cmd:launch_recipe", "cmd:evict_stale"}) {
    auto [task, out] =
        start(io.get_executor(), shell.handle(std::string(command), boost::json::object(), ctx));
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    ASSERT_TRUE(out->value);
    ASSERT_FALSE(out->value->has_value());
    EXPECT_EQ(out->value->error(), ModuleError::failed("not implemented: " + std::string(command)));
  }
  auto [task, out] =
      start(io.get_executor(), shell.handle("cmd:docker_start", boost::json::object(), ctx));
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  ASSERT_TRUE(out->value);
  ASSERT_FALSE(out->value->has_value());
  EXPECT_EQ(out->value->error().to_string(),
            "capability unavailable: staging owns no command cmd:docker_start");
  EXPECT_TRUE(shell.background_tasks(nullptr, io.get_executor()).empty());
  EXPECT_EQ(shell.status_report(ctx), std::nullopt);
}

}  // namespace
}  // namespace zorv::modules
