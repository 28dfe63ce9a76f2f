// Connection limits of the two inbound listeners (data gateway, model transfer) and the traffic
// class their sockets are marked with.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv::gateway {

// A listener's connection limit from its variable's text: digits with one optional leading "+",
// from 1 to `ceiling`. Absent or not UTF-8: the default, quietly. Anything else: the default and,
// once per value, the warning "invalid listener connection limit; using default" (fields
// `variable`, `value`, `default`, `ceiling`).
std::uint64_t parse_listener_conn_limit(std::string_view variable,
                                        const std::optional<std::string>& value,
                                        std::uint64_t fallback, std::uint64_t ceiling);

// ZORV_DATA_GATEWAY_MAX_CONNS and ZORV_MODEL_TRANSFER_MAX_CONNS through the above, with the
// defaults and ceilings below. Read once by the listener settings.
std::uint64_t data_gateway_max_conns_from_env();
std::uint64_t model_transfer_max_conns_from_env();

// Process-wide counts of one listener; never reset.
struct ListenerCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

// Non-blocking counting semaphore: permits are only ever tried, never waited for.
class Permits {
 public:
  explicit Permits(std::uint64_t count) : available_(count) {}
  bool try_acquire();
  void release() { available_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> available_;
};

struct ListenerSettings {
  explicit ListenerSettings(std::uint64_t max) : max_connections(max), permits(max) {}
  ListenerSettings(const ListenerSettings&) = delete;
  ListenerSettings& operator=(const ListenerSettings&) = delete;

  const std::uint64_t max_connections;
  ListenerCounters counters;
  Permits permits;
  std::chrono::seconds tls_handshake_timeout{10};
  std::chrono::seconds header_read_timeout{15};
  // A request body, and each response, must pass within these; a stalled client loses its slot.
  std::chrono::seconds body_read_timeout{15};
  std::chrono::seconds write_timeout{15};
};

// The listener's admission hook: a slot, or none when the listener is full.
std::optional<std::shared_ptr<void>> admit_to(ListenerSettings& settings,
                                              std::string_view log_name);

inline constexpr std::uint64_t kDataGatewayDefaultConns = 256;
inline constexpr std::uint64_t kDataGatewayConnCeiling = 4096;
inline constexpr std::uint64_t kModelTransferDefaultConns = 64;
inline constexpr std::uint64_t kModelTransferConnCeiling = 1024;

// Created on first use from ZORV_DATA_GATEWAY_MAX_CONNS / ZORV_MODEL_TRANSFER_MAX_CONNS and kept
// for the life of the process, across listener restarts.
ListenerSettings& data_gateway_listener_settings();
ListenerSettings& model_transfer_listener_settings();
inline std::uint64_t data_gateway_max_conns() {
  return data_gateway_listener_settings().max_connections;
}
inline std::uint64_t model_transfer_max_conns() {
  return model_transfer_listener_settings().max_connections;
}

// One admitted connection: holds a permit and counts in active_connections until destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept : settings_(other.settings_) {
    other.settings_ = nullptr;
  }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

 private:
  friend std::optional<ConnectionSlot> try_acquire_slot(ListenerSettings&, std::string_view);
  explicit ConnectionSlot(ListenerSettings& settings) : settings_(&settings) {}
  void release() noexcept;
  ListenerSettings* settings_;
};

// A slot for a just-accepted socket, or none when the listener is full (counted as below). Never
// waits.
std::optional<ConnectionSlot> try_acquire_slot(ListenerSettings& settings,
                                               std::string_view log_name);

// One connection closed for want of room: a served one that gave its slot to a newcomer, or the
// newcomer. Counted in rejected_connections; the warning "listener saturated; connection
// rejected" at 1, 2, 4, 8, ... of them, naming the source address of the one closed (empty when
// unknown).
void count_rejected_connection(ListenerSettings& settings, std::string_view log_name,
                               std::string_view source);

// Sets SO_PRIORITY and IP_TOS for the traffic class: worker peers 1 / CS1, other clients 6 / AF41.
// Both are always tried, IP_TOS first (setting it resets the priority); an error only when
// neither could be set (the error of the last call).
std::expected<void, std::error_code> apply_socket_priority(int fd, bool worker_peer);

// A listening socket on 0.0.0.0 at `port`, or the operating system's error text.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on_all_ipv4(
    boost::asio::any_io_executor ex, std::uint16_t port);

}  // namespace zorv::gateway
