// zorv_bench_run HARNESS PUBLIC_KEY_FILE WORK_DIR: one cmd:run_benchmark of one run through the
// bench module, as a session would send it, with HARNESS (its signature beside it as
// HARNESS.minisig) as the harness and an engine that is there at once (no Docker): the module's
// checks, the pipeline, the job file, reading and verifying the harness, its private copy, the
// spawn, following its output and the completion. A reader stands in for the link writer: it
// takes every queued message and serializes it as the writer would. Prints the milliseconds from
// the command to the completion, the progress messages received and the completion's status; its
// log goes to standard error as the worker's does.
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/engine_session.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "core/module.h"
#include "core/ws_message.h"
#include "modules/bench/bench_module.h"

namespace {

namespace bj = boost::json;
using namespace zorv;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

boost::asio::awaitable<HandlerResult> engine_at_once(bj::value, ContextPtr) {
  co_return bj::value(bj::object{
      {"dockerContainerId", "bench-tool-engine"}, {"apiPort", 1}, {"engineHost", "127.0.0.1"}});
}

// No engine to watch: the channel closes at once and the run goes on without a watch.
boost::asio::awaitable<void> no_watch(bench::BenchEngineInfo,
                                      async::OneShotSender<bench::BenchEngineExit>) {
  co_return;
}

struct Figures {
  std::size_t progress = 0;
  std::size_t bytes = 0;
  std::string status;
  std::string error;
};

boost::asio::awaitable<Figures> run_one(bench_module::BenchModule& module, ContextPtr ctx,
                                        OutboundReceiver& receiver) {
  bj::object run{{"benchmarkId", 1}, {"resultId", 1}, {"loadProfile", "chat"}};
  bj::value request = bj::object{{"runs", bj::array{run}},
                                 {"recipeId", 1},
                                 {"engine", bj::object{{"dockerImage", "bench/none"}}},
                                 {"model", bj::object{{"hfRepo", "bench/model"}}},
                                 {"gpuIds", bj::array{}}};
  auto starting = module.handle("cmd:run_benchmark", std::move(request), ctx);
  HandlerResult started = co_await std::move(starting);
  Figures f;
  if (!started) {
    f.status = "refused";
    f.error = started.error().to_string();
    co_return f;
  }
  for (;;) {
    auto receiving = receiver.receive();
    auto message = co_await std::move(receiving);
    if (!message) break;
    // The writer's own serialization (an envelope object around the payload would copy it).
    f.bytes += write_ws_message(*message).size();
    if (message->type == "worker:benchmark_progress") ++f.progress;
    if (message->type == "worker:benchmark_complete") {
      const auto& p = message->payload.as_object();
      f.status = std::string(p.at("status").as_string());
      if (const auto* e = p.if_contains("error")) f.error = std::string(e->as_string());
      break;
    }
  }
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zorv_bench_run HARNESS PUBLIC_KEY_FILE WORK_DIR\n");
    return 2;
  }
  // Logged as the worker logs (ZORV_LOG, ZORV_LOG_FORMAT), to standard error.
  init_logging_from_env();
  const std::filesystem::path work = argv[3];
  std::filesystem::create_directories(work / "exec");
  ::setenv("ZORV_BENCH_BIN", argv[1], 1);
  ::unsetenv("ZORV_BENCH_SIG");
  ::setenv("ZORV_BENCH_EXEC_DIR", (work / "exec").c_str(), 1);
  ::setenv("ZORV_BENCH_PCIE_PROBE", "0", 1);

  auto [sender, receiver] = make_outbound_queue();
  auto ctx = std::make_shared<ModuleContext>();
  ctx->worker_id = "bench-tool";
  ctx->session_started = time::Clock::now();
  ctx->events = sender;
  ctx->reconnect = std::make_shared<async::Notify>();
  ctx->runtime_dir = work;
  bench::set_bench_engine_launcher_for_tests(engine_at_once);
  bench_module::BenchModule module(read_text(argv[2]), no_watch);

  async::Runtime rt;
  const auto start = std::chrono::steady_clock::now();
  const Figures f = rt.block_on(run_one(module, ctx, receiver));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f ms  progress %zu  bytes %zu  status %s%s%s\n", ms, f.progress, f.bytes,
              f.status.c_str(), f.error.empty() ? "" : "  error ", f.error.c_str());
  return f.status == "success" ? 0 : 1;
}
