/*
 * Keeps failure reports in a bounded queue, merging identical ones, and counts what it loses.
 * Reports enter through record(), leave in a batch through take(), and come back through
 * give_back() when a flush could not send them. These three share one try-lock around the entries
 * and give up at once when it is held. The loss counter is a separate atomic, so a loss can be
 * counted without the lock.
 */
#include "core/error_report.h"

#include <algorithm>
#include <limits>

#include "common/text/text.h"

namespace zorv {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamping b first keeps the 64-bit sum from wrapping: 4294967290 plus 10 gives 4294967295, not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kU32Max, a + std::min(b, kU32Max)));
}

// Frames and context do not count, so a merged entry keeps those of its first report.
bool same_report(const ErrorReport& a, ErrorReportTag tag, std::string_view name,
                 std::string_view message) {
  return a.tag == tag && a.name == name && a.message == message;
}

}  // namespace

std::string_view to_string(ErrorReportTag tag) {
  switch (tag) {
    case ErrorReportTag::kUnhandled:
      return "unhandled";
    case ErrorReportTag::kGpuUnknownModel:
      return "gpu.unknown_model";
    case ErrorReportTag::kGpuNvml:
      return "gpu.nvml";
    case ErrorReportTag::kHardwareRgb:
      return "hardware.rgb";
    case ErrorReportTag::kHardwareHost:
      return "hardware.host";
    case ErrorReportTag::kDocker:
      return "docker";
    case ErrorReportTag::kEngineLaunch:
      return "engine.launch";
    case ErrorReportTag::kBenchArtifact:
      return "bench.artifact";
    case ErrorReportTag::kModelTransfer:
      return "model.transfer";
    case ErrorReportTag::kStorageOrigin:
      return "storage.origin";
    case ErrorReportTag::kStorageDisk:
      return "storage.disk";
    case ErrorReportTag::kWorkerLink:
      return "worker.link";
    case ErrorReportTag::kProxy:
      return "proxy";
    case ErrorReportTag::kDb:
      return "db";
    case ErrorReportTag::kCentralLink:
      return "central.link";
  }
  // Reached only by a value that is none of the enumerators.
  return "unhandled";
}

void ErrorReportStore::add_dropped(std::uint64_t n) noexcept {
  dropped_.fetch_add(n, std::memory_order_relaxed);
}

std::uint32_t ErrorReportStore::dropped() const noexcept {
  return static_cast<std::uint32_t>(std::min(dropped_.load(std::memory_order_relaxed), kU32Max));
}

void ErrorReportStore::insert_locked(ErrorReport report) {
  auto dup = std::find_if(entries_.begin(), entries_.end(), [&](const ErrorReport& e) {
    return same_report(e, report.tag, report.name, report.message);
  });
  if (dup != entries_.end()) {
    dup->occurrences = saturating_add(dup->occurrences, report.occurrences);
    return;
  }
  // Make room before appending so that a failed allocation cannot leave the queue over capacity.
  while (entries_.size() >= kCapacity) {
    // An evicted entry counts with all its merged occurrences: one merged 40 times adds 40.
    add_dropped(entries_.front().occurrences);
    entries_.pop_front();
  }
  entries_.push_back(std::move(report));
}

bool ErrorReportStore::record(ErrorReportTag tag, std::string_view name, std::string_view message,
                              std::vector<std::string> frames,
                              std::optional<boost::json::value> context) noexcept {
  // Cut before comparing: the stored texts are cut, so an overlong message would otherwise never
  // match its earlier copy.
  name = text::truncate_utf8(name, kMaxNameBytes);
  message = text::truncate_utf8(message, kMaxMessageBytes);
  TryGuard guard(busy_);
  if (!guard) {
    add_dropped(1);
    return false;
  }
  try {
    // Searching before a report is built lets a repeat merge without allocating strings.
    for (auto& e : entries_) {
      if (same_report(e, tag, name, message)) {
        e.occurrences = saturating_add(e.occurrences, 1);
        return true;
      }
    }
    ErrorReport report;
    report.tag = tag;
    report.name = name;
    report.message = message;
    if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
    for (auto& frame : frames) {
      auto cut = text::truncate_utf8(frame, kMaxFrameBytes);
      if (cut.size() != frame.size()) frame.resize(cut.size());
    }
    report.frames = std::move(frames);
    report.context = std::move(context);
    insert_locked(std::move(report));
    return true;
  } catch (...) {
    // Out of memory: the report is lost, and counted as such.
    add_dropped(1);
    return false;
  }
}

std::optional<ErrorReportBatch> ErrorReportStore::take() noexcept {
  TryGuard guard(busy_);
  if (!guard) return std::nullopt;
  ErrorReportBatch batch;
  if (entries_.empty()) return batch;
  try {
    // Reserve while the entries are still in the queue: a failure here loses nothing, and the
    // moves below need no reallocation.
    batch.entries.reserve(entries_.size());
  } catch (...) {
    return std::nullopt;  // nothing taken; the entries wait for a later flush
  }
  for (auto& e : entries_) batch.entries.push_back(std::move(e));
  entries_.clear();
  // Reading and zeroing in one step puts a loss counted meanwhile by another thread either in this
  // batch or in the next.
  std::uint64_t lost = dropped_.exchange(0, std::memory_order_relaxed);
  std::uint32_t figure = static_cast<std::uint32_t>(std::min(lost, kU32Max));
  for (auto& e : batch.entries) {
    // With 700,000 lost and an entry of 1,500,000, the entry is sent as 1,000,000 and the figure
    // becomes 1,200,000; 1,000,000 of that is sent and 200,000 returns to the counter.
    if (e.occurrences > kMaxReportedCount) {
      figure = saturating_add(figure, e.occurrences - kMaxReportedCount);
      e.occurrences = kMaxReportedCount;
    }
  }
  batch.dropped = std::min(figure, kMaxReportedCount);
  add_dropped(figure - batch.dropped);
  return batch;
}

void ErrorReportStore::give_back(std::vector<ErrorReport> entries,
                                 std::uint32_t unreported_dropped) noexcept {
  add_dropped(unreported_dropped);
  TryGuard guard(busy_);
  // Declared outside the try so that the last loop resumes at the entry that failed, or at the
  // first when the store was busy. A moved-from entry still has its occurrences, a plain integer.
  std::size_t done = 0;
  if (guard) {
    try {
      for (; done < entries.size(); ++done) insert_locked(std::move(entries[done]));
    } catch (...) {
      // Out of memory: what could not be put back is counted below.
    }
  }
  for (; done < entries.size(); ++done) add_dropped(entries[done].occurrences);
}

ErrorReportStore& error_report_store() {
  static ErrorReportStore store;
  return store;
}

}  // namespace zorv
