/*
 * Turns transfer progress into worker:activity messages and occasional log lines. An
 * ActivityRecord follows one stream of bytes, while FileActivityTracker keeps a table of files and
 * the sources their bytes came from. Both change their counters under a mutex, let the clock
 * decide what is due, and queue or log only after the lock is released. Byte updates are held to
 * about one a second, though changes of state can force one. A message whose activity is null says
 * that nothing is in progress.
 */
#include "cache/activity.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/log/log.h"

namespace zorv::staging {

namespace bj = boost::json;

namespace {

constexpr std::string_view kActivityTarget = "gpu_zorvane_worker::modules::staging::activity";
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left instead of adding first, because the unsigned sum would wrap.
  // With a one below the maximum and b = 3, the result is the maximum, not 1.
  return a > kCounterMax - b ? kCounterMax : a + b;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(time::unix_ms()); }

// Seconds since the window start; the rate when the window is at least a quarter second long.
std::optional<std::uint64_t> window_rate(std::uint64_t window_bytes, time::Clock::time_point start,
                                         time::Clock::time_point now) {
  const double w = std::chrono::duration<double>(now - start).count();
  // A forced update can follow another almost at once, and dividing by so short a time would give
  // a wild rate. Callers keep the window open when they get nullopt, so its bytes count towards
  // the next rate: 5,000,000 bytes over 2 s give 2,500,000.
  if (w < 0.25) return std::nullopt;
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(window_bytes) / w));
}

// A long transfer's "progress" line comes at most this often.
constexpr auto kProgressLogEvery = std::chrono::seconds(30);

// Megabytes (10^6 bytes) a second, to one decimal.
double mb_per_s(std::uint64_t bytes, time::Clock::duration over) {
  const double seconds = std::chrono::duration<double>(over).count();
  if (seconds <= 0) return 0;
  // Scales by ten around the rounding to keep one decimal: 45,678,901 bytes over 30 s is 1.5226,
  // which becomes 15 and then 1.5.
  return std::round(static_cast<double>(bytes) / 1e6 / seconds * 10) / 10;
}

// Never waits for room: a full channel costs this one update, and a later one carries the running
// totals again. Only the full case is logged; other send results pass silently.
void queue_activity(const EventSender& events, const ActivityMessage& message) {
  if (!events) return;
  if (try_send_worker_event(events, write_activity_message(message)) == async::SendResult::kFull) {
    log::warn(kActivityTarget, "outbound WS channel full \u2014 dropping worker:activity event");
  }
}

}  // namespace

// Optional members are left out when unset rather than written as null. A list that is set but
// empty still appears, as an empty array.
bj::value to_json(const ActivityPayload& p) {
  bj::object o;
  o.emplace("kind", p.kind);
  o.emplace("name", p.name);
  if (p.detail) o.emplace("detail", *p.detail);
  if (p.root_sha256) o.emplace("rootSha256", *p.root_sha256);
  if (p.sources) {
    bj::array sources;
    for (const auto& s : *p.sources) {
      sources.push_back(bj::object{{"source", s.source}, {"files", s.files}, {"bytes", s.bytes}});
    }
    o.emplace("sources", std::move(sources));
  }
  if (p.total_bytes) o.emplace("totalBytes", *p.total_bytes);
  if (p.transferred_bytes) o.emplace("transferredBytes", *p.transferred_bytes);
  if (p.bytes_per_second) o.emplace("bytesPerSecond", *p.bytes_per_second);
  if (p.files) {
    bj::array files;
    for (const auto& f : *p.files) {
      bj::object e;
      e.emplace("path", f.path);
      e.emplace("sizeBytes", f.size_bytes);
      e.emplace("receivedBytes", f.received_bytes);
      if (f.source) e.emplace("source", *f.source);
      e.emplace("state", f.state);
      files.push_back(std::move(e));
    }
    o.emplace("files", std::move(files));
  }
  o.emplace("updatedAt", p.updated_at);
  return o;
}

bj::value to_json(const ActivityMessage& m) {
  bj::object o;
  o.emplace("nodeId", m.node_id);
  if (m.operation_id) o.emplace("operationId", *m.operation_id);
  // Unlike operationId, this member is written in both cases, since null is itself the news that
  // no activity is running.
  o.emplace("activity", m.activity ? to_json(*m.activity) : bj::value(nullptr));
  return o;
}

WsMessage write_activity_message(const ActivityMessage& message) {
  WsMessage m;
  m.type = std::string(kActivityType);
  m.payload = to_json(message);
  m.timestamp = time::unix_ms();
  return m;
}

void send_worker_activity(const EventSender& events, const ActivityMessage& message) {
  if (!events) return;
  try_queue_worker_event(events, write_activity_message(message));
}

void send_activity_message(const EventSender& events, const std::string& node_id,
                           const std::string& operation_id, ActivityPayload payload) {
  queue_activity(events, ActivityMessage{node_id, operation_id, std::move(payload)});
}

// Only the two phases tested below describe an activity. Any other phase sends null, the same form
// as the finished message, and its detail is dropped.
void send_staging_phase_activity(const ModuleContext& ctx, std::string_view phase,
                                 std::optional<std::string> detail, std::string_view model,
                                 std::string_view image,
                                 std::optional<std::string> operation_id) {
  ActivityMessage message{ctx.worker_id, std::move(operation_id), std::nullopt};
  if (phase == "staging_model" || phase == "pulling_image") {
    ActivityPayload p;
    p.kind = phase == "staging_model" ? "model" : "image";
    p.name = std::string(phase == "staging_model" ? model : image);
    p.detail = std::move(detail);
    p.updated_at = now_ms();
    message.activity = std::move(p);
  }
  send_worker_activity(ctx.events, message);
}

// Leaves the operation id out, so the message ends the node's activity without tying it to one
// operation; report_import_activity() sends the same null with an id.
void send_activity_finished(const ModuleContext& ctx) {
  send_worker_activity(ctx.events, ActivityMessage{ctx.worker_id, std::nullopt, std::nullopt});
}

void report_import_activity(const ModuleContext& ctx, const std::string& operation_id) {
  send_worker_activity(ctx.events, ActivityMessage{ctx.worker_id, operation_id, std::nullopt});
}

// ---- ActivityRecord ----

ActivityRecord start_staging_activity(const ModuleContext& ctx, std::string operation_id,
                                      std::string kind, std::string name) {
  ActivityRecord r;
  r.node_id_ = ctx.worker_id;
  r.operation_id_ = std::move(operation_id);
  r.kind_ = std::move(kind);
  r.name_ = std::move(name);
  r.events_ = ctx.events;
  // The counters live behind a shared pointer, so copies of a record add to the same totals under
  // the same mutex. It is also why functions that take the record as const can still move its
  // counters.
  r.progress_ = std::make_shared<ActivityRecord::Progress>();
  // Starting every clock now means report_byte_progress() stays quiet for the first second and
  // writes its first log line after 30 seconds at the earliest.
  r.progress_->last_emission = r.progress_->window_start = r.progress_->logged_at =
      time::Clock::now();
  return r;
}

// The progress pair is (transferred, total), the reverse of the order in which the payload is
// filled below. Without a pair both figures are left out of the message.
void send_activity_progress(const ActivityRecord& record, std::string detail,
                            std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
                            std::optional<std::uint64_t> bytes_per_second) {
  ActivityPayload p;
  p.kind = record.kind_;
  p.name = record.name_;
  p.detail = std::move(detail);
  if (progress) {
    p.total_bytes = progress->second;
    p.transferred_bytes = progress->first;
  }
  p.bytes_per_second = bytes_per_second;
  p.updated_at = now_ms();
  send_activity_message(record.events_, record.node_id_, record.operation_id_, std::move(p));
}

void report_byte_progress(const ActivityRecord& record, std::string_view detail,
                          std::uint64_t delta, std::uint64_t total) {
  // Returns before the clocks are looked at, so a stalled transfer that reports zero bytes
  // produces neither an update nor a log line.
  if (delta == 0) return;
  std::optional<std::uint64_t> rate;
  std::uint64_t transferred = 0;
  std::optional<double> log_rate;  // a "progress" line is due
  bool emit = false;
  {
    auto& cell = *record.progress_;
    std::lock_guard lock(cell.mutex);
    cell.window_bytes = saturating_add(cell.window_bytes, delta);
    cell.transferred = saturating_add(cell.transferred, delta);
    cell.moved_since_log = saturating_add(cell.moved_since_log, delta);
    transferred = cell.transferred;
    const auto now = time::Clock::now();
    // The log line has its own clock and byte count, so its rate covers the whole time since the
    // last line and is not disturbed by the updates sent each second.
    if (now - cell.logged_at >= kProgressLogEvery) {
      log_rate = mb_per_s(cell.moved_since_log, now - cell.logged_at);
      cell.logged_at = now;
      cell.moved_since_log = 0;
    }
    if (now - cell.last_emission >= std::chrono::seconds(1)) {
      emit = true;
      // The rate window starts over only once a rate has come out of it; otherwise its bytes stay
      // for the next update.
      rate = window_rate(cell.window_bytes, cell.window_start, now);
      cell.last_emission = now;
      if (rate) {
        cell.window_start = now;
        cell.window_bytes = 0;
      }
    }
  }
  if (log_rate) {
    log::info(kActivityTarget, "progress",
              {{"kind", record.kind_},
               {"name", record.name_},
               {"operation_id", record.operation_id_},
               {"bytes_done", std::min(transferred, total)},
               {"bytes_total", total},
               {"mb_per_s", *log_rate}});
  }
  if (!emit) return;
  // Bytes fetched twice can push the counter past the total, so the figure shown is capped: 105 of
  // 100 is reported as 100. The counter itself keeps the excess.
  send_activity_progress(record, std::string(detail),
                         std::pair{std::min(transferred, total), total}, rate);
}

void import_activity_touch(const ActivityRecord& record, std::string detail) {
  {
    std::lock_guard lock(record.progress_->mutex);
    // Moving the clock holds back the next byte update for a second, so this detail is not
    // replaced at once. The byte counters stay as they are.
    record.progress_->last_emission = time::Clock::now();
  }
  send_activity_progress(record, std::move(detail), std::nullopt, std::nullopt);
}

void begin_import_phase(const ActivityRecord& record, std::string detail) {
  {
    auto& cell = *record.progress_;
    std::lock_guard lock(cell.mutex);
    // Each phase counts from zero against its own total; without this reset, the bytes of the last
    // phase would show as progress in the new one. The log clock and its byte count are left
    // running, so a log line's rate may span two phases.
    cell.transferred = 0;
    cell.window_bytes = 0;
    cell.window_start = cell.last_emission = time::Clock::now();
  }
  send_activity_progress(record, std::move(detail), std::pair<std::uint64_t, std::uint64_t>{0, 0},
                         std::nullopt);
}

// ---- FileActivityTracker ----

FileActivityTracker::FileActivityTracker(Options options) : options_(std::move(options)) {
  state_.last_emission = state_.window_start = state_.progress_at = time::Clock::now();
  // Two seconds back is past the one-second limit in snapshot(), so the first change goes out even
  // when it is not forced. The rate window is not moved back, so that update has no rate if it
  // comes within a quarter second.
  if (options_.first_update_at_once) state_.last_emission -= std::chrono::seconds(2);
  for (const auto& f : options_.planned) {
    auto& entry = state_.files[f.path];
    entry.size = f.size_bytes;
    entry.received = f.received_bytes;
    // Bytes already on disk are booked under the resumed label, so the per-source counts add up to
    // what the file has received.
    if (f.received_bytes > 0) entry.bytes_per_source[std::string(kResumedSource)] = f.received_bytes;
  }
}

// Every change to a file goes through here. The change and the snapshot share one lock, so a
// payload cannot show a half-applied change.
template <class Change>
void FileActivityTracker::update(const std::string& path, bool force, Change change) {
  std::optional<ActivityPayload> payload;
  std::optional<Progress> progress;
  {
    std::lock_guard lock(mutex_);
    // A path that was not planned gets a fresh entry here, so callers need not register files
    // first.
    change(state_, state_.files[path]);
    payload = snapshot(state_, force);
    progress = progress_due(state_);
  }
  // Sent after the lock is released: queueing never happens under it.
  if (payload) send(std::move(*payload));
  if (progress) log_progress(*progress);
}

std::optional<FileActivityTracker::Progress> FileActivityTracker::progress_due(State& s) {
  const auto now = time::Clock::now();
  if (now - s.progress_at < kProgressLogEvery) return std::nullopt;
  std::uint64_t done = 0;
  // Sums what all files hold, resumed bytes included, while the rate below uses only bytes added
  // since the last line. A resumed transfer may therefore show a large total beside a small rate.
  for (const auto& [path, e] : s.files) done = saturating_add(done, e.received);
  const double rate = mb_per_s(s.progress_moved, now - s.progress_at);
  s.progress_at = now;
  s.progress_moved = 0;
  return Progress{done, rate};
}

void FileActivityTracker::log_progress(const Progress& progress) const {
  log::info(kActivityTarget, "progress",
            {{"repo", options_.name},
             {"operation_id", options_.operation_id.value_or("")},
             {"bytes_done", progress.done},
             {"bytes_total", options_.total_bytes},
             {"mb_per_s", progress.mb_per_s}});
}

void FileActivityTracker::send(ActivityPayload payload) {
  queue_activity(options_.events,
                 ActivityMessage{options_.node_id, options_.operation_id, std::move(payload)});
}

void FileActivityTracker::mark_file_transferring(const std::string& path,
                                                 const std::string& source) {
  update(path, true, [&](State&, Entry& e) {
    e.current_source = source;
    e.verifying = false;
  });
}

// Without force, a call within a second of the last update sets the flag but sends nothing; the
// next update carries it.
void FileActivityTracker::mark_file_verifying(const std::string& path, bool force) {
  update(path, force, [](State&, Entry& e) { e.verifying = true; });
}

void FileActivityTracker::mark_file_done(const std::string& path, const std::string& source) {
  update(path, true, [&](State& s, Entry& e) {
    // With a fixed detail the total stands for this one entry, so finishing fills the gap: at 70
    // of 100, the source is credited with the missing 30. Otherwise the total spans many files and
    // says nothing about this one.
    if (options_.fixed_detail && e.received < options_.total_bytes) {
      const std::uint64_t missing = options_.total_bytes - e.received;
      e.bytes_per_source[source] = saturating_add(e.bytes_per_source[source], missing);
      e.received = options_.total_bytes;
    }
    e.verifying = false;
    e.current_source = source;
    e.completed_by = source;
    // A running number rather than a time, so files finished at the same instant still have an
    // order; snapshot() uses it to list the latest first.
    s.completions = saturating_add(s.completions, 1);
    e.done_sequence = s.completions;
  });
}

void FileActivityTracker::record_file_bytes(const std::string& path, const std::string& source,
                                            FileBytesUpdate mode, std::uint64_t amount) {
  update(path, false, [&](State& s, Entry& e) {
    switch (mode) {
      case FileBytesUpdate::kResume:
        // The amount is an absolute position, not an increase. It replaces the earlier count and
        // its split by source, and the file no longer counts as done.
        e.received = std::min(amount, options_.total_bytes);
        e.bytes_per_source.clear();
        if (e.received > 0) e.bytes_per_source[std::string(kResumedSource)] = e.received;
        e.completed_by.reset();
        break;
      case FileBytesUpdate::kAdd: {
        const std::uint64_t before = e.received;
        e.received = saturating_add(e.received, amount);
        if (options_.fixed_detail) e.received = std::min(e.received, options_.total_bytes);
        // The source is credited only with what was really added. With a fixed total of 100, 90
        // received and 20 more reported, the file stops at 100 and the source gains 10, while the
        // two rate counters below take the full 20.
        const std::uint64_t increase = e.received - before;
        if (increase > 0) {
          e.bytes_per_source[source] = saturating_add(e.bytes_per_source[source], increase);
        }
        s.window_bytes = saturating_add(s.window_bytes, amount);
        s.progress_moved = saturating_add(s.progress_moved, amount);
        break;
      }
      case FileBytesUpdate::kRewind: {
        // Takes bytes back from the resumed share first and then from the sources in label order.
        // With resumed 40, a 50 and b 10, a rewind of 60 empties resumed, leaves a at 30 and does
        // not touch b. The rate counters are not reduced, so they still measure bytes that moved.
        std::uint64_t r = std::min(amount, e.received);
        e.received -= r;
        auto take = [&](std::uint64_t& count) {
          const std::uint64_t t = std::min(r, count);
          count -= t;
          r -= t;
        };
        if (auto it = e.bytes_per_source.find(std::string(kResumedSource));
            it != e.bytes_per_source.end()) {
          take(it->second);
        }
        for (auto& [label, count] : e.bytes_per_source) {
          if (r == 0) break;
          take(count);
        }
        // Sources left with nothing are dropped, or the snapshot would go on listing them with
        // zero bytes.
        std::erase_if(e.bytes_per_source, [](const auto& kv) { return kv.second == 0; });
        e.completed_by.reset();
        break;
      }
      case FileBytesUpdate::kReset:
        e.received = 0;
        e.bytes_per_source.clear();
        // Clearing this takes the file out of the done count and the finished list. Its old
        // sequence number may stay, since only finished files are sorted by it.
        e.completed_by.reset();
        e.verifying = false;
        break;
    }
  });
}

std::optional<ActivityPayload> FileActivityTracker::snapshot(State& s, bool force) {
  const auto now = time::Clock::now();
  // Leaves before anything is changed, so bytes from skipped updates gather in the window for the
  // next one.
  if (!force && now - s.last_emission < std::chrono::seconds(1)) return std::nullopt;

  std::uint64_t transferred = 0;
  std::uint64_t done = 0;
  std::uint64_t verifying = 0;
  std::map<std::string, ActivitySource> sources;
  for (const auto& [path, e] : s.files) {
    transferred = saturating_add(transferred, e.received);
    if (e.completed_by) ++done;
    if (e.verifying) ++verifying;
    // Adds the source even if it has delivered no bytes yet, so a newly chosen one shows up in the
    // list at zero.
    if (e.current_source) {
      auto& src = sources[*e.current_source];
      src.source = *e.current_source;
    }
    for (const auto& [label, n] : e.bytes_per_source) {
      auto& src = sources[label];
      src.source = label;
      src.bytes = saturating_add(src.bytes, n);
    }
    if (e.completed_by) {
      auto& src = sources[*e.completed_by];
      src.source = *e.completed_by;
      ++src.files;
    }
  }

  const auto rate = window_rate(s.window_bytes, s.window_start, now);
  // Moves even when no rate came out, so a forced update also puts off the next unforced one by a
  // second.
  s.last_emission = now;
  if (rate) {
    s.window_start = now;
    s.window_bytes = 0;
  }

  ActivityPayload p;
  p.kind = "model";
  p.name = options_.name;
  if (options_.fixed_detail) {
    p.detail = *options_.fixed_detail;
  } else {
    // With 3 of 12 files done and one being checked, this reads "3/12 files transferred ·
    // verifying 1".
    std::string detail = std::to_string(done) + "/" + std::to_string(options_.total_files) +
                         " files transferred";
    if (verifying > 0) detail += " \u00b7 verifying " + std::to_string(verifying);
    p.detail = std::move(detail);
  }
  p.sources.emplace();
  for (auto& [label, src] : sources) p.sources->push_back(std::move(src));  // map: label order
  p.total_bytes = options_.total_bytes;
  p.transferred_bytes = transferred;
  p.bytes_per_second = rate;

  // With a fixed detail the file list stays unset, and to_json() then leaves the member out.
  if (!options_.fixed_detail) {
    // The pointers lead into the state's map. They hold because update() keeps the mutex
    // throughout and nothing here adds or removes entries.
    std::vector<std::pair<const std::string*, const Entry*>> in_progress, finished, pending;
    for (const auto& [path, e] : s.files) {
      if (e.completed_by) {
        finished.emplace_back(&path, &e);
      } else if (e.received > 0) {
        in_progress.emplace_back(&path, &e);
      } else {
        pending.emplace_back(&path, &e);
      }
    }
    // The map is ordered by path already; done files go most recent first.
    std::sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) {
      return a.second->done_sequence.value_or(0) > b.second->done_sequence.value_or(0);
    });
    auto shown_source = [](const Entry& e) -> std::optional<std::string> {
      if (e.completed_by) return e.completed_by;
      if (e.current_source) return e.current_source;
      const std::pair<const std::string, std::uint64_t>* best = nullptr;
      for (const auto& kv : e.bytes_per_source) {
        // The strict comparison lets the first label win a tie: with a and b at 5 bytes each, a is
        // shown.
        if (!best || kv.second > best->second) best = &kv;
      }
      if (best) return best->first;
      return std::nullopt;
    };
    auto file_of = [&](const std::string& path, const Entry& e, std::string state) {
      return ActivityFile{path, e.size, e.received, shown_source(e), std::move(state)};
    };
    // Filled in order of interest: moving files, then finished, then pending, so the cap cuts
    // pending files first. The totals above still cover every file, listed or not.
    std::vector<ActivityFile> files;
    for (const auto& [path, e] : in_progress) {
      if (files.size() == kMaxActivityFiles) break;
      files.push_back(file_of(*path, *e, e->verifying ? "verifying" : "transferring"));
    }
    for (const auto& [path, e] : finished) {
      if (files.size() >= kMaxActivityFiles) break;
      files.push_back(file_of(*path, *e, "done"));
    }
    for (const auto& [path, e] : pending) {
      if (files.size() >= kMaxActivityFiles) break;
      files.push_back(file_of(*path, *e, "pending"));
    }
    p.files = std::move(files);
  }
  p.updated_at = now_ms();
  return p;
}

}  // namespace zorv::staging
