// A Unix-socket peer for the Docker client's tests that answers each connection with fixed bytes,
// written piece by piece, and keeps the request heads it read.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

// A listening Unix socket at `path` (bound and listening, nothing accepted).
inline int listen_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on " + path.string());
  }
  return fd;
}

class ScriptedServer {
 public:
  // One entry per connection to serve, in order; each entry is the pieces written in turn.
  ScriptedServer(const std::filesystem::path& path, std::vector<std::vector<std::string>> answers)
      : fd_(listen_unix(path)), thread_([this, answers = std::move(answers)] { serve(answers); }) {}

  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept when a test ends early
    thread_.join();
    ::close(fd_);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(const std::vector<std::vector<std::string>>& answers) {
    for (const auto& pieces : answers) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      for (const auto& piece : pieces) {
        if (::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(conn);
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zorv::test
