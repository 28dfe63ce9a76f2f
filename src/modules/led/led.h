// The `led` command module: GPU lighting. Reports whether lighting can be driven here, publishes
// the cached discovery with the GPUs under locate, re-runs discovery on request, and hands
// cmd:host_led to the blocking LED jobs (or to the manifest's ledBinary program).
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "core/module.h"
#include "rgb/i2c_device.h"
#include "rgb/led/lighting_state.h"

namespace zorv::modules::led {

struct LedModuleOptions {
  bool process_runtime = false;
  std::function<bool()> running_as_root = [] { return false; };
  rgb::I2cOpener open = rgb::open_i2c_device;
};

class LedModule final : public TableModule<LedModule> {
  boost::asio::awaitable<HandlerResult> host_led(Call call);
  boost::asio::awaitable<HandlerResult> host_led_refresh(Call call);

 public:
  static constexpr std::string_view kName = "led";
  static constexpr Command kCommands[] = {
      {"cmd:host_led", &LedModule::host_led},
      {"cmd:host_led_refresh", &LedModule::host_led_refresh},
  };

  // A copy of the process-wide lighting state by default; sessions share it.
  explicit LedModule(LedModuleOptions options = {},
                     rgb::LightingState state = rgb::lighting_state())
      : options_(std::move(options)), state_(std::move(state)) {}

  ModuleStatus status(const ModuleContext& ctx) override;
  // Never blocks on discovery: the first call starts one on the blocking pool.
  std::optional<boost::json::value> status_report(const ModuleContext& ctx) override;

  const rgb::LightingState& lighting() const { return state_; }

 private:
  LedModuleOptions options_;
  rgb::LightingState state_;
};

}  // namespace zorv::modules::led
