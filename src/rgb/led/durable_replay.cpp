/*
 * Saves lighting effects in the worker state file and puts them back on the cards later. On the
 * way in, a target and request become a JSON record, which is read back through the same validator
 * that replay uses and then merged into the stored list under the worker-state lock. On the way
 * out, replay reads the list under that lock, matches each record to an inventory entry, hands the
 * effect to an applier and notes the success in the shared runtime state. The coroutine at the end
 * runs replay as a blocking job and turns its result into log lines.
 */
#include "rgb/led/durable_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "common/async/runtime.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/worker_state.h"
#include "rgb/discover/probe.h"

namespace zorv::rgb {
namespace {

constexpr std::string_view kTarget = "gpu_zorvane_worker::modules::led";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string identity_text(std::string_view s) { return text::to_lower_ascii(text::trim(s)); }

// Renders the UUID for the error about an absent GPU: Some("gpu-1") when there is one, None
// otherwise.
std::string uuid_display(const std::optional<std::string>& uuid) {
  return uuid ? fmt::format("Some(\"{}\")", *uuid) : std::string("None");
}

// Comparison is exact, so the record must already be trimmed and lower-cased, as
// read_persisted_led_effect leaves it. The first match wins, and the returned pointer refers into
// `inventory`, which must outlive its use.
const gpu::GpuInventoryEntry* find_gpu(const PersistedLedEffect& record,
                                       std::span<const gpu::GpuInventoryEntry> inventory) {
  for (const auto& entry : inventory) {
    if (record.gpu_uuid) {
      // A record with a UUID is matched by UUID only.
      if (led_identity_uuid(entry) == record.gpu_uuid) return &entry;
      // No fallback to the address here: a different card put in the same slot must not receive
      // the old card's effect.
      continue;
    }
    // An entry without a usable PCI bus id yields no target, so it can be matched by UUID but not
    // by address.
    auto target = build_led_target(entry);
    if (target && target->pci_bdf == record.pci_bdf && target->gpu_name == record.gpu_name &&
        target->vendor == record.vendor) {
      return &entry;
    }
  }
  return nullptr;
}

// Two records of one card: equal UUIDs when both have one, else address, name and vendor.
bool same_card(const PersistedLedEffect& a, const PersistedLedEffect& b) {
  // A card moved to another slot keeps its record, since equal UUIDs outweigh a changed address.
  // If just one of the two has a UUID, it is ignored and address, name and vendor decide.
  if (a.gpu_uuid && b.gpu_uuid) return *a.gpu_uuid == *b.gpu_uuid;
  return a.pci_bdf == b.pci_bdf && a.gpu_name == b.gpu_name && a.vendor == b.vendor;
}

LedEffectRequest request_of(const PersistedLedEffect& r) {
  return LedEffectRequest{r.effect, r.colors, r.speed, r.brightness, r.direction};
}

}  // namespace

std::expected<void, std::string> check_hex_color(std::string_view text) {
  // Both length and digits count: "ff8800" passes, while "#ff880" has six characters but fails on
  // the '#'.
  bool ok = text.size() == 6;
  for (char c : text) ok = ok && is_hex(c);
  if (ok) return {};
  return std::unexpected(
      fmt::format("invalid color: expected 6 hex digits without '#', got {}", text));
}

std::expected<PersistedLedEffect, std::string> read_persisted_led_effect(
    const boost::json::value& v) {
  // The JSON reader deals with missing required fields and wrong types; the checks below cover
  // what the field types can't express. Identity is normalized before it is tested, so a vendor of
  // blanks counts as empty.
  auto read = json::read<PersistedLedEffect>(v);
  if (!read) return std::unexpected(read.error().to_string());
  PersistedLedEffect r = std::move(*read);
  if (r.direction && *r.direction != "left" && *r.direction != "right") {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `left` or `right`", *r.direction));
  }
  // A blank UUID becomes an absent one. Left as an empty string, it would make find_gpu look for a
  // UUID that led_identity_uuid never returns, and the match by address would not be tried.
  if (r.gpu_uuid) {
    r.gpu_uuid = identity_text(*r.gpu_uuid);
    if (r.gpu_uuid->empty()) r.gpu_uuid.reset();
  }
  r.pci_bdf = identity_text(r.pci_bdf);
  r.gpu_name = identity_text(r.gpu_name);
  r.vendor = identity_text(r.vendor);
  if (r.pci_bdf.empty() || r.gpu_name.empty() || r.vendor.empty()) {
    return std::unexpected("LED identity requires a PCI address, GPU name and vendor");
  }
  // The case is folded for this comparison alone; the effect id itself is kept as stored, because
  // the later support check compares ids exactly.
  if (text::to_lower_ascii(r.effect) == "locate") {
    return std::unexpected("Locate is transient and cannot be restored");
  }
  for (const auto& c : r.colors) {
    if (auto ok = check_hex_color(c); !ok) return std::unexpected(ok.error());
  }
  // An absent value counts as 0 and passes. The fields are unsigned, so the upper bound is the one
  // left to test.
  if (r.speed.value_or(0) > 100 || r.brightness.value_or(0) > 100) {
    return std::unexpected("LED speed and brightness must be between 0 and 100");
  }
  return r;
}

// Checks identity and refuses locate, but not colours, direction or ranges.
// persist_durable_led_effects covers those by passing the result through
// read_persisted_led_effect.
std::expected<boost::json::value, std::string> encode_durable_led_effect(
    const LedTarget& target, const LedEffectRequest& request) {
  PersistedLedEffect r;
  if (target.gpu_uuid) {
    r.gpu_uuid = identity_text(*target.gpu_uuid);
    if (r.gpu_uuid->empty()) r.gpu_uuid.reset();
  }
  r.pci_bdf = identity_text(target.pci_bdf);
  r.gpu_name = identity_text(target.gpu_name);
  r.vendor = identity_text(target.vendor);
  if (r.pci_bdf.empty() || r.gpu_name.empty() || r.vendor.empty()) {
    return std::unexpected("LED identity requires a PCI address, GPU name and vendor");
  }
  if (text::to_lower_ascii(request.effect) == "locate") {
    return std::unexpected("Locate is transient and cannot be persisted");
  }
  r.effect = request.effect;
  for (const auto& c : request.colors) r.colors.push_back(text::to_lower_ascii(c));
  r.speed = request.speed;
  r.brightness = request.brightness;
  r.direction = request.direction;
  return json::to_value(r);
}

std::expected<void, std::string> persist_durable_led_effects(
    const std::filesystem::path& manifest_path,
    std::span<const std::pair<LedTarget, LedEffectRequest>> items) {
  // Every item is encoded and validated before the lock is taken or the file read, so one bad item
  // fails the whole batch with nothing written. The parsed record serves for matching, the JSON
  // value for storing.
  std::vector<std::pair<PersistedLedEffect, boost::json::value>> encoded;
  for (const auto& [target, request] : items) {
    auto value = encode_durable_led_effect(target, request);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = read_persisted_led_effect(*value);
    if (!record) return std::unexpected(std::move(record.error()));
    encoded.emplace_back(std::move(*record), std::move(*value));
  }

  // Held until the function returns, so that reading, merging and saving form one step for the
  // other holders of this lock. Releasing it between read and save could lose another writer's
  // change.
  std::lock_guard lock(worker_state_lock());
  const auto path = worker_state_path(manifest_path);
  auto read = read_worker_local_state(path);
  if (!read) return std::unexpected(read.error().to_string());
  // A copy, so that the merged state can be compared with what was read.
  WorkerLocalState state = *read;
  for (auto& [record, value] : encoded) {
    // An element that fails validation gives no `existing` and so can't be chosen for replacement.
    // The search also sees records added earlier in this loop: with two items for one card, the
    // second replaces the first.
    auto same = std::ranges::find_if(state.led_effects, [&](const boost::json::value& element) {
      auto existing = read_persisted_led_effect(element);
      return existing && same_card(*existing, record);
    });
    if (same != state.led_effects.end()) {
      *same = value;
    } else {
      state.led_effects.push_back(value);
    }
  }
  // Unchanged content alone is not enough to skip the save: a file with mode 0644, for example, is
  // saved again even when the list is the same.
  if (state == *read && file_mode_is_0600(path)) return {};
  if (auto saved = save_worker_local_state(path, state); !saved) {
    return std::unexpected(saved.error().to_string());
  }
  return {};
}

std::expected<void, std::string> save_durable_led_effect(const std::filesystem::path& manifest_path,
                                                         const LedTarget& target,
                                                         const LedEffectRequest& request) {
  // The span points at this local pair, which is fine because the call finishes before the pair
  // goes away.
  const std::pair<LedTarget, LedEffectRequest> item{target, request};
  return persist_durable_led_effects(manifest_path, std::span(&item, 1));
}

// The returned function owns the opener and probes the address again on each call, keeping no
// controller between calls.
LedEffectApplier lighting_controller_applier(I2cOpener open) {
  return [open = std::move(open)](
             const std::string& pci_bdf,
             const LedEffectRequest& request) -> std::expected<void, std::string> {
    auto probed = diagnose_rgb_discovery(pci_bdf, open);
    if (!probed) return std::unexpected(probed.error().to_string());
    // The controller belongs to `probed`, which has to stay alive until apply_effect has returned.
    auto& controller = *probed->controller;
    // The check comes first, so an unsupported effect or parameter is reported without
    // apply_effect being called.
    auto checked = check_led_effect_support(request, controller.effects());
    if (!checked) return std::unexpected(checked.error().to_string());
    if (auto applied = controller.apply_effect(*checked); !applied) {
      return std::unexpected(applied.error().to_string());
    }
    return {};
  };
}

std::expected<std::size_t, std::string> replay_durable_led_effects(
    const LightingState& state, std::span<const gpu::GpuInventoryEntry> inventory,
    const std::filesystem::path& manifest_path, const LedEffectApplier& apply) {
  std::vector<PersistedLedEffect> records;
  std::vector<std::string> warnings;
  {
    // The lock covers just the reading and parsing. Logging and the card access below happen after
    // it is released, so slow device work doesn't hold up others who need the state file.
    std::lock_guard lock(worker_state_lock());
    auto file = read_worker_local_state(worker_state_path(manifest_path));
    if (!file) return std::unexpected(file.error().to_string());
    // Counted by index so that a warning can name the entry's position, starting at 0. An invalid
    // entry is skipped and the rest still replay.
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
    // Gathers the ways one record can fail into a single result, which on success is the GPU
    // index. A failure is logged and the loop goes on: three records with one absent card return
    // 2.
    auto outcome = [&]() -> std::expected<std::uint32_t, std::string> {
      const auto* gpu = find_gpu(record, inventory);
      if (!gpu) {
        return std::unexpected(fmt::format("saved GPU identity is not present (uuid={}, pciBdf={})",
                                           uuid_display(record.gpu_uuid), record.pci_bdf));
      }
      // A match by address has already shown that the bus id normalizes, so this failure concerns
      // entries matched by UUID. The address comes from the current inventory, not the record,
      // since the card may have moved.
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
      // Taken for the map write alone, after the effect has been applied. The key is the index in
      // today's inventory, and a later record for the same index overwrites an earlier one.
      std::lock_guard lock(*state.runtime_mutex);
      state.runtime->last_effects[*outcome] = request_of(record);
    }
    ++applied;
  }
  return applied;
}

// Parameters are taken by value because a coroutine can outlive the caller's arguments across a
// suspension.
boost::asio::awaitable<void> run_durable_led_replay(LightingState state,
                                                    std::vector<gpu::GpuInventoryEntry> inventory,
                                                    std::filesystem::path manifest_path,
                                                    I2cOpener open) {
  std::expected<std::size_t, std::string> outcome;
  try {
    // The job owns its inputs: an aborted await leaves it running on the pool. The awaitable is
    // built before its co_await: GCC 12 destroys the job's captures twice when async::blocking
    // is called inside the co_await expression (within a try block), freeing the path under the
    // pool's feet.
    auto job = async::blocking([state = std::move(state), inventory = std::move(inventory),
                                manifest_path = std::move(manifest_path), open = std::move(open)] {
      return replay_durable_led_effects(state, inventory, manifest_path,
                                        lighting_controller_applier(open));
    });
    outcome = co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on to whoever awaits this coroutine; other exceptions are logged and
    // end the replay quietly, so start-up can go on.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::warn(kTarget, "durable LED replay task failed", {{"error", std::string(e.what())}});
    co_return;
  } catch (const std::exception& e) {
    log::warn(kTarget, "durable LED replay task failed", {{"error", std::string(e.what())}});
    co_return;
  }
  if (!outcome) {
    log::warn(kTarget, "could not read durable LED state; continuing without replay",
              {{"error", outcome.error()}});
    co_return;
  }
  log::info(kTarget, "durable LED effects replayed", {{"count", *outcome}});
}

}  // namespace zorv::rgb
