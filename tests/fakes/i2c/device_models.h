// Simulated i2c chips for the lighting tests, shared by the in-process bus (SimI2cBus) and the
// seccomp trap that serves real I2C_RDWR ioctls. Each model follows the register behaviour its
// chip is documented to have; a scenario names a model and its parameters, and a new chip model
// plugs in with one row of device_model_types().
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::fakes::i2c {

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual std::string_view model_name() const = 0;
  // One write message; 0, or an errno to refuse it.
  virtual int write(std::span<const std::uint8_t> bytes) = 0;
  // One read message filling `out` (its size is the requested length); 0, or an errno.
  virtual int read(std::span<std::uint8_t> out) = 0;
  // The chip's state as it would be inspected: {"registers": {"0x8020": "01", ...}, ...}.
  virtual boost::json::object state() const = 0;
};

// The ENE SMBus chip: a 16-bit register pointer set by [00 hi lo], byte writes [01 v], block
// writes [03 n bytes...], byte reads through the command 0x81, signature registers 0xA0..0xAF
// answering 0x00..0x0F, the device name at 0x1000 and the configuration table at 0x1C00.
// Writing 0x80A0 applies the settings and is counted rather than stored.
class EneChipModel final : public DeviceModel {
 public:
  EneChipModel(std::string_view part, const std::map<std::uint8_t, std::uint8_t>& config);
  std::string_view model_name() const override { return "ene"; }
  int write(std::span<const std::uint8_t> bytes) override;
  int read(std::span<std::uint8_t> out) override;
  boost::json::object state() const override;

  void set_register(std::uint16_t reg, std::uint8_t value) { registers_[reg] = value; }
  // Replaces the answer of one signature register (0xA0..0xAF).
  void set_signature(std::uint8_t reg, std::uint8_t value) { signature_[reg] = value; }
  std::uint8_t reg(std::uint16_t r) const;
  const std::map<std::uint16_t, std::uint8_t>& registers() const { return registers_; }
  unsigned applies() const { return applies_; }

 private:
  void store(std::uint16_t reg, std::uint8_t value);

  std::map<std::uint16_t, std::uint8_t> registers_;
  std::map<std::uint8_t, std::uint8_t> signature_;
  std::uint16_t pointer_ = 0;
  std::uint8_t command_ = 0;
  unsigned applies_ = 0;
};

// A bank of byte registers: [reg] sets the read pointer, [reg v...] stores the value bytes at
// reg. Reads return the first stored byte of successive registers when `readable`, else `fill`.
// Writes to a strobe register are counted, not stored. The Aura direct chip, both MSI chips and
// the "ack-all" device are banks.
class RegisterBankModel final : public DeviceModel {
 public:
  struct Options {
    std::string name;
    bool readable = true;
    std::uint8_t fill = 0;
    std::set<std::uint8_t> strobes;
    std::map<std::uint8_t, std::vector<std::uint8_t>> registers;
  };
  explicit RegisterBankModel(Options options);
  std::string_view model_name() const override { return options_.name; }
  int write(std::span<const std::uint8_t> bytes) override;
  int read(std::span<std::uint8_t> out) override;
  boost::json::object state() const override;

  const std::map<std::uint8_t, std::vector<std::uint8_t>>& registers() const {
    return options_.registers;
  }
  std::uint8_t reg(std::uint8_t r) const;
  unsigned strobes() const { return strobe_count_; }

 private:
  Options options_;
  std::uint8_t pointer_ = 0;
  unsigned strobe_count_ = 0;
};

// A bank whose writes are honoured only while it is unlocked: a run of `unlock` values written to
// the lock register opens it, `lock` written there closes it. Writes while locked are
// acknowledged and dropped; reads always work. The EVGA Turing chip.
class LockedBankModel final : public DeviceModel {
 public:
  struct Options {
    std::string name;
    std::uint8_t lock_register = 0;
    std::vector<std::uint8_t> unlock;
    std::set<std::uint8_t> lock;
    std::map<std::uint8_t, std::uint8_t> registers;
  };
  explicit LockedBankModel(Options options);
  std::string_view model_name() const override { return options_.name; }
  int write(std::span<const std::uint8_t> bytes) override;
  int read(std::span<std::uint8_t> out) override;
  boost::json::object state() const override;

  const std::map<std::uint8_t, std::uint8_t>& registers() const { return options_.registers; }
  bool locked() const { return unlocked_ < options_.unlock.size(); }
  unsigned dropped() const { return dropped_; }

 private:
  Options options_;
  std::uint8_t pointer_ = 0;
  std::size_t unlocked_ = 0;  // how much of the unlock run has been written
  unsigned dropped_ = 0;
};

// A chip that takes command packets and cannot be read back: every write is recorded; a write
// starting with a reply's prefix makes the next reads return that reply, then `fill`. The
// Gigabyte, EVGA Ampere, PNY Lovelace and Epic-X and Colorful chips.
class PacketModel final : public DeviceModel {
 public:
  struct Reply {
    std::vector<std::uint8_t> prefix;
    std::vector<std::uint8_t> bytes;
  };
  struct Options {
    std::string name;
    std::vector<Reply> replies;
    std::uint8_t fill = 0;
  };
  explicit PacketModel(Options options);
  std::string_view model_name() const override { return options_.name; }
  int write(std::span<const std::uint8_t> bytes) override;
  int read(std::span<std::uint8_t> out) override;
  boost::json::object state() const override;

  const std::vector<std::vector<std::uint8_t>>& packets() const { return packets_; }

 private:
  Options options_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::uint8_t> pending_;
  std::size_t next_ = 0;
};

// A model type a scenario can name ("ene", "aura", "msi", "ack-all", ...).
struct DeviceModelType {
  std::string_view name;
  std::expected<std::unique_ptr<DeviceModel>, std::string> (*make)(const boost::json::object& spec);
};
std::span<const DeviceModelType> device_model_types();

// Builds the model a scenario's device entry names; the error says what is wrong with it.
std::expected<std::unique_ptr<DeviceModel>, std::string> make_device_model(
    const boost::json::object& spec);

// Scenario numbers: a JSON integer, or a text in decimal or with "0x".
std::expected<std::uint64_t, std::string> scenario_number(const boost::json::value& v,
                                                          std::uint64_t max);
std::string hex_bytes(std::span<const std::uint8_t> bytes);
std::string hex_byte_name(std::uint64_t value, int digits);  // "0x67", "0x8020"

}  // namespace zorv::fakes::i2c
