// The in-process simulated i2c adapter: the lighting code's I2cDevice served by a BusModel, on a
// virtual clock that transfers' latency and the drivers' pauses advance.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus_model.h"
#include "rgb/controllers/msi.h"
#include "rgb/i2c_device.h"
#include "scenario.h"

namespace zorv::fakes::i2c {

class SimI2cBus final : public rgb::I2cDevice, public std::enable_shared_from_this<SimI2cBus> {
 public:
  explicit SimI2cBus(std::unique_ptr<BusModel> model);
  explicit SimI2cBus(std::uint32_t bus = 0);
  // A bus from a scenario's bus entry; throws on a bad entry (a broken test).
  static std::shared_ptr<SimI2cBus> from_spec(const BusSpec& spec);
  // A bus holding the devices of a JSON list of device entries.
  static std::shared_ptr<SimI2cBus> with_devices(std::string_view devices_json,
                                                 std::uint32_t bus = 0);

  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t length) override;
  rgb::RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t address,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t length) override;

  BusModel& model() { return *model_; }
  template <class M>
  M& device(std::uint16_t address) {
    return dynamic_cast<M&>(*model_->device(address));
  }
  const std::vector<TransferRecord>& log() const { return model_->log(); }
  std::vector<std::string> compact_log() const;

  std::chrono::microseconds now() const { return now_; }
  void advance(std::chrono::microseconds d) { now_ += d; }
  // A sleep for the drivers that moves this bus's clock instead of blocking.
  rgb::RgbSleep sleeper();

  // A device that forwards to this bus, for code that takes ownership of its device.
  std::unique_ptr<rgb::I2cDevice> handle();

 private:
  rgb::RgbResult<std::vector<MessageRecord>> transfer(std::vector<MessageRecord> messages);

  std::unique_ptr<BusModel> model_;
  std::chrono::microseconds now_{0};
};

}  // namespace zorv::fakes::i2c
