// Plain connections the HTTP clients of this folder keep between requests.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http/stream.h"
#include "common/time/time.h"

namespace zorv::http {

// Plain connections kept between requests, newest last per host and port.
class IdleConnections {
 public:
  // The newest kept connection to `key` that is still open; older and closed ones are dropped.
  std::optional<boost::asio::ip::tcp::socket> take(const std::string& key) {
    std::vector<boost::asio::ip::tcp::socket> dropped;  // closed outside the lock
    std::optional<boost::asio::ip::tcp::socket> out;
    {
      std::lock_guard lock(mutex_);
      prune_locked(dropped);
      const auto found = idle_.find(key);
      if (found == idle_.end()) return std::nullopt;
      auto& kept = found->second;
      while (!kept.empty() && !out) {
        boost::asio::ip::tcp::socket socket = std::move(kept.back().socket);
        kept.pop_back();
        if (still_open(socket)) {
          out.emplace(std::move(socket));
        } else {
          dropped.push_back(std::move(socket));
        }
      }
      if (kept.empty()) idle_.erase(found);
    }
    return out;
  }

  void put(const std::string& key, boost::asio::ip::tcp::socket socket) {
    std::vector<boost::asio::ip::tcp::socket> dropped;
    {
      std::lock_guard lock(mutex_);
      prune_locked(dropped);
      auto& kept = idle_[key];
      kept.push_back({std::move(socket), time::Clock::now()});
      if (kept.size() > kIdleConnectionsPerHost) {
        dropped.push_back(std::move(kept.front().socket));
        kept.pop_front();
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, kept] : idle_) n += kept.size();
    return n;
  }

 private:
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    time::Clock::time_point since;
  };

  // A kept connection the server has closed (or that holds bytes nobody asked for) reads as
  // ready; an open, quiet one would block.
  static bool still_open(boost::asio::ip::tcp::socket& socket) {
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void prune_locked(std::vector<boost::asio::ip::tcp::socket>& dropped) {
    const auto oldest = time::Clock::now() - kIdleConnectionLife;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& kept = it->second;
      while (!kept.empty() && kept.front().since < oldest) {
        dropped.push_back(std::move(kept.front().socket));
        kept.pop_front();
      }
      it = kept.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;
};

}  // namespace zorv::http
