// A plain HTTP/1.1 server for client tests, scripted per request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::test {

// A socket listening on 127.0.0.1 at a port the kernel chose, stored in `port`.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Serves requests on every connection it accepts, as many per connection as `answer` allows.
// `answer` gets the request's head and its number on the connection (0 first) and gives the
// bytes to send; empty: close the connection without answering. `close_after` closes it after
// answering, whatever the answer said.
class ScriptedHttpServer {
 public:
  using Answer = std::function<std::string(const std::string& head, int nth)>;
  explicit ScriptedHttpServer(Answer answer, bool close_after = false)
      : answer_(std::move(answer)), close_after_(close_after) {
    fd_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(conn);
        workers_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  ~ScriptedHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (int conn : connections_) ::shutdown(conn, SHUT_RDWR);
    for (auto& worker : workers_) worker.join();
    for (int conn : connections_) ::close(conn);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  int requests() const { return requests_; }
  int closed() const { return closed_; }

 private:
  void serve(int conn) {
    std::string pending;
    char chunk[4096];
    const auto fill = [&]() {
      const auto n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (int nth = 0;; ++nth) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      const std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      while (pending.size() < length) {
        if (!fill()) return;
      }
      pending.erase(0, length);
      ++requests_;
      const std::string reply = answer_(head, nth);
      if (!reply.empty()) (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (reply.empty() || close_after_) {
        ::shutdown(conn, SHUT_RDWR);
        ++closed_;
        return;
      }
    }
  }

  Answer answer_;
  bool close_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::thread acceptor_;
};

}  // namespace zorv::test
