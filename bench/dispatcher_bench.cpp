// Dispatcher round trip: a controller text frame in, the "worker:command_response" text out,
// through the envelope reader, routing over the sixteen modules, the module's status check, the
// handler, the outbound queue and the envelope writer. Batches of commands run concurrently on
// the runtime's threads, as the router spawns them. Beside it, the same frames through the
// envelope reader and writer alone: the JSON floor of each round trip.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "link/dispatcher.h"
#include "modules/registry.h"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Routed last: every command name of the sixteen modules is compared first.
class EchoModule final : public zorv::Module {
 public:
  std::string_view name() const override { return "echo"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  asio::awaitable<zorv::HandlerResult> handle(std::string, bj::value payload,
                                              zorv::ContextPtr) override {
    co_return payload;
  }
  zorv::ModuleStatus status(const zorv::ModuleContext&) override { return {"echo", true, "ok"}; }

 private:
  static constexpr std::string_view kCommands[] = {"cmd:echo"};
};

std::optional<std::string> no_blocker(const zorv::ModuleContext&) { return std::nullopt; }

constexpr int kBatch = 1000;  // well under the queue's 2048

std::vector<std::string> make_frames() {
  std::vector<std::string> frames;
  frames.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    frames.push_back(R"({"type":"cmd:echo","requestId":"req-)" + std::to_string(i) +
                     R"(","payload":{"gpu":0,"containerId":"3f4e2a","tail":200},)"
                     R"("timestamp":1700000000000})");
  }
  return frames;
}

// One batch: every frame becomes a dispatcher task on the runtime (not on the strand this
// coroutine runs on, which would serialise them), then every response is taken and written.
asio::awaitable<std::size_t> round_trip(asio::any_io_executor runtime,
                                        std::shared_ptr<const zorv::ModuleList> modules,
                                        zorv::ContextPtr ctx, const std::vector<std::string>& frames,
                                        zorv::OutboundReceiver& receiver) {
  for (const auto& frame : frames) {
    auto m = zorv::parse_ws_message(frame);
    zorv::async::spawn(
        runtime, zorv::dispatch_module_command(modules, ctx, m->type, m->request_id.value_or(""),
                                               std::move(m->payload), no_blocker));
  }
  std::size_t bytes = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto m = co_await receiver.receive();
    bytes += zorv::write_ws_message(*m).size();
  }
  co_return bytes;
}

void BM_DispatchRoundTrip(benchmark::State& state) {
  zorv::async::Runtime runtime(static_cast<unsigned>(state.range(0)));
  auto channel = zorv::make_outbound_queue();
  auto ctx = std::make_shared<zorv::ModuleContext>();
  ctx->worker_id = "bench";
  ctx->events = channel.sender;
  ctx->reconnect = std::make_shared<zorv::async::Notify>();
  auto modules = std::make_shared<zorv::ModuleList>(zorv::modules::build_modules());
  modules->push_back(std::make_shared<EchoModule>());
  const std::vector<std::string> frames = make_frames();

  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes += runtime.block_on(round_trip(runtime.executor(), modules, ctx, frames, channel.receiver));
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DispatchRoundTrip)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same frames read and the same responses written, on the calling thread, with no routing,
// tasks or queue.
void BM_EnvelopeOnly(benchmark::State& state) {
  const std::vector<std::string> frames = make_frames();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      auto m = zorv::parse_ws_message(frame);
      zorv::WsMessage response{
          .type = std::string(zorv::kCommandResponseType),
          .request_id = std::nullopt,
          .payload = zorv::command_response(m->request_id.value_or(""), std::move(m->payload)),
          .timestamp = zorv::now_unix_ms()};
      bytes += zorv::write_ws_message(response).size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EnvelopeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
