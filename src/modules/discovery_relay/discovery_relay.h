// The `discovery_relay` command module: an enrolled worker answers LAN discovery queries for its
// controller, so that new workers on its segment find the controller even where the controller
// cannot hear their broadcasts. The controller switches the relay on and off with
// cmd:lan_discovery_config; the relay task (one per session) listens on the discovery port and
// answers matching queries with an announce of the controller's endpoint and CA pin.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/watch.h"
#include "common/json/read.h"
#include "common/time/time.h"
#include "core/module.h"

namespace zorv::modules::discovery_relay {

struct LanDiscoveryConfig {
  bool enabled = false;
  std::string cluster;
  std::string host;
  bool host_detected = false;
  std::uint16_t mtls_port = 8443;
  std::string spki_pin;
  std::string enrollment_mode;
  std::optional<std::string> enrollment_expires_at;
  std::vector<std::string> directed_authorities;
  std::uint16_t discovery_port = 48700;
};

constexpr auto json_record(json::Tag<LanDiscoveryConfig>) {
  using C = LanDiscoveryConfig;
  return json::record<C>("LanDiscoveryConfig", json::Unknown::kIgnore,
                         json::field("enabled", &C::enabled, json::kRequired),
                         json::field("cluster", &C::cluster, json::kRequired),
                         json::field("host", &C::host, json::kRequired),
                         json::field("hostDetected", &C::host_detected, json::kRequired),
                         json::field("mtlsPort", &C::mtls_port, json::kRequired),
                         json::field("spkiPin", &C::spki_pin, json::kRequired),
                         json::field("enrollmentMode", &C::enrollment_mode, json::kRequired),
                         json::field("enrollmentExpiresAt", &C::enrollment_expires_at),
                         json::field("directedAuthorities", &C::directed_authorities,
                                     json::kRequired),
                         json::field("discoveryPort", &C::discovery_port, json::kRequired));
}

// The payload as the handler reads it: the reader's error text on failure.
json::Result<LanDiscoveryConfig> read_lan_discovery_config(const boost::json::value& payload);
// The checks after reading, in order; the first failing text.
std::optional<std::string> check_lan_discovery_config(const LanDiscoveryConfig& config);

struct RelayStatus {
  bool active = false;
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  bool stopped = false;  // the relay task has ended
};

struct RelayConfigState {
  LanDiscoveryConfig config;
  std::uint64_t generation = 0;
};

// What the handler and the relay task share, and nothing else.
struct RelayChannels {
  RelayChannels();
  async::Watch<RelayConfigState> config;
  async::Watch<RelayStatus> status;
};

// Answers per source address: a short burst, then a steady trickle; a flood from one address (or
// one spoofing many) cannot turn the relay into an amplifier.
class AnswerLimiter {
 public:
  static constexpr double kBurst = 8;
  static constexpr double kPerSecond = 4;
  static constexpr double kTotalPerSecond = 200;
  static constexpr std::size_t kMaxSources = 1024;

  bool allow(const boost::asio::ip::address& source, time::Clock::time_point now);

 private:
  struct Bucket {
    double tokens = kBurst;
    time::Clock::time_point refilled;
  };
  static void refill(Bucket& bucket, double capacity, double rate, time::Clock::time_point now);
  std::map<boost::asio::ip::address, Bucket> sources_;
  Bucket total_{kTotalPerSecond, {}};
  bool total_started_ = false;
};

// The relay task of a session: returns only when aborted.
boost::asio::awaitable<void> run_discovery_relay(std::shared_ptr<RelayChannels> channels);

class DiscoveryRelayModule final : public TableModule<DiscoveryRelayModule> {
  boost::asio::awaitable<HandlerResult> configure(Call call);

 public:
  static constexpr std::string_view kName = "discovery_relay";
  static constexpr Command kCommands[] = {
      {"cmd:lan_discovery_config", &DiscoveryRelayModule::configure},
  };
  static constexpr std::chrono::seconds kActivationTimeout{2};

  DiscoveryRelayModule() : channels_(std::make_shared<RelayChannels>()) {}

  std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                  boost::asio::any_io_executor ex) override;
  ModuleStatus status(const ModuleContext& ctx) override;

  const std::shared_ptr<RelayChannels>& channels() const { return channels_; }

 private:
  std::shared_ptr<RelayChannels> channels_;
};

}  // namespace zorv::modules::discovery_relay
