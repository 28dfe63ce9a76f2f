/*
 * Bounds how many connections each listener holds at once and prepares their sockets. A listener's
 * limit is read from the environment when its settings are first asked for, and becomes its number
 * of permits. Admission takes a permit without waiting and wraps it in a slot, whose end gives the
 * permit back, so the active count follows the life of the slots. Refusals are counted apart and
 * logged at ever wider intervals.
 */
#include "gateway/limits.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>

#include "common/env/env.h"
#include "common/log/log.h"
#include "common/text/decimal.h"
#include "common/text/text.h"
#include "core/config.h"

namespace zorv::gateway {
namespace {

constexpr std::string_view kLimitsTarget = "gpu_zorvane_worker::gateway::limits";

}  // namespace

std::uint64_t parse_listener_conn_limit(std::string_view variable,
                                        const std::optional<std::string>& value,
                                        std::uint64_t fallback, std::uint64_t ceiling) {
  if (!value || !text::is_valid_utf8(*value)) return fallback;
  const auto parsed = text::parse_decimal_u64(*value);
  // Zero is refused like a value above the ceiling. For the data gateway "4096" is accepted, while
  // "0" and "4097" both fall through to the default of 256.
  if (parsed && *parsed >= 1 && *parsed <= ceiling) return *parsed;
  if (env::first_warning_about(variable, *value)) {
    log::warn(
        kLimitsTarget, "invalid listener connection limit; using default",
        {{"variable", variable}, {"value", *value}, {"default", fallback}, {"ceiling", ceiling}});
  }
  return fallback;
}

std::uint64_t data_gateway_max_conns_from_env() {
  constexpr const char* kVariable = "ZORV_DATA_GATEWAY_MAX_CONNS";
  return parse_listener_conn_limit(kVariable, env_exact(kVariable), kDataGatewayDefaultConns,
                                   kDataGatewayConnCeiling);
}

std::uint64_t model_transfer_max_conns_from_env() {
  constexpr const char* kVariable = "ZORV_MODEL_TRANSFER_MAX_CONNS";
  return parse_listener_conn_limit(kVariable, env_exact(kVariable), kModelTransferDefaultConns,
                                   kModelTransferConnCeiling);
}

bool Permits::try_acquire() {
  auto current = available_.load(std::memory_order_acquire);
  while (current > 0) {
    // A failed exchange reloads `current`, so the loop sees the fresh count and stops at zero. A
    // plain fetch_sub could take the last permit twice and wrap the unsigned count.
    if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

ListenerSettings& data_gateway_listener_settings() {
  // A local static is initialised once even when threads race to it, so they all share one set of
  // permits. Changing the variable later has no effect.
  static ListenerSettings settings(data_gateway_max_conns_from_env());
  return settings;
}

ListenerSettings& model_transfer_listener_settings() {
  static ListenerSettings settings(model_transfer_max_conns_from_env());
  return settings;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  // Without this test a self-move would give back the permit of a connection still being served.
  if (this != &other) {
    release();
    settings_ = other.settings_;
    other.settings_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::release() noexcept {
  // A moved-from slot holds null, so its destruction gives nothing back and a permit cannot be
  // returned twice.
  if (!settings_) return;
  // The count drops before the permit returns. In the other order a newcomer could take the permit
  // and be counted first, lifting active_connections above the limit for a moment.
  settings_->counters.active_connections.fetch_sub(1, std::memory_order_acq_rel);
  settings_->permits.release();
  settings_ = nullptr;
}

std::optional<ConnectionSlot> try_acquire_slot(ListenerSettings& settings,
                                               std::string_view log_name) {
  if (settings.permits.try_acquire()) {
    settings.counters.active_connections.fetch_add(1, std::memory_order_acq_rel);
    return ConnectionSlot(settings);
  }
  count_rejected_connection(settings, log_name, "");
  return std::nullopt;
}

void count_rejected_connection(ListenerSettings& settings, std::string_view log_name,
                               std::string_view source) {
  // fetch_add gives the old value, hence the + 1. The third rejection (binary 11) is counted
  // silently, the fourth (binary 100) is logged.
  const auto rejected =
      settings.counters.rejected_connections.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!std::has_single_bit(rejected)) return;
  log::Fields fields{{"listener", log_name},
                     {"rejected_connections", rejected},
                     {"max_connections", settings.max_connections}};
  // Who lost a slot: an address that floods the listener shows up here.
  if (!source.empty()) fields.push_back({"source", source});
  log::warn(kLimitsTarget, "listener saturated; connection rejected", std::move(fields));
}

std::optional<std::shared_ptr<void>> admit_to(ListenerSettings& settings,
                                              std::string_view log_name) {
  auto slot = try_acquire_slot(settings, log_name);
  if (!slot) return std::nullopt;
  // The shared pointer remembers the real type behind void, so the last owner to let go runs the
  // slot's destructor and frees the permit.
  return std::make_shared<ConnectionSlot>(std::move(*slot));
}

std::expected<void, std::error_code> apply_socket_priority(int fd, bool worker_peer) {
  const int priority = worker_peer ? 1 : 6;
  const int tos = worker_peer ? 0x20 : 0x88;
  int last_error = 0;
  bool any_set = false;
  // IP_TOS first: Linux derives the socket priority from a new TOS value, which would overwrite
  // a priority set before it.
  if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0) {
    any_set = true;
  } else {
    last_error = errno;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0) {
    any_set = true;
  } else {
    last_error = errno;
  }
  if (any_set) return {};
  return std::unexpected(std::error_code(last_error, std::system_category()));
}

std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on_all_ipv4(
    boost::asio::any_io_executor ex, std::uint16_t port) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only when the one before it succeeded, so `ec` keeps the first error. The
  // option must be set before bind() to help a restart take the port while old connections linger
  // in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

}  // namespace zorv::gateway
