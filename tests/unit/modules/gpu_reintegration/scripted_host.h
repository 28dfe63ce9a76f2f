// A ReintegrationHost whose machine is a script: time is the manual clock (sleeps, memory passes
// and burns advance it), and every answer comes from fields the test sets.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time/time.h"
#include "modules/gpu_reintegration/host.h"

namespace zorv::gpu_reintegration::test {

using std::chrono::nanoseconds;

// Each method answers from the script and records the call in the public counters and lists.
// Sessions hold a reference back to the host, so it has to outlive them, and the ECC call count
// makes one host good for one torture run.
class ScriptedHost : public ReintegrationHost {
 public:
  static constexpr std::uint32_t kOwnPid = 100;

  // The manual clock has to be set up first: origin_ and start_ms_ are read here, and all script
  // times count from them.
  explicit ScriptedHost(time::ManualClock& clock) : clock_(clock), origin_(time::Clock::now()) {}

  // ---- the script (set before the run; read under the host's lock) ----
  std::function<gpu::Result<std::vector<std::uint32_t>>(nanoseconds)> processes = [](nanoseconds) {
    return gpu::Result<std::vector<std::uint32_t>>{{kOwnPid}};
  };
  std::function<gpu::GpuLiveSample(nanoseconds)> sample = [](nanoseconds) {
    return gpu::GpuLiveSample{.temperature_c = 60, .power_w = 300};
  };
  // Equal to ecc_after by default, so an unscripted run sees no rise in errors.
  std::optional<EccSnapshot> ecc_before{EccSnapshot{0, 3, false}};
  std::optional<EccSnapshot> ecc_after{EccSnapshot{0, 3, false}};
  std::vector<std::pair<nanoseconds, std::uint64_t>> xids;  // (time since start, code)
  std::optional<std::string> open_error;
  bool held_by_other = false;
  std::uint64_t tested_bytes = 10ull * (1ull << 30) + (1ull << 29);  // 10.5 GiB
  nanoseconds pass_time = std::chrono::seconds(9);
  // Called with the zero-based index of the pass and returns the number of words that read back
  // wrong, or an error.
  std::function<std::expected<std::uint64_t, std::string>(std::uint64_t)> pass_result =
      [](std::uint64_t) { return std::expected<std::uint64_t, std::string>(0); };
  // Called with the time at the end of the burn, after its budget has been added to the clock.
  std::function<std::expected<void, std::string>(nanoseconds)> burn_result = [](nanoseconds) {
    return std::expected<void, std::string>();
  };
  std::function<void()> on_step;  // after every sleep and burn

  // ---- what happened ----
  std::vector<std::string> claims;                              // "claim <name>" / "release <name>"
  std::vector<std::pair<std::uint32_t, std::uint32_t>> passes;  // mode, pattern
  int burns = 0;
  int opens = 0;
  int samples = 0;
  int sessions_alive = 0;

  nanoseconds now() {
    return std::chrono::duration_cast<nanoseconds>(time::Clock::now() - origin_);
  }

  gpu::Result<std::vector<std::uint32_t>> compute_processes(const std::string&) override {
    return processes(now());
  }
  gpu::Result<gpu::GpuLiveSample> live_sample(const std::string&) override {
    ++samples;
    return sample(now());
  }
  std::optional<EccSnapshot> ecc_snapshot(const std::string&) override {
    // The first call gives the snapshot before the run and later calls give the one after it.
    return ecc_calls_++ == 0 ? ecc_before : ecc_after;
  }
  std::optional<std::string> driver_version() override { return "550.54.15"; }
  std::optional<std::string> xid_boot_id() override { return "boot-1"; }
  std::vector<std::uint64_t> xid_codes_between(const std::string&, std::uint64_t from,
                                               std::uint64_t to) override {
    std::vector<std::uint64_t> out;
    for (auto [at, code] : xids) {
      // Turns the offset into Unix time, the unit of the window: 40 s after a start at
      // 1700000000000 is 1700000040000. Both ends of the window count, and repeated codes are
      // passed on as they are.
      const std::uint64_t ms =
          start_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
      if (ms >= from && ms <= to) out.push_back(code);
    }
    return out;
  }
  bool gpu_held_by_other_workload(const std::string&) override { return held_by_other; }
  void set_gpu_claim(const std::string&, const std::string& name, bool claim) override {
    claims.push_back((claim ? "claim " : "release ") + name);
  }
  std::expected<std::unique_ptr<StressSession>, std::string> open_cuda_session(const std::string&,
                                                                               bool) override {
    // Counted before the error check, so opens includes failed attempts.
    ++opens;
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<Session>(*this);
  }
  std::uint32_t process_id() override { return kOwnPid; }
  std::uint64_t wall_clock_ms() override { return time::unix_ms(); }
  std::chrono::nanoseconds monotonic_now() override { return now(); }
  void sleep(nanoseconds d) override {
    // Time moves before the hook runs, so a hook sees the time at the end of the sleep.
    clock_.advance(d);
    if (on_step) on_step();
  }

  std::uint64_t start_ms_ = time::unix_ms();

 private:
  class Session final : public StressSession {
   public:
    // The constructor and destructor keep sessions_alive in balance, so a count of 0 after a run
    // proves that the session was released.
    explicit Session(ScriptedHost& host) : host_(host) { ++host_.sessions_alive; }
    ~Session() override { --host_.sessions_alive; }
    std::uint64_t tested_bytes() const override { return host_.tested_bytes; }
    std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                          std::uint32_t pattern) override {
      // Recorded first so that size() - 1 below is this pass's own index, 0 for the first one.
      host_.passes.emplace_back(mode, pattern);
      host_.clock_.advance(host_.pass_time);
      return host_.pass_result(host_.passes.size() - 1);
    }
    std::expected<void, std::string> compute_burn(nanoseconds budget) override {
      ++host_.burns;
      // The whole budget is spent even when the burn fails.
      host_.clock_.advance(budget);
      // The result is fixed before on_step runs, so a burn_result installed by the hook applies
      // from the next burn on.
      auto r = host_.burn_result(host_.now());
      if (host_.on_step) host_.on_step();
      return r;
    }

   private:
    ScriptedHost& host_;
  };

  time::ManualClock& clock_;
  time::Clock::time_point origin_;
  int ecc_calls_ = 0;
};

}  // namespace zorv::gpu_reintegration::test
