// The Python file server with faults (download_server.py beside this file) as a test fixture, and
// files of reproducible pseudo-random bytes to serve.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/sockets.h"

namespace zorv::test {

// A child process; its first output line can be read back. Killed and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, bool read_line) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (read_line) {
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    }
    ::close(out[0]);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t size,
                               std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  while (size > 0) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Serves the files of `root` at /<options>/<name> (the options are listed in the script).
class DownloadServer {
 public:
  explicit DownloadServer(const std::filesystem::path& root)
      : process_({"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/support/download_server.py",
                  root.string()},
                 true) {}

  std::string url(std::string_view options, std::string_view name) const {
    return base() + "/" + std::string(options) + "/" + std::string(name);
  }
  std::string base() const { return "http://127.0.0.1:" + process_.line(); }

  struct Seen {
    std::string path;
    std::string range;  // "-" when none
    std::string auth;   // "-" when none
  };
  // The most requests the server answered at once so far.
  int max_inflight() const {
    const int fd = connect_to(static_cast<std::uint16_t>(std::stoi(process_.line())));
    if (fd < 0) return -1;
    send_all(fd, "GET /_stats HTTP/1.0\r\n\r\n");
    std::string raw = read_all(fd);  // closes fd
    const auto body = raw.find("\r\n\r\n");
    if (body == std::string::npos) return -1;
    return static_cast<int>(boost::json::parse(raw.substr(body + 4)).at("maxInflight").as_int64());
  }

  // Every request so far, in arrival order.
  std::vector<Seen> requests() const {
    std::vector<Seen> out;
    const int fd = connect_to(static_cast<std::uint16_t>(std::stoi(process_.line())));
    if (fd < 0) return out;
    send_all(fd, "GET /_log HTTP/1.0\r\n\r\n");
    std::string raw = read_all(fd);  // closes fd
    const auto body = raw.find("\r\n\r\n");
    std::istringstream lines(body == std::string::npos ? "" : raw.substr(body + 4));
    std::string line;
    while (std::getline(lines, line)) {
      auto v = boost::json::parse(line).as_object();
      auto text = [&](const char* key) {
        return v.at(key).is_null() ? std::string("-") : std::string(v.at(key).as_string());
      };
      out.push_back({text("path"), text("range"), text("auth")});
    }
    return out;
  }

 private:
  ChildProcess process_;
};

}  // namespace zorv::test
