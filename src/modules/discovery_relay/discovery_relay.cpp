/*
 * Answers discovery queries on the local network over UDP and lets a command replace the
 * configuration while running. `configure` validates a configuration, publishes it under a new
 * generation number and waits until the relay loop reports on that generation or a later one. The
 * loop binds a socket for each enabled configuration and races answering queries against the next
 * change. The two sides meet in a pair of versioned channels; each reads the version before the
 * value, so a change in between is noticed and not lost.
 */
#include "modules/discovery_relay/discovery_relay.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <mutex>

#include "common/async/child.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/build_info.h"
#include "core/discovery_datagrams.h"

namespace zorv::modules::discovery_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kRelayTarget = "gpu_zorvane_worker::modules::discovery_relay";
// A longer datagram is cut off at this length on receipt.
constexpr std::size_t kRelayDatagramBuffer = 4096;
constexpr std::size_t kMaxClusterBytes = 64;

// Generations are handed out in the order the configurations are published.
std::mutex& publish_mutex() {
  static std::mutex m;
  return m;
}

// The local address that faces `source`, when there is one.
std::optional<std::string> facing_address(const asio::any_io_executor& ex,
                                          const udp::endpoint& source) {
  if (!source.address().is_v4()) return std::nullopt;
  udp::socket probe(ex);
  boost::system::error_code ec;
  probe.open(udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) probe.connect(source, ec);
  if (ec) return std::nullopt;
  auto local = probe.local_endpoint(ec);
  if (ec || !local.address().is_v4() || local.address().to_v4().is_unspecified()) {
    return std::nullopt;
  }
  return local.address().to_string();
}

// Built afresh for each answer because it carries the current time. An absent expiry is sent as an
// explicit null, so the key is in every announcement.
std::string build_announce(const LanDiscoveryConfig& config, const std::string& host,
                           const boost::json::value& build_info) {
  boost::json::object a;
  a["v"] = kDiscoveryVersion;
  a["kind"] = kDiscoveryAnnounceKind;
  a["cluster"] = config.cluster;
  a["host"] = host;
  a["mtls_port"] = config.mtls_port;
  a["spki_pin"] = config.spki_pin;
  a["enrollment_mode"] = config.enrollment_mode;
  if (config.enrollment_expires_at) {
    a["enrollment_expires_at"] = *config.enrollment_expires_at;
  } else {
    a["enrollment_expires_at"] = nullptr;
  }
  a["managerVersion"] = kBuildId;
  a["managerBuildInfo"] = build_info;
  a["ts"] = time::unix_ms();
  return json::to_compact(a);
}

// The host to announce to `source`, or none when the query is not for this relay.
std::optional<std::string> answer_host(const LanDiscoveryConfig& config,
                                       const DiscoveryQuery& query, const asio::any_io_executor& ex,
                                       const udp::endpoint& source) {
  if (query.v != kDiscoveryVersion || query.kind != kDiscoveryQueryKind ||
      query.cluster != config.cluster) {
    return std::nullopt;
  }
  std::string host = config.host;
  // The address facing the asker replaces the configured host only if the host was itself
  // detected, not set by hand. If detection fails, the configured host is still announced.
  if (config.host_detected) {
    if (auto detected = facing_address(ex, source)) host = std::move(*detected);
  }
  // A directed query is answered only if it names the host about to be announced or one of the
  // configured authorities, ignoring case and outer blanks: ` Relay.LAN` matches `relay.lan`. A
  // query without a target skips this test.
  if (query.directed_to) {
    const std::string wanted = text::to_lower_ascii(text::trim(*query.directed_to));
    bool known = text::iequals(wanted, text::trim(host));
    for (const auto& authority : config.directed_authorities) {
      known = known || text::iequals(wanted, text::trim(authority));
    }
    if (!known) return std::nullopt;
  }
  return host;
}

asio::awaitable<void> wait_forever() {
  // A timer at the largest time point does not expire in practice, so the wait ends by
  // cancellation.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// The build record for announcements. Hashing the executable happens once per process and only
// when the first answer needs it, so a configuration is never held up by it.
asio::awaitable<boost::json::value> describe_build() {
  // The record crosses from the blocking job as JSON text and is parsed back here. No build
  // information, or text that does not parse, ends up as JSON null, and the announcement still
  // goes out.
  auto describing = async::blocking([]() -> std::string {
    auto info = build_info();
    if (!info) return "null";
    std::string out;
    build_info_json(*info, out);
    return out;
  });
  const std::string info_text = co_await std::move(describing);
  boost::system::error_code parse_ec;
  boost::json::value info = boost::json::parse(info_text, parse_ec);
  if (parse_ec) info = nullptr;
  co_return info;
}

// Answers datagrams until a receive error (published) or until the task or race is cancelled.
// `described` is the relay's build record once the first answer has made it.
asio::awaitable<void> serve_queries(udp::socket& socket, LanDiscoveryConfig config,
                                    std::uint64_t generation, RelayChannels& channels,
                                    std::optional<boost::json::value>& described) {
  const auto ex = co_await asio::this_coro::executor;
  std::array<char, kRelayDatagramBuffer> buffer{};
  AnswerLimiter limiter;
  for (;;) {
    udp::endpoint source;
    auto receiving = socket.async_receive_from(asio::buffer(buffer), source,
                                               asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receiving);
    if (ec) {
      channels.status.set({.active = false, .error = ec.message(), .generation = generation});
      // Returning here would count as success in the caller's race and make it bind again at once,
      // overwriting the error just published. Waiting leaves the error visible until a new
      // configuration arrives.
      co_await wait_forever();
    }
    auto query = parse_discovery_query(std::string_view(buffer.data(), n));
    // Foreign datagrams are dropped before the limiter, so they use up no tokens. `answer_host`
    // repeats the test for its own sake.
    if (!query || query->v != kDiscoveryVersion || query->kind != kDiscoveryQueryKind ||
        query->cluster != config.cluster) {
      continue;
    }
    // Before any work for the answer (detecting the host opens a socket).
    if (!limiter.allow(source.address(), time::Clock::now())) continue;
    auto host = answer_host(config, *query, ex, source);
    if (!host) continue;
    // `described` belongs to the relay loop, so a change of configuration does not cause the
    // record to be built again.
    if (!described) {
      auto describing = describe_build();
      described = co_await std::move(describing);
    }
    // Kept in a named string because the send refers to its bytes until it has completed.
    const std::string announce = build_announce(config, *host, *described);
    auto sending =
        socket.async_send_to(asio::buffer(announce), source, asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(sending);
  }
}

// Takes the shared pointer by value, so the channels stay alive for as long as the wait does.
asio::awaitable<void> status_change(std::shared_ptr<RelayChannels> channels, std::uint64_t seen) {
  co_await channels->status.changed(seen);
}

// Marks the relay as gone when its task ends, however it ends.
struct StoppedOnExit {
  RelayChannels& channels;
  ~StoppedOnExit() {
    // Starts from the last status, so the generation and the error survive. `configure` looks at
    // `stopped` and fails at once instead of waiting for its deadline.
    auto status = channels.status.get();
    status.active = false;
    status.stopped = true;
    channels.status.set(std::move(status));
  }
};

}  // namespace

RelayChannels::RelayChannels() : config(RelayConfigState{}), status(RelayStatus{}) {}

json::Result<LanDiscoveryConfig> read_lan_discovery_config(const boost::json::value& payload) {
  return json::read<LanDiscoveryConfig>(payload);
}

// Returns the reason for refusal, or nothing when the configuration is acceptable. Cluster, ports
// and enrollment mode are checked even when discovery is disabled; host and pin may then be blank.
std::optional<std::string> check_lan_discovery_config(const LanDiscoveryConfig& c) {
  // Blanks alone count as empty, but the length is taken untrimmed and in bytes: 64 pass, 65 do
  // not.
  if (text::trim(c.cluster).empty() || c.cluster.size() > kMaxClusterBytes) {
    return "cluster must contain 1..64 characters";
  }
  if (c.discovery_port == 0 || c.mtls_port == 0) return "ports must be non-zero";
  if (c.enabled && (text::trim(c.host).empty() || text::trim(c.spki_pin).empty())) {
    return "enabled discovery requires host and spkiPin";
  }
  auto mode = parse_enrollment_mode(c.enrollment_mode);
  if (!mode) return "invalid enrollmentMode";
  if (c.enabled && *mode == EnrollmentMode::kDisabled) {
    return "discovery cannot be enabled in token-only mode";
  }
  return std::nullopt;
}

// Adds tokens for the time passed, up to the capacity. With capacity 5, rate 2 and 1 token left,
// 1.5 seconds bring it to 4 and 10 seconds to 5. A clock reading that has not advanced adds
// nothing.
void AnswerLimiter::refill(Bucket& bucket, double capacity, double rate,
                           time::Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  if (elapsed > 0) bucket.tokens = std::min(capacity, bucket.tokens + elapsed * rate);
  bucket.refilled = now;
}

// An answer needs a token from the source's bucket and one from the bucket shared by all sources.
// Both are tested before either is charged, so a refusal costs nothing.
bool AnswerLimiter::allow(const asio::ip::address& source, time::Clock::time_point now) {
  // The shared bucket starts full at the first call, as its starting time comes from the caller's
  // clock. Its capacity equals its rate, so at most one second's worth can be saved up.
  if (!total_started_) {
    total_ = Bucket{kTotalPerSecond, now};
    total_started_ = true;
  }
  refill(total_, kTotalPerSecond, kTotalPerSecond, now);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    // Bounds the memory that queries from many addresses can take up. If no source can be
    // forgotten, a new one is refused while those already known are still served.
    if (sources_.size() >= kMaxSources) {
      // Forget the sources that have refilled completely: they are as good as new.
      for (auto at = sources_.begin(); at != sources_.end();) {
        refill(at->second, kBurst, kPerSecond, now);
        at = at->second.tokens >= kBurst ? sources_.erase(at) : std::next(at);
      }
      if (sources_.size() >= kMaxSources) return false;
    }
    it = sources_.emplace(source, Bucket{kBurst, now}).first;
  }
  Bucket& bucket = it->second;
  refill(bucket, kBurst, kPerSecond, now);
  if (bucket.tokens < 1 || total_.tokens < 1) return false;
  bucket.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

// Runs until cancelled or until an exception ends it; each pass of the loop handles one
// configuration. Every path publishes a status with that configuration's generation, which is what
// `configure` waits for.
asio::awaitable<void> run_discovery_relay(std::shared_ptr<RelayChannels> channels) {
  StoppedOnExit mark{*channels};
  const auto ex = co_await asio::this_coro::executor;
  std::optional<boost::json::value> described;

  for (;;) {
    // The version is read before the value: a configuration published between the two lines makes
    // `changed(seen)` return at once. In the other order it would go unnoticed until the next one.
    const std::uint64_t seen = channels->config.version();
    const RelayConfigState state = channels->config.get();
    const LanDiscoveryConfig& config = state.config;
    if (!config.enabled) {
      channels->status.set(
          {.active = false, .error = std::nullopt, .generation = state.generation});
      co_await channels->config.changed(seen);
      continue;
    }
    // Lives for one pass only, so the old port is released before the next configuration binds,
    // even if it is the same port.
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), config.discovery_port), ec);
    if (ec) {
      log::warn(kRelayTarget, "LAN discovery relay bind failed",
                {{"port", config.discovery_port}, {"error", ec.message()}});
      channels->status.set(
          {.active = false, .error = ec.message(), .generation = state.generation});
      // A failed bind is not retried on a timer; the relay stays inactive until a configuration is
      // published again.
      co_await channels->config.changed(seen);
      continue;
    }
    channels->status.set({.active = true, .error = std::nullopt, .generation = state.generation});
    log::info(kRelayTarget, "LAN discovery relay active",
              {{"port", config.discovery_port},
               {"cluster", config.cluster},
               {"host", config.host},
               {"host_detected", config.host_detected}});
    auto changed = channels->config.changed(seen);
    auto serving = serve_queries(socket, config, state.generation, *channels, described);
    // Either ends this configuration; a failure of one waits for the other, as `||` would, with
    // guarded children (see common/async/child.h).
    auto group =
        asio::experimental::make_parallel_group(async::co_spawn_child(ex, std::move(changed)),
                                                async::co_spawn_child(ex, std::move(serving)));
    // After the first success the other child is cancelled, and the wait ends only when both have
    // finished. That keeps the references `serve_queries` holds to the socket, the channels and
    // `described` valid.
    auto race = group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
    auto [order, changed_error, changed_value, serving_error] = co_await std::move(race);
    // Reached with two errors only if neither child succeeded, as when the relay is being
    // cancelled. Rethrowing leaves the loop, and `mark` then publishes the stop.
    if (changed_error && serving_error) std::rethrow_exception(changed_error);
  }
}

std::vector<async::TaskHandle> DiscoveryRelayModule::background_tasks(ContextPtr,
                                                                      asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
  tasks.push_back(async::spawn(ex, run_discovery_relay(channels_), "discovery-relay"));
  return tasks;
}

// Available says that the module can be configured, not that the relay is answering; the latter is
// in the reply of `configure`.
ModuleStatus DiscoveryRelayModule::status(const ModuleContext&) {
  return ModuleStatus{.name = std::string(kName),
                      .available = true,
                      .detail = "host-network UDP responder controlled by the controller"};
}

asio::awaitable<HandlerResult> DiscoveryRelayModule::configure(Call call) {
  auto config = read_lan_discovery_config(call.payload);
  if (!config) co_return std::unexpected(ModuleError::failed(config.error().to_string()));
  if (auto refused = check_lan_discovery_config(*config)) {
    co_return std::unexpected(ModuleError::failed(*refused));
  }
  // The channels, not the module, are what the wait below uses: they outlive an aborted call.
  const std::shared_ptr<RelayChannels> channels = channels_;
  std::uint64_t generation = 0;
  {
    // Reading the last generation and publishing the next must be one step, or two calls at once
    // could both take 4 and publish 5. The lock is released before the first suspension.
    std::lock_guard lock(publish_mutex());
    generation = channels->config.get().generation + 1;
    channels->config.set({*config, generation});
  }
  // One deadline for the whole wait: status changes for older generations use up the time without
  // extending it.
  const auto deadline = time::Clock::now() + kActivationTimeout;
  for (;;) {
    const std::uint64_t seen = channels->status.version();
    const RelayStatus status = channels->status.get();
    // Tested before the generation, because a stopped relay keeps the last generation it reported
    // and could otherwise look like a success.
    if (status.stopped)
      co_return std::unexpected(ModuleError::failed("discovery relay loop stopped"));
    // A later generation is accepted too: if 6 is published right after 5, the relay may never
    // report 5. `active` and `error` then describe the newer configuration, while the other two
    // fields come from this call.
    if (status.generation >= generation) {
      boost::json::object reply;
      reply["enabled"] = config->enabled;
      reply["discoveryPort"] = config->discovery_port;
      reply["active"] = status.active;
      // A port that could not be bound is not a failed command: the reply carries `active` false
      // and the error text.
      if (status.error) {
        reply["error"] = *status.error;
      } else {
        reply["error"] = nullptr;
      }
      co_return boost::json::value(std::move(reply));
    }
    const auto now = time::Clock::now();
    bool changed = false;
    if (now < deadline) {
      auto waiting = async::with_timeout(status_change(channels, seen), deadline - now);
      changed = co_await std::move(waiting);
    }
    if (!changed) {
      // Only the wait is given up; the configuration stays published and the relay may still take
      // it on.
      co_return std::unexpected(ModuleError::failed("discovery relay activation timed out"));
    }
  }
}

}  // namespace zorv::modules::discovery_relay
