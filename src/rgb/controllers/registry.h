// The drivers a probe can build: for each controller kind with a driver, the check that
// recognises its chip on an adapter and the construction that follows. A new driver adds one row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "rgb/color.h"

namespace zorv::rgb {

struct ProbeContext {
  // Whether the card's subsystem device id could be read (a driver may depend on it).
  bool subsystem_device_known = false;
};

// Builds the driver on the adapter once its check passed.
using DriverBuilder =
    std::function<std::unique_ptr<RgbController>(std::unique_ptr<I2cDevice> device)>;

// Runs a kind's check at `address`; a pass gives the builder. I2c errors count as a fail.
using ProbeCheck = std::optional<DriverBuilder> (*)(I2cDevice& device, std::uint8_t address,
                                                    const ProbeContext& context);

struct ControllerProbe {
  RgbControllerKind kind;
  ProbeCheck check;
};

std::span<const ControllerProbe> controller_probes();
// None for a kind without a driver: its candidates never answer.
const ControllerProbe* find_controller_probe(RgbControllerKind kind);

}  // namespace zorv::rgb
