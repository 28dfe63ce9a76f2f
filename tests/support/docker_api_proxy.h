// Tests against the real Docker daemon of the test services: the docker CLI, names of this test
// process's own containers, the fake engine image (fake_engine_image.py), and the Docker-API proxy
// (docker_api_proxy.py) as a child process with its controls.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv::test {

inline constexpr const char* kDockerCli = "/usr/bin/docker";

// `docker <args>`'s standard output without its final line break; a failure fails the test.
inline std::string docker_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kDockerCli};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << "docker " << fmt::format("{}", fmt::join(args, " ")) << ": "
                                 << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// True when the daemon knows a container by this name or id.
inline bool docker_container_exists(const std::string& name) {
  return run_process({kDockerCli, "container", "inspect", name}).exit_code == 0;
}

// A suffix no other test process uses: the daemon is shared.
inline std::string docker_test_suffix() {
  return fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
}

// The fake engine image (see fake_engine_image.py), made once per daemon. Empty, with the
// failure added to the test, when it cannot be made.
inline std::string fake_engine_image() {
  static const std::string name = [] {
    auto made = run_process(
        {"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/support/fake_engine_image.py"});
    std::string out = made.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return made.exit_code == 0 ? out : std::string();
  }();
  EXPECT_FALSE(name.empty()) << "the fake engine image could not be made; is dockerd running "
                                "(scripts/test-services start)?";
  return name;
}

// One HTTP/1.1 exchange over a Unix socket; the answer's body, empty when the exchange failed.
inline std::string unix_http(const std::filesystem::path& socket, std::string_view method,
                             std::string_view target, std::string_view body = {}) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  send_all(fd, fmt::format("{} {} HTTP/1.1\r\nHost: proxy\r\nContent-Length: {}\r\n"
                           "Connection: close\r\n\r\n{}",
                           method, target, body.size(), body));
  const std::string raw = read_all(fd);  // closes fd
  const auto start = raw.find("\r\n\r\n");
  return start == std::string::npos ? std::string() : raw.substr(start + 4);
}

// The Docker-API proxy of docker_api_proxy.py on `socket`, passing through to the test services'
// daemon; stopped (and its socket removed) on destruction.
class DockerApiProxy {
 public:
  explicit DockerApiProxy(std::filesystem::path socket) : socket_(std::move(socket)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const std::string script =
          std::string(ZORV_SOURCE_DIR) + "/tests/support/docker_api_proxy.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), socket_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(line, "listening") << "the Docker-API proxy did not start";
  }
  ~DockerApiProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }
  DockerApiProxy(const DockerApiProxy&) = delete;
  DockerApiProxy& operator=(const DockerApiProxy&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  // `spec`: {"method", "path", one of "respond"/"patch"/"stall", "times"} (see the script).
  void override(const boost::json::object& spec) {
    unix_http(socket_, "POST", "/_proxy/override", boost::json::serialize(spec));
  }
  void clear() { unix_http(socket_, "POST", "/_proxy/clear"); }
  // Closes every connection passing through, as a daemon that restarts would.
  void drop() { unix_http(socket_, "POST", "/_proxy/drop"); }
  // "METHOD /path" of every request so far.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const std::string body = unix_http(socket_, "GET", "/_proxy/requests");
    if (body.empty()) return out;
    const boost::json::value parsed = boost::json::parse(body);
    for (const auto& r : parsed.as_array()) {
      out.push_back(std::string(r.at("method").as_string()) + " " +
                    std::string(r.at("path").as_string()));
    }
    return out;
  }
  // Client connections open now.
  std::int64_t open_connections() {
    const std::string body = unix_http(socket_, "GET", "/_proxy/open");
    return body.empty() ? -1 : boost::json::parse(body).at("open").as_int64();
  }
  // Waits (up to 10 s) until `predicate` holds.
  template <class P>
  bool wait_for(P predicate) {
    for (int i = 0; i < 2000; ++i) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
  }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace zorv::test
