// The `led` command module: GPU lighting. Until the lighting drivers exist it owns its command
// names and answers each with "not implemented: <command>", holding the shared lighting state
// the real handlers will use.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/module.h"
#include "rgb/lighting_state.h"

namespace zorv::modules::led {

inline constexpr std::string_view kName = "led";
inline constexpr std::array<std::string_view, 2> kCommands = {"cmd:host_led",
                                                              "cmd:host_led_refresh"};

class LedModule final : public Module {
 public:
  // A copy of the process-wide lighting state by default; sessions share it.
  explicit LedModule(rgb::LightingState state = rgb::lighting_state()) : state_(std::move(state)) {}

  std::string_view name() const override { return kName; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  boost::asio::awaitable<HandlerResult> handle(std::string command, boost::json::value payload,
                                               const ModuleContext& ctx) override;
  ModuleStatus status(const ModuleContext& ctx) override;

  const rgb::LightingState& lighting() const { return state_; }

 private:
  rgb::LightingState state_;
};

}  // namespace zorv::modules::led
