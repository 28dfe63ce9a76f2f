/*
 * Carries lighting transfers to a GPU's i2c adapter as I2C_RDWR ioctls on an opened device node.
 * Opening a bus yields a device that owns the descriptor; its three transfer methods check
 * lengths, build messages over local buffers and pass them to one shared ioctl wrapper. Failures
 * come back as i2c errors with the system's text, and no bytes are returned from a failed read.
 */
#include "rgb/i2c_device.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "common/env/host_root.h"
#include "common/text/text.h"

namespace zorv::rgb {

namespace {

// A message longer than the 16-bit length field can carry is refused as the kernel refuses one
// longer than its own cap, rather than being cut short.
RgbResult<void> refuse_oversized(std::size_t length) {
  if (length <= i2c::kMaxMessageLength) return {};
  return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: " + os_error_text(EINVAL)));
}

}  // namespace

RgbResult<void> i2c_rdwr(int fd, std::span<i2c::Message> messages) {
  // Not retried on EINTR either: a transfer is never sent twice.
  if (i2c::rdwr(fd, messages.data(), static_cast<std::uint32_t>(messages.size())) < 0) {
    return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: " + os_error_text(errno)));
  }
  // Only a negative result counts as failure; the number the ioctl reports otherwise is not looked
  // at.
  return {};
}

RgbResult<void> LinuxI2cDevice::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  if (auto ok = refuse_oversized(bytes.size()); !ok) return ok;
  // The message needs a writable pointer, which the const span cannot give, so it points into a
  // copy that outlives the ioctl.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  i2c::Message msg{address, 0, static_cast<std::uint16_t>(copy.size()), copy.data()};
  return i2c_rdwr(fd_.get(), std::span(&msg, 1));
}

RgbResult<std::vector<std::uint8_t>> LinuxI2cDevice::read(std::uint8_t address,
                                                          std::size_t length) {
  // Must precede the cast to 16 bits: a length of 65537 would otherwise become 1 while the buffer
  // held 65537 bytes.
  if (auto ok = refuse_oversized(length); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> buffer(length, 0);
  i2c::Message msg{address, i2c::kMessageRead, static_cast<std::uint16_t>(length), buffer.data()};
  if (auto ok = i2c_rdwr(fd_.get(), std::span(&msg, 1)); !ok) return std::unexpected(ok.error());
  return buffer;
}

RgbResult<std::vector<std::uint8_t>> LinuxI2cDevice::write_then_read(
    std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) {
  if (auto ok = refuse_oversized(bytes.size()); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_oversized(length); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> in(length, 0);
  // Order matters: the write selects what the following read returns, and passing both in one call
  // keeps them a single transfer.
  i2c::Message msgs[2] = {
      {address, 0, static_cast<std::uint16_t>(out.size()), out.data()},
      {address, i2c::kMessageRead, static_cast<std::uint16_t>(length), in.data()},
  };
  if (auto ok = i2c_rdwr(fd_.get(), msgs); !ok) return std::unexpected(ok.error());
  return in;
}

RgbResult<std::unique_ptr<I2cDevice>> open_i2c_device(std::uint32_t bus) {
  const auto path = env::fixed_path("/dev/i2c-" + std::to_string(bus));
  const int fd = fs::open_retry(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        RgbError::i2c("open " + text::lossy_utf8(path.native()) + ": " + os_error_text(errno)));
  }
  // From here the Fd owns the descriptor, so it is closed when the device is destroyed.
  return std::make_unique<LinuxI2cDevice>(fs::Fd(fd));
}

}  // namespace zorv::rgb
