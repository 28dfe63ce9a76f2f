/*
 * Lets lighting code talk to a simulated i2c bus: write, read and write_then_read each build a
 * list of messages and hand it to transfer, which has the BusModel serve them at the current
 * virtual time. The model and the clock are shared state, so handles and sleepers taken from one
 * bus see and move the same time. Both of those come from shared_from_this, so the bus must
 * already be owned by a shared_ptr, as from_spec and with_devices arrange.
 */
#include "sim_i2c_bus.h"

#include <boost/json.hpp>
#include <stdexcept>

namespace zorv::fakes::i2c {

namespace {

// Holds a share of the bus, so code that owns and destroys its device drops only this wrapper, and
// the bus lives on for the test's checks.
class SimI2cHandle final : public rgb::I2cDevice {
 public:
  explicit SimI2cHandle(std::shared_ptr<SimI2cBus> bus) : bus_(std::move(bus)) {}
  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    return bus_->write(address, bytes);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address,
                                                 std::size_t length) override {
    return bus_->read(address, length);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t address,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t length) override {
    return bus_->write_then_read(address, bytes, length);
  }

 private:
  std::shared_ptr<SimI2cBus> bus_;
};

}  // namespace

SimI2cBus::SimI2cBus(std::unique_ptr<BusModel> model) : model_(std::move(model)) {}
SimI2cBus::SimI2cBus(std::uint32_t bus) : model_(std::make_unique<BusModel>(bus)) {}

std::shared_ptr<SimI2cBus> SimI2cBus::from_spec(const BusSpec& spec) {
  auto model = make_bus_model(spec);
  if (!model) throw std::invalid_argument(model.error());
  return std::make_shared<SimI2cBus>(std::move(*model));
}

std::shared_ptr<SimI2cBus> SimI2cBus::with_devices(std::string_view devices_json,
                                                   std::uint32_t bus) {
  BusSpec spec;
  spec.bus = bus;
  // Malformed JSON, or JSON that is not an array, throws here before any bus is built.
  spec.devices = boost::json::parse(devices_json).as_array();
  return from_spec(spec);
}

rgb::RgbResult<std::vector<MessageRecord>> SimI2cBus::transfer(
    std::vector<MessageRecord> messages) {
  std::vector<MessageRecord> served;
  const int err = model_->serve(std::move(messages), now_.count(), &served);
  // Time moves after serving and before the error check, so the model sees the start time and a
  // failed transfer costs its latency too.
  now_ += model_->latency();
  if (err != 0) {
    // The same text as the real ioctl path gives.
    return std::unexpected(rgb::RgbError::i2c("I2C_RDWR ioctl failed: " + rgb::os_error_text(err)));
  }
  return served;
}

rgb::RgbResult<void> SimI2cBus::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  auto r = transfer({MessageRecord{address, false, {bytes.begin(), bytes.end()}, 0, false}});
  if (!r) return std::unexpected(r.error());
  return {};
}

rgb::RgbResult<std::vector<std::uint8_t>> SimI2cBus::read(std::uint8_t address,
                                                          std::size_t length) {
  auto r = transfer({MessageRecord{address, true, {}, length, false}});
  if (!r) return std::unexpected(r.error());
  // A read sends one message, so the last served record is the one carrying the bytes.
  return std::move(r->back().data);
}

rgb::RgbResult<std::vector<std::uint8_t>> SimI2cBus::write_then_read(
    std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) {
  // Both messages go in one transfer, so the pair costs one latency and the clock cannot move
  // between them. The read is last, which is why back() holds the reply.
  auto r = transfer({MessageRecord{address, false, {bytes.begin(), bytes.end()}, 0, false},
                     MessageRecord{address, true, {}, length, false}});
  if (!r) return std::unexpected(r.error());
  return std::move(r->back().data);
}

std::vector<std::string> SimI2cBus::compact_log() const {
  std::vector<std::string> out;
  for (const auto& t : model_->log()) out.push_back(compact(t));
  return out;
}

rgb::RgbSleep SimI2cBus::sleeper() {
  // The lambda keeps the bus alive as long as the driver holds it. Milliseconds widen to the
  // clock's unit: a 5 ms pause adds 5000 microseconds.
  return [self = shared_from_this()](std::chrono::milliseconds d) { self->advance(d); };
}

std::unique_ptr<rgb::I2cDevice> SimI2cBus::handle() {
  return std::make_unique<SimI2cHandle>(shared_from_this());
}

}  // namespace zorv::fakes::i2c
