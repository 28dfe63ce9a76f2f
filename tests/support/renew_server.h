// The test controller's HTTPS side (tests/e2e/controller/renew_server.py) as a child process:
// started on loopback with its own PKI, scripted through its standard input, and read through the
// JSON lines it prints (its readiness, then every request it received).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Declared at global scope because inside the namespace it would name a different variable;
// posix_spawnp takes the environment as an argument.
extern char** environ;

namespace zorv::test {

// Commands go out as one JSON object per line on in_fd_, and events come back the same way on
// out_fd_. The two streams meet in next_event: it returns the first event of the kind asked for
// and leaves the others in events_, so a request that arrives while a command awaits its answer is
// kept for next_request. Nothing here locks, so one thread at a time may use an object.
class RenewServer {
 public:
  struct Options {
    std::string client_auth = "required";  // "required", "optional" or "none"
    int lifetime = 3600;                   // seconds of validity of the certificates it signs
  };

  // A delegating constructor, not a default argument: the member initializers of a nested struct
  // cannot be used until the enclosing class is complete.
  RenewServer() : RenewServer(Options{}) {}
  explicit RenewServer(Options options) {
    ::signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not kill it
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string script =
        std::string(ZORV_SOURCE_DIR) + "/tests/e2e/controller/renew_server.py";
    std::vector<std::string> args = {python,          script,
                                     "--client-auth", options.client_auth,
                                     "--lifetime",    std::to_string(options.lifetime)};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A file rather than a pipe: nobody reads stderr while the server runs, and a full pipe would
    // block it. The text also stays readable after the server has exited.
    char err_template[] = "/tmp/renew-server-stderr-XXXXXX";
    int err_fd = ::mkostemp(err_template, O_CLOEXEC);
    if (err_fd < 0) throw std::runtime_error("cannot create a file for the server's stderr");
    stderr_path_ = err_template;
    // Close-on-exec keeps the parent's ends out of the child. If the server inherited the write
    // end of its own input, it would never see end of input.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made by dup2 do not carry close-on-exec, so descriptors 0, 1 and 2 survive
    // the exec while the originals close.
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // posix_spawnp returns the error number instead of setting errno, and the pid is unspecified
    // after a failure.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + python +
                               " (install python3): " + std::strerror(rc));
    }
    // Blocks until the server reports its port, so a constructed object can be connected to at
    // once. A server that exits early ends the wait with an exception carrying its stderr.
    auto ready = next_event("ready", std::chrono::seconds(60));
    port_ = static_cast<std::uint16_t>(ready.at("port").as_int64());
    pin_ = std::string(ready.at("pin").as_string());
    ca_pem_ = std::string(ready.at("ca_pem").as_string());
  }

  ~RenewServer() {
    if (in_fd_ >= 0) ::close(in_fd_);  // end of input: the server stops
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
      int status = 0;
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (!stderr_path_.empty()) std::filesystem::remove(stderr_path_);
  }

  RenewServer(const RenewServer&) = delete;
  RenewServer& operator=(const RenewServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& pin() const { return pin_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Queues answers for the next requests (see renew_server.py for their keys).
  void script(boost::json::array answers) {
    boost::json::object command{{"cmd", "script"}, {"answers", std::move(answers)}};
    // Waiting for the acknowledgement orders things: a request the test makes after script returns
    // comes after the server's "ok".
    send(command);
    next_event("ok");
  }
  void script(boost::json::object answer) { script(boost::json::array{std::move(answer)}); }

  struct Signed {
    std::string certificate;  // leaf + intermediate PEM
    std::string not_after;
  };
  // A client certificate for the request's key, valid for `lifetime` seconds.
  Signed sign(const std::string& csr_pem, int lifetime) {
    send(boost::json::object{{"cmd", "sign"}, {"csr", csr_pem}, {"lifetime", lifetime}});
    auto signed_ = next_event("signed");
    return {std::string(signed_.at("certificate").as_string()),
            std::string(signed_.at("not_after").as_string())};
  }

  // The next request the server received (in arrival order).
  boost::json::object next_request(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return next_event("request", timeout);
  }

  // Requests received so far and not yet taken by next_request.
  std::size_t pending_requests() {
    // A zero timeout takes in only what has already arrived; the count below removes nothing from
    // events_.
    drain(std::chrono::milliseconds(0));
    std::size_t n = 0;
    for (const auto& e : events_) n += e.at("event").as_string() == "request";
    return n;
  }

  static std::string header(const boost::json::object& request, std::string_view name) {
    for (const auto& h : request.at("headers").as_array()) {
      const auto& pair = h.as_array();
      std::string n(pair[0].as_string());
      // Header names compare without regard to case, so "host" finds "Host". The first match wins,
      // and an absent header gives the same empty string as an empty one.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return std::string(pair[1].as_string());
      }
    }
    return {};
  }

 private:
  void send(const boost::json::object& command) {
    // Serializing escapes line feeds inside strings, so a multi-line PEM still travels as one
    // line.
    std::string line = boost::json::serialize(command) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // With SIGPIPE ignored, writing to a dead server returns an error here instead of ending the
      // test program.
      if (n <= 0) throw std::runtime_error("renew server is gone: " + server_stderr());
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads what the server printed so far, waiting up to `timeout` for the first new bytes.
  bool drain(std::chrono::milliseconds timeout) {
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    // A read may end in the middle of a line: after {"event":"ok"}, a line feed and {"ev, one
    // event is queued and {"ev stays in buffer_ for the next read.
    buffer_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (ec || !value.is_object()) {
        throw std::runtime_error("renew server printed a line that is not a JSON object: " + line);
      }
      events_.push_back(value.as_object());
    }
    return true;
  }

  boost::json::object next_event(std::string_view kind,
                                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Queued events are searched before closed_ is checked, so what the server printed before
      // exiting is still delivered.
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->at("event").as_string() == kind) {
          auto event = std::move(*it);
          events_.erase(it);
          return event;
        }
      }
      // Recomputed on each pass, so events of other kinds do not extend the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Once the pipe is closed, poll returns immediately; without the closed_ test this loop
      // would spin until the deadline.
      if (closed_ || left.count() <= 0) {
        throw std::runtime_error("renew server: no \"" + std::string(kind) + "\" event" +
                                 (closed_ ? " (it exited)" : " in time") +
                                 "; its stderr: " + server_stderr());
      }
      drain(left);
    }
  }

  // Used while building exception messages, so it returns an empty string when the file cannot be
  // opened.
  std::string server_stderr() const {
    std::error_code ec;
    if (stderr_path_.empty() || !std::filesystem::exists(stderr_path_, ec)) return "";
    FILE* f = std::fopen(stderr_path_.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool closed_ = false;
  std::string stderr_path_;
  std::string buffer_;
  std::deque<boost::json::object> events_;
  std::uint16_t port_ = 0;
  std::string pin_;
  std::string ca_pem_;
};

}  // namespace zorv::test
