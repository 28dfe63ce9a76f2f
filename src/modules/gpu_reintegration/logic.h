// The bodies of the "gpu-torture" and "gpu-burn-in" threads: a timed torture test of one GPU with
// its verdict, and a burn-in that keeps an idle GPU busy and gives it up to anyone else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/watch.h"
#include "core/event_queue.h"
#include "modules/gpu_reintegration/host.h"

namespace zorv::gpu_reintegration {

inline constexpr std::string_view kLogicLogTarget =
    "gpu_zorvane_worker::modules::gpu_reintegration::logic";
inline constexpr std::size_t kMaxXidCodes = 32;
inline constexpr std::size_t kMaxDetailChars = 500;

// The GPUs with a torture test in progress; shared by the module and its threads.
class TortureActive {
 public:
  // False when the UUID is in the set already.
  bool insert(const std::string& uuid);
  void erase(const std::string& uuid);
  bool contains(const std::string& uuid) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> uuids_;
};

// What a torture run found, and the verdict and detail built from it.
struct TortureRecord {
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::optional<EccSnapshot> ecc_before;
  std::optional<EccSnapshot> ecc_after;
  std::uint64_t passes = 0;
  std::uint64_t pattern_errors = 0;
  std::uint64_t tested_bytes = 0;
  double max_core_c = 0;
  std::optional<double> max_memory_c;
  double max_power_w = 0;
  std::optional<double> slowdown_at_c;  // set when a hardware thermal slowdown was seen
  std::vector<std::uint32_t> foreign_pids;
  std::vector<std::uint64_t> xid_codes;
  std::optional<std::string> cuda_error;
  bool cancelled = false;

  // Appends the codes not yet recorded while fewer than kMaxXidCodes are.
  void merge_xid_codes(const std::vector<std::uint64_t>& codes);
  // The failure kind, or none when the test passed.
  std::optional<std::string> verdict() const;
  // The failure's text or the pass summary, at most kMaxDetailChars characters.
  std::string detail() const;
};

// The "thermal" of a result and the whole worker:gpu_torture_result payload.
boost::json::object torture_result_payload(const std::string& uuid, const TortureRecord& record,
                                           const std::optional<std::string>& boot_id,
                                           const std::optional<std::string>& driver_version);

void torture_run(ReintegrationHost& host, const std::string& uuid, std::uint64_t duration_sec,
                 const std::string& claim_name, const std::atomic<bool>& cancel,
                 const EventSender& events, TortureActive& torture_active);

void burn_in_loop(ReintegrationHost& host, const std::string& uuid, const std::string& claim_name,
                  const std::atomic<bool>& cancel, async::Watch<bool>& holding,
                  const TortureActive& torture_active);

}  // namespace zorv::gpu_reintegration
