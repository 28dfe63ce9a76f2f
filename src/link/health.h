// The local health endpoint: plain HTTP on a local port, any request answered 200 with a small
// JSON body that tells the worker's mode. Its state is process-wide and written by enrollment,
// the connection supervisor and the session router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/time/time.h"

namespace zorv {

enum class HealthMode : std::uint8_t {
  kWorker = 0,
  kAwaitingEnrollment = 1,
  kExplicitTokenRequired = 2,
};

struct ProtocolMismatch {
  std::string expected_revision;
  std::string received_revision;

  bool operator==(const ProtocolMismatch&) const = default;
};

struct HealthState {
  std::atomic<std::uint8_t> mode{0};
  // More than 1: automatic LAN enrollment found several controllers.
  std::atomic<std::uint64_t> controller_count{0};
  std::mutex mismatch_mutex;
  std::optional<ProtocolMismatch> mismatch;
};

// The process-wide state, created on first use.
HealthState& health_state();

// The mismatch record while its mutex is held.
struct HealthMismatchGuard {
  std::unique_lock<std::mutex> lock;
  std::optional<ProtocolMismatch>& record;
};
HealthMismatchGuard health_state_lock();

// True: awaiting enrollment, mismatch cleared. False: worker mode and count 0, the mismatch record
// left as it is.
void health_set_awaiting_enrollment(bool awaiting);
// Awaiting enrollment with the explicit-token-required detail; count 0, mismatch cleared.
void health_set_explicit_token_required();
void health_set_controller_count(std::uint64_t count);
void health_set_protocol_mismatch(std::string expected_revision, std::string received_revision);
void health_clear_protocol_mismatch();

// The body for the current state, and the whole answer (status line, headers, body).
std::string health_body();
std::string health_answer();

struct HealthServerOptions {
  // Between bind attempts in retry mode.
  time::Clock::duration retry_interval = std::chrono::seconds(1);
  // How long a connection may stay silent before it is answered anyway.
  time::Clock::duration read_timeout = std::chrono::seconds(2);
  // Connections served at once; at the cap the one that has waited longest without sending a byte
  // is closed unanswered to make room, so idle clients cannot keep a real probe waiting.
  std::size_t max_connections = 256;
  // Called with the bound address each time the listener is up (a port-0 caller learns its port).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
  // When set, kept equal to the number of connections being served.
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
};

// Runs for the life of the process; returns only when the endpoint is disabled (the port was
// unavailable at a normal start).
boost::asio::awaitable<void> health_server(std::string bind, std::uint16_t port,
                                           HealthServerOptions options = {});

// Serves one accepted connection: reads once (bounded by `read_timeout`), answers, closes.
boost::asio::awaitable<void> health_response(boost::asio::ip::tcp::socket socket,
                                             time::Clock::duration read_timeout);

}  // namespace zorv
