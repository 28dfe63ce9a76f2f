/*
 * Applies lighting effects to GPU cards, alone or as a batch, and lights a card white to locate it
 * until a clear puts its look back. An effect passes through a located check, a probe that yields
 * the controller, a support check and the hardware write, then is recorded in last_effects and
 * saved to the manifest. A locate instead keeps its controller and snapshot in the shared locates
 * map, which blocks effects on that card until the entry is erased. The job entry points take
 * hardware_lock first and runtime_mutex inside it; both are plain mutexes, so a helper that locks
 * one must not be called with it held.
 */
#include "rgb/led/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "rgb/discover/probe.h"
#include "rgb/led/durable_replay.h"

namespace zorv::rgb {
namespace {

constexpr std::string_view kSessionTarget = "gpu_zorvane_worker::modules::led::session";

ModuleError being_located(std::uint32_t index) {
  return ModuleError::failed(
      fmt::format("GPU {} is being located; clear locate before applying an effect", index));
}

// Whether the GPU, or another index on the same card, has an active locate.
bool card_is_located(const LedRuntimeState& runtime, std::uint32_t index,
                     std::string_view pci_bdf) {
  // The caller must hold runtime_mutex. The index is looked up first; the scan by PCI address then
  // catches a sibling, so a locate on index 0 also blocks index 1 when both have the same pci_bdf.
  if (runtime.locates.contains(index)) return true;
  return std::ranges::any_of(runtime.locates,
                             [&](const auto& entry) { return entry.second.pci_bdf == pci_bdf; });
}

boost::json::object locate_reply(std::uint32_t index, const RgbController& controller,
                                 bool restore_known) {
  boost::json::object o;
  o["ok"] = true;
  o["gpuIndex"] = index;
  o["intent"] = "locate";
  o["vendor"] = controller.id();
  o["chip"] = controller.name();
  o["zones"] = controller.zone_count();
  o["restoreCapability"] = controller.restore_capability();
  // True means a clear will apply a known effect again; false means it will write the snapshot
  // back.
  o["restorePresetKnown"] = restore_known;
  // These literals describe kLocateColor and must change with it: 204 is cc in hex, and 204 / 255
  // is 0.8, hence brightness 80.
  o["color"] = "cccccc";
  o["brightness"] = 80;
  o["animation"] = "static";
  return o;
}

// One card of a batch: its requested targets in request order (all share the card).
struct BatchCard {
  // Indices into the batch's targets, never empty: a card is created together with its first
  // position, so front() can stand for the card.
  std::vector<std::size_t> positions;
  std::unique_ptr<RgbController> controller;
  // Set by the located check or by a failed preparation; the card then gets no controller and no
  // effect thread.
  std::optional<ModuleError> failure;
  std::optional<std::string> effect_error;
};

}  // namespace

ModuleError led_module_error(const RgbError& error) {
  switch (error.kind) {
    case RgbError::Kind::NoController:
      return ModuleError::unavailable(error.text);
    case RgbError::Kind::InvalidColor:
      return ModuleError::bad_payload(error.text);
    case RgbError::Kind::I2c:
    case RgbError::Kind::Unsupported:
      return ModuleError::failed(error.to_string());
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return ModuleError::failed(error.to_string());
}

std::expected<std::unique_ptr<RgbController>, ModuleError> prepare_led_card(
    const LightingState& state, const LedTarget& target, const I2cOpener& open) {
  // The listing is an argument, so it is read before the located check, even for a card that is
  // then refused.
  return prepare_led_card(state, target, list_gpu_i2c_adapters(), open);
}

std::expected<std::unique_ptr<RgbController>, ModuleError> prepare_led_card(
    const LightingState& state, const LedTarget& target, std::span<const GpuI2cAdapter> adapters,
    const I2cOpener& open) {
  {
    // The mutex covers the lookup alone and is free during the probe. The answer still holds
    // afterwards because the jobs here keep hardware_lock, which starting or clearing a locate
    // needs as well.
    std::lock_guard lock(*state.runtime_mutex);
    if (card_is_located(*state.runtime, target.gpu_index, target.pci_bdf)) {
      return std::unexpected(being_located(target.gpu_index));
    }
  }
  auto probed = diagnose_rgb_discovery(target.pci_bdf, adapters, open);
  if (!probed) return std::unexpected(led_module_error(probed.error()));
  return std::move(probed->controller);
}

std::expected<boost::json::object, ModuleError> apply_led_effect_to_card(
    RgbController& controller, std::uint32_t gpu_index, const LedEffectRequest& request,
    const LightingState& state) {
  // The support check comes before the write, so an effect the controller does not offer is
  // refused with the card untouched and last_effects unchanged.
  auto checked = check_led_effect_support(request, controller.effects());
  if (!checked) return std::unexpected(led_module_error(checked.error()));
  if (auto applied = controller.apply_effect(*checked); !applied) {
    return std::unexpected(led_module_error(applied.error()));
  }
  {
    std::lock_guard lock(*state.runtime_mutex);
    // Stores the request as asked, not its checked form, because a later locate checks it again
    // before using it to restore the card.
    state.runtime->last_effects[gpu_index] = request;
  }
  boost::json::object o;
  o["ok"] = true;
  o["gpuIndex"] = gpu_index;
  o["intent"] = "effect";
  o["effect"] = request.effect;
  o["vendor"] = controller.id();
  o["chip"] = controller.name();
  return o;
}

LedJobResult apply_led_effect_job(const LedTarget& target, const LedEffectRequest& request,
                                  const std::filesystem::path& manifest_path,
                                  const LightingState& state, const I2cOpener& open) {
  // Taken before the located check inside prepare_led_card, so no locate can begin between that
  // check and the write.
  std::lock_guard hardware(*state.hardware_lock);
  auto controller = prepare_led_card(state, target, open);
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto reply = apply_led_effect_to_card(**controller, target.gpu_index, request, state);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Destroys the controller before the manifest is written; the reply has already been filled from
  // it.
  controller->reset();
  (*reply)["applied"] = true;
  // The card has already changed here, so a failed save does not fail the job: the reply keeps ok
  // and applied true and carries durable false with the error text.
  if (auto saved = save_durable_led_effect(manifest_path, target, request); saved) {
    (*reply)["durable"] = true;
  } else {
    log::warn(kSessionTarget, "LED effect applied but local state could not be saved",
              {{"error", saved.error()}});
    (*reply)["durable"] = false;
    (*reply)["persistenceError"] = saved.error();
  }
  return boost::json::value(std::move(*reply));
}

boost::json::value run_led_session(std::span<const LedTarget> targets,
                                   const LedEffectRequest& request,
                                   const std::filesystem::path& manifest_path,
                                   const LightingState& state, const I2cOpener& open) {
  // Held by this thread for the whole batch. The worker threads run under it and must not lock it
  // themselves, or they would wait for ever.
  std::lock_guard hardware(*state.hardware_lock);

  // Two MIG instances of one card are one chip: one preparation and one effect thread per card.
  std::vector<BatchCard> cards;
  {
    // seen[k] is the PCI address of cards[k], so both grow together. Targets on cards A, B, A give
    // cards[0] positions 0 and 2, and cards[1] position 1.
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto at = std::ranges::find(seen, targets[i].pci_bdf);
      if (at == seen.end()) {
        seen.push_back(targets[i].pci_bdf);
        cards.emplace_back().positions.push_back(i);
      } else {
        cards[static_cast<std::size_t>(at - seen.begin())].positions.push_back(i);
      }
    }
  }
  // A card with a located index is left alone; each of its indices reports itself as located.
  std::vector<std::optional<std::string>> errors(targets.size());
  {
    std::lock_guard lock(*state.runtime_mutex);
    for (auto& card : cards) {
      const auto& first = targets[card.positions.front()];
      if (!card_is_located(*state.runtime, first.gpu_index, first.pci_bdf)) continue;
      card.failure = being_located(first.gpu_index);
      // Each target's text names its own index, while card.failure names the card's first one.
      for (const auto i : card.positions) {
        errors[i] = being_located(targets[i].gpu_index).to_string();
      }
    }
  }

  {
    // One sysfs listing for every card: each card's own would make the preparation grow with the
    // square of the card count.
    const auto adapters = list_gpu_i2c_adapters();
    // Declared after adapters, so leaving the block joins the threads before the listing they read
    // is destroyed. The join also completes the writes to cards that the count below reads.
    std::vector<std::jthread> preparing;
    for (auto& card : cards) {
      if (card.failure) continue;
      // Each thread writes only its own BatchCard, so no lock is needed; cards must not grow while
      // these references are in use.
      preparing.emplace_back([&card, &targets, &state, &adapters, &open] {
        // An exception that left the thread function would terminate the process, so it becomes
        // this card's failure instead.
        try {
          auto controller =
              prepare_led_card(state, targets[card.positions.front()], adapters, open);
          if (controller) {
            card.controller = std::move(*controller);
          } else {
            card.failure = std::move(controller.error());
          }
        } catch (...) {
          card.failure = ModuleError::failed("LED preparation task panicked");
        }
      });
    }
  }

  // Must equal the number of threads started below, or the barrier would never open. With three
  // cards, one located and one whose probe failed, it is 1.
  const auto prepared = static_cast<std::ptrdiff_t>(
      std::ranges::count_if(cards, [](const BatchCard& c) { return c.controller != nullptr; }));
  if (prepared > 0) {
    // Declared before the threads, so they are joined before it is destroyed.
    std::barrier start(prepared);
    std::vector<std::jthread> applying;
    for (auto& card : cards) {
      if (!card.controller) continue;
      applying.emplace_back([&card, &targets, &request, &state, &start] {
        // Arrival comes before anything that can fail, so an error on one card cannot keep the
        // others waiting.
        start.arrive_and_wait();
        try {
          auto& first = targets[card.positions.front()];
          auto done = apply_led_effect_to_card(*card.controller, first.gpu_index, request, state);
          if (!done) {
            card.effect_error = done.error().to_string();
          } else {
            // apply_led_effect_to_card recorded only the first index and has released the mutex by
            // now. The effect shows on the whole card, so the sibling indices get it as their last
            // effect too.
            std::lock_guard lock(*state.runtime_mutex);
            for (const auto i : card.positions) {
              state.runtime->last_effects[targets[i].gpu_index] = request;
            }
          }
        } catch (...) {
          card.effect_error = "LED effect task panicked";
        }
        card.controller.reset();  // the thread owns the card until it ends
      });
    }
  }

  std::vector<std::pair<LedTarget, LedEffectRequest>> durable;
  for (const auto& card : cards) {
    for (const auto i : card.positions) {
      // Keeps the located text already written for this index; card.failure would replace it with
      // one that names the card's first index.
      if (errors[i]) continue;
      if (card.failure) {
        errors[i] = card.failure->to_string();
      } else if (card.effect_error) {
        errors[i] = card.effect_error;
      }
    }
  }
  // Only targets whose card took the effect are saved, so a failed one is not written to the
  // manifest as if it had been applied.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!errors[i]) durable.emplace_back(targets[i], request);
  }
  std::optional<std::string> persistence_error;
  if (!durable.empty()) {
    if (auto saved = persist_durable_led_effects(manifest_path, durable); !saved) {
      log::warn(kSessionTarget, "LED effects applied but local state could not be saved",
                {{"error", saved.error()}});
      persistence_error = saved.error();
    }
  }

  boost::json::array results;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    boost::json::object r;
    r["gpuIndex"] = targets[i].gpu_index;
    r["ok"] = !errors[i];
    if (errors[i]) r["error"] = *errors[i];
    r["applied"] = !errors[i];
    r["durable"] = !errors[i] && !persistence_error;
    results.push_back(std::move(r));
  }
  boost::json::object reply;
  // Stays true even when every card failed; callers must read the outcome of each target from
  // results.
  reply["ok"] = true;
  reply["intent"] = "effect_batch";
  reply["effect"] = request.effect;
  reply["results"] = std::move(results);
  // False only after a failed save. When nothing was applied there is nothing to save, so this is
  // true while each result says durable false.
  reply["durable"] = !persistence_error;
  if (persistence_error) reply["persistenceError"] = *persistence_error;
  return reply;
}

LedJobResult stop_led_locate(const LightingState& state, std::uint32_t gpu_index) {
  // Held through the hardware write as well, which keeps the entry and its controller in place
  // until the erase.
  std::lock_guard lock(*state.runtime_mutex);
  auto& locates = state.runtime->locates;
  const auto entry = locates.find(gpu_index);
  boost::json::object reply;
  reply["ok"] = true;
  reply["gpuIndex"] = gpu_index;
  reply["intent"] = "clear";
  // Clearing a GPU that is not located succeeds with a note, so a repeated clear does no harm.
  if (entry == locates.end()) {
    reply["note"] = "no active locate";
    return reply;
  }
  auto& locate = entry->second;
  // A known effect is preferred to the snapshot, which is written back only when there is none. A
  // failure of the chosen way is returned without trying the other.
  if (locate.restore_effect) {
    auto checked = check_led_effect_support(*locate.restore_effect, locate.controller->effects());
    if (!checked) return std::unexpected(led_module_error(checked.error()));
    if (auto done = locate.controller->apply_effect(*checked); !done) {
      return std::unexpected(led_module_error(done.error()));
    }
  } else if (auto done = locate.controller->restore(locate.snapshot); !done) {
    return std::unexpected(led_module_error(done.error()));
  }
  // Erased only after the card was restored. An earlier error return leaves the entry, with its
  // controller and snapshot, for another clear to use.
  locates.erase(entry);
  return reply;
}

LedJobResult clear_led_locate_job(const LightingState& state, std::uint32_t gpu_index) {
  std::lock_guard hardware(*state.hardware_lock);
  return stop_led_locate(state, gpu_index);
}

LedJobResult start_led_locate(const LedTarget& target,
                              const std::optional<LedEffectRequest>& restore_effect,
                              const std::filesystem::path& manifest_path,
                              const LightingState& state, const I2cOpener& open) {
  std::lock_guard hardware(*state.hardware_lock);
  const auto index = target.gpu_index;
  // Saved before any card is touched, so a failed save ends the job with the lights and the
  // locates as they were.
  if (restore_effect) {
    if (auto saved = save_durable_led_effect(manifest_path, target, *restore_effect); !saved) {
      return std::unexpected(ModuleError::failed(
          "cannot save the pre-Locate LED effect before changing the card: " + saved.error()));
    }
  }

  // The indices are copied out first because stop_led_locate locks runtime_mutex itself and erases
  // from the map being walked.
  std::vector<std::uint32_t> others;
  {
    std::lock_guard lock(*state.runtime_mutex);
    for (const auto& [other, _] : state.runtime->locates) {
      if (other != index) others.push_back(other);
    }
  }
  for (const auto other : others) {
    // One locate that cannot be ended stops the new one before its card is lit; those ended
    // earlier in the loop stay ended.
    if (auto stopped = stop_led_locate(state, other); !stopped) return stopped;
  }

  {
    std::lock_guard lock(*state.runtime_mutex);
    auto entry = state.runtime->locates.find(index);
    if (entry != state.runtime->locates.end()) {
      // Located already: white again, the first snapshot kept.
      auto& locate = entry->second;
      // A request without a restore effect leaves the one chosen when the locate began.
      if (restore_effect) locate.restore_effect = restore_effect;
      if (auto lit = locate.controller->set_color(kLocateColor); !lit) {
        return std::unexpected(led_module_error(lit.error()));
      }
      return locate_reply(index, *locate.controller, locate.restore_effect.has_value());
    }
  }

  // No locate is left at this point: the others were ended above and this index has none. The
  // probe therefore needs no located check.
  auto probed = diagnose_rgb_discovery(target.pci_bdf, open);
  if (!probed) return std::unexpected(led_module_error(probed.error()));
  auto controller = std::move(probed->controller);

  // The caller's effect comes first, then the last one applied to this index; with neither, a
  // clear uses the snapshot.
  std::optional<LedEffectRequest> restore = restore_effect;
  if (!restore) {
    std::lock_guard lock(*state.runtime_mutex);
    const auto last = state.runtime->last_effects.find(index);
    if (last != state.runtime->last_effects.end()) restore = last->second;
  }
  // An effect this card cannot show falls back to the snapshot.
  if (restore && !check_led_effect_support(*restore, controller->effects())) restore.reset();

  // Must come before set_color, or the snapshot would hold the locate white instead of the look to
  // put back.
  auto snapshot = controller->snapshot();
  if (!snapshot) return std::unexpected(led_module_error(snapshot.error()));
  auto lit = controller->set_color(kLocateColor);
  // Built here because the controller and the restore effect are moved into the map below.
  auto reply = locate_reply(index, *controller, restore.has_value());
  {
    // Recorded even when the colour failed: the card may be half-lit, and a clear puts it back.
    std::lock_guard lock(*state.runtime_mutex);
    state.runtime->locates[index] = LocateState{target.pci_bdf, std::move(controller),
                                                std::move(*snapshot), std::move(restore)};
  }
  if (!lit) return std::unexpected(led_module_error(lit.error()));
  return reply;
}

}  // namespace zorv::rgb
