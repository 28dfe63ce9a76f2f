// Helpers for the lighting drivers' tests on SimI2cBus: expected transaction-log lines in the
// compact form of tests/fakes/i2c ("W 63 88 01 02"), and tables of driver runs checked against
// them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rgb/color.h"
#include "sim_i2c_bus.h"

namespace zorv::test {

// The log a driver at one address is expected to write, built transfer by transfer.
class ExpectedLog {
 public:
  explicit ExpectedLog(std::uint8_t address) : address_(address) {}

  // One write message.
  ExpectedLog& w(std::span<const std::uint8_t> bytes) {
    std::string line = fmt::format("W {:02x}", address_);
    for (auto b : bytes) line += fmt::format(" {:02x}", b);
    lines_.push_back(std::move(line));
    return *this;
  }
  ExpectedLog& w(std::initializer_list<std::uint8_t> bytes) {
    return w(std::span(bytes.begin(), bytes.size()));
  }
  // A write of `size` bytes: the given leading bytes, zeros after them.
  ExpectedLog& padded(std::size_t size, std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> bytes(head);
    bytes.resize(size, 0);
    return w(bytes);
  }
  // Two-byte register writes, one transfer each.
  ExpectedLog& regs(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
    for (const auto& [reg, value] : writes) w({reg, value});
    return *this;
  }
  template <class F>
  ExpectedLog& repeat(int times, F&& f) {
    for (int i = 0; i < times; ++i) f(*this, i);
    return *this;
  }

  operator std::vector<std::string>() const { return lines_; }  // NOLINT: reads as a table
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::uint8_t address_;
  std::vector<std::string> lines_;
};

struct DriverRun {
  std::string name;
  std::function<rgb::RgbResult<void>(rgb::RgbController&)> run;
  std::vector<std::string> want;
};

using DriverFactory =
    std::function<std::unique_ptr<rgb::RgbController>(fakes::i2c::SimI2cBus& bus)>;

// Runs each case on a fresh bus holding `devices` and compares the bus's log.
inline void expect_driver_logs(std::string_view devices, const DriverFactory& make,
                               const std::vector<DriverRun>& runs) {
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    auto bus = fakes::i2c::SimI2cBus::with_devices(devices);
    auto driver = make(*bus);
    const auto result = r.run(*driver);
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(bus->compact_log(), r.want);
  }
}

inline rgb::RgbEffectRequest effect(std::string id, std::vector<rgb::RgbColor> colors,
                                    rgb::RgbEffectParams params) {
  return {std::move(id), std::move(colors), params};
}

}  // namespace zorv::test
