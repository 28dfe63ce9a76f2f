// A fake lighting host for tests: a scenario's sysfs tree and /dev/i2c-N nodes under a temporary
// ZORV_TEST_ROOT, and a SimI2cBus serving each of its buses.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "rgb/i2c_device.h"
#include "scenario.h"
#include "sim_i2c_bus.h"
#include "support/test_support.h"

namespace zorv::test {

class FakeI2cHost {
 public:
  explicit FakeI2cHost(std::string_view scenario_json)
      : env_("ZORV_TEST_ROOT", dir_.path().string()) {
    auto scenario = fakes::i2c::parse_scenario(boost::json::parse(scenario_json));
    if (!scenario) throw std::invalid_argument(scenario.error());
    if (auto ok = fakes::i2c::build_fake_tree(dir_.path(), *scenario); !ok) {
      throw std::runtime_error(ok.error());
    }
    for (const auto& bus : scenario->buses) {
      if (bus.bus) buses_[*bus.bus] = fakes::i2c::SimI2cBus::from_spec(bus);
    }
  }

  // Opens the real node first, so a missing or unopenable node fails as it would on a host; the
  // transfers then go to the bus's SimI2cBus.
  rgb::I2cOpener opener() {
    return [this](std::uint32_t bus) -> rgb::RgbResult<std::unique_ptr<rgb::I2cDevice>> {
      auto real = rgb::open_i2c_device(bus);
      if (!real) return real;
      ++opened_;
      return buses_.at(bus)->handle();
    };
  }

  fakes::i2c::SimI2cBus& bus(std::uint32_t n) { return *buses_.at(n); }
  const std::filesystem::path& root() const { return dir_.path(); }
  int opened() const { return opened_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::map<std::uint32_t, std::shared_ptr<fakes::i2c::SimI2cBus>> buses_;
  int opened_ = 0;
};

}  // namespace zorv::test
