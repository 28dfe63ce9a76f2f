// worker:activity: how far long-running work has come. Two reporters build it: ActivityRecord for
// work that moves one stream of bytes, FileActivityTracker for a model staged file by file. Updates
// are throttled to one a second per reporter (forced file snapshots excepted) and offered to the
// outbound queue without waiting: a full or closed queue drops them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/time/time.h"
#include "core/event_queue.h"
#include "core/module.h"
#include "core/ws_message.h"

namespace zorv::staging {

inline constexpr std::string_view kActivityType = "worker:activity";
inline constexpr std::string_view kResumedSource = "resumed";
inline constexpr std::size_t kMaxActivityFiles = 40;

struct ActivitySource {
  std::string source;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ActivitySource&) const = default;
};

struct ActivityFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> source;
  std::string state;  // "pending", "transferring", "verifying", "done"
  bool operator==(const ActivityFile&) const = default;
};

struct ActivityPayload {
  std::string kind;  // "model" or "image"
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::string> root_sha256;
  std::optional<std::vector<ActivitySource>> sources;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::vector<ActivityFile>> files;
  std::int64_t updated_at = 0;
  bool operator==(const ActivityPayload&) const = default;
};
boost::json::value to_json(const ActivityPayload& payload);

struct ActivityMessage {
  std::string node_id;
  std::optional<std::string> operation_id;
  std::optional<ActivityPayload> activity;  // none is written as null: it clears the activity
};
boost::json::value to_json(const ActivityMessage& message);
WsMessage write_activity_message(const ActivityMessage& message);

// Queues a prebuilt message; a full queue is logged under the module target with `event`.
void send_worker_activity(const EventSender& events, const ActivityMessage& message);
// Wraps a payload with the operation id and queues it; a full queue is logged under the activity
// target.
void send_activity_message(const EventSender& events, const std::string& node_id,
                           const std::string& operation_id, ActivityPayload payload);

// "staging_model" (kind model), "pulling_image" (kind image); any other phase clears.
void send_staging_phase_activity(const ModuleContext& ctx, std::string_view phase,
                                 std::optional<std::string> detail, std::string_view model,
                                 std::string_view image,
                                 std::optional<std::string> operation_id);
// {"nodeId", "activity": null}.
void send_activity_finished(const ModuleContext& ctx);
// {"nodeId", "operationId", "activity": null}: a stage or import operation has ended.
void report_import_activity(const ModuleContext& ctx, const std::string& operation_id);

// ---- one stream of bytes ----

class ActivityRecord {
 public:
  const std::string& operation_id() const { return operation_id_; }

 private:
  friend ActivityRecord start_staging_activity(const ModuleContext&, std::string, std::string,
                                               std::string);
  friend void send_activity_progress(const ActivityRecord&, std::string,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>>,
                                     std::optional<std::uint64_t>);
  friend void report_byte_progress(const ActivityRecord&, std::string_view, std::uint64_t,
                                   std::uint64_t);
  friend void import_activity_touch(const ActivityRecord&, std::string);
  friend void begin_import_phase(const ActivityRecord&, std::string);
  friend void report_pull_progress(const ActivityRecord&, std::string);

  struct Progress {
    std::mutex mutex;
    std::uint64_t window_bytes = 0;
    std::uint64_t transferred = 0;
    time::Clock::time_point last_emission;
    time::Clock::time_point window_start;
    // The last "progress" line, and the bytes moved since.
    time::Clock::time_point logged_at;
    std::uint64_t moved_since_log = 0;
  };

  std::string node_id_;
  std::string operation_id_;
  std::string kind_;
  std::string name_;
  EventSender events_;
  std::shared_ptr<Progress> progress_;  // shared by every copy of the record
};

ActivityRecord start_staging_activity(const ModuleContext& ctx, std::string operation_id,
                                      std::string kind, std::string name);
// An activity of kind "model" for the operation.
inline ActivityRecord start_model_activity(const ModuleContext& ctx, std::string operation_id,
                                           std::string model) {
  return start_staging_activity(ctx, std::move(operation_id), "model", std::move(model));
}
void send_activity_progress(const ActivityRecord& record, std::string detail,
                            std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
                            std::optional<std::uint64_t> bytes_per_second);
// Adds bytes; sends at most one update a second, with the rate over the last window.
void report_byte_progress(const ActivityRecord& record, std::string_view detail,
                          std::uint64_t delta, std::uint64_t total);
// Announces a new phase and restarts the one-second throttle.
void import_activity_touch(const ActivityRecord& record, std::string detail);
// Starts a phase that moves bytes afresh: the counters back to 0 and the rate window and the
// throttle restarted now, then an update with the reset counters.
void begin_import_phase(const ActivityRecord& record, std::string detail);

// ---- file by file ----

enum class FileBytesUpdate { kResume, kAdd, kRewind, kReset };

class FileActivityTracker {
 public:
  struct PlannedFile {
    std::string path;
    std::uint64_t size_bytes = 0;
    // Bytes already on disk from an earlier attempt: the state a resume update would give.
    std::uint64_t received_bytes = 0;
  };
  struct Options {
    std::string node_id;
    std::string name;
    std::optional<std::string> fixed_detail;
    std::optional<std::string> operation_id;
    EventSender events;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    std::vector<PlannedFile> planned;  // entries created up front with their sizes
    // The first update is not held back by the one-second spacing.
    bool first_update_at_once = false;
  };
  explicit FileActivityTracker(Options options);

  void mark_file_transferring(const std::string& path, const std::string& source);
  void mark_file_verifying(const std::string& path, bool force);
  void mark_file_done(const std::string& path, const std::string& source);
  void record_file_bytes(const std::string& path, const std::string& source, FileBytesUpdate mode,
                         std::uint64_t amount);

 private:
  struct Entry {
    std::optional<std::uint64_t> done_sequence;
    std::optional<std::string> current_source;
    std::optional<std::string> completed_by;
    std::map<std::string, std::uint64_t> bytes_per_source;
    std::uint64_t received = 0;
    std::uint64_t size = 0;
    bool verifying = false;
  };
  struct State {
    std::map<std::string, Entry> files;
    std::uint64_t window_bytes = 0;
    std::uint64_t completions = 0;
    time::Clock::time_point last_emission;
    time::Clock::time_point window_start;
    // The last "progress" line, and the bytes received since.
    time::Clock::time_point progress_at;
    std::uint64_t progress_moved = 0;
  };
  struct Progress {
    std::uint64_t done = 0;
    double mb_per_s = 0;
  };

  // Built under the lock; none when throttled.
  std::optional<ActivityPayload> snapshot(State& state, bool force);
  template <class Change>
  void update(const std::string& path, bool force, Change change);
  void send(ActivityPayload payload);
  // A "progress" line is due every 30 s of a transfer; built under the lock, logged outside it.
  std::optional<Progress> progress_due(State& state);
  void log_progress(const Progress& progress) const;

  Options options_;
  std::mutex mutex_;
  State state_;
};

}  // namespace zorv::staging
