/*
 * Reads the data gateway's switch and the listeners' ports from the environment, and keeps the
 * port actually bound in one process-wide cell. The setter stores the port before it signals, so a
 * task that wakes up reads the new value.
 */
#include "gateway/ports.h"

#include "common/async/registry.h"
#include "common/text/text.h"
#include "core/config.h"
#include "handover/environment.h"

namespace zorv::gateway {

namespace {
async::Registry<std::uint16_t>& bound_port_cell() {
  static auto* cell = new async::Registry<std::uint16_t>();  // never destroyed: read at exit
  return *cell;
}
}  // namespace

bool data_gateway_enabled() {
  return env_choice("ZORV_DATA_GATEWAY", {"on", "off"}, "on", {.ignore_case = true}) != "off";
}

std::optional<std::uint16_t> parse_listener_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto port = text::parse_port(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::uint16_t data_port_from_env() {
  return env_port_or_default("ZORV_DATA_PORT", kDefaultDataPort, parse_listener_port);
}

std::uint16_t data_gateway_port() {
  if (auto handover = handover::read_handover_environment()) return handover->gateway_port;
  return data_port_from_env();
}

std::uint16_t model_transfer_port() {
  return env_port_or_default("ZORV_MODEL_TRANSFER_PORT", kDefaultModelTransferPort,
                             parse_listener_port);
}

std::uint16_t bound_data_port() { return bound_port_cell().get(); }

void set_bound_data_port(std::uint16_t port) {
  bound_port_cell().set(port);
  if (port != 0) {
    // The first call reaches tasks already waiting; the permit of the second serves a task that
    // has read 0 but not yet begun to wait. Storing 0 signals nobody.
    auto& notify = bound_data_port_notify();
    notify.notify_waiters();
    notify.notify_one();
  }
}

async::Notify& bound_data_port_notify() {
  static auto* notify = new async::Notify();
  return *notify;
}

}  // namespace zorv::gateway
