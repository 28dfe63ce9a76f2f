// Discovery for the status report: per GPU card, whether its lighting can be driven and, when not,
// the evidence an operator needs to add a catalog row. Blocking: runs on a blocking thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/color.h"
#include "rgb/discover/adapters.h"
#include "rgb/discover/probe.h"
#include "rgb/i2c_device.h"

namespace zorv::rgb {

enum class LedDiscoveryCode : std::uint8_t {
  Controllable = 0,
  NoPciBusId = 1,
  NoI2cAdapter = 2,
  DeviceNodeUnavailable = 3,
  BoardNotCatalogued = 4,
  ControllerNoAck = 5,
};
// "controllable", "no_pci_bus_id", ...
std::string_view discovery_code_text(LedDiscoveryCode code);
// "Controllable", "NoPciBusId", ... (the key of a filed report)
std::string_view discovery_code_name(LedDiscoveryCode code);
// The diagnosis sentence of the codes discovery sets itself.
std::string_view discovery_code_detail(LedDiscoveryCode code);

struct UnopenableBus {
  std::uint32_t bus = 0;
  std::string error;
  bool operator==(const UnopenableBus&) const = default;
};

struct AnsweringAddress {
  std::uint32_t bus = 0;
  std::uint8_t address = 0;
  bool expected_here = false;
  bool operator==(const AnsweringAddress&) const = default;
};

struct LedGpuDiscovery {
  std::string pci_bdf;
  LedDiscoveryCode code = LedDiscoveryCode::ControllerNoAck;
  std::string detail;
  std::optional<std::uint32_t> i2c_bus;
  // The controller's identity; absent (effects empty) without one.
  std::optional<std::string> vendor;
  std::optional<std::string> chip;
  std::optional<std::string> restore_capability;
  std::vector<RgbEffectDescriptor> effects;
  std::optional<MatchedBy> matched_by;
  std::optional<IdentifiedBy> identified_by;
  std::optional<bool> validated_hw;
  // Evidence for `debug`.
  PciIds ids;
  std::vector<std::uint32_t> i2c_buses;
  std::vector<UnopenableBus> unopenable_buses;
  std::vector<AnsweringAddress> answering_addresses;
  std::vector<std::string> catalog_candidates;  // "EneGpu@0x67", fallbacks left out
};

struct ControllableCard {
  std::string pci_bdf;
  std::uint32_t i2c_bus = 0;
  std::string id;
  std::string name;
  std::size_t zone_count = 0;
  std::string restore_capability;
};

struct LedDiscovery {
  std::vector<ControllableCard> controllable;
  std::vector<LedGpuDiscovery> gpus;
};

// What a run keeps of a card for the next: enough to tell that nothing about it changed.
struct DiscoveryMemoEntry {
  LedDiscoveryCode code;
  PciIds ids;
  std::vector<RgbProbeCandidate> candidates;
  std::vector<AnsweringAddress> answering;
};
using DiscoveryMemo = std::map<std::string, DiscoveryMemoEntry>;

// The addresses the scan of an uncontrollable card tries, ascending.
std::vector<std::uint8_t> discovery_scan_addresses();

struct DiagnosisRun {
  LedDiscovery discovery;
  DiscoveryMemo memo;
};

// The per-card diagnosis over every GPU-owned adapter in sysfs. Cards whose memo entry still
// matches are not scanned again.
DiagnosisRun rgb_diagnosis_text(const DiscoveryMemo& previous,
                                const I2cOpener& open = open_i2c_device);

// The `debug` object of a record (also logged as `led_debug`).
boost::json::object led_debug_json(const LedGpuDiscovery& record);

// The whole run for the module: the memo held throughout (so runs never overlap), then the LED
// hardware lock (a probe between two transfers of a job would corrupt the job's write); each card
// logged, and boards that need attention filed as error reports once per process.
LedDiscovery build_rgb_capability_report(std::mutex& memo_mutex, DiscoveryMemo& memo,
                                         std::mutex& hardware_lock,
                                         const I2cOpener& open = open_i2c_device);

// Forgets which reports were filed; for tests.
void reset_filed_rgb_reports();

}  // namespace zorv::rgb
