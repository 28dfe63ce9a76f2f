// The Python test controller (tests/e2e/controller/controller.py) run as a child process: it
// writes a worker identity issued by its own CA, listens on a loopback port, reports what the
// worker did as JSON lines, and takes steps (JSON lines) on its standard input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

class TestController {
 public:
  struct Options {
    std::string script = "{}";  // see controller.py
    bool quiet = false;         // no frame events (benchmarks)
    std::string worker_id = "worker-test-1";
  };

  using Event = boost::json::object;
  using Clock = std::chrono::steady_clock;

  explicit TestController(const std::filesystem::path& identity_dir)
      : TestController(identity_dir, Options{}) {}
  TestController(const std::filesystem::path& identity_dir, Options options) {
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/e2e/controller/controller.py",
        "--identity-dir",   identity_dir.string(),
        "--worker-id",      options.worker_id,
        "--script",         options.script};
    if (options.quiet) args.push_back("--quiet");
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("test controller: pipe failed");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("test controller: fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    auto listening = wait_event("listening", std::chrono::seconds(60));
    port_ = static_cast<std::uint16_t>(listening.at("port").as_int64());
    pin_ = std::string(listening.at("pin").as_string());
  }

  ~TestController() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& pin() const { return pin_; }
  std::string url(std::string_view host = "127.0.0.1") const {
    return "wss://" + std::string(host) + ":" + std::to_string(port_) + "/ws/worker";
  }

  // Sends a step and waits for its acknowledgement (returned); an error event throws.
  Event act(Event step, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const std::int64_t id = ++last_id_;
    step["id"] = id;
    act_nowait(step);
    auto ev = wait_for(
        [id](const Event& e) {
          const auto* eid = e.if_contains("id");
          return eid && eid->is_int64() && eid->as_int64() == id;
        },
        timeout);
    if (ev.at("event").as_string() != "ack") {
      throw std::runtime_error("test controller step failed: " + boost::json::serialize(ev));
    }
    return ev;
  }

  void act_nowait(const Event& step) {
    std::string line = boost::json::serialize(step) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(stdin_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("test controller: write to its stdin failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The first event (earlier ones not taken yet included) that `match` accepts; it is taken,
  // the others stay. Throws when none comes within `timeout` (real time).
  Event wait_for(const std::function<bool(const Event&)>& match,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + timeout;
    std::size_t checked = 0;
    for (;;) {
      for (; checked < backlog_.size(); ++checked) {
        if (match(backlog_[checked])) {
          Event e = std::move(backlog_[checked]);
          backlog_.erase(backlog_.begin() + static_cast<std::ptrdiff_t>(checked));
          return e;
        }
      }
      if (!read_event(deadline)) {
        std::string seen;
        for (const auto& e : backlog_) seen += "\n  " + boost::json::serialize(e);
        throw std::runtime_error("test controller: expected event did not come; events:" + seen);
      }
    }
  }

  Event wait_event(std::string_view name, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return wait_for([name](const Event& e) { return e.at("event").as_string() == name; }, timeout);
  }

  // The next frame event the worker caused (frames are taken in arrival order).
  Event next_frame(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return wait_event("frame", timeout);
  }

  // Events not taken yet (after reading whatever has arrived).
  const std::deque<Event>& pending() {
    while (read_event(Clock::now())) {
    }
    return backlog_;
  }

 private:
  // Reads one more event into the backlog; false when none arrived before `deadline`.
  bool read_event(Clock::time_point deadline) {
    for (;;) {
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        backlog_.push_back(boost::json::parse(line).as_object());
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{stdout_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (ready <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("test controller exited");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::uint16_t port_ = 0;
  std::string pin_;
  std::string buffer_;
  std::deque<Event> backlog_;
  std::int64_t last_id_ = 0;
};

}  // namespace zorv::test
