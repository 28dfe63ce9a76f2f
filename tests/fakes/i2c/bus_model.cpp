/*
 * Runs simulated bus transfers against the attached chip models and turns the resulting records
 * into JSON log lines, back into records, and into short readable text. serve() numbers a
 * transfer, applies injected errors, passes the messages in order to the models, then logs the
 * record and hands it to the callback. Devices and error rules must be set before the transfer
 * they should affect. Clearing the log does not restart the numbering, so an injected failure
 * counts transfers since the bus was made.
 */
#include "bus_model.h"

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <utility>

namespace zorv::fakes::i2c {

namespace json = boost::json;

namespace {

constexpr std::array<std::pair<int, std::string_view>, 11> kErrnoNames{{
    {ENXIO, "ENXIO"},
    {EREMOTEIO, "EREMOTEIO"},
    {EIO, "EIO"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {EAGAIN, "EAGAIN"},
    {EBUSY, "EBUSY"},
    {EINVAL, "EINVAL"},
    {EFAULT, "EFAULT"},
    {ENOTTY, "ENOTTY"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
    {ENODEV, "ENODEV"},
}};

// Each pair gets its own "0x" prefix because scenario_number reads unprefixed text as decimal:
// "0510" becomes 05, 10. Empty text gives an empty vector; an odd length or a non-hex digit gives
// nullopt.
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto v = scenario_number(json::value("0x" + std::string(s.substr(i, 2))), 0xFF);
    if (!v) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return out;
}

std::string spaced(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    out.push_back(' ');
    out += hex_bytes(std::span(&b, 1));
  }
  return out;
}

}  // namespace

std::string errno_name(int err) {
  for (const auto& [value, name] : kErrnoNames) {
    if (value == err) return std::string(name);
  }
  return "E" + std::to_string(err);
}

std::optional<int> errno_from_name(std::string_view name) {
  for (const auto& [value, known] : kErrnoNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

json::object transfer_to_json(const TransferRecord& t) {
  json::array msgs;
  for (const auto& m : t.messages) {
    json::object o;
    // A read's "read" key appears only once it was served; transfer_from_json restores the served
    // flag from that key's presence.
    o["addr"] = hex_byte_name(m.addr, 2);
    if (m.read) {
      o["read_len"] = m.length;
      if (m.served) o["read"] = hex_bytes(m.data);
    } else {
      o["write"] = hex_bytes(m.data);
    }
    msgs.push_back(std::move(o));
  }
  json::object out;
  out["bus"] = t.bus;
  out["n"] = t.n;
  out["t_us"] = t.t_us;
  out["msgs"] = std::move(msgs);
  out["result"] = t.error == 0 ? std::string("ok") : errno_name(t.error);
  return out;
}

std::expected<TransferRecord, std::string> transfer_from_json(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::unexpected(std::string("a log line must be an object"));
  TransferRecord t;
  try {
    t.bus = json::value_to<std::uint32_t>(o->at("bus"));
    t.n = json::value_to<std::uint64_t>(o->at("n"));
    t.t_us = json::value_to<std::int64_t>(o->at("t_us"));
    const std::string_view result = o->at("result").as_string();
    if (result != "ok") {
      auto err = errno_from_name(result);
      // A result outside the name table, such as errno_name's numeric form, becomes EIO, so the
      // record still counts as failed.
      t.error = err ? *err : EIO;
    }
    for (const auto& mv : o->at("msgs").as_array()) {
      const auto& m = mv.as_object();
      MessageRecord rec;
      rec.addr = static_cast<std::uint16_t>(*scenario_number(m.at("addr"), 0x3FF));
      if (const auto* w = m.if_contains("write")) {
        auto bytes = bytes_from_hex(w->as_string());
        if (!bytes) return std::unexpected(std::string("bad write bytes"));
        rec.data = std::move(*bytes);
      } else {
        rec.read = true;
        rec.length = json::value_to<std::size_t>(m.at("read_len"));
        if (const auto* r = m.if_contains("read")) {
          auto bytes = bytes_from_hex(r->as_string());
          if (!bytes) return std::unexpected(std::string("bad read bytes"));
          rec.data = std::move(*bytes);
          rec.served = true;
        }
      }
      t.messages.push_back(std::move(rec));
    }
  } catch (const std::exception& e) {
    // The at(), as_*() and value_to calls above throw on a missing key or wrong type; this turns
    // that into the error result.
    return std::unexpected(std::string("malformed log line: ") + e.what());
  }
  return t;
}

std::string compact(const TransferRecord& t) {
  std::string out;
  for (const auto& m : t.messages) {
    if (!out.empty()) out += " | ";
    // The name is "0x67", so dropping two characters leaves "67". A write without bytes shows just
    // its address, and an unserved read shows its length after "#".
    const std::string addr = hex_byte_name(m.addr, 2).substr(2);
    if (!m.read) {
      out += "W " + addr + spaced(m.data);
    } else if (m.served) {
      out += "R " + addr + " :" + spaced(m.data);
    } else {
      out += "R " + addr + " #" + std::to_string(m.length);
    }
  }
  if (t.error != 0) out += " ! " + errno_name(t.error);
  return out;
}

// Replaces and destroys a model already at this address, which ends the life of pointers device()
// gave out for it. state() dereferences each model, so a null one must not be attached.
void BusModel::attach(std::uint16_t address, std::unique_ptr<DeviceModel> model) {
  devices_[address] = std::move(model);
}

DeviceModel* BusModel::device(std::uint16_t address) const {
  const auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second.get();
}

int BusModel::serve(std::vector<MessageRecord> messages, std::int64_t t_us,
                    std::vector<MessageRecord>* served) {
  TransferRecord record{bus_, ++count_, t_us, std::move(messages), 0};
  if (const auto it = fail_at_.find(record.n); it != fail_at_.end()) record.error = it->second;
  for (auto& m : record.messages) {
    if (record.error != 0) break;
    // Checked before the device lookup, so an injected error wins over ENXIO even at an address
    // without a device.
    if (const auto it = fail_address_.find(m.addr); it != fail_address_.end()) {
      record.error = it->second;
      break;
    }
    DeviceModel* chip = device(m.addr);
    if (chip == nullptr) {
      record.error = ENXIO;
      break;
    }
    if (m.read) {
      std::vector<std::uint8_t> in(m.length, 0);
      record.error = chip->read(in);
      if (record.error == 0) {
        m.data = std::move(in);
        m.served = true;
      }
    } else {
      record.error = chip->write(m.data);
    }
  }
  // Copied on failure too, so the caller sees the reads served before the refused message.
  if (served != nullptr) *served = record.messages;
  log_.push_back(record);
  // The reference points into log_, so a callback that keeps the record must copy it: a later
  // transfer can move the storage.
  if (on_transfer) on_transfer(log_.back());
  return record.error;
}

json::object BusModel::state() const {
  json::array devices;
  for (const auto& [address, model] : devices_) {
    json::object d;
    d["address"] = hex_byte_name(address, 2);
    d["model"] = model->model_name();
    // The model's own keys are merged beside "address" and "model" and would overwrite them if
    // named the same.
    for (auto& kv : model->state()) d[kv.key()] = kv.value();
    devices.push_back(std::move(d));
  }
  json::object out;
  out["bus"] = bus_;
  out["devices"] = std::move(devices);
  return out;
}

}  // namespace zorv::fakes::i2c
