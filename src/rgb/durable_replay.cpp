/*
 * Puts saved LED effects back on the cards they were saved for. replay_durable_led_effects reads
 * the records from the worker's state file, validates each with read_persisted_led_effect, finds
 * its card in the current inventory and passes the request to the supplied applier. A faulty entry
 * or an absent card costs a warning and the rest goes on; only an unreadable state file fails the
 * whole replay. run_durable_led_replay wraps this for a coroutine, moving the blocking work to a
 * pool and logging the outcome. Identity texts are trimmed and lower-cased on both the saved and
 * the inventory side, so they can be compared directly.
 */
#include "rgb/durable_replay.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/runtime.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/worker_state.h"

namespace zorv::rgb {
namespace {

constexpr std::string_view kTarget = "gpu_zorvane_worker::modules::led";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string identity_text(std::string_view s) { return text::to_lower_ascii(text::trim(s)); }

std::string uuid_display(const std::optional<std::string>& uuid) {
  return uuid ? fmt::format("Some(\"{}\")", *uuid) : std::string("None");
}

// An inventory entry's identity in the folded form that saved records use, for matching records
// without a UUID.
struct Target {
  std::uint32_t gpu_index = 0;
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
};

// None when the entry has no PCI address or one that normalize_pci_bdf rejects; such a card can
// then be found by UUID only.
std::optional<Target> build_led_target(const gpu::GpuInventoryEntry& entry) {
  if (!entry.pci_bus_id) return std::nullopt;
  auto bdf = normalize_pci_bdf(*entry.pci_bus_id);
  if (!bdf) return std::nullopt;
  return Target{entry.index, std::move(*bdf), identity_text(entry.name),
                identity_text(entry.vendor)};
}

// Returns the first match as a pointer into `inventory`, or null, so the span's storage must
// outlive its use. Without a UUID, the address, name and vendor must all agree, which keeps an
// effect off a different card now sitting in the same slot.
const gpu::GpuInventoryEntry* find_gpu(const PersistedLedEffect& record,
                                       std::span<const gpu::GpuInventoryEntry> inventory) {
  for (const auto& entry : inventory) {
    if (record.gpu_uuid) {
      // A record with a UUID is matched by UUID only.
      if (led_identity_uuid(entry) == record.gpu_uuid) return &entry;
      // No fallback to the address here: a saved UUID that is missing from the inventory means the
      // card is gone, even if another one has its address.
      continue;
    }
    auto target = build_led_target(entry);
    if (target && target->pci_bdf == record.pci_bdf && target->gpu_name == record.gpu_name &&
        target->vendor == record.vendor) {
      return &entry;
    }
  }
  return nullptr;
}

LedEffectRequest request_of(const PersistedLedEffect& r) {
  return LedEffectRequest{r.effect, r.colors, r.speed, r.brightness, r.direction};
}

}  // namespace

std::expected<void, std::string> check_hex_color(std::string_view text) {
  bool ok = text.size() == 6;
  for (char c : text) ok = ok && is_hex(c);
  if (ok) return {};
  return std::unexpected(
      fmt::format("invalid color: expected 6 hex digits without '#', got {}", text));
}

// Brings the spellings of a PCI address to one lower-case form with a four-digit domain. Both
// 01:00.0 and 00000000:01:00.0 become 0000:01:00.0, and a domain of 1 becomes 0001. The error
// quotes the text as it was given.
std::expected<std::string, std::string> normalize_pci_bdf(std::string_view text) {
  const std::string t = text::to_lower_ascii(text::trim(text));
  auto rejected = [&] { return std::unexpected(fmt::format("invalid PCI bus id \"{}\"", text)); };
  for (char c : t) {
    if (!is_hex(c) && c != ':' && c != '.') return rejected();
  }
  // domain:bus:device.function, the domain optional.
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at each colon and keeps empty pieces, so a leading colon yields an empty domain that is
  // rejected below instead of being taken for an absent one.
  for (;;) {
    const auto colon = t.find(':', start);
    parts.push_back(t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 2) parts.insert(parts.begin(), "0000");
  if (parts.size() != 3) return rejected();
  std::string domain = parts[0];
  const std::string& bus = parts[1];
  const std::string& devfn = parts[2];
  const auto dot = devfn.find('.');
  // The colon split leaves dots in any part, so the domain and bus are checked for them here; the
  // last part needs its first dot at offset 2 and a length of 4, as in 00.0.
  if (domain.empty() || domain.find('.') != std::string::npos || bus.size() != 2 ||
      bus.find('.') != std::string::npos || dot != 2 || devfn.size() != 4) {
    return rejected();
  }
  // Longer domains keep their last four digits, which turns the eight-digit 00000000 into 0000.
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  while (domain.size() < 4) domain.insert(domain.begin(), '0');
  return fmt::format("{}:{}:{}", domain, bus, devfn);
}

// A MIG entry answers with its parent's UUID, so a saved effect follows the physical card and not
// one of its partitions. A missing or blank UUID gives none.
std::optional<std::string> led_identity_uuid(const gpu::GpuInventoryEntry& entry) {
  const auto& source = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
  if (!source) return std::nullopt;
  std::string uuid = identity_text(*source);
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

std::expected<PersistedLedEffect, std::string> read_persisted_led_effect(
    const boost::json::value& v) {
  auto read = json::read<PersistedLedEffect>(v);
  if (!read) return std::unexpected(read.error().to_string());
  PersistedLedEffect r = std::move(*read);
  if (r.direction && *r.direction != "left" && *r.direction != "right") {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected `left` or `right`", *r.direction));
  }
  if (r.gpu_uuid) {
    r.gpu_uuid = identity_text(*r.gpu_uuid);
    // A blank UUID is dropped, because find_gpu would otherwise match by UUID alone and never
    // reach the address, name and vendor.
    if (r.gpu_uuid->empty()) r.gpu_uuid.reset();
  }
  r.pci_bdf = identity_text(r.pci_bdf);
  r.gpu_name = identity_text(r.gpu_name);
  r.vendor = identity_text(r.vendor);
  // All three are required even when a UUID is present.
  if (r.pci_bdf.empty() || r.gpu_name.empty() || r.vendor.empty()) {
    return std::unexpected("LED identity requires a PCI address, GPU name and vendor");
  }
  if (text::to_lower_ascii(r.effect) == "locate") {
    return std::unexpected("Locate is transient and cannot be restored");
  }
  for (const auto& c : r.colors) {
    if (auto ok = check_hex_color(c); !ok) return std::unexpected(ok.error());
  }
  // An absent value counts as 0 here and passes; it stays absent in the returned record. 100 is
  // accepted and 101 is not.
  if (r.speed.value_or(0) > 100 || r.brightness.value_or(0) > 100) {
    return std::unexpected("LED speed and brightness must be between 0 and 100");
  }
  return r;
}

// An applier that fails for every card. With it, a replay still validates and matches the records,
// but each one ends as a warning and the count is 0.
LedEffectApplier no_lighting_controller() {
  return [](const std::string& pci_bdf,
            const LedEffectRequest&) -> std::expected<void, std::string> {
    return std::unexpected(fmt::format(
        "no controllable RGB controller for {}: no lighting driver is available in this build",
        pci_bdf));
  };
}

std::expected<std::size_t, std::string> replay_durable_led_effects(
    const LightingState& state, std::span<const gpu::GpuInventoryEntry> inventory,
    const std::filesystem::path& manifest_path, const LedEffectApplier& apply) {
  std::vector<PersistedLedEffect> records;
  std::vector<std::string> warnings;
  {
    // The lock covers reading and parsing the state file only. Warnings are gathered and logged
    // after its release, and the applier also runs without it.
    std::lock_guard lock(worker_state_lock());
    auto file = read_worker_local_state(worker_state_path(manifest_path));
    if (!file) return std::unexpected(file.error().to_string());
    for (std::size_t i = 0; i < file->led_effects.size(); ++i) {
      auto record = read_persisted_led_effect(file->led_effects[i]);
      if (record) {
        records.push_back(std::move(*record));
      } else {
        warnings.push_back(fmt::format("LED state entry {}: {}", i, record.error()));
      }
    }
  }
  for (const auto& w : warnings) {
    log::warn(kTarget, "ignoring invalid durable LED state entry", {{"error", w}});
  }

  std::size_t applied = 0;
  for (const auto& record : records) {
    // The lambda gives the steps one exit: any failure becomes a text for the single warning
    // below, and success yields the index under which the effect is remembered.
    auto outcome = [&]() -> std::expected<std::uint32_t, std::string> {
      const auto* gpu = find_gpu(record, inventory);
      if (!gpu) {
        return std::unexpected(fmt::format("saved GPU identity is not present (uuid={}, pciBdf={})",
                                           uuid_display(record.gpu_uuid), record.pci_bdf));
      }
      // Uses the card's present address and not the saved one, since a card matched by UUID may
      // have moved to another slot. That match does not look at the address either, so it can
      // still be missing or malformed here.
      auto bdf = gpu->pci_bus_id ? normalize_pci_bdf(*gpu->pci_bus_id)
                                 : std::expected<std::string, std::string>(std::unexpected(""));
      if (!bdf) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", gpu->index));
      if (auto done = apply(*bdf, request_of(record)); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return gpu->index;
    }();
    if (!outcome) {
      log::Fields fields;
      if (record.gpu_uuid) fields.push_back({"gpu_uuid", *record.gpu_uuid});
      fields.push_back({"pci_bdf", record.pci_bdf});
      fields.push_back({"error", outcome.error()});
      log::warn(kTarget, "could not replay durable LED effect", fields);
      continue;
    }
    {
      // Taken only after the applier succeeded, so last_effects holds no effect that failed to
      // apply, and the mutex is not held during the device work. If two records resolve to the
      // same index, the later one stays, while both are counted.
      std::lock_guard lock(*state.runtime_mutex);
      state.runtime->last_effects[*outcome] = request_of(record);
    }
    ++applied;
  }
  return applied;
}

boost::asio::awaitable<void> run_durable_led_replay(LightingState state,
                                                    std::vector<gpu::GpuInventoryEntry> inventory,
                                                    std::filesystem::path manifest_path) {
  std::expected<std::size_t, std::string> outcome;
  try {
    // The job owns its inputs: an aborted await leaves it running on the pool. The awaitable is
    // built before its co_await: GCC 12 destroys the job's captures twice when async::blocking
    // is called inside the co_await expression (within a try block), freeing the path under the
    // pool's feet.
    auto job = async::blocking([state = std::move(state), inventory = std::move(inventory),
                                manifest_path = std::move(manifest_path)] {
      return replay_durable_led_effects(state, inventory, manifest_path);
    });
    outcome = co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to reach the awaiting code, so it is rethrown; other exceptions end in a
    // warning. This handler must precede the one for std::exception, which is a base of
    // system_error and would catch the abort first.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::warn(kTarget, "durable LED replay task failed", {{"error", std::string(e.what())}});
    co_return;
  } catch (const std::exception& e) {
    log::warn(kTarget, "durable LED replay task failed", {{"error", std::string(e.what())}});
    co_return;
  }
  // This is the unreadable state file. Failures of single records were already logged during the
  // replay and show up only as a lower count.
  if (!outcome) {
    log::warn(kTarget, "could not read durable LED state; continuing without replay",
              {{"error", outcome.error()}});
    co_return;
  }
  log::info(kTarget, "durable LED effects replayed", {{"count", *outcome}});
}

}  // namespace zorv::rgb
