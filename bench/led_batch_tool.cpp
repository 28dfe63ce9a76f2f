// The LED effect batch as a command (scripts/bench-led): N second-generation MSI cards in a fake
// sysfs tree, each chip on a simulated bus that takes 0.5 ms of wall time per transfer, driven
// through the worker's batch job, or (the reference) the same cards one after another.
//
//   zorv_led_batch_tool batch N     one batch over N cards
//   zorv_led_batch_tool serial N    N single-card batches, one after another
//
// Prints the milliseconds the effects took (set-up excluded) and exits 1 when a card failed.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rgb/led/lighting_state.h"
#include "rgb/led/session.h"
#include "scenario.h"
#include "sim_i2c_bus.h"

namespace {

namespace stdfs = std::filesystem;
using namespace zorv;

constexpr auto kLedBenchTransferTime = std::chrono::microseconds(500);

// A simulated bus whose every transfer takes real time, as an adapter's would.
class TimedI2cDevice final : public rgb::I2cDevice {
 public:
  explicit TimedI2cDevice(std::shared_ptr<fakes::i2c::SimI2cBus> bus) : bus_(std::move(bus)) {}
  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    std::this_thread::sleep_for(kLedBenchTransferTime);
    return bus_->write(address, bytes);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address,
                                                 std::size_t length) override {
    std::this_thread::sleep_for(kLedBenchTransferTime);
    return bus_->read(address, length);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t address,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t length) override {
    std::this_thread::sleep_for(kLedBenchTransferTime);
    return bus_->write_then_read(address, bytes, length);
  }

 private:
  std::shared_ptr<fakes::i2c::SimI2cBus> bus_;
};

std::string card_address(int i) { return fmt::format("0000:{:02x}:00.0", 0x20 + i); }

// N MSI RTX 40 cards (device 0x2684), each with its chip at 0x68 on bus 10 + i.
boost::json::value led_bench_scenario(int cards) {
  boost::json::array card_list;
  boost::json::array buses;
  for (int i = 0; i < cards; ++i) {
    card_list.push_back({{"pci", card_address(i)},
                         {"vendor", "0x10de"},
                         {"device", "0x2684"},
                         {"subsystem_vendor", "0x1462"},
                         {"subsystem_device", "0x5103"}});
    buses.push_back({{"bus", 10 + i},
                     {"card", card_address(i)},
                     {"devices", boost::json::array{
                                     {{"address", "0x68"}, {"model", "msi"}, {"generation", 2}}}}});
  }
  return {{"cards", std::move(card_list)}, {"buses", std::move(buses)}};
}

int usage() {
  std::fprintf(stderr, "usage: zorv_led_batch_tool batch|serial CARDS (1 to 32)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string mode = argv[1];
  const int cards = std::atoi(argv[2]);
  if ((mode != "batch" && mode != "serial") || cards < 1 || cards > 32) return usage();

  char dir_template[] = "/tmp/zorv-led-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const stdfs::path dir = dir_template;
  ::setenv("ZORV_TEST_ROOT", dir.c_str(), 1);
  auto scenario = fakes::i2c::parse_scenario(led_bench_scenario(cards));
  if (!scenario) {
    std::fprintf(stderr, "scenario: %s\n", scenario.error().c_str());
    return 1;
  }
  if (auto built = fakes::i2c::build_fake_tree(dir, *scenario); !built) {
    std::fprintf(stderr, "fake tree: %s\n", built.error().c_str());
    return 1;
  }
  std::map<std::uint32_t, std::shared_ptr<fakes::i2c::SimI2cBus>> buses;
  for (const auto& spec : scenario->buses)
    buses[*spec.bus] = fakes::i2c::SimI2cBus::from_spec(spec);
  // The real node is opened first, as on a host; its transfers go to the simulated chip.
  const rgb::I2cOpener open =
      [&buses](std::uint32_t bus) -> rgb::RgbResult<std::unique_ptr<rgb::I2cDevice>> {
    auto real = rgb::open_i2c_device(bus);
    if (!real) return real;
    return std::make_unique<TimedI2cDevice>(buses.at(bus));
  };

  std::vector<rgb::LedTarget> targets;
  for (int i = 0; i < cards; ++i) {
    targets.push_back({.gpu_index = static_cast<std::uint32_t>(i),
                       .pci_bdf = card_address(i),
                       .gpu_name = "nvidia geforce rtx 4090",
                       .vendor = "nvidia",
                       .gpu_uuid = fmt::format("gpu-{:08x}-0000-0000-0000-000000000000", i)});
  }
  const rgb::LedEffectRequest request{
      .effect = "static", .colors = {"ff8800"}, .brightness = std::uint8_t{100}};
  const stdfs::path manifest = dir / "manifest.json";
  const rgb::LightingState state;

  std::vector<boost::json::value> replies;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "batch") {
    replies.push_back(rgb::run_led_session(targets, request, manifest, state, open));
  } else {
    for (const auto& target : targets) {
      replies.push_back(rgb::run_led_session({&target, 1}, request, manifest, state, open));
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  int failed = 0;
  for (const auto& reply : replies) {
    for (const auto& r : reply.at("results").as_array()) {
      if (!r.at("ok").as_bool()) {
        ++failed;
        std::fprintf(stderr, "%s\n", boost::json::serialize(r).c_str());
      }
    }
  }
  std::printf("%s %d cards: %.1f ms\n", mode.c_str(), cards,
              std::chrono::duration<double, std::milli>(elapsed).count());
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return failed == 0 ? 0 : 1;
}
