// The bench module: starts benchmark requests (cmd:run_benchmark) on the GPUs they claim, cancels
// single runs or whole benchmark sessions, and cancels what its session started when the session
// ends. The benchmark itself runs in a task of its own; the commands never wait for it, except the
// session cancellation, which answers once every matched request has ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/pipeline.h"
#include "bench/run_control.h"
#include "core/module.h"

namespace zorv::bench_module {

inline constexpr std::chrono::seconds kBenchSessionEndLimit{35};
inline constexpr std::string_view kBenchAvailableDetail =
    "signing key present; bench binary verified before every exec";
inline constexpr std::string_view kBenchUnavailableDetail =
    "unavailable: no ZORV_UPDATE_PUBKEY embedded — cannot verify the bench binary";

class BenchModule final : public TableModule<BenchModule> {
  boost::asio::awaitable<HandlerResult> run_benchmark(Call call);
  boost::asio::awaitable<HandlerResult> cancel_benchmark(Call call);
  boost::asio::awaitable<HandlerResult> cancel_benchmark_session(Call call);

 public:
  static constexpr std::string_view kName = "bench";
  static constexpr Command kCommands[] = {
      {"cmd:run_benchmark", &BenchModule::run_benchmark},
      {"cmd:cancel_benchmark", &BenchModule::cancel_benchmark},
      {"cmd:cancel_benchmark_session", &BenchModule::cancel_benchmark_session},
  };

  // The embedded update key by default; tests hand in their own (or none).
  BenchModule();
  explicit BenchModule(std::optional<std::string> public_key,
                       bench::BenchEngineWatcher watch = {});

  ModuleStatus status(const ModuleContext& ctx) override;
  // Cancels every request of this session and waits for them, 35 s in all.
  boost::asio::awaitable<void> on_session_end() override;

  std::size_t running_requests() const { return registry_->size(); }

 private:
  std::optional<std::string> public_key_;
  bench::BenchEngineWatcher watch_;
  std::shared_ptr<bench::BenchRunRegistry> registry_ = std::make_shared<bench::BenchRunRegistry>();
};

}  // namespace zorv::bench_module
