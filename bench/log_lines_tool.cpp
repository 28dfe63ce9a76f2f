// zorv_log_lines THREADS LINES [json|text] [--stall-ms MS]: THREADS threads each log LINES lines
// shaped like "command finished" into a pipe that a reader thread drains, as the journal would;
// with --stall-ms the reader first reads nothing for that long. Prints how long the callers took,
// how long until every line was out, and how many lines arrived.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zorv_log_lines THREADS LINES [json|text] [--stall-ms MS]\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const long lines = std::atol(argv[2]);
  zorv::log::Format format = zorv::log::Format::kJson;
  long stall_ms = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "text") == 0) format = zorv::log::Format::kText;
    if (std::strcmp(argv[i], "--stall-ms") == 0 && i + 1 < argc) stall_ms = std::atol(argv[++i]);
  }
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  zorv::log::configure(*zorv::log::parse_filter("info"), format, false, fds[1]);

  long arrived = 0;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::read(fds[0], buf.data(), buf.size())) > 0) {
      arrived += std::count(buf.data(), buf.data() + n, '\n');
    }
  });

  const auto start = Clock::now();
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([t, lines] {
      const std::string request = "req-" + std::to_string(t);
      for (long i = 0; i < lines; ++i) {
        zorv::log::info("gpu_zorvane_worker::connection", "command finished",
                        {{"command", "cmd:host_status"},
                         {"request_id", request},
                         {"duration_ms", static_cast<std::uint64_t>(i % 97)},
                         {"ok", true}});
      }
    });
  }
  for (auto& l : loggers) l.join();
  const double callers = seconds_since(start);
  zorv::log::flush();
  const double drained = seconds_since(start);
  zorv::log::configure(*zorv::log::parse_filter("info"), format, false, -1);
  ::close(fds[1]);
  reader.join();

  const long logged = threads * lines;
  std::printf(
      "logged %ld lines from %d threads: callers done in %.3f s (%.0f calls/s), all out in %.3f s "
      "(%.0f lines/s), %ld lines arrived\n",
      logged, threads, callers, logged / callers, drained, arrived / drained, arrived);
  return 0;
}
