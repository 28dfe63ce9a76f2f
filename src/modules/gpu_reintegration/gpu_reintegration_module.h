// The gpu_reintegration module: torture tests of single GPUs before they return to service, and
// the set of idle GPUs that burn in. Each run is an OS thread of its own that belongs to the
// session: the session's end cancels every run and waits up to 10 s for the threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "modules/gpu_reintegration/host.h"
#include "modules/gpu_reintegration/logic.h"

namespace zorv::gpu_reintegration {

inline constexpr std::chrono::seconds kBurnInReleaseWait{3};
inline constexpr std::chrono::seconds kSessionEndJoinWait{10};
inline constexpr std::size_t kMaxBurnInGpus = 64;
inline constexpr std::size_t kMaxUuidBytes = 128;

class GpuReintegrationModule final : public TableModule<GpuReintegrationModule> {
  boost::asio::awaitable<HandlerResult> torture_start(Call call);
  boost::asio::awaitable<HandlerResult> torture_cancel(Call call);
  boost::asio::awaitable<HandlerResult> burn_in(Call call);

 public:
  static constexpr std::string_view kName = "gpu_reintegration";
  static constexpr Command kCommands[] = {
      {"cmd:gpu_torture_start", &GpuReintegrationModule::torture_start},
      {"cmd:gpu_torture_cancel", &GpuReintegrationModule::torture_cancel},
      {"cmd:gpu_burn_in", &GpuReintegrationModule::burn_in},
  };

  // Builds the host on first use, over the session's GPU backend.
  using HostFactory =
      std::function<std::shared_ptr<ReintegrationHost>(std::shared_ptr<gpu::GpuBackend>)>;
  explicit GpuReintegrationModule(HostFactory make_host = {});
  ~GpuReintegrationModule() override;

  ModuleStatus status(const ModuleContext& ctx) override;
  boost::asio::awaitable<void> on_session_end() override;

 private:
  struct Run {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<async::Watch<bool>> holding;  // burn-in only: whether it holds the GPU
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  std::shared_ptr<ReintegrationHost> host_for(const ContextPtr& ctx);
  std::string claim_name(std::string_view kind, const std::string& uuid);

  HostFactory make_host_;
  std::mutex host_mutex_;
  std::shared_ptr<ReintegrationHost> host_;
  std::shared_ptr<TortureActive> torture_active_ = std::make_shared<TortureActive>();
  std::mutex torture_mutex_;
  std::map<std::string, Run> torture_runs_;
  std::mutex burn_in_mutex_;
  std::map<std::string, Run> burn_in_runs_;
  std::mutex stopped_mutex_;
  std::vector<Run> stopped_threads_;
  std::atomic<std::uint64_t> run_counter_{0};
};

}  // namespace zorv::gpu_reintegration
