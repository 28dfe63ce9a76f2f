// The Xid journal: per GPU, the Xid errors of the current boot of the host, the windows in which
// the worker was listening for them (coverage) and what it had to drop or could not attribute
// (losses). One process-wide state under one mutex, filled by the "xid-journal" thread and kept
// in xid-journal.json so that a restart of the worker within the same boot keeps it.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fs.h"

namespace zorv::gpu {

inline constexpr std::size_t kXidJournalMaxGpus = 64;
inline constexpr std::size_t kXidJournalMaxEvents = 256;
inline constexpr std::size_t kXidJournalMaxCoverage = 32;
inline constexpr std::size_t kXidJournalMaxLosses = 32;
inline constexpr std::uint64_t kXidJournalVersion = 1;
inline constexpr std::string_view kXidJournalFileName = "xid-journal.json";

struct XidJournalEvent {
  std::uint64_t code = 0;  // the Xid number (999 when NVML cannot tell)
  std::uint64_t at = 0;    // Unix ms when the worker received it

  bool operator==(const XidJournalEvent&) const = default;
};

struct XidCoverageSegment {
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  bool operator==(const XidCoverageSegment&) const = default;
};

struct XidLoss {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t count = 0;
  std::string reason;  // "evicted", "unattributed" or "compacted"

  bool operator==(const XidLoss&) const = default;
};

inline constexpr std::string_view kXidLossEvicted = "evicted";
inline constexpr std::string_view kXidLossUnattributed = "unattributed";
inline constexpr std::string_view kXidLossCompacted = "compacted";

struct GpuJournal {
  std::vector<XidJournalEvent> events;  // oldest first
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;

  bool operator==(const GpuJournal&) const = default;
};

// Writes "events", "coverage" and "losses" into `out`, in that order: the history of one GPU as
// both the journal file and the command's report carry it.
void append_xid_history(boost::json::object& out, const std::vector<XidJournalEvent>& events,
                        const std::vector<XidCoverageSegment>& coverage,
                        const std::vector<XidLoss>& losses);

struct XidJournalState {
  std::optional<std::string> boot_id;
  std::map<std::string, GpuJournal> gpus;  // at most kXidJournalMaxGpus
  std::set<std::string> live;              // registered with the listener right now

  bool operator==(const XidJournalState&) const = default;
};

// The per-GPU bounds.
void xid_journal_cap_events(GpuJournal& journal);
void xid_journal_record_loss(GpuJournal& journal, std::uint64_t from, std::uint64_t to,
                             std::string_view reason);
void xid_journal_compact_losses(GpuJournal& journal);
void xid_journal_cap_coverage(GpuJournal& journal);

// The journal of `uuid`, created empty unless kXidJournalMaxGpus are journaled already.
GpuJournal* xid_journal_gpu(XidJournalState& state, const std::string& uuid);

// The trimmed content of /proc/sys/kernel/random/boot_id; none when unreadable or empty.
std::optional<std::string> read_boot_id(
    const std::filesystem::path& file = "/proc/sys/kernel/random/boot_id");

// "<manifest dir>/xid-journal.json"; /etc/gpu-zorvane/xid-journal.json when the manifest path has
// no directory.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The file's bytes (compact JSON, GPUs in ascending UUID order); none without a boot id.
std::optional<std::string> encode_xid_journal(const XidJournalState& state);

// The GPUs of a journal file when it parses, has version 1 and belongs to `boot_id`; none
// otherwise. At most kXidJournalMaxGpus (the smallest UUIDs), each within its bounds.
std::optional<std::map<std::string, GpuJournal>> decode_xid_journal(
    std::string_view bytes, const std::optional<std::string>& boot_id);

// Publishes the bytes at `path` under a unique temporary name (two generations of the worker may
// write at the same time during a hand-over), mode 0600.
fs::Result<void> persist_xid_journal_file(const std::filesystem::path& path,
                                          std::string_view bytes);

// ---- the process-wide state ----

struct LockedXidJournal {
  std::unique_lock<std::mutex> guard;
  XidJournalState& state;
};
LockedXidJournal lock_xid_journal_state();

// Installs the journal read from `path` when it belongs to `boot_id` (or an empty one otherwise);
// `read_file` false starts empty without reading. The live set is empty afterwards.
void restore_xid_journal(const std::filesystem::path& path,
                         const std::optional<std::string>& boot_id, bool read_file = true);

struct XidGpuSnapshot {
  std::string uuid;
  bool live = false;
  std::vector<XidJournalEvent> events;  // at or after `since`
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
};

struct XidJournalSnapshot {
  std::vector<XidGpuSnapshot> gpus;  // one per distinct requested UUID, in request order
  std::optional<std::string> boot_id;
  std::uint64_t since = 0;
  std::uint64_t sampled_at = 0;
};

XidJournalSnapshot xid_journal_snapshot(std::span<const std::string> uuids, std::uint64_t since);

// The Xid codes of a snapshot's events with `at` in [from, to], record by record, oldest first.
std::vector<std::uint64_t> xid_codes_between(const XidJournalSnapshot& snapshot, std::uint64_t from,
                                             std::uint64_t to);

// ---- the listener ----

struct XidListenerOptions {
  std::filesystem::path journal_path;
  std::string library_file;  // the NVML library, opened through the worker's loader
  std::chrono::milliseconds wait_timeout{1000};
  std::chrono::milliseconds retry_pause{30000};
  std::chrono::milliseconds persist_interval{30000};
  // Under an Xid storm the file is written at most once per gap; what came meanwhile is written
  // at the next event or wait time-out after it.
  std::chrono::milliseconds min_write_gap{1000};
};

// The body of the "xid-journal" thread: runs until `stop` is requested (never, in the worker).
void run_xid_listener(const XidListenerOptions& options, std::stop_token stop = {});

// Restores nothing; starts the named thread (detached). Logs "could not start the Xid journal
// listener" when the system refuses a thread and answers false.
bool start_xid_listener(XidListenerOptions options);

}  // namespace zorv::gpu
