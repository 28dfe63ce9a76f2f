// Raw i2c transfers on a GPU's adapters through the kernel's i2c-dev nodes. Blocking: callers run
// it on blocking threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/fs/fs.h"
#include "platform/i2c.h"
#include "rgb/error.h"

namespace zorv::rgb {

// What every lighting driver sees of an adapter: three kinds of transfer. Each call is one
// transfer; a read returns exactly `length` bytes on success.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  virtual RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  virtual RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t length) = 0;
  // A write and a read to the same address in one transfer (repeated start, no stop between).
  virtual RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t address,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::size_t length) = 0;
};

// An opened /dev/i2c-N node; closes it when dropped.
class LinuxI2cDevice final : public I2cDevice {
 public:
  explicit LinuxI2cDevice(fs::Fd fd) : fd_(std::move(fd)) {}
  RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t length) override;
  RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t address,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::size_t length) override;

 private:
  fs::Fd fd_;
};

// Opens "/dev/i2c-<bus>" for reading and writing; "open <path>: <os error>" on failure.
RgbResult<std::unique_ptr<I2cDevice>> open_i2c_device(std::uint32_t bus);

// How discovery opens an adapter; tests hand in simulated buses here.
using I2cOpener = std::function<RgbResult<std::unique_ptr<I2cDevice>>(std::uint32_t bus)>;

// One I2C_RDWR ioctl with `messages` (one or two); "I2C_RDWR ioctl failed: <os error>".
RgbResult<void> i2c_rdwr(int fd, std::span<i2c::Message> messages);

}  // namespace zorv::rgb
