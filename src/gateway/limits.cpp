#include "gateway/limits.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <charconv>

#include "common/env/env.h"
#include "common/log/log.h"

namespace zorv::gateway {
namespace {

constexpr std::string_view kLimitsTarget = "gpu_zorvane_worker::gateway::limits";

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t limit_from_env(const char* variable, std::uint64_t fallback, std::uint64_t ceiling) {
  auto value = env::get_text(variable);
  return parse_listener_conn_limit(
      variable, value ? std::optional<std::string_view>(*value) : std::nullopt, fallback, ceiling);
}

}  // namespace

std::uint64_t parse_listener_conn_limit(std::string_view variable,
                                        std::optional<std::string_view> value,
                                        std::uint64_t fallback, std::uint64_t ceiling) {
  if (!value) return fallback;
  // from_chars would take a leading "-"; only digits are a number here.
  const bool digits_only =
      !value->empty() && value->find_first_not_of("+0123456789") == std::string_view::npos;
  auto parsed = digits_only ? parse_u64(*value) : std::nullopt;
  if (parsed && *parsed >= 1 && *parsed <= ceiling) return *parsed;
  log::warn(kLimitsTarget, "invalid listener connection limit; using default",
            {{"variable", variable}, {"default", fallback}, {"ceiling", ceiling}});
  return fallback;
}

bool Permits::try_acquire() {
  auto current = available_.load(std::memory_order_acquire);
  while (current > 0) {
    if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

ListenerSettings& data_gateway_listener_settings() {
  static ListenerSettings settings(limit_from_env(
      "ZORV_DATA_GATEWAY_MAX_CONNS", kDataGatewayDefaultConns, kDataGatewayConnCeiling));
  return settings;
}

ListenerSettings& model_transfer_listener_settings() {
  static ListenerSettings settings(limit_from_env(
      "ZORV_MODEL_TRANSFER_MAX_CONNS", kModelTransferDefaultConns, kModelTransferConnCeiling));
  return settings;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    settings_ = other.settings_;
    other.settings_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::release() noexcept {
  if (!settings_) return;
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
  const auto rejected =
      settings.counters.rejected_connections.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (std::has_single_bit(rejected)) {
    log::warn(kLimitsTarget, "listener saturated; connection rejected",
              {{"listener", log_name},
               {"rejected_connections", rejected},
               {"max_connections", settings.max_connections}});
  }
  return std::nullopt;
}

std::optional<std::shared_ptr<void>> admit_to(ListenerSettings& settings,
                                              std::string_view log_name) {
  auto slot = try_acquire_slot(settings, log_name);
  if (!slot) return std::nullopt;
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
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

}  // namespace zorv::gateway
