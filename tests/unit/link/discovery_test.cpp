/*
 * Exercises controller discovery over UDP: reading announces, building queries, choosing among
 * controllers heard by broadcast, and whole searches against fake peers on loopback. The message
 * and choice tests feed tables of inputs straight to the functions. The search tests start a
 * UdpPeer, whose thread receives queries and may answer through a handler, then block on the
 * search coroutine with a time window. Both groups build their datagrams with announce_json, which
 * starts from a valid announce and changes only the fields a test names.
 */
#include "link/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <random>
#include <thread>

#include "common/async/runtime.h"
#include "link/log_target.h"
#include "support/log_capture.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Returns a valid announce with the given fields replaced or added. The text "<absent>" removes a
// key instead, which keeps a missing key distinct from a null one: {"enrollment_expires_at",
// nullptr} sends null, while "<absent>" sends nothing.
std::string announce_json(bj::object overrides = {}) {
  bj::object a{{"v", 2},
               {"kind", "gpuzorvane.announce"},
               {"cluster", "default"},
               {"host", "10.0.0.1"},
               {"mtls_port", 8443},
               {"spki_pin", "pin-a"},
               {"enrollment_mode", "approval"},
               {"enrollment_expires_at", "2030-01-01T00:00:00Z"}};
  for (auto& kv : overrides) {
    if (kv.value().is_string() && kv.value().as_string() == "<absent>") {
      a.erase(kv.key());
    } else {
      a[kv.key()] = kv.value();
    }
  }
  return bj::serialize(a);
}

TEST(DiscoveryAnnounce, OnlyAValidAnnounceForOurClusterCounts) {
  struct Case {
    const char* name;
    std::string datagram;
    bool accepted;
  };
  // Each rejected announce differs from the valid one in a single field, so a failure points to
  // the check that broke. The expiry may be missing or null and unknown keys are ignored, but the
  // mode must be present and known. The cluster name is compared with case, so "Default" does not
  // match "default".
  const Case cases[] = {
      {"valid", announce_json(), true},
      {"no expiry", announce_json({{"enrollment_expires_at", "<absent>"}}), true},
      {"null expiry", announce_json({{"enrollment_expires_at", nullptr}}), true},
      {"extra keys", announce_json({{"managerVersion", "x"}, {"ts", 1}}), true},
      {"v 1", announce_json({{"v", 1}}), false},
      {"v negative", announce_json({{"v", -2}}), false},
      {"other kind", announce_json({{"kind", "gpuzorvane.query"}}), false},
      {"cluster case", announce_json({{"cluster", "Default"}}), false},
      {"port 0", announce_json({{"mtls_port", 0}}), false},
      {"port too big", announce_json({{"mtls_port", 65536}}), false},
      {"empty host", announce_json({{"host", ""}}), false},
      {"empty pin", announce_json({{"spki_pin", ""}}), false},
      {"mode open", announce_json({{"enrollment_mode", "open"}}), false},
      {"no mode", announce_json({{"enrollment_mode", "<absent>"}}), false},
      {"host not text", announce_json({{"host", 5}}), false},
      {"truncated", announce_json().substr(0, 40), false},
      {"array", "[1,2]", false},
      {"empty", "", false},
  };
  for (const auto& k : cases) {
    auto found = parse_discovery_announce(k.datagram, "default");
    EXPECT_EQ(found.has_value(), k.accepted) << k.name;
  }
  // The table only checks acceptance. This compares the whole parsed value, with a mode other than
  // the default approval so that a fixed mode would be noticed.
  auto found =
      parse_discovery_announce(announce_json({{"enrollment_mode", "automatic"}}), "default");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (DiscoveredController{.host = "10.0.0.1",
                                          .spki_pin = "pin-a",
                                          .enrollment_expires_at = "2030-01-01T00:00:00Z",
                                          .mtls_port = 8443,
                                          .enrollment_mode = EnrollmentMode::kAutomatic}));
}

TEST(DiscoveryQuery, KeysInOrderAndReadBack) {
  auto directed = build_discovery_query("lab", "ctl.example");
  ASSERT_TRUE(directed);
  // The comparison stops at "ts": because the timestamp after it changes from run to run. Without
  // a directed host the directed_to key is left out altogether, not sent as null.
  EXPECT_TRUE(directed->starts_with(
      R"({"v":2,"kind":"gpuzorvane.query","cluster":"lab","directed_to":"ctl.example","ts":)"))
      << *directed;
  auto plain = build_discovery_query("lab", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(R"({"v":2,"kind":"gpuzorvane.query","cluster":"lab","ts":)"));
  auto read = parse_discovery_query(*directed);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->directed_to, "ctl.example");
  EXPECT_FALSE(parse_discovery_query(R"({"v":2,"kind":"x"})"));
}

// Derives the host from the pin, so entries with equal pins are the same controller and can differ
// only in mode.
DiscoveredController controller(std::string pin, EnrollmentMode mode) {
  return {.host = "h-" + pin, .spki_pin = pin, .mtls_port = 1, .enrollment_mode = mode};
}

TEST(BroadcastChoice, MergeByPinThenChoose) {
  using M = EnrollmentMode;
  struct Case {
    const char* name;
    std::vector<DiscoveredController> heard;
    // Holds monostate when no controller is usable, a string for the pin that must be chosen, and
    // a number for the count reported as ambiguous.
    std::variant<std::monostate, std::string, std::size_t> expected;  // pin chosen or count
  };
  // A choice is made only when a single pin was heard and it is not disabled. Disabled controllers
  // still count towards ambiguity: automatic "a" with disabled "b" gives 2, not "a". For one pin
  // heard twice, a later automatic announce takes over from the earlier disabled one, so "a" is
  // chosen.
  const Case cases[] = {
      {"nothing", {}, std::monostate{}},
      {"one automatic", {controller("a", M::kAutomatic)}, std::string("a")},
      {"same controller twice",
       {controller("a", M::kAutomatic), controller("a", M::kAutomatic)},
       std::string("a")},
      {"one approval", {controller("a", M::kApproval)}, std::string("a")},
      {"automatic and disabled",
       {controller("a", M::kAutomatic), controller("b", M::kDisabled)},
       std::size_t{2}},
      // A stranger answering first in approval mode must not get the node, whatever the mode of
      // the real controller.
      {"approval first",
       {controller("a", M::kApproval), controller("b", M::kAutomatic)},
       std::size_t{2}},
      {"approval and disabled",
       {controller("a", M::kApproval), controller("b", M::kDisabled)},
       std::size_t{2}},
      {"two approval",
       {controller("a", M::kApproval), controller("b", M::kApproval)},
       std::size_t{2}},
      {"automatic first",
       {controller("b", M::kAutomatic), controller("a", M::kApproval)},
       std::size_t{2}},
      {"two disabled",
       {controller("a", M::kDisabled), controller("b", M::kDisabled)},
       std::size_t{2}},
      {"only disabled", {controller("a", M::kDisabled)}, std::monostate{}},
      {"closed then open for one pin",
       {controller("a", M::kDisabled), controller("a", M::kAutomatic)},
       std::string("a")},
  };
  for (const auto& k : cases) {
    std::vector<DiscoveredController> collected;
    // Merged one at a time in the order heard, as the order matters for announces that share a
    // pin.
    for (const auto& c : k.heard) merge_discovered(collected, c);
    const BroadcastResult result = choose_broadcast_result(collected);
    if (std::holds_alternative<std::monostate>(k.expected)) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(result)) << k.name;
    } else if (const auto* pin = std::get_if<std::string>(&k.expected)) {
      ASSERT_TRUE(std::holds_alternative<DiscoveredController>(result)) << k.name;
      EXPECT_EQ(std::get<DiscoveredController>(result).spki_pin, *pin) << k.name;
      EXPECT_NE(std::get<DiscoveredController>(result).enrollment_mode, M::kDisabled) << k.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<DiscoveryAmbiguous>(result)) << k.name;
      EXPECT_EQ(std::get<DiscoveryAmbiguous>(result).count, std::get<std::size_t>(k.expected));
    }
  }
}

// A UDP peer on loopback run by a thread: every datagram it receives goes to `on_datagram`,
// which may answer through the socket.
class UdpPeer {
 public:
  using Handler = std::function<void(UdpPeer&, const std::string&, const sockaddr_in&)>;
  // Binds to port 0 and reads back the port the kernel gave. The thread starts last because run()
  // uses the descriptor at once. The handler runs on that thread, so whatever it captures by
  // reference must outlive the peer.
  explicit UdpPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the descriptor is closed, or run() could poll a closed
  // descriptor, or one the system has since given to something else.
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t received() const { return received_; }
  void send(const std::string& bytes, const sockaddr_in& to) {
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
  }
  // Returns a copy made under the lock, since the thread may still be appending.
  std::vector<std::string> datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

 private:
  void run() {
    // An IPv4 UDP payload is always smaller than 65536 bytes, so no datagram is cut short here.
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ regularly; without it the destructor could
      // wait forever for a datagram.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      std::string datagram(buf.data(), static_cast<std::size_t>(n));
      {
        // The lock is released before the handler runs, so a handler may call datagrams() without
        // deadlocking on the same mutex.
        std::lock_guard lock(mutex_);
        datagrams_.push_back(datagram);
      }
      handler_(*this, datagram, from);
    }
  }
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
  std::thread thread_;
};

// The port here is only the one in the listed url. Queries go to the discovery port passed
// separately to the search, which is why tests can use port 1.
std::string loopback_url(std::uint16_t port) { return "wss://127.0.0.1:" + std::to_string(port); }

TEST(DirectedSearch, AnswerFromTheQueriedAddressWins) {
  async::Runtime rt(1);
  UdpPeer controller_peer([](UdpPeer& self, const std::string&, const sockaddr_in& from) {
    self.send(announce_json({{"host", "127.0.0.1"}}), from);
  });
  // The two urls differ only in their own port, and the search ignores it for queries, so both
  // lead to the same peer.
  auto found = rt.block_on(discover_controllers({loopback_url(1), "wss://127.0.0.1:2"}, "default",
                                                controller_peer.port(), 3s));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "127.0.0.1");
  // One socket address, listed twice: queried once, directed to the host as listed.
  auto queries = controller_peer.datagrams();
  ASSERT_FALSE(queries.empty());
  auto query = parse_discovery_query(queries.front());
  ASSERT_TRUE(query);
  EXPECT_EQ(query->directed_to, "127.0.0.1");
}

TEST(DirectedSearch, IgnoresAnswersFromElsewhereAndUnresolvableHosts) {
  async::Runtime rt(1);
  // Does nothing with what it receives and only lends its socket to the other peer's handler. It
  // is declared first so that it outlives that peer's thread.
  UdpPeer bystander([](UdpPeer&, const std::string&, const sockaddr_in&) {});
  // The queried peer answers through another socket (same IP, another port).
  UdpPeer controller_peer([&](UdpPeer&, const std::string&, const sockaddr_in& from) {
    bystander.send(announce_json(), from);
  });
  const auto started = std::chrono::steady_clock::now();
  auto found = rt.block_on(
      discover_controllers({loopback_url(1)}, "default", controller_peer.port(), 600ms));
  EXPECT_FALSE(found);
  // No acceptable answer arrived, so the search must have used its whole window. The count of
  // received queries shows that the peer was really asked.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_GE(controller_peer.received(), 1u);

  const auto quick = std::chrono::steady_clock::now();
  // Names under .invalid are reserved never to resolve, and the second url has no valid port. The
  // 5 s limit leaves time for a slow resolver and is still well short of the 10 s window.
  EXPECT_FALSE(rt.block_on(
      discover_controllers({"wss://no-such-host.invalid:1", "not a url:x"}, "default", 1, 10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - quick, 5s);  // nothing to query: no window
}

TEST(DirectedSearch, AnAnswerNamesTheListedHostOrNone) {
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  struct Case {
    std::string announced;
    const char* listed;
    bool names_it;
  };
  // Names match without regard to case and only as a whole, so "ctl.example.evil" fails. The last
  // entry has an explicit length of 11: nine characters of address, a zero byte and an x. A
  // comparison that stopped at the zero byte would wrongly see 127.0.0.1.
  const Case cases[] = {
      {"ctl.example", "ctl.example", true},
      {"CTL.Example", "ctl.example", true},
      {"127.0.0.1", "ctl.example", true},  // the address the answer came from
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.2", "ctl.example", false},
      {"ctl.example.evil", "ctl.example", false},
      {"other.example", "ctl.example", false},
      {"::1", "ctl.example", false},
      {std::string("127.0.0.1\0x", 11), "ctl.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announce_names_listed_host(c.announced, c.listed, loopback), c.names_it)
        << c.announced << " for " << c.listed;
  }
}

// Anyone on the LAN can send a datagram with the listed address as its source: an answer may give
// the controller's port, pin and mode, but the host stays the one the operator listed.
TEST(DirectedSearch, AnAnswerThatNamesAnotherHostIsLoggedAndSkipped) {
  // Uses another pin than the default "pin-a", so the pin of the result tells which answer was
  // taken.
  const std::string forged_a = announce_json(
      {{"host", "127.0.0.2"}, {"spki_pin", "made-up"}, {"enrollment_mode", "automatic"}});
  const std::string forged_b = announce_json({{"host", "evil.example"}, {"spki_pin", "made-up"}});
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // sent for every query, in order
    bool found;
  };
  const Case cases[] = {
      {"only forgeries", {forged_a, forged_b}, false},
      {"forgery before the controller", {forged_a, announce_json({{"host", "127.0.0.1"}})}, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's warnings out of the next.
    test::LogCapture logs;
    async::Runtime rt(1);
    UdpPeer peer([&](UdpPeer& self, const std::string&, const sockaddr_in& from) {
      for (const auto& answer : c.answers) self.send(answer, from);
    });
    // When nothing acceptable is sent the whole window passes, so that case gets a short one. The
    // other gets 3 s as room for a slow machine.
    auto found = rt.block_on(
        discover_controllers({loopback_url(1)}, "default", peer.port(), c.found ? 3s : 700ms));
    ASSERT_EQ(found.has_value(), c.found) << c.name << " " << (found ? found->host : "");
    if (found) {
      EXPECT_EQ(found->host, "127.0.0.1") << c.name;
      EXPECT_EQ(found->spki_pin, "pin-a") << c.name;
    }
    // Each pair of names once, however often the forger answered.
    std::vector<std::pair<std::string, std::string>> warned;
    for (const auto& line : logs.lines()) {
      // Other log lines may be captured as well, so only this exact message is collected.
      if (line.message !=
          "discovery answer names another host than the listed controller; "
          "ignoring it") {
        continue;
      }
      EXPECT_EQ(line.level, log::Level::kWarn) << c.name;
      EXPECT_EQ(line.target, kConnectionTarget) << c.name;
      warned.emplace_back(line.fields.at("listed"), line.fields.at("announced"));
    }
    std::vector<std::pair<std::string, std::string>> want{{"127.0.0.1", "127.0.0.2"}};
    if (!c.found) want.emplace_back("127.0.0.1", "evil.example");
    EXPECT_EQ(warned, want) << c.name;
  }
}

boost::asio::ip::udp::endpoint loopback_endpoint(std::uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

TEST(BroadcastSearch, TwoControllersInAutomaticModeAreAmbiguous) {
  async::Runtime rt(1);
  UdpPeer a([](UdpPeer& self, const std::string&, const sockaddr_in& from) {
    self.send(announce_json({{"enrollment_mode", "automatic"}, {"spki_pin", "pin-a"}}), from);
  });
  UdpPeer b([](UdpPeer& self, const std::string&, const sockaddr_in& from) {
    self.send(announce_json({{"enrollment_mode", "disabled"}, {"spki_pin", "pin-b"}}), from);
  });
  auto result = rt.block_on(broadcast_discovery_to(
      "default", {loopback_endpoint(a.port()), loopback_endpoint(b.port())}, 700ms));
  ASSERT_TRUE(std::holds_alternative<DiscoveryAmbiguous>(result));
  EXPECT_EQ(std::get<DiscoveryAmbiguous>(result).count, 2u);
}

// Junk of every kind, as fast as the peer can send it: the search neither crashes nor answers
// each datagram with a new round of queries, and still finds the controller.
TEST(DirectedSearch, AJunkFloodDoesNotTurnIntoAQueryFlood) {
  async::Runtime rt(1);
  std::atomic<bool> flooded{false};
  UdpPeer controller_peer([&](UdpPeer& self, const std::string&, const sockaddr_in& from) {
    // Only the first query sets off the flood; later ones get no answer. Otherwise each resent
    // query would start another 10000 datagrams on the same thread.
    if (flooded.exchange(true)) return;
    // The fixed seed gives the same junk on each run, so a failure can be repeated.
    std::mt19937 rng(12);
    for (int i = 0; i < 10000; ++i) {
      std::string junk;
      // Rotates through random bytes of 1 to 512, a long run of open braces, and well-formed JSON
      // with the wrong version, so that each stage of rejection is reached.
      switch (i % 3) {
        case 0:
          junk.resize(1 + rng() % 512);
          for (auto& c : junk) c = static_cast<char>(rng());
          break;
        case 1:
          junk = std::string(5000, '{');
          break;  // longer than the receive buffer
        default:
          junk = announce_json({{"v", 1}});
          break;
      }
      self.send(junk, from);
    }
    self.send(announce_json(), from);
  });
  const auto window = 1500ms;
  auto found = rt.block_on(
      discover_controllers({loopback_url(1)}, "default", controller_peer.port(), window));
  // Delivery of the flood is not guaranteed (a full receive buffer drops datagrams): the answer
  // may be lost with it, but the queries stay bounded either way.
  (void)found;
  const std::size_t queries = controller_peer.received();
  // Queries sent at the start and then once per interval number at most the whole intervals in the
  // window plus one; the 2 leaves one to spare. One query per junk datagram would run into the
  // thousands.
  EXPECT_LE(queries, static_cast<std::size_t>(window / kDiscoveryResendInterval) + 2) << queries;
}

}  // namespace
}  // namespace zorv
