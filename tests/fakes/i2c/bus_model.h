// One simulated i2c adapter: the device models at their addresses, error injection, a latency
// per transfer and the transaction log. The in-process SimI2cBus and the seccomp trap serve their
// transfers through it, so both produce the same log.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_models.h"

namespace zorv::fakes::i2c {

// One message of a transfer as served: a write's bytes, or a read's length and, once served, the
// bytes returned.
struct MessageRecord {
  std::uint16_t addr = 0;
  bool read = false;
  std::vector<std::uint8_t> data;
  std::size_t length = 0;  // requested length of a read
  bool served = false;

  bool operator==(const MessageRecord&) const = default;
};

struct TransferRecord {
  std::uint32_t bus = 0;
  std::uint64_t n = 0;    // 1-based number of the transfer on its bus
  std::int64_t t_us = 0;  // when it was served, microseconds since the bus started
  std::vector<MessageRecord> messages;
  int error = 0;  // 0, or the errno it was answered with

  bool operator==(const TransferRecord&) const = default;
};

// "ENXIO" for ENXIO; "E<number>" for a value without a name here.
std::string errno_name(int err);
std::optional<int> errno_from_name(std::string_view name);

// The log line of a transfer (the trap's JSON-lines format).
boost::json::object transfer_to_json(const TransferRecord& t);
std::expected<TransferRecord, std::string> transfer_from_json(const boost::json::value& v);
// A transfer in one readable line, used by the golden files:
//   "W 67 00 80 20", "W 67 81 | R 67 : 05", "R 29 #1 ! ENXIO".
std::string compact(const TransferRecord& t);

class BusModel {
 public:
  explicit BusModel(std::uint32_t bus) : bus_(bus) {}
  std::uint32_t bus() const { return bus_; }

  void attach(std::uint16_t address, std::unique_ptr<DeviceModel> model);
  DeviceModel* device(std::uint16_t address) const;
  const std::map<std::uint16_t, std::unique_ptr<DeviceModel>>& devices() const { return devices_; }

  // The n-th transfer (1-based) fails as a whole with `err`, before any message reaches a device.
  void fail_transfer(std::uint64_t n, int err) { fail_at_[n] = err; }
  // Every message to `address` is refused with `err`.
  void fail_address(std::uint16_t address, int err) { fail_address_[address] = err; }
  void set_latency(std::chrono::microseconds latency) { latency_ = latency; }
  std::chrono::microseconds latency() const { return latency_; }

  // Serves one transfer at time `t_us`: the messages in order, reads filled in. A message to an
  // address without a device is refused with ENXIO; the first refused message ends the transfer
  // (earlier ones stay applied). Returns 0 or the errno, and logs the transfer.
  int serve(std::vector<MessageRecord> messages, std::int64_t t_us,
            std::vector<MessageRecord>* served = nullptr);

  const std::vector<TransferRecord>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Called with every transfer as it is logged.
  std::function<void(const TransferRecord&)> on_transfer;

  // {"bus": N, "devices": [{"address": "0x67", "model": "ene", ...state}]}
  boost::json::object state() const;

 private:
  std::uint32_t bus_;
  std::map<std::uint16_t, std::unique_ptr<DeviceModel>> devices_;
  std::map<std::uint64_t, int> fail_at_;
  std::map<std::uint16_t, int> fail_address_;
  std::chrono::microseconds latency_{0};
  std::uint64_t count_ = 0;
  std::vector<TransferRecord> log_;
};

}  // namespace zorv::fakes::i2c
