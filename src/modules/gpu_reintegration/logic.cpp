/*
 * Runs the two GPU stress loops and turns what a torture run saw into a verdict. torture_run
 * collects observations in a TortureRecord between stress slices, stops at the first verdict, then
 * frees the session and claim, reads the final counters and queues a result event. burn_in_loop
 * holds a session on an idle GPU and drops it when a torture test, another claim or a foreign
 * process appears. They meet in TortureActive: the burn-in yields while the UUID is in the set,
 * and torture_run only removes it, so the insert has to happen before the run starts.
 */
#include "modules/gpu_reintegration/logic.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "common/log/log.h"

namespace zorv::gpu_reintegration {

namespace {

namespace rj = boost::json;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct PatternEntry {
  std::uint32_t mode;
  std::uint32_t pattern;
};
// Memory passes walk this table in order and wrap round: pass 0 and pass 6 both use the first
// entry.
constexpr PatternEntry kPatternTable[] = {{0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
                                          {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF}};
constexpr std::uint64_t kThrottleHwThermalSlowdown = 0x40;

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1ull << 30); }

std::string join_numbers(const auto& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out;
}

// At most kMaxDetailChars characters (code points): longer texts keep 499 and an ellipsis.
std::string cut_detail(std::string text) {
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them makes chars count code points
    // and puts the cut on the first byte of one, so no character is split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // This is the byte offset of the 500th character. A text of 501 keeps 499 plus the ellipsis,
    // 500 in all; a text of exactly 500 also sets cut but is returned whole below.
    if (chars == kMaxDetailChars - 1) cut = i;
    ++chars;
  }
  if (chars <= kMaxDetailChars) return text;
  text.resize(cut);
  return text + "\u2026";
}

rj::value ecc_json(const std::optional<EccSnapshot>& ecc) {
  // A null here means no snapshot at all; a null field inside the object means that single counter
  // was not available.
  if (!ecc) return nullptr;
  rj::object o;
  o["corrected"] = ecc->corrected ? rj::value(*ecc->corrected) : rj::value(nullptr);
  o["uncorrected"] = ecc->uncorrected ? rj::value(*ecc->uncorrected) : rj::value(nullptr);
  o["retiredPending"] =
      ecc->retired_pending ? rj::value(*ecc->retired_pending) : rj::value(nullptr);
  return o;
}

WsMessage event(std::string type, rj::object payload, std::uint64_t at) {
  return WsMessage{std::move(type), std::nullopt, rj::value(std::move(payload)), at};
}

}  // namespace

bool TortureActive::insert(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  return uuids_.insert(uuid).second;
}

void TortureActive::erase(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  uuids_.erase(uuid);
}

bool TortureActive::contains(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  return uuids_.contains(uuid);
}

void TortureRecord::merge_xid_codes(const std::vector<std::uint64_t>& codes) {
  for (auto code : codes) {
    // Tested for each code, so one long batch also stops at the limit.
    if (xid_codes.size() >= kMaxXidCodes) return;
    // torture_run asks for the whole window since its start every time, so the same codes come
    // back repeatedly and must be dropped here.
    if (std::find(xid_codes.begin(), xid_codes.end(), code) == xid_codes.end()) {
      xid_codes.push_back(code);
    }
  }
}

// The order of the tests is the priority when several things went wrong: a cancelled run that also
// had pattern errors reports "cancelled". torture_run calls this through check() to decide whether
// to stop, so a new kind added here can also end a run early.
std::optional<std::string> TortureRecord::verdict() const {
  if (cancelled) return "cancelled";
  if (!foreign_pids.empty()) return "gpu_busy";
  if (cuda_error) return "cuda_error";
  if (!xid_codes.empty()) return "xid";
  if (pattern_errors > 0) return "pattern_mismatch";
  // A missing snapshot or counter is never a failure. ecc_after is filled only once the stress has
  // ended, so this kind and the next appear in the final result but cannot stop a running test.
  if (ecc_before && ecc_after && ecc_before->uncorrected && ecc_after->uncorrected &&
      *ecc_after->uncorrected > *ecc_before->uncorrected) {
    return "ecc_uncorrected";
  }
  if (ecc_after && ecc_after->retired_pending.value_or(false)) return "retirement_pending";
  if (slowdown_at_c) return "thermal_slowdown";
  return std::nullopt;
}

std::string TortureRecord::detail() const {
  const auto kind = verdict();
  std::string text;
  if (!kind) {
    text = fmt::format("{:.1f} GiB tested over {} memory pass(es), then sustained compute",
                       gib(tested_bytes), passes);
  } else if (*kind == "pattern_mismatch") {
    text = fmt::format("{} memory word(s) read back wrong over {:.1f} GiB", pattern_errors,
                       gib(tested_bytes));
  } else if (*kind == "xid") {
    text = "Xid " + join_numbers(xid_codes) + " reported during the test";
  } else if (*kind == "ecc_uncorrected") {
    // The dereferences hold because verdict() returns this kind only after finding both snapshots
    // and both counters present.
    text = fmt::format("uncorrectable ECC errors rose from {} to {}", *ecc_before->uncorrected,
                       *ecc_after->uncorrected);
  } else if (*kind == "retirement_pending") {
    text = "memory pages are pending retirement: reboot the node before retrying";
  } else if (*kind == "thermal_slowdown") {
    text = fmt::format("HW thermal slowdown asserted at {} °C", *slowdown_at_c);
  } else if (*kind == "gpu_busy") {
    text = "another process started computing on the GPU (PID " + join_numbers(foreign_pids) + ")";
  } else if (*kind == "cancelled") {
    text = "cancelled";
  } else {
    // The only kind left is "cuda_error", whose text is the message of the failed call.
    text = cuda_error.value_or("");
  }
  return cut_detail(std::move(text));
}

boost::json::object torture_result_payload(const std::string& uuid, const TortureRecord& record,
                                           const std::optional<std::string>& boot_id,
                                           const std::optional<std::string>& driver_version) {
  // Both "passed" and "failure" come from this one value, so they cannot disagree.
  const auto kind = record.verdict();
  rj::object p;
  p["gpuUuid"] = uuid;
  p["passed"] = !kind.has_value();
  p["failure"] = kind ? rj::value(*kind) : rj::value(nullptr);
  p["detail"] = record.detail();
  p["startedAt"] = record.started_at;
  p["endedAt"] = record.ended_at;
  p["bootId"] = boot_id ? rj::value(*boot_id) : rj::value(nullptr);
  p["driverVersion"] = driver_version ? rj::value(*driver_version) : rj::value(nullptr);
  p["eccBefore"] = ecc_json(record.ecc_before);
  p["eccAfter"] = ecc_json(record.ecc_after);
  rj::object thermal;
  thermal["maxCoreC"] = record.max_core_c;
  thermal["maxMemoryC"] =
      record.max_memory_c ? rj::value(*record.max_memory_c) : rj::value(nullptr);
  thermal["maxPowerW"] = record.max_power_w;
  thermal["hwThermalSlowdown"] = record.slowdown_at_c.has_value();
  p["thermal"] = std::move(thermal);
  rj::array codes;
  for (auto c : record.xid_codes) codes.push_back(c);
  p["xidCodes"] = std::move(codes);
  p["patternErrors"] = record.pattern_errors;
  return p;
}

void torture_run(ReintegrationHost& host, const std::string& uuid, std::uint64_t duration_sec,
                 const std::string& claim_name, const std::atomic<bool>& cancel,
                 const EventSender& events, TortureActive& torture_active) {
  TortureRecord rec;
  rec.started_at = host.wall_clock_ms();
  const nanoseconds start = host.monotonic_now();
  // Taken before any load, so that a rise in the counters can be laid to the run.
  rec.ecc_before = host.ecc_snapshot(uuid);
  const std::uint32_t own = host.process_id();
  const nanoseconds duration = std::chrono::seconds(duration_sec);
  auto elapsed = [&] { return host.monotonic_now() - start; };

  std::optional<nanoseconds> last_sample;
  std::optional<nanoseconds> last_progress;
  std::set<std::uint32_t> baseline{own};

  auto progress = [&](const char* phase) {
    const nanoseconds e = elapsed();
    rj::object p;
    p["gpuUuid"] = uuid;
    p["phase"] = phase;
    // Dividing two durations gives a plain ratio: 30 s of 120 s is 0.25. The cap matters because
    // the last pass or slice can overrun the duration.
    p["progress"] = std::min(std::chrono::duration<double>(e) / duration, 1.0);
    p["elapsedSec"] = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(e).count(), 0));
    const std::uint64_t at = host.wall_clock_ms();
    p["at"] = at;
    try_queue_worker_event(events, event("worker:gpu_torture_progress", std::move(p), at));
    // Set on direct calls too, so the report at the phase change restarts the 5 s interval.
    last_progress = e;
  };

  // Whether the test must stop.
  auto check = [&](const char* phase) {
    // Looked at on every call, ahead of the sampling limit. Since check runs only between passes
    // and slices, a cancel waits for the current one to finish.
    if (cancel.load(std::memory_order_acquire)) {
      rec.cancelled = true;
      return true;
    }
    const nanoseconds now = elapsed();
    // The first call always samples; after that the machine is queried at most once a second,
    // however short the passes are.
    if (!last_sample || now - *last_sample >= 1s) {
      last_sample = now;
      if (auto s = host.live_sample(uuid)) {
        rec.max_core_c = std::max(rec.max_core_c, std::max(s->temperature_c, 0.0));
        rec.max_power_w = std::max(rec.max_power_w, std::max(s->power_w, 0.0));
        if (s->memory_temperature_c) {
          rec.max_memory_c = std::max(rec.max_memory_c.value_or(0), *s->memory_temperature_c);
        }
        // Only the first sighting is kept, so the detail text gives the temperature at which the
        // slowdown was first noticed.
        if (s->throttle_reasons_mask && (*s->throttle_reasons_mask & kThrottleHwThermalSlowdown) &&
            !rec.slowdown_at_c) {
          rec.slowdown_at_c = s->temperature_c;
        }
      }
      // A failed query adds no foreign PIDs and does not end the run.
      if (auto procs = host.compute_processes(uuid)) {
        std::vector<std::uint32_t> foreign;
        for (auto pid : *procs) {
          if (!baseline.contains(pid)) foreign.push_back(pid);
        }
        if (!foreign.empty()) rec.foreign_pids = std::move(foreign);
      }
      rec.merge_xid_codes(host.xid_codes_between(uuid, rec.started_at, host.wall_clock_ms()));
    }
    if (!last_progress || now - *last_progress >= 5s) progress(phase);
    return rec.verdict().has_value();
  };

  std::unique_ptr<StressSession> session;
  // The stress part is a lambda so that each early return still reaches the release, the final
  // readings and the result event below it.
  [&] {
    auto procs = host.compute_processes(uuid);
    if (procs) {
      for (auto pid : *procs) {
        // Before the session exists there is no baseline, so any PID but our own means the GPU is
        // busy and nothing is opened.
        if (pid != own) rec.foreign_pids.push_back(pid);
      }
    }
    if (!rec.foreign_pids.empty()) return;
    auto opened = host.open_cuda_session(uuid, false);
    if (!opened) {
      rec.cuda_error = opened.error();
      return;
    }
    session = std::move(*opened);
    rec.tested_bytes = session->tested_bytes();
    host.set_gpu_claim(uuid, claim_name, true);
    // Whatever is listed right after opening is accepted as ours; only PIDs that turn up later
    // count as foreign. This must come before the first check(), which compares against the
    // baseline.
    if (auto now = host.compute_processes(uuid)) baseline.insert(now->begin(), now->end());

    // Memory phase: 0.4 of the duration; a pass is never cut short.
    if (check("memory")) return;
    // A 100 s run tests memory until 40 s have passed. The time is counted from the start of the
    // run, so opening the session uses up part of it.
    const nanoseconds memory_until = duration * 2 / 5;
    for (std::uint64_t p = 0; elapsed() < memory_until; ++p) {
      const auto& entry = kPatternTable[p % std::size(kPatternTable)];
      auto mismatches = session->memory_pass(entry.mode, entry.pattern);
      if (!mismatches) {
        rec.cuda_error = mismatches.error();
        return;
      }
      // Any mismatch makes the check() below return true, so the run ends after the pass that
      // found it.
      rec.pattern_errors += *mismatches;
      rec.passes = p + 1;
      if (check("memory")) return;
    }
    // Compute phase: burn in slices of at most 1 s.
    progress("compute");
    while (elapsed() < duration) {
      // Short slices let check() run about once a second. With 0.3 s left, the last slice is 0.3
      // s.
      const nanoseconds budget = std::min<nanoseconds>(duration - elapsed(), 1s);
      if (auto burned = session->compute_burn(budget); !burned) {
        rec.cuda_error = burned.error();
        return;
      }
      if (check("compute")) return;
    }
  }();

  // The claim is taken only after a session was opened, so no session means nothing to release.
  // The session goes first, so the claim covers the GPU until it is freed.
  if (session) {
    session.reset();
    host.set_gpu_claim(uuid, claim_name, false);
  }
  // The wall clock can be set back during the run. With a start of 1000 and a reading of 900 the
  // end becomes 1000, which keeps the Xid window below from being reversed.
  rec.ended_at = std::max(host.wall_clock_ms(), rec.started_at);
  rec.ecc_after = host.ecc_snapshot(uuid);
  // Picks up codes logged since the last sample, and covers runs that ended before any sample was
  // taken.
  rec.merge_xid_codes(host.xid_codes_between(uuid, rec.started_at, rec.ended_at));
  const auto driver = host.driver_version();
  const auto boot = host.xid_boot_id();
  try_queue_worker_event(
      events, event("worker:gpu_torture_result", torture_result_payload(uuid, rec, boot, driver),
                    host.wall_clock_ms()));
  // Last on purpose: once the UUID is gone the burn-in may load the GPU again, which must not
  // happen before the final ECC and Xid readings.
  torture_active.erase(uuid);
}

void burn_in_loop(ReintegrationHost& host, const std::string& uuid, const std::string& claim_name,
                  const std::atomic<bool>& cancel, async::Watch<bool>& holding,
                  const TortureActive& torture_active) {
  const std::uint32_t own = host.process_id();
  std::unique_ptr<StressSession> session;
  std::set<std::uint32_t> baseline;
  std::optional<nanoseconds> retry_at;

  // Does nothing without a session, so every path may call it. Like torture_run, it frees the
  // session before the claim, and clears holding last.
  auto give_up = [&] {
    if (!session) return;
    session.reset();
    host.set_gpu_claim(uuid, claim_name, false);
    holding.set(false);
  };
  // The 500 ms slice bounds how long a cancel, a torture test or a new process goes unnoticed. A
  // failed kernel drops the session and blocks reopening for 30 s.
  auto burn = [&] {
    if (auto r = session->compute_burn(500ms); !r) {
      log::warn(kLogicLogTarget, "burn-in kernel failed", {{"gpu", uuid}, {"error", r.error()}});
      give_up();
      retry_at = host.monotonic_now() + 30s;
    }
  };

  while (!cancel.load(std::memory_order_acquire)) {
    if (torture_active.contains(uuid) || host.gpu_held_by_other_workload(uuid)) {
      give_up();
      host.sleep(250ms);
      continue;
    }
    auto procs = host.compute_processes(uuid);
    // When the process list cannot be read, other users cannot be ruled out, so the GPU is given
    // up.
    if (!procs) {
      give_up();
      host.sleep(1s);
      continue;
    }
    if (session) {
      const bool foreign = std::any_of(procs->begin(), procs->end(), [&](std::uint32_t pid) {
        return pid != own && !baseline.contains(pid);
      });
      if (foreign) {
        give_up();
      } else {
        burn();
      }
      // No sleep is needed: a burn takes its own time, and after giving up, the next round finds
      // the foreign PID and waits below.
      continue;
    }
    // Stricter than the test with a session open: the old baseline does not count here, so any PID
    // but our own prevents opening. The 30 s back-off is waited out in 250 ms steps, so a cancel
    // is still noticed quickly.
    if (std::any_of(procs->begin(), procs->end(), [&](std::uint32_t pid) { return pid != own; }) ||
        (retry_at && host.monotonic_now() < *retry_at)) {
      host.sleep(250ms);
      continue;
    }
    auto opened = host.open_cuda_session(uuid, true);
    if (!opened) {
      log::warn(kLogicLogTarget, "burn-in could not open the GPU",
                {{"gpu", uuid}, {"error", opened.error()}});
      retry_at = host.monotonic_now() + 30s;
      continue;
    }
    session = std::move(*opened);
    host.set_gpu_claim(uuid, claim_name, true);
    holding.set(true);
    // Replaced, not extended, so PIDs accepted during an earlier session are foreign again.
    baseline = {own};
    if (auto now = host.compute_processes(uuid)) baseline.insert(now->begin(), now->end());
    burn();
  }
  // On cancel the loop can end with a session open; this frees it and its claim.
  give_up();
}

}  // namespace zorv::gpu_reintegration
