// An Xid storm through the Xid journal's listener over the fake NVML library: how fast the
// listener takes the events in, how often it publishes xid-journal.json (each write is two
// fsyncs: the file and its directory) and how long a snapshot waits for the journal's lock
// meanwhile, over the storm and the two seconds after it. Arguments: the minimum gap between writes
// in ms (0: a write per event, as the journal's first form did) and the number of events.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/xid_journal.h"

namespace {

std::string xid_fake_library() {
  if (const char* p = std::getenv("ZORV_FAKE_NVML_LIB"); p != nullptr && *p) return p;
  return ZORV_FAKE_NVML_LIB;
}

void BM_XidStorm(benchmark::State& state) {
  const auto gap = std::chrono::milliseconds(state.range(0));
  const auto count = static_cast<std::uint64_t>(state.range(1));
  const auto dir =
      std::filesystem::temp_directory_path() / ("zorv-xid-storm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string gpus;
  for (int i = 0; i < 8; ++i) {
    gpus += (i ? "," : "") + std::string(R"({"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-)") +
            std::to_string(i) + R"("})";
  }
  std::ofstream(dir / "scenario.json") << R"({"gpus": [)" << gpus << "]}";
  ::setenv("ZORV_FAKE_NVML_SCENARIO", (dir / "scenario.json").c_str(), 1);

  std::uint64_t writes = 0;
  double seconds = 0;  // from the first event to the last one journaled
  double window = 0;   // the same plus two seconds
  std::uint64_t writes_in_window = 0;
  std::vector<double> waits_us;
  for (auto _ : state) {
    const auto control = dir / ("control-" + std::to_string(state.range(0)) + "-" +
                                std::to_string(writes) + ".jsonl");
    std::ofstream(control).flush();
    ::setenv("ZORV_FAKE_NVML_CONTROL", control.c_str(), 1);
    zorv::gpu::XidListenerOptions options;
    options.journal_path = dir / "xid-journal.json";
    options.library_file = xid_fake_library();
    options.min_write_gap = gap;
    std::filesystem::remove(options.journal_path);
    zorv::gpu::restore_xid_journal(options.journal_path, "bench-boot", false);
    std::jthread listener([&](std::stop_token st) { zorv::gpu::run_xid_listener(options, st); });
    // Every publication replaces the file's inode.
    std::atomic<bool> done{false};
    std::jthread watcher([&] {
      ino_t last = 0;
      while (!done) {
        struct stat st {};
        if (::stat(options.journal_path.c_str(), &st) == 0 && st.st_ino != last) {
          last = st.st_ino;
          ++writes;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the listener goes live
    const std::uint64_t writes_before = writes;
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(control, std::ios::app) << R"({"xid": 31, "gpu": 0, "count": )" << count << "}\n";
    const std::vector<std::string> uuids = {"GPU-0"};
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto snap = zorv::gpu::xid_journal_snapshot(uuids, 0);
      waits_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      std::uint64_t seen = snap.gpus[0].events.size();
      for (const auto& l : snap.gpus[0].losses) seen += l.count;
      if (seen >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The writes the storm leaves behind land within the gap after it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    window += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writes_in_window += writes - writes_before;
    listener.request_stop();
    listener.join();
    done = true;
  }
  std::sort(waits_us.begin(), waits_us.end());
  state.counters["events_per_s"] = static_cast<double>(count) * state.iterations() / seconds;
  state.counters["storm_ms"] = seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["file_writes"] = static_cast<double>(writes_in_window);
  state.counters["fsyncs_per_s"] = 2.0 * static_cast<double>(writes_in_window) / window;
  state.counters["snapshot_p50_us"] = waits_us[waits_us.size() / 2];
  state.counters["snapshot_p99_us"] = waits_us[waits_us.size() * 99 / 100];
  state.counters["snapshot_max_us"] = waits_us.back();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_XidStorm)
    ->Args({0, 1000})
    ->Args({1000, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
