// Driver runs whose transaction logs are kept as golden files (tests/unit/rgb/golden/<name>.txt).
// Each runs once on SimI2cBus in the unit tests and once under the seccomp trap through the real
// i2c-dev code (i2c_trap_client), and both logs must equal the golden file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus_model.h"
#include "rgb/controllers/msi.h"
#include "rgb/i2c_device.h"

namespace zorv::fakes::i2c {

struct ScriptEnv {
  // A fresh device on the script's bus.
  std::function<std::unique_ptr<rgb::I2cDevice>()> open;
  rgb::RgbSleep sleep;
  // An outcome line ("= ..." in the golden file), placed after the transfers made so far.
  std::function<void(std::string)> note;
};

struct GoldenScript {
  std::string_view name;
  std::string_view devices;  // the bus's device entries, as a scenario's JSON list
  void (*run)(ScriptEnv& env);
};

std::span<const GoldenScript> golden_scripts();
const GoldenScript* find_golden_script(std::string_view name);

// Counts the transfers made through the devices it hands out, so notes can be placed among them.
class TransferCounter {
 public:
  std::unique_ptr<rgb::I2cDevice> wrap(std::unique_ptr<rgb::I2cDevice> device);
  std::uint64_t count() const { return *count_; }

 private:
  std::shared_ptr<std::uint64_t> count_ = std::make_shared<std::uint64_t>(0);
};

struct ScriptNote {
  std::uint64_t after;  // transfers made before it
  std::string text;
};

// The transfers' compact lines with "= note" lines placed among them.
std::vector<std::string> merge_script_output(const std::vector<TransferRecord>& transfers,
                                             const std::vector<ScriptNote>& notes);
// A golden file's lines without comments ("#") and blank lines.
std::vector<std::string> golden_lines(std::string_view text);

}  // namespace zorv::fakes::i2c
