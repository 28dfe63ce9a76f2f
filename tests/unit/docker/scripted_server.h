// Unix-socket peers for the Docker client's tests: one that answers each connection with fixed
// bytes, written piece by piece, and keeps the request heads it read; one that answers every
// request of every connection alike and counts the connections.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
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

// Answers each request (a head without a body) with `answer` on connections kept open, each served
// by a thread of its own.
class KeepAliveServer {
 public:
  enum class Ending {
    kNever,            // a connection stays open until the client closes it
    kCloseWhenIdle,    // closed after its first answer, before the client asks again
    kCloseUnanswered,  // its second request is read and the connection closed without an answer
    kCutAnswer,        // its second request gets half of the answer, then the connection closes
  };

  KeepAliveServer(const std::filesystem::path& path, std::string answer,
                  Ending ending = Ending::kNever,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : fd_(listen_unix(path)), answer_(std::move(answer)), ending_(ending), delay_(delay) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~KeepAliveServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int conn : open_) ::shutdown(conn, SHUT_RDWR);
    }
    for (auto& t : served_) t.join();
    ::close(fd_);
  }

  int accepted() const { return accepted_; }
  int requests() const { return requests_; }
  int most_open_at_once() const { return most_open_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0 || stopping_) {
        if (conn >= 0) ::close(conn);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(conn);
      most_open_ = std::max(most_open_.load(), static_cast<int>(open_.size()));
      served_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(int conn) {
    for (int n = 0;; ++n) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
      if (head.find("\r\n\r\n") == std::string::npos) break;
      ++requests_;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      if (n == 1 && ending_ == Ending::kCloseUnanswered) break;
      std::this_thread::sleep_for(delay_);
      const std::string bytes =
          n == 1 && ending_ == Ending::kCutAnswer ? answer_.substr(0, answer_.size() / 2) : answer_;
      if (::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
      if (n == 1 && ending_ == Ending::kCutAnswer) break;
      if (ending_ == Ending::kCloseWhenIdle) break;
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(std::find(open_.begin(), open_.end(), conn));
    }
    ::close(conn);
  }

  int fd_;
  std::string answer_;
  Ending ending_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> most_open_{0};
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::string> heads_;
  std::list<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace zorv::test
