/*
 * Finds controllers by sending UDP queries and reading the announces that come back. The three
 * searches run the same loop: send the queries if the resend limit allows, stop once the deadline
 * has passed, wait for one datagram, parse it for the cluster. They differ in what they accept:
 * the directed search wants a queried endpoint and a listed host name, the broadcast search
 * collects until the window ends and then chooses, and the last takes the first announce that
 * parses. Each search has its own socket, buffer and limit in its coroutine frame. A socket that
 * cannot be set up ends the search as "nothing found", not as an error.
 */
#include "link/discovery.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <span>

#include "common/async/timeout.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/config.h"
#include "link/controller_https.h"
#include "link/log_target.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// More distinct controllers than this in one window is a flood, not a LAN; the count shown for the
// ambiguity stops growing there.
constexpr std::size_t kMaxCollectedControllers = 256;

// The bytes themselves stay in the caller's buffer and last only until the next receive. `ok` is
// needed beside `size` because an empty UDP datagram is a successful receive of 0 bytes.
struct Datagram {
  std::size_t size = 0;
  udp::endpoint from;
  bool ok = false;
};

// The pending receive writes into `buffer` and into `out.from` in this frame, so socket and buffer
// must outlive the operation. as_tuple hands the error back as a value where the plain form would
// throw.
asio::awaitable<Datagram> receive_one(udp::socket& socket, std::span<char> buffer) {
  Datagram out;
  auto receiving = socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), out.from,
                                             asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(receiving);
  out.ok = !ec;
  out.size = n;
  co_return out;
}

// One datagram before `deadline`; none on time-out or a receive error.
asio::awaitable<std::optional<Datagram>> receive_until(udp::socket& socket, std::span<char> buffer,
                                                       time::Clock::time_point deadline) {
  const auto now = time::Clock::now();
  if (now >= deadline) co_return std::nullopt;
  auto bounded = async::with_timeout(receive_one(socket, buffer), deadline - now);
  auto got = co_await std::move(bounded);
  // An empty `got` is the time-out, `ok` false a socket error. Callers treat both alike: they loop
  // and test the deadline themselves.
  if (!got || !got->ok) co_return std::nullopt;
  co_return got;
}

// The send error is dropped so that one unreachable target does not end the search for the others.
// asio::buffer does not copy, so `bytes` must stay alive until the send completes; callers hold it
// in their own frame.
asio::awaitable<void> send_quietly(udp::socket& socket, const std::string& bytes,
                                   udp::endpoint to) {
  auto sending = socket.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(sending);
}

// Whether a resend pass may send now; at most one per kDiscoveryResendInterval.
struct ResendLimit {
  std::optional<time::Clock::time_point> last;
  // The first call passes at once because `last` is empty. A refused call leaves `last` alone, so
  // the interval runs from the last pass that was allowed: after a pass at 0 ms, a call at 100 ms
  // is refused, one at 260 ms passes, and the next can pass at 510 ms.
  bool take() {
    const auto now = time::Clock::now();
    if (last && now - *last < kDiscoveryResendInterval) return false;
    last = now;
    return true;
  }
};

// A socket address of the directed search: the listed hosts that resolved to it, in listing
// order; its query is directed to the first.
struct DirectedTarget {
  // Never empty once the map entry exists, since the name is added right after the entry is made;
  // the calls to front() rely on that.
  std::vector<std::string> listed;
};

// An answer that names another host than the listed one is reported once per search for each
// pair of names, and only for the first few pairs: a flood of forgeries is not a flood of lines.
constexpr std::size_t kMaxReportedForeignHosts = 8;

class ForeignHostReports {
 public:
  void report(const std::string& listed, const std::string& announced) {
    if (reported_.size() >= kMaxReportedForeignHosts) return;
    // The key holds the cut text, so long names that differ only past the cut count as one pair,
    // and what is stored is what is logged.
    auto key = std::make_pair(listed, text::cut_peer_text(announced));
    if (!reported_.insert(key).second) return;
    log::warn(kConnectionTarget,
              "discovery answer names another host than the listed controller; ignoring it",
              {{"listed", key.first}, {"announced", key.second}});
  }

 private:
  std::set<std::pair<std::string, std::string>> reported_;
};

}  // namespace

bool announce_names_listed_host(std::string_view announced, std::string_view listed,
                                const asio::ip::address& source) {
  if (text::iequals(announced, listed)) return true;
  // The address parser reads up to a NUL: "10.0.0.5\0..." is not the address 10.0.0.5.
  if (announced.find('\0') != std::string_view::npos) return false;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(std::string(announced), ec);
  return !ec && literal == source;
}

asio::awaitable<std::optional<DiscoveredController>> discover_controllers(
    std::vector<std::string> controller_urls, std::string cluster, std::uint16_t port,
    time::Clock::duration window) {
  const auto ex = co_await asio::this_coro::executor;
  // Serves as the send list and as the filter for replies. Keying by endpoint means an address
  // shared by several listed hosts is queried once per pass.
  std::map<udp::endpoint, DirectedTarget> targets;
  udp::resolver resolver(ex);
  for (const auto& url : controller_urls) {
    auto address = parse_controller_url(url);
    // A URL that does not parse or resolve is skipped, so one bad entry does not stop the search
    // of the rest.
    if (!address) continue;
    auto resolving = resolver.async_resolve(address->host, std::to_string(port),
                                            asio::as_tuple(asio::use_awaitable));
    auto [ec, results] = co_await std::move(resolving);
    if (ec) continue;
    for (const auto& entry : results) {
      const udp::endpoint endpoint = entry.endpoint();
      // The socket below is IPv4 only and could not send to an IPv6 endpoint.
      if (!endpoint.address().is_v4()) continue;
      auto& listed = targets[endpoint].listed;
      if (std::ranges::find(listed, address->host) == listed.end()) listed.push_back(address->host);
    }
  }
  if (targets.empty()) co_return std::nullopt;

  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port, to which the answers return. Each step runs only if
  // the one before succeeded, so `ec` keeps the first failure.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::nullopt;

  // Set once, after name resolution: slow DNS does not use up the window, and arriving datagrams
  // do not extend it.
  const auto deadline = time::Clock::now() + window;
  std::array<char, kDiscoveryDatagramBuffer> buffer{};
  ResendLimit limit;
  ForeignHostReports foreign;
  for (;;) {
    // On a silent network the receive below lasts until the deadline, so the queries go out once;
    // only arriving traffic brings the loop back here earlier.
    if (limit.take()) {
      for (const auto& [endpoint, target] : targets) {
        auto query = build_discovery_query(cluster, target.listed.front());
        if (!query) continue;
        co_await send_quietly(socket, *query, endpoint);
      }
    }
    if (time::Clock::now() >= deadline) co_return std::nullopt;
    auto receiving = receive_until(socket, buffer, deadline);
    auto got = co_await std::move(receiving);
    if (!got) continue;
    // Address and port must both match, so an answer sent from another port of a queried host is
    // dropped.
    const auto target = targets.find(got->from);
    if (target == targets.end()) continue;
    auto found = parse_discovery_announce(std::string_view(buffer.data(), got->size), cluster);
    if (!found) continue;
    // The operator chose the host; a datagram's source is forged in one line, so an answer may
    // say which port, pin and mode the controller has, never where it is.
    const auto& listed = target->second.listed;
    const auto named = std::ranges::find_if(listed, [&](const std::string& host) {
      return announce_names_listed_host(found->host, host, got->from.address());
    });
    if (named == listed.end()) {
      foreign.report(listed.front(), found->host);
      continue;
    }
    found->host = *named;
    co_return found;
  }
}

// The pin is the identity of an entry. For a known pin the first announce heard stays, except that
// an open one replaces a closed one; an open entry is never replaced.
void merge_discovered(std::vector<DiscoveredController>& collected, DiscoveredController found) {
  for (auto& existing : collected) {
    if (existing.spki_pin != found.spki_pin) continue;
    if (found.enrollment_mode != EnrollmentMode::kDisabled &&
        existing.enrollment_mode == EnrollmentMode::kDisabled) {
      existing = std::move(found);
    }
    return;
  }
  if (collected.size() < kMaxCollectedControllers) collected.push_back(std::move(found));
}

BroadcastResult choose_broadcast_result(const std::vector<DiscoveredController>& collected) {
  // Anyone on the LAN can answer a search: with two CAs answering, the first to answer (or the
  // one in the friendliest mode) may be a stranger's, so no choice is made whatever the modes.
  if (collected.size() >= 2) return DiscoveryAmbiguous{collected.size()};
  // One closed controller gives the same result as silence, so a caller cannot tell the two apart.
  if (collected.empty() || collected.front().enrollment_mode == EnrollmentMode::kDisabled) {
    return std::monostate{};
  }
  return collected.front();
}

// Runs for the whole window even after an answer, because a second pin can only be noticed by
// listening on. The query names no host, so one text serves all targets.
asio::awaitable<BroadcastResult> broadcast_discovery_to(std::string cluster,
                                                        std::vector<udp::endpoint> targets,
                                                        time::Clock::duration window) {
  auto query = build_discovery_query(cluster, std::nullopt);
  if (!query) co_return std::monostate{};
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Without this option the system refuses sends to a broadcast address, and send_quietly would
  // hide the refusal.
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::monostate{};

  const auto deadline = time::Clock::now() + window;
  std::array<char, kDiscoveryDatagramBuffer> buffer{};
  std::vector<DiscoveredController> collected;
  ResendLimit limit;
  for (;;) {
    if (limit.take()) {
      for (const auto& target : targets) co_await send_quietly(socket, *query, target);
    }
    if (time::Clock::now() >= deadline) break;
    auto receiving = receive_until(socket, buffer, deadline);
    auto got = co_await std::move(receiving);
    if (!got) continue;
    if (auto found =
            parse_discovery_announce(std::string_view(buffer.data(), got->size), cluster)) {
      merge_discovered(collected, std::move(*found));
    }
  }
  co_return choose_broadcast_result(collected);
}

namespace {
std::vector<udp::endpoint> default_broadcast_targets(std::uint16_t port) {
  return {udp::endpoint(asio::ip::address_v4::broadcast(), port),
          udp::endpoint(asio::ip::address_v4::loopback(), port)};
}
}  // namespace

asio::awaitable<BroadcastResult> broadcast_discovery(std::string cluster, std::uint16_t port,
                                                     time::Clock::duration window) {
  auto searching =
      broadcast_discovery_to(std::move(cluster), default_broadcast_targets(port), window);
  co_return co_await std::move(searching);
}

// The first announce that parses for the cluster ends the search. Neither its pin nor its mode is
// looked at here, and a second controller goes unnoticed.
asio::awaitable<std::optional<DiscoveredController>> broadcast_first_announce(
    std::string cluster, std::uint16_t port, time::Clock::duration window) {
  auto query = build_discovery_query(cluster, std::nullopt);
  if (!query) co_return std::nullopt;
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::nullopt;
  const auto deadline = time::Clock::now() + window;
  std::array<char, kDiscoveryDatagramBuffer> buffer{};
  ResendLimit limit;
  for (;;) {
    if (limit.take()) {
      for (const auto& target : default_broadcast_targets(port)) {
        co_await send_quietly(socket, *query, target);
      }
    }
    if (time::Clock::now() >= deadline) co_return std::nullopt;
    auto receiving = receive_until(socket, buffer, deadline);
    auto got = co_await std::move(receiving);
    if (!got) continue;
    if (auto found =
            parse_discovery_announce(std::string_view(buffer.data(), got->size), cluster)) {
      co_return found;
    }
  }
}

time::Clock::duration enroll_discovery_window() {
  // Outside a test sandbox the override is not even read. Inside one, a value of 200 gives a
  // window of 200 ms.
  if (!env_nonempty("ZORV_TEST_ROOT")) return kDiscoveryWindow;
  auto ms = env_number("ZORV_TEST_DISCOVERY_WINDOW_MS", 1, 60 * 1000, "the standard window");
  if (!ms) return kDiscoveryWindow;
  return std::chrono::milliseconds(*ms);
}

}  // namespace zorv
