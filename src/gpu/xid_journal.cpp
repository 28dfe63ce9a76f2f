/*
 * Keeps a bounded per-GPU history of Xid errors in memory and mirrors it to a JSON file that is
 * accepted back only within the same boot. A single listener thread registers the GPUs with NVML,
 * waits for events and records each one, or a loss, in the shared state. Access to that state goes
 * through lock_xid_journal_state. Bytes are encoded while the lock is held and written to disk
 * after it is released, so readers don't wait for the disk. Restoring replaces the whole state,
 * live set included, so it belongs before the listener starts.
 */
#include "gpu/xid_journal.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "common/async/task.h"
#include "common/env/host_root.h"
#include "common/json/json.h"
#include "common/json/read.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "platform/nvml.h"

namespace zorv::gpu {

namespace bjson = boost::json;

// Field tables of the journal file; found by argument-dependent lookup, so they live in this
// namespace.
constexpr auto json_record(json::Tag<XidJournalEvent>) {
  return json::record<XidJournalEvent>("XidJournalEvent", json::Unknown::kIgnore,
                                       json::field("code", &XidJournalEvent::code, json::kRequired),
                                       json::field("at", &XidJournalEvent::at, json::kRequired));
}

constexpr auto json_record(json::Tag<XidCoverageSegment>) {
  return json::record<XidCoverageSegment>(
      "XidCoverageSegment", json::Unknown::kIgnore,
      json::field("from", &XidCoverageSegment::from, json::kRequired),
      json::field("to", &XidCoverageSegment::to, json::kRequired));
}

constexpr auto json_record(json::Tag<XidLoss>) {
  return json::record<XidLoss>("XidLoss", json::Unknown::kIgnore,
                               json::field("from", &XidLoss::from, json::kRequired),
                               json::field("to", &XidLoss::to, json::kRequired),
                               json::field("count", &XidLoss::count, json::kRequired),
                               json::field("reason", &XidLoss::reason, json::kRequired));
}

// xid-journal.json as read.
struct PersistedJournal {
  std::uint64_t version = 0;
  std::string boot_id;
  std::map<std::string, GpuJournal> gpus;
};

// The writer doesn't use these tables: append_xid_history and encode_xid_journal spell out the
// same keys by hand. A key renamed on one side only makes the file unreadable at the next restart,
// which then starts with an empty journal.
constexpr auto json_record(json::Tag<GpuJournal>) {
  return json::record<GpuJournal>("GpuJournal", json::Unknown::kIgnore,
                                  json::field("events", &GpuJournal::events, json::kRequired),
                                  json::field("coverage", &GpuJournal::coverage, json::kRequired),
                                  json::field("losses", &GpuJournal::losses, json::kRequired));
}

namespace {

constexpr std::string_view kXidJournalTarget = "gpu_zorvane_worker::xid_journal";

// Tests against the maximum minus b, because a + b itself would wrap around. With a two below the
// maximum and b = 5 the result is the maximum, not 2.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool known_loss_reason(std::string_view reason) {
  return reason == kXidLossEvicted || reason == kXidLossUnattributed || reason == kXidLossCompacted;
}

}  // namespace

constexpr auto json_record(json::Tag<PersistedJournal>) {
  return json::record<PersistedJournal>(
      "PersistedJournal", json::Unknown::kIgnore,
      json::field("version", &PersistedJournal::version, json::kRequired),
      json::field("bootId", &PersistedJournal::boot_id, json::kRequired),
      json::field("gpus", &PersistedJournal::gpus, json::kRequired));
}

// Drops events from the front, the oldest, and turns each into an "evicted" loss at the time it
// was received. With 258 events two go, and both land in one loss entry of count 2 whose range
// spans their times.
void xid_journal_cap_events(GpuJournal& journal) {
  while (journal.events.size() > kXidJournalMaxEvents) {
    const std::uint64_t at = journal.events.front().at;
    journal.events.erase(journal.events.begin());
    xid_journal_record_loss(journal, at, at, kXidLossEvicted);
  }
}

void xid_journal_record_loss(GpuJournal& journal, std::uint64_t from, std::uint64_t to,
                             std::string_view reason) {
  // Consecutive evictions grow the last entry instead of adding one each, so a long storm can't
  // push the other losses out of the bounded list. An "unattributed" loss in between ends the run,
  // and the next eviction opens a new entry.
  if (reason == kXidLossEvicted && !journal.losses.empty() &&
      journal.losses.back().reason == kXidLossEvicted) {
    XidLoss& last = journal.losses.back();
    last.from = std::min(last.from, from);
    last.to = std::max(last.to, to);
    last.count = saturating_sum(last.count, 1);
    return;
  }
  journal.losses.push_back(XidLoss{from, to, 1, std::string(reason)});
  xid_journal_compact_losses(journal);
}

// Folds the oldest loss into the one after it until the limit holds, so counts and time ranges
// survive while the individual reasons don't. With 33 entries the first two become one "compacted"
// entry and 32 remain. The limit being at least 1 guarantees that an entry is left to fold into.
void xid_journal_compact_losses(GpuJournal& journal) {
  while (journal.losses.size() > kXidJournalMaxLosses) {
    // Taken out before the erase, which shifts the later entries down and makes the next oldest
    // the new front.
    const XidLoss oldest = std::move(journal.losses.front());
    journal.losses.erase(journal.losses.begin());
    XidLoss& into = journal.losses.front();
    into.from = std::min(into.from, oldest.from);
    into.to = std::max(into.to, oldest.to);
    into.count = saturating_sum(into.count, oldest.count);
    into.reason = kXidLossCompacted;
  }
}

// Keeps the newest segments: of 33, the first is erased. Unlike evicted events, dropped coverage
// leaves no loss entry; that time simply no longer counts as covered.
void xid_journal_cap_coverage(GpuJournal& journal) {
  if (journal.coverage.size() > kXidJournalMaxCoverage) {
    journal.coverage.erase(journal.coverage.begin(),
                           journal.coverage.end() - kXidJournalMaxCoverage);
  }
}

GpuJournal* xid_journal_gpu(XidJournalState& state, const std::string& uuid) {
  // The lookup comes before the limit test, so a GPU already journaled is still found when the map
  // is full. The pointer stays valid while other GPUs are added, but for the shared state it may
  // be used only under the lock.
  if (auto it = state.gpus.find(uuid); it != state.gpus.end()) return &it->second;
  if (state.gpus.size() >= kXidJournalMaxGpus) return nullptr;
  return &state.gpus[uuid];
}

std::optional<std::string> read_boot_id(const std::filesystem::path& file) {
  auto text = fs::read_file(file, 4096);
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  const auto dir = manifest_path.parent_path();
  // A bare file name such as "manifest.json" has an empty parent path.
  if (dir.empty()) return env::fixed_path("/etc/gpu-zorvane") / kXidJournalFileName;
  return dir / kXidJournalFileName;
}

void append_xid_history(bjson::object& out, const std::vector<XidJournalEvent>& events,
                        const std::vector<XidCoverageSegment>& coverage,
                        const std::vector<XidLoss>& losses) {
  // Each array is filled before the next key is inserted, because an insertion may move the
  // object's values and leave the earlier reference dangling.
  bjson::array& e = out["events"].emplace_array();
  for (const auto& x : events) e.push_back(bjson::object{{"code", x.code}, {"at", x.at}});
  bjson::array& c = out["coverage"].emplace_array();
  for (const auto& x : coverage) c.push_back(bjson::object{{"from", x.from}, {"to", x.to}});
  bjson::array& l = out["losses"].emplace_array();
  for (const auto& x : losses) {
    l.push_back(bjson::object{
        {"from", x.from}, {"to", x.to}, {"count", x.count}, {"reason", x.reason}});
  }
}

std::optional<std::string> encode_xid_journal(const XidJournalState& state) {
  // Without a boot id the file could never be matched to a boot on reading, so there is nothing to
  // write. The live set isn't encoded either: it describes this process only.
  if (!state.boot_id) return std::nullopt;
  bjson::object gpus;
  for (const auto& [uuid, journal] : state.gpus) {
    bjson::object g;
    append_xid_history(g, journal.events, journal.coverage, journal.losses);
    gpus[uuid] = std::move(g);
  }
  bjson::object root;
  root["version"] = kXidJournalVersion;
  root["bootId"] = *state.boot_id;
  root["gpus"] = std::move(gpus);
  return json::to_compact(root);
}

// Rejects the file as a whole on a parse error, a wrong version, another boot or an unknown loss
// reason, but trims a file that merely exceeds the limits.
std::optional<std::map<std::string, GpuJournal>> decode_xid_journal(
    std::string_view bytes, const std::optional<std::string>& boot_id) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  auto file = json::read<PersistedJournal>(*value);
  if (!file) return std::nullopt;
  // An unknown current boot id rejects the file too, since its times can't be tied to this boot.
  if (file->version != kXidJournalVersion || !boot_id || file->boot_id != *boot_id) {
    return std::nullopt;
  }
  std::map<std::string, GpuJournal> gpus;
  for (auto& [uuid, journal] : file->gpus) {
    if (gpus.size() >= kXidJournalMaxGpus) break;
    for (const auto& loss : journal.losses) {
      if (!known_loss_reason(loss.reason)) return std::nullopt;
    }
    // Compaction comes last because capping the events can add a loss or extend one without
    // compacting. It also covers a file whose loss list was too long to begin with.
    xid_journal_cap_events(journal);
    xid_journal_cap_coverage(journal);
    xid_journal_compact_losses(journal);
    gpus.emplace(uuid, std::move(journal));
  }
  return gpus;
}

fs::Result<void> persist_xid_journal_file(const std::filesystem::path& path,
                                          std::string_view bytes) {
  // A bare file name is refused here, before any directory would be created for it.
  if (!path.has_parent_path())
    return std::unexpected(fs::Error::invalid_input("journal path has no parent"));
  return fs::write_durably(path, bytes,
                           fs::DurableWriteOptions{.mode = 0600, .create_parents = true});
}

// ---- the process-wide state ----

namespace {

struct SharedJournal {
  std::mutex mutex;
  XidJournalState state;
};

SharedJournal& shared_journal() {
  static auto* journal = new SharedJournal();  // the listener thread outlives static destruction
  return *journal;
}

}  // namespace

// The state reference is valid only as long as the returned guard is kept. The mutex isn't
// recursive, so a thread holding it must not call this again, nor the snapshot or restore
// functions, which take it themselves.
LockedXidJournal lock_xid_journal_state() {
  auto& j = shared_journal();
  return LockedXidJournal{std::unique_lock(j.mutex), j.state};
}

void restore_xid_journal(const std::filesystem::path& path,
                         const std::optional<std::string>& boot_id, bool read_file) {
  XidJournalState state;
  state.boot_id = boot_id;
  // Reading and decoding happen before the lock is taken. Any failure leaves the GPU map empty,
  // while the boot id is set either way so that later writes can succeed.
  if (read_file) {
    if (auto bytes = fs::read_file(path)) {
      if (auto gpus = decode_xid_journal(*bytes, boot_id)) state.gpus = std::move(*gpus);
    }
  }
  auto locked = lock_xid_journal_state();
  locked.state = std::move(state);
}

XidJournalSnapshot xid_journal_snapshot(std::span<const std::string> uuids, std::uint64_t since) {
  XidJournalSnapshot snap;
  snap.since = since;
  auto locked = lock_xid_journal_state();
  const XidJournalState& state = locked.state;
  snap.boot_id = state.boot_id;
  // Read under the lock, so the time belongs to the state being copied.
  snap.sampled_at = time::unix_ms();
  // The views point into the caller's strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& uuid : uuids) {
    if (!seen.insert(uuid).second) continue;
    XidGpuSnapshot g;
    g.uuid = uuid;
    g.live = state.live.contains(uuid);
    // A UUID without a journal still gets an entry, with empty lists. Only events are filtered by
    // `since`; coverage and losses are copied whole, so a caller can judge how complete the events
    // are.
    if (auto it = state.gpus.find(uuid); it != state.gpus.end()) {
      for (const auto& e : it->second.events) {
        if (e.at >= since) g.events.push_back(e);
      }
      g.coverage = it->second.coverage;
      g.losses = it->second.losses;
    }
    snap.gpus.push_back(std::move(g));
  }
  return snap;
}

std::vector<std::uint64_t> xid_codes_between(const XidJournalSnapshot& snapshot, std::uint64_t from,
                                             std::uint64_t to) {
  std::vector<std::uint64_t> codes;
  for (const auto& g : snapshot.gpus) {
    for (const auto& e : g.events) {
      // Both ends count: from 100 to 200 includes events at 100 and at 200. Codes are grouped by
      // GPU, not sorted by time across GPUs, and repeated codes are kept.
      if (e.at >= from && e.at <= to) codes.push_back(e.code);
    }
  }
  return codes;
}

// ---- the listener ----

namespace {

// Moves the end of each live GPU's newest segment up to `now`; the caller holds the lock. An end
// never moves back, so a wall clock set back leaves the segment as it is until the time passes its
// end again.
void extend_live_coverage(XidJournalState& state, std::uint64_t now) {
  for (const auto& uuid : state.live) {
    auto it = state.gpus.find(uuid);
    if (it == state.gpus.end() || it->second.coverage.empty()) continue;
    auto& last = it->second.coverage.back();
    if (last.to < now) last.to = now;
  }
}

// Extends just the GPU an event was recorded for, so that its coverage reaches the event's own
// time. The other live GPUs catch up at a later time-out or at the tear-down.
void extend_one(XidJournalState& state, GpuJournal& journal, const std::string& uuid,
                std::uint64_t now) {
  if (!state.live.contains(uuid) || journal.coverage.empty()) return;
  if (journal.coverage.back().to < now) journal.coverage.back().to = now;
}

// Runs on one thread, which is why last_write_ and dirty_ need no lock of their own. It retries
// forever: each round opens, listens and tears down, then pauses before the next.
class Listener {
 public:
  Listener(const XidListenerOptions& options, std::stop_token stop)
      : o_(options), stop_(std::move(stop)) {}

  void run() {
    while (!stop_.stop_requested()) {
      run_once();
      pause(o_.retry_pause);
    }
  }

 private:
  // Writes the bytes taken under the lock; failures are logged and retried at the next write.
  void write(const std::optional<std::string>& bytes) {
    // Both are set before the outcome is known, so a failed attempt counts as a write. The next
    // one then waits for a new event and the minimum gap, or for the persist interval.
    last_write_ = time::Clock::now();
    dirty_ = false;
    if (!bytes) return;
    auto done = persist_xid_journal_file(o_.journal_path, *bytes);
    if (!done) {
      log::warn(kXidJournalTarget, "could not persist the Xid journal",
                {{"error", done.error().to_string()}, {"path", o_.journal_path.string()}});
    }
  }

  // Gaps on the steady clock: on the wall clock, a step back would hold every write back for as
  // long as the step, while an Xid 79 or 48 is often the last thing a host does before it hangs.
  // (The times written into the journal stay wall-clock times.)
  bool write_due() const {
    const auto since = time::Clock::now() - last_write_;
    // With the default gaps, an event 400 ms after the last write waits, and is written by the
    // first check at 1000 ms or later. With no new event the file is refreshed after 30 s, which
    // saves the extended coverage.
    if (since >= o_.persist_interval) return true;
    return dirty_ && since >= o_.min_write_gap;
  }

  // A sleep that a stop request cuts short. Nothing notifies the variable and the predicate is
  // always false, so only the stop or the time-out ends it.
  void pause(std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop_, d, [] { return false; });
  }

  // Set-up, listening until a wait fails, and the tear-down (steps 1 to 6).
  void run_once() {
    // The library stays open across rounds; a failed open is tried again in the next one.
    if (!lib_) {
      auto opened = nvml::Library::open(o_.library_file);
      if (opened) lib_ = std::move(*opened);
    }
    bool initialised = false;
    nvml::EventSet set = nullptr;
    std::vector<std::string> registered;
    if (lib_ && lib_->nvmlInit_v2()) {
      initialised = true;
      set_up(set, registered);
    }
    if (set != nullptr && !registered.empty()) {
      go_live(registered);
      listen(set);
    }
    // The set is freed before the shutdown, as it belongs to the initialised NVML session.
    if (set != nullptr) lib_->nvmlEventSetFree(set);
    // Only a successful init took a reference: a shutdown without one would drop the GPU
    // backend's, and every later backend call would fail.
    if (initialised) lib_->nvmlShutdown();
    std::optional<std::string> bytes;
    const std::uint64_t now = time::unix_ms();
    bool changed = dirty_;
    {
      auto locked = lock_xid_journal_state();
      // Coverage is extended before the live set is cleared, since the extension walks that set.
      // The segments then end at the tear-down, and the pause before the next round shows up as a
      // gap.
      extend_live_coverage(locked.state, now);
      changed = changed || !locked.state.live.empty();
      locked.state.live.clear();
      if (changed) bytes = encode_xid_journal(locked.state);
    }
    // Nothing changed since the last write (the listener never went live): leave the file alone,
    // so a journal restored from it is not replaced by the same content, or an empty one.
    if (changed) write(bytes);
  }

  // Any failure leaves `registered` empty: the caller then frees the set and retries later.
  void set_up(nvml::EventSet& set, std::vector<std::string>& registered) {
    unsigned count = 0;
    if (!lib_->nvmlDeviceGetCount_v2(&count)) return;
    if (!lib_->nvmlEventSetCreate(&set)) {
      // Keeps run_once from freeing a set that was never created.
      set = nullptr;
      return;
    }
    for (unsigned i = 0; i < count; ++i) {
      nvml::Device device = nullptr;
      char uuid[nvml::kDeviceUuidBufferSize] = {};
      unsigned long long supported = 0;
      // One failing device abandons the whole round, while a device without Xid support is only
      // skipped below.
      if (!lib_->nvmlDeviceGetHandleByIndex_v2(i, &device) ||
          !lib_->nvmlDeviceGetUUID(device, uuid, sizeof uuid) ||
          !lib_->nvmlDeviceGetSupportedEventTypes(device, &supported)) {
        registered.clear();
        return;
      }
      if ((supported & nvml::kEventTypeXidCriticalError) == 0) continue;
      if (!lib_->nvmlDeviceRegisterEvents(device, nvml::kEventTypeXidCriticalError, set)) {
        registered.clear();
        return;
      }
      registered.emplace_back(uuid);
    }
  }

  // Opens a zero-length segment per GPU, which later time-outs and events lengthen. A GPU beyond
  // the journal limit gets no segment and isn't marked live. The write follows at once, so the
  // file shows the new segment before the first wait.
  void go_live(const std::vector<std::string>& registered) {
    const std::uint64_t now = time::unix_ms();
    std::optional<std::string> bytes;
    {
      auto locked = lock_xid_journal_state();
      for (const auto& uuid : registered) {
        GpuJournal* journal = xid_journal_gpu(locked.state, uuid);
        if (journal == nullptr) continue;
        journal->coverage.push_back(XidCoverageSegment{now, now});
        xid_journal_cap_coverage(*journal);
        locked.state.live.insert(uuid);
      }
      bytes = encode_xid_journal(locked.state);
    }
    write(bytes);
  }

  void listen(nvml::EventSet set) {
    // A stop request is noticed between waits, so it can take up to one wait time-out to act.
    while (!stop_.stop_requested()) {
      nvml::EventData data{};
      auto waited =
          lib_->nvmlEventSetWait_v2(set, &data, static_cast<unsigned>(o_.wait_timeout.count()));
      const std::uint64_t now = time::unix_ms();
      // A time-out is the normal quiet case. Any other error ends listening, and run_once tears
      // down and starts over after the pause.
      if (!waited && waited.error().code != nvml::kErrorTimeout) return;
      std::optional<std::string> bytes;
      bool due = false;
      {
        auto locked = lock_xid_journal_state();
        XidJournalState& state = locked.state;
        if (waited) {
          record(state, data, now);
          dirty_ = true;
        } else {
          extend_live_coverage(state, now);
        }
        // Asked after dirty_ is set, so the first event after a quiet second is written right away
        // instead of one wait later.
        due = write_due();
        if (due) bytes = encode_xid_journal(state);
      }
      if (due) write(bytes);
    }
  }

  // Called with the lock held. Events of another type only prove that the listener is working, so
  // they extend coverage and add nothing else.
  void record(XidJournalState& state, const nvml::EventData& data, std::uint64_t now) {
    if (data.event_type != nvml::kEventTypeXidCriticalError) {
      extend_live_coverage(state, now);
      return;
    }
    char uuid[nvml::kDeviceUuidBufferSize] = {};
    if (!lib_->nvmlDeviceGetUUID(data.device, uuid, sizeof uuid)) {
      // The event could belong to any live GPU, so each one gets a loss: with three live GPUs, one
      // such event adds three entries of count 1.
      for (const auto& live : state.live) {
        auto it = state.gpus.find(live);
        if (it == state.gpus.end()) continue;
        xid_journal_record_loss(it->second, now, now, kXidLossUnattributed);
      }
      extend_live_coverage(state, now);
      return;
    }
    const std::string id(uuid);
    GpuJournal* journal = xid_journal_gpu(state, id);
    if (journal == nullptr) return;
    journal->events.push_back(XidJournalEvent{data.event_data, now});
    xid_journal_cap_events(*journal);
    extend_one(state, *journal, id, now);
  }

  // A reference, so the options must outlive the listener; run_xid_listener's caller keeps them
  // alive for the whole call.
  const XidListenerOptions& o_;
  std::stop_token stop_;
  std::shared_ptr<nvml::Library> lib_;
  time::Clock::time_point last_write_{};
  bool dirty_ = false;  // recorded but not yet written (the write gap holds it back)
};

}  // namespace

void run_xid_listener(const XidListenerOptions& options, std::stop_token stop) {
  Listener(options, std::move(stop)).run();
}

bool start_xid_listener(XidListenerOptions options) {
  try {
    // The closure owns the options, because the detached thread outlives this call. It passes no
    // stop token, so the listener runs until the process exits.
    async::spawn_thread("xid-journal", [options = std::move(options)] {
      run_xid_listener(options);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn(kXidJournalTarget, "could not start the Xid journal listener",
              {{"error", std::string(e.what())}});
    return false;
  }
}

}  // namespace zorv::gpu
