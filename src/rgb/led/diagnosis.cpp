/*
 * Finds out, card by card, whether a GPU's lighting controller can be reached over i2c, and
 * gathers evidence when it cannot. A run groups the adapters by PCI address, probes each bus until
 * a controller is identified, and otherwise scans the catalogued addresses for anything that
 * answers. The scan result is remembered between runs and reused while the card looks the same.
 * The outer entry point holds the memo lock for the whole run and the hardware lock only while
 * buses are touched, then logs each card and files reports, which a process-wide set keeps from
 * repeating.
 */
#include "rgb/led/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/json/json.h"
#include "common/log/log.h"
#include "core/error_report.h"
#include "rgb/catalog.h"

namespace zorv::rgb {
namespace {

constexpr std::string_view kLedReportTarget = "gpu_zorvane_worker::modules::led_report";

std::string hex16(std::uint16_t v) { return fmt::format("0x{:04x}", v); }
std::string hex8(std::uint8_t v) { return fmt::format("0x{:02x}", v); }
std::string id_or_unknown(const std::optional<std::uint16_t>& v) { return v ? hex16(*v) : "?"; }

// A fallback candidate comes from the card's slot and not from a row naming the board, so it is
// probed but not counted as evidence.
bool is_fallback(const RgbProbeCandidate& c) { return c.matched_by == MatchedBy::PciSlotFallback; }

// Addresses of these kinds stay out of the discovery scan, unless a row of another kind lists the
// same address.
bool scan_skips(RgbControllerKind kind) {
  return kind == RgbControllerKind::GigabyteFusionGpu ||
         kind == RgbControllerKind::GigabyteFusion2Gpu ||
         kind == RgbControllerKind::GigabyteFusion2Blackwell || kind == RgbControllerKind::Colorful;
}

struct FiledReports {
  std::mutex mutex;
  std::set<std::string> keys;
};
// Allocated once and never freed, so it remains usable while other static objects are being
// destroyed at exit.
FiledReports& filed_reports() {
  static auto* filed = new FiledReports();
  return *filed;
}

// Files a report once per (name, reason); a store that refused it lets a later run try again.
void file_once(const std::string& name, LedDiscoveryCode code, std::string_view message,
               boost::json::object context) {
  // The reason is part of the key, so a card whose code changes between runs can be filed again
  // under the new one.
  const std::string key = name + "|" + std::string(discovery_code_name(code));
  {
    // The key is claimed before the report is recorded, so two threads cannot both file it, and
    // the mutex is released before the store is called.
    std::lock_guard lock(filed_reports().mutex);
    if (!filed_reports().keys.insert(key).second) return;
  }
  if (!record_error_report(ErrorReportTag::kHardwareRgb, name, message, {}, std::move(context))) {
    std::lock_guard lock(filed_reports().mutex);
    filed_reports().keys.erase(key);
  }
}

// An empty list gives an empty string, which report_context then leaves out.
template <class T, class F>
std::string joined(const std::vector<T>& items, F&& show) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += show(item);
  }
  return out;
}

boost::json::object report_context(const LedGpuDiscovery& r) {
  boost::json::object c;
  // Skips empty values, so a key that is present always carries evidence.
  auto put = [&](std::string_view key, std::string value) {
    if (!value.empty()) c[key] = value;
  };
  put("answering_addresses", joined(r.answering_addresses, [](const AnsweringAddress& a) {
        // An answer on bus 3 at 0x67 reads "3@0x67*" when a catalog candidate expects that
        // address, and "3@0x67" when none does.
        return fmt::format("{}@{}{}", a.bus, hex8(a.address), a.expected_here ? "*" : "");
      }));
  put("catalog_candidates", joined(r.catalog_candidates, [](const std::string& s) { return s; }));
  put("unopenable_buses", joined(r.unopenable_buses, [](const UnopenableBus& u) {
        return fmt::format("{}: {}", u.bus, u.error);
      }));
  put("i2c_buses", joined(r.i2c_buses, [](std::uint32_t b) { return std::to_string(b); }));
  c["discovery_code"] = discovery_code_text(r.code);
  if (r.matched_by) c["matched_by"] = matched_by_name(*r.matched_by);
  if (r.identified_by) c["identified_by"] = identified_by_name(*r.identified_by);
  if (r.vendor && r.chip) c["driver"] = *r.vendor + " / " + *r.chip;
  if (r.ids.subsystem_vendor) c["subsystem_vendor"] = hex16(*r.ids.subsystem_vendor);
  if (r.ids.subsystem_device) c["subsystem_device"] = hex16(*r.ids.subsystem_device);
  if (r.ids.vendor) c["pci_vendor"] = hex16(*r.ids.vendor);
  if (r.ids.device) c["pci_device"] = hex16(*r.ids.device);
  return c;
}

void log_and_file(const LedGpuDiscovery& r) {
  const std::string debug = json::to_compact(boost::json::value(led_debug_json(r)));
  // False as well when `matched_by` is empty, since an empty optional never equals a value.
  const bool through_fallback = r.matched_by == MatchedBy::PciSlotFallback;
  if (r.code == LedDiscoveryCode::Controllable) {
    // A controller found through anything but the slot fallback needs no attention: nothing is
    // logged or filed for it.
    if (!through_fallback) return;
    log::warn(kLedReportTarget,
              "led: RGB controller found on this card's PCI slot but no catalog row names this "
              "board — locate works; please report these ids so a row can be added",
              {{"pci_bdf", r.pci_bdf},
               {"vendor", r.vendor.value_or("")},
               {"chip", r.chip.value_or("")},
               {"led_debug", debug}});
  } else if (r.code == LedDiscoveryCode::DeviceNodeUnavailable) {
    log::warn(kLedReportTarget, "led: this card's i2c adapters cannot be opened",
              {{"pci_bdf", r.pci_bdf}, {"detail", r.detail}, {"led_debug", debug}});
  } else {
    log::debug(kLedReportTarget, "led: no controllable RGB controller on this card",
               {{"pci_bdf", r.pci_bdf},
                {"code", std::string(discovery_code_text(r.code))},
                {"detail", r.detail},
                {"led_debug", debug}});
  }

  // Built from ids alone, without the PCI address, so two identical boards in one machine share a
  // name and file one report per reason. A missing id shows as "?", as in "dev=?:?".
  const std::string name =
      fmt::format("UnsupportedRgbCard(subsys={}:{} dev={}:{})",
                  id_or_unknown(r.ids.subsystem_vendor), id_or_unknown(r.ids.subsystem_device),
                  id_or_unknown(r.ids.vendor), id_or_unknown(r.ids.device));
  if (r.code == LedDiscoveryCode::Controllable) {
    file_once(name, r.code, "RGB locate works on this card, but no catalog row names this board",
              report_context(r));
    return;
  }
  // Only these two codes can go on to a report; unopenable adapters end here with just the warning
  // above.
  if (r.code != LedDiscoveryCode::BoardNotCatalogued &&
      r.code != LedDiscoveryCode::ControllerNoAck) {
    return;
  }
  const bool has_candidates = !r.catalog_candidates.empty();
  // With catalog candidates, only an answer at one of their addresses counts. If the catalog
  // expects 0x67 and only 0x49 answers, nothing is filed. Without candidates an answer at any
  // scanned address is enough.
  const bool answered = std::ranges::any_of(r.answering_addresses, [&](const AnsweringAddress& a) {
    return !has_candidates || a.expected_here;
  });
  if (answered) {
    file_once(name, r.code,
              "a device answered at a catalogued RGB address but no driver could "
              "identify it",
              report_context(r));
  }
}

}  // namespace

std::string_view discovery_code_text(LedDiscoveryCode code) {
  switch (code) {
    case LedDiscoveryCode::Controllable:
      return "controllable";
    case LedDiscoveryCode::NoPciBusId:
      return "no_pci_bus_id";
    case LedDiscoveryCode::NoI2cAdapter:
      return "no_i2c_adapter";
    case LedDiscoveryCode::DeviceNodeUnavailable:
      return "device_node_unavailable";
    case LedDiscoveryCode::BoardNotCatalogued:
      return "board_not_catalogued";
    case LedDiscoveryCode::ControllerNoAck:
      return "controller_no_ack";
  }
  // A value outside the enumerators reads as the last code, the same fallback discovery_code_name
  // uses.
  return "controller_no_ack";
}

std::string_view discovery_code_name(LedDiscoveryCode code) {
  switch (code) {
    case LedDiscoveryCode::Controllable:
      return "Controllable";
    case LedDiscoveryCode::NoPciBusId:
      return "NoPciBusId";
    case LedDiscoveryCode::NoI2cAdapter:
      return "NoI2cAdapter";
    case LedDiscoveryCode::DeviceNodeUnavailable:
      return "DeviceNodeUnavailable";
    case LedDiscoveryCode::BoardNotCatalogued:
      return "BoardNotCatalogued";
    case LedDiscoveryCode::ControllerNoAck:
      return "ControllerNoAck";
  }
  return "ControllerNoAck";
}

std::string_view discovery_code_detail(LedDiscoveryCode code) {
  switch (code) {
    case LedDiscoveryCode::Controllable:
      return "controllable RGB controller detected";
    case LedDiscoveryCode::NoPciBusId:
      return "GPU inventory has no usable PCI bus id";
    case LedDiscoveryCode::NoI2cAdapter:
      return "no GPU-owned i2c adapter was found in sysfs";
    case LedDiscoveryCode::DeviceNodeUnavailable:
      return "GPU i2c adapters exist but their device nodes are unavailable";
    case LedDiscoveryCode::BoardNotCatalogued:
      return "this board has no RGB catalog row, and no self-identifying controller answered on "
             "its i2c adapters";
    case LedDiscoveryCode::ControllerNoAck:
      return "no RGB controller answered on any i2c adapter of this card";
  }
  return "";
}

std::vector<std::uint8_t> discovery_scan_addresses() {
  // The set keeps an address shared by several rows from being scanned more than once.
  std::set<std::uint8_t> addresses;
  for (const auto& row : rgb_board_catalog()) {
    if (!scan_skips(row.kind)) addresses.insert(row.address);
  }
  return {addresses.begin(), addresses.end()};
}

DiagnosisRun rgb_diagnosis_text(const DiscoveryMemo& previous, const I2cOpener& open) {
  // Keyed by PCI address, so cards are reported in address order. A card without an adapter has no
  // entry and yields no record, which is why this run sets neither NoPciBusId nor NoI2cAdapter.
  std::map<std::string, std::vector<std::uint32_t>> cards;
  for (const auto& adapter : list_gpu_i2c_adapters())
    cards[adapter.pci_address].push_back(adapter.bus);

  DiagnosisRun run;
  const auto scan = discovery_scan_addresses();
  for (auto& [pci, buses] : cards) {
    // Buses are tried in ascending order and the first controller found wins, so the order decides
    // which bus is reported.
    std::ranges::sort(buses);
    LedGpuDiscovery r;
    r.pci_bdf = pci;
    r.ids = read_pci_ids(pci);
    r.i2c_buses = buses;
    // The full list, fallbacks included, goes to the probe and into the memo; the loop below takes
    // only the rest as evidence.
    const auto candidates = catalog_probe_set(r.ids);
    std::set<std::uint8_t> expected;
    for (const auto& c : candidates) {
      if (is_fallback(c)) continue;
      r.catalog_candidates.push_back(
          fmt::format("{}@{}", kind_info(c.kind).kind_name, hex8(c.address)));
      expected.insert(c.address);
    }

    // Devices that opened but showed no controller, held open so that the scan can use them again.
    std::vector<std::pair<std::uint32_t, std::unique_ptr<I2cDevice>>> kept;
    std::optional<RgbProbeResult> found;
    for (const auto bus : buses) {
      auto device = open(bus);
      if (!device) {
        // A bus that cannot be opened does not end the card; the error is recorded and the next
        // bus is tried.
        r.unopenable_buses.push_back({bus, device.error().to_string()});
        continue;
      }
      // The probe takes over the device. On success the device lives on inside the result, and on
      // failure it comes back as the error value.
      auto probed =
          probe_rgb_controller(std::move(*device), r.ids.subsystem_device.has_value(), candidates);
      if (probed) {
        r.i2c_bus = bus;
        found = std::move(*probed);
        // Later buses are not opened, so `unopenable_buses` lists only those tried before the hit.
        break;
      }
      kept.emplace_back(bus, std::move(probed.error()));
    }

    if (found) {
      // This reference is valid only until `found` is reset below, so identity, effects and zone
      // count are all copied out first.
      const auto& controller = *found->controller;
      r.code = LedDiscoveryCode::Controllable;
      r.vendor = std::string(controller.id());
      r.chip = std::string(controller.name());
      r.restore_capability = std::string(controller.restore_capability());
      const auto effects = controller.effects();
      r.effects.assign(effects.begin(), effects.end());
      r.matched_by = found->matched_by;
      r.identified_by = found->identified_by;
      r.validated_hw = found->validated;
      run.discovery.controllable.push_back(
          {pci, *r.i2c_bus, *r.vendor, *r.chip, controller.zone_count(), *r.restore_capability});
      found.reset();  // closes the device: discovery keeps nothing open
    } else {
      // Each opened bus without a controller is in `kept`, so an empty list means none could be
      // opened. With two buses, one refused and one silent, `kept` holds one entry and the catalog
      // decides the code.
      r.code = kept.empty()                   ? LedDiscoveryCode::DeviceNodeUnavailable
               : r.catalog_candidates.empty() ? LedDiscoveryCode::BoardNotCatalogued
                                              : LedDiscoveryCode::ControllerNoAck;
      const auto memo = previous.find(pci);
      // The probing above is repeated on each run; only the address scan is skipped, and only when
      // code, ids and candidates all equal those of the previous run.
      if (memo != previous.end() && memo->second.code == r.code && memo->second.ids == r.ids &&
          memo->second.candidates == candidates) {
        r.answering_addresses = memo->second.answering;
      } else {
        for (auto& [bus, device] : kept) {
          for (const auto address : scan) {
            const std::uint8_t reg[1] = {0x00};
            // Success of the one-byte register read is the whole test; the value read is dropped.
            // A failed transfer just means no answer and is not recorded.
            if (device->write_then_read(address, reg, 1)) {
              r.answering_addresses.push_back({bus, address, expected.contains(address)});
            }
          }
        }
      }
    }
    // Closes the silent buses before the next card, also when a later bus did have a controller.
    kept.clear();
    r.detail = std::string(discovery_code_detail(r.code));
    // Must come before the record is moved away below. The memo is built anew on each run, so
    // cards that are gone drop out of it.
    run.memo[pci] = DiscoveryMemoEntry{r.code, r.ids, candidates, r.answering_addresses};
    run.discovery.gpus.push_back(std::move(r));
  }
  return run;
}

// Missing ids and empty lists are left out, except `i2cBuses`, which is written even when empty.
boost::json::object led_debug_json(const LedGpuDiscovery& r) {
  boost::json::object d;
  if (r.ids.vendor) d["pciVendor"] = hex16(*r.ids.vendor);
  if (r.ids.device) d["pciDevice"] = hex16(*r.ids.device);
  if (r.ids.subsystem_vendor) d["subsystemVendor"] = hex16(*r.ids.subsystem_vendor);
  if (r.ids.subsystem_device) d["subsystemDevice"] = hex16(*r.ids.subsystem_device);
  boost::json::array buses;
  for (const auto b : r.i2c_buses) buses.push_back(b);
  d["i2cBuses"] = std::move(buses);
  if (!r.unopenable_buses.empty()) {
    boost::json::array a;
    for (const auto& u : r.unopenable_buses) a.push_back({{"i2cBus", u.bus}, {"error", u.error}});
    d["unopenableBuses"] = std::move(a);
  }
  if (!r.answering_addresses.empty()) {
    boost::json::array a;
    for (const auto& x : r.answering_addresses) {
      boost::json::object o;
      o["i2cBus"] = x.bus;
      o["address"] = hex8(x.address);
      o["expectedHere"] = x.expected_here;
      a.push_back(std::move(o));
    }
    d["answeringAddresses"] = std::move(a);
  }
  if (!r.catalog_candidates.empty()) {
    boost::json::array a;
    for (const auto& c : r.catalog_candidates) a.push_back(boost::json::string(c));
    d["catalogCandidates"] = std::move(a);
  }
  return d;
}

LedDiscovery build_rgb_capability_report(std::mutex& memo_mutex, DiscoveryMemo& memo,
                                         std::mutex& hardware_lock, const I2cOpener& open) {
  // Taken before the hardware lock; code that needs both must keep this order or risk a deadlock.
  std::lock_guard memo_lock(memo_mutex);
  DiagnosisRun run;
  {
    // Released at the end of this block, so lighting jobs do not wait for the logging and filing
    // below.
    std::lock_guard hardware(hardware_lock);
    run = rgb_diagnosis_text(memo, open);
  }
  // Replaced only after a finished run; if the diagnosis throws, the previous memo stays in place.
  memo = std::move(run.memo);
  for (const auto& record : run.discovery.gpus) log_and_file(record);
  // A member of a local is not moved implicitly on return, so without the explicit move the whole
  // report would be copied.
  return std::move(run.discovery);
}

void reset_filed_rgb_reports() {
  std::lock_guard lock(filed_reports().mutex);
  // Clears only the keys; reports already stored are untouched, and the next run may file them
  // again.
  filed_reports().keys.clear();
}

}  // namespace zorv::rgb
