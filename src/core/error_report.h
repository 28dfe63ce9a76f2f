// The process-wide error-report store: a bounded, deduplicating queue of failures worth a human's
// attention, filed from any thread (a panicking one included) and drained by the session's
// periodic flush into "worker:error_report" messages.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

enum class ErrorReportTag : std::uint8_t {
  kUnhandled = 0,
  kGpuUnknownModel = 1,
  kGpuNvml = 2,
  kHardwareRgb = 3,
  kHardwareHost = 4,
  kDocker = 5,
  kEngineLaunch = 6,
  kBenchArtifact = 7,
  kModelTransfer = 8,
  kStorageOrigin = 9,
  kStorageDisk = 10,
  kWorkerLink = 11,
  kProxy = 12,
  kDb = 13,
  kCentralLink = 14,
};
// "unhandled", "gpu.unknown_model", ... as sent to the controller.
std::string_view to_string(ErrorReportTag tag);

struct ErrorReport {
  ErrorReportTag tag = ErrorReportTag::kUnhandled;
  std::string name;                 // at most kMaxNameBytes
  std::string message;              // at most kMaxMessageBytes
  std::vector<std::string> frames;  // at most kMaxFrames of kMaxFrameBytes, innermost first
  std::optional<boost::json::value> context;
  std::uint32_t occurrences = 1;  // identical reports merged into this one, saturating
};

// What one flush takes out of the store: the entries oldest first and the loss figure to send
// with the first of them.
struct ErrorReportBatch {
  std::vector<ErrorReport> entries;
  std::uint32_t dropped = 0;
};

class ErrorReportStore {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kMaxNameBytes = 200;
  static constexpr std::size_t kMaxMessageBytes = 4000;
  static constexpr std::size_t kMaxFrames = 8;
  static constexpr std::size_t kMaxFrameBytes = 400;
  static constexpr std::uint32_t kMaxReportedCount = 1'000'000;

  // Stores or merges the report; false when it was dropped because the store was busy. Never
  // waits and never throws.
  bool record(ErrorReportTag tag, std::string_view name, std::string_view message,
              std::vector<std::string> frames, std::optional<boost::json::value> context) noexcept;

  // Takes every entry and the loss counter, without waiting: none when the store is busy; an
  // empty batch (the counter left for a later report) when there is nothing to send. Counts above
  // kMaxReportedCount are capped and the excess carried in the loss counter.
  std::optional<ErrorReportBatch> take() noexcept;

  // Puts back, in their order, entries a flush could not send, and a loss figure it did not
  // report. When the store is busy they are counted as lost instead.
  void give_back(std::vector<ErrorReport> entries, std::uint32_t unreported_dropped) noexcept;

  // Reports lost since the last flush (saturating at the 32-bit maximum).
  std::uint32_t dropped() const noexcept;

 private:
  // Both sides only ever try the lock, so a flag suffices, and a report filed by the thread that
  // holds it (a failure inside the store) is dropped instead of deadlocking.
  class TryGuard {
   public:
    explicit TryGuard(std::atomic<bool>& busy) noexcept
        : busy_(busy), owned_(!busy.exchange(true, std::memory_order_acquire)) {}
    ~TryGuard() {
      if (owned_) busy_.store(false, std::memory_order_release);
    }
    TryGuard(const TryGuard&) = delete;
    TryGuard& operator=(const TryGuard&) = delete;
    explicit operator bool() const { return owned_; }

   private:
    std::atomic<bool>& busy_;
    bool owned_;
  };

  void add_dropped(std::uint64_t n) noexcept;
  // Merges into a duplicate or appends (evicting the oldest when full). Lock held.
  void insert_locked(ErrorReport report);

  std::atomic<bool> busy_{false};
  std::deque<ErrorReport> entries_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The process-wide store, created on first use.
ErrorReportStore& error_report_store();

// Files a report into the process-wide store; true when stored or merged, false when dropped.
inline bool record_error_report(ErrorReportTag tag, std::string_view name, std::string_view message,
                                std::vector<std::string> frames = {},
                                std::optional<boost::json::value> context = std::nullopt) {
  return error_report_store().record(tag, name, message, std::move(frames), std::move(context));
}

}  // namespace zorv
