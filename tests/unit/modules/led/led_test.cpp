#include "modules/led/led.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "common/async/runtime.h"
#include "support/module_context.h"

namespace zorv::modules::led {
namespace {

TEST(LedModuleTest, OwnsItsCommandsAndAnswersEachNotImplemented) {
  LedModule module;
  EXPECT_EQ(module.name(), "led");
  ASSERT_EQ(module.commands().size(), 2u);
  EXPECT_EQ(module.commands()[0], "cmd:host_led");
  EXPECT_EQ(module.commands()[1], "cmd:host_led_refresh");

  async::Runtime rt(1);
  const ContextPtr ctx = test::module_context();
  for (std::string_view command : module.commands()) {
    auto result = rt.block_on(module.handle(std::string(command), boost::json::object{}, ctx));
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error().to_string(), "not implemented: " + std::string(command));
  }
  EXPECT_FALSE(module.status_report(*ctx).has_value());
}

TEST(LedModuleTest, ModulesOfDifferentSessionsShareTheProcessLightingState) {
  LedModule first;
  LedModule second;
  EXPECT_EQ(first.lighting().runtime.get(), second.lighting().runtime.get());
  EXPECT_EQ(first.lighting().hardware_lock.get(), second.lighting().hardware_lock.get());
  EXPECT_EQ(first.lighting().runtime.get(), rgb::lighting_state().runtime.get());
}

}  // namespace
}  // namespace zorv::modules::led
