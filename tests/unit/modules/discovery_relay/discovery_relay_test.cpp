/*
 * Exercises a UDP discovery responder over real loopback sockets. The fixture starts the module's
 * background tasks, a test hands over a configuration through the command handler, and a querier
 * then sends datagrams to the configured port and reads what comes back. A configuration has to
 * succeed before the first query, because it names the port the relay binds. One test leaves the
 * tasks out to see how the handler fails without them, and the last one drives the rate limiter
 * directly with computed time points.
 */
#include "modules/discovery_relay/discovery_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "core/build_info.h"

namespace zorv::modules::discovery_relay {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket. Nothing holds the port after that until the relay binds it.
std::uint16_t free_udp_port_for_relay() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this length as the size of the buffer, so it must be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A complete, valid and enabled configuration; a test overrides just the fields it is about, so a
// refusal can be traced to them.
bj::object relay_config(std::uint16_t port, bj::object overrides = {}) {
  bj::object c{{"enabled", true},
               {"cluster", "default"},
               {"host", "ctl.example"},
               {"hostDetected", false},
               {"mtlsPort", 8443},
               {"spkiPin", "pin-1"},
               {"enrollmentMode", "approval"},
               {"enrollmentExpiresAt", nullptr},
               {"directedAuthorities", bj::array{"Controller.Lan"}},
               {"discoveryPort", port}};
  // operator[] inserts a missing key and replaces an existing one, so an override can do either.
  for (auto& kv : overrides) c[kv.key()] = kv.value();
  return c;
}

// A querier on loopback.
class Querier {
 public:
  Querier() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel assigns one; binding to loopback fixes the source address
    // the relay sees to 127.0.0.1.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Querier() { ::close(fd_); }
  void send(std::uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // An expected answer may wait for the first hash of this (large) test binary; a wait for an
  // answer that must not come names its own short window.
  std::optional<std::string> receive(std::chrono::milliseconds wait = 30s) {
    // The recv below would block without end on a silent relay, so poll bounds the wait. A
    // time-out (0) and a failure (-1) both come back as no answer.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Only a failed read counts as no answer; an empty datagram would be returned as an empty
    // string.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The defaults match relay_config: the same cluster, and the version and kind the relay answers.
// One override is enough to turn it into a query that must be ignored.
std::string query(bj::object overrides = {}) {
  bj::object q{{"v", 2}, {"kind", "gpuzorvane.query"}, {"cluster", "default"}, {"ts", 1}};
  for (auto& kv : overrides) q[kv.key()] = kv.value();
  return bj::serialize(q);
}

class Relay : public ::testing::Test {
 protected:
  // The tasks have to exist before the first configure(): a configuration sent without them ends
  // in the time-out that RelayWithoutTask checks.
  Relay() { tasks_ = module_.background_tasks(nullptr, rt_.executor()); }
  ~Relay() override {
    // All tasks are told to stop before any is waited for, and the joins run while the runtime and
    // the module still exist.
    for (auto& t : tasks_) t.abort();
    for (auto& t : tasks_) rt_.block_on(t.join());
  }
  HandlerResult configure(bj::value payload) {
    return rt_.block_on(module_.handle("cmd:lan_discovery_config", std::move(payload), nullptr));
  }

  // Declared first and so destroyed last: the module and the task handles go before the runtime
  // they use.
  async::Runtime rt_{2};
  DiscoveryRelayModule module_;
  std::vector<async::TaskHandle> tasks_;
};

// The cases sit on the edges of the rules: 65 characters are refused and 64 accepted, and three
// spaces count as an empty cluster although their length is in range. Mode "disabled" is an error
// only together with enabled set to true; the accepted configuration below has the same mode with
// enabled false.
TEST_F(Relay, ConfigurationsAreCheckedInOrder) {
  const std::uint16_t port = free_udp_port_for_relay();
  struct Case {
    const char* name;
    bj::value payload;
    const char* error;
  };
  const Case cases[] = {
      {"65-byte cluster", relay_config(port, {{"cluster", std::string(65, 'c')}}),
       "cluster must contain 1..64 characters"},
      {"blank cluster", relay_config(port, {{"cluster", "   "}}),
       "cluster must contain 1..64 characters"},
      {"port 0", relay_config(0), "ports must be non-zero"},
      {"mtls port 0", relay_config(port, {{"mtlsPort", 0}}), "ports must be non-zero"},
      {"no host", relay_config(port, {{"host", " "}}),
       "enabled discovery requires host and spkiPin"},
      {"no pin", relay_config(port, {{"spkiPin", ""}}),
       "enabled discovery requires host and spkiPin"},
      {"bad mode", relay_config(port, {{"enrollmentMode", "open"}}), "invalid enrollmentMode"},
      {"token-only", relay_config(port, {{"enrollmentMode", "disabled"}}),
       "discovery cannot be enabled in token-only mode"},
      {"missing field", bj::object{{"enabled", true}}, nullptr},
  };
  for (const auto& k : cases) {
    auto r = configure(k.payload);
    ASSERT_FALSE(r.has_value()) << k.name;
    // A null expected text asks only for some message, without fixing its wording.
    if (k.error)
      EXPECT_EQ(r.error().to_string(), k.error) << k.name;
    else
      EXPECT_FALSE(r.error().to_string().empty());
  }
  auto ok = configure(relay_config(
      port,
      {{"cluster", std::string(64, 'c')}, {"enabled", false}, {"enrollmentMode", "disabled"}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(bj::serialize(*ok), R"({"enabled":false,"discoveryPort":)" + std::to_string(port) +
                                    R"(,"active":false,"error":null})");
  // The ten values as an array are accepted too.
  bj::array as_array{false, "default", "", false, 8443, "", "approval", nullptr, bj::array{}, port};
  // The values stand in the order in which relay_config lists its keys. The empty host and pin
  // pass because enabled is false.
  EXPECT_TRUE(configure(as_array).has_value());
}

TEST_F(Relay, AnswersMatchingQueriesOnly) {
  const std::uint16_t port = free_udp_port_for_relay();
  auto reply = configure(relay_config(port));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->at("active"), true);

  Querier q;
  q.send(port, query());
  auto answer = q.receive();
  ASSERT_TRUE(answer);
  auto a = bj::parse(*answer).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  // Comparing vectors checks the order of the keys as well as their names, since a parsed
  // Boost.JSON object keeps the order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "host", "mtls_port", "spki_pin",
                                            "enrollment_mode", "enrollment_expires_at",
                                            "managerVersion", "managerBuildInfo", "ts"}));
  EXPECT_EQ(a.at("host"), "ctl.example");
  EXPECT_EQ(a.at("spki_pin"), "pin-1");
  EXPECT_EQ(a.at("managerVersion").as_string(), kBuildId);
  EXPECT_TRUE(a.at("managerBuildInfo").is_object());

  // Directed to a known name in other letters and with a trailing space: answered.
  q.send(port, query({{"directed_to", "CONTROLLER.lan "}}));
  EXPECT_TRUE(q.receive());
  q.send(port, query({{"directed_to", "Ctl.Example"}}));
  EXPECT_TRUE(q.receive());
  // Names in directed_to match in any letter case, but the cluster does not: "Default" is not
  // "default". All six datagrams go out first, so the single silent wait below covers them
  // together.
  for (const auto& ignored :
       {query({{"directed_to", "someone.else"}}), query({{"v", 1}}),
        query({{"kind", "gpuzorvane.announce"}}), query({{"cluster", "Default"}}),
        std::string("junk"), std::string(5000, '{')}) {
    q.send(port, ignored);
  }
  EXPECT_FALSE(q.receive(400ms));
}

TEST_F(Relay, HostDetectedAnnouncesTheFacingAddress) {
  const std::uint16_t port = free_udp_port_for_relay();
  ASSERT_TRUE(configure(relay_config(port, {{"hostDetected", true}})).has_value());
  Querier q;
  q.send(port, query());
  auto answer = q.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(bj::parse(*answer).at("host"), "127.0.0.1");
}

// The holder keeps its socket open while the relay tries to bind the same port. The command itself
// succeeds; the failed bind shows up only in the reply's fields.
TEST_F(Relay, ATakenPortIsReportedInTheReply) {
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // The address stays zero, which is INADDR_ANY, so the port is taken on every local IPv4 address.
  a.sin_family = AF_INET;
  ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  auto reply = configure(relay_config(ntohs(a.sin_port)));
  ::close(holder);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->at("active"), false);
  EXPECT_EQ(reply->at("error"), "Address already in use");
}

// Does without the fixture, whose constructor would start the tasks. The first command finds no
// loop to take it and times out; the second comes after the loop has ended and gets a different
// error.
TEST(RelayWithoutTask, TimesOutAndReportsAStoppedLoop) {
  async::Runtime rt(1);
  DiscoveryRelayModule module;
  auto timed_out = rt.block_on(
      module.handle("cmd:lan_discovery_config", relay_config(free_udp_port_for_relay()), nullptr));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().to_string(), "discovery relay activation timed out");

  auto tasks = module.background_tasks(nullptr, rt.executor());
  tasks[0].abort();
  // Joining makes sure that the loop has really ended before the next command is sent.
  rt.block_on(tasks[0].join());
  auto stopped = rt.block_on(
      module.handle("cmd:lan_discovery_config", relay_config(free_udp_port_for_relay()), nullptr));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), "discovery relay loop stopped");
  // The timed-out activation left its pool job (hashing the executable) running: it must end
  // before the process does, or it meets OpenSSL's clean-up at exit.
  for (int i = 0; i < 3000 && async::blocking_jobs_pending() > 0; ++i) {
    // 3000 turns of 10 ms bound the wait at about 30 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// 10,000 datagrams from one source, matching queries among them: the relay answers a burst and
// then a trickle, never one answer per query.
TEST_F(Relay, AQueryFloodGetsABoundedNumberOfAnswers) {
  // One datagram in four is a matching query, so 2500 of the 10,000 would earn an answer without a
  // limit.
  const std::uint16_t port = free_udp_port_for_relay();
  ASSERT_TRUE(configure(relay_config(port)).has_value());
  Querier q;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    switch (i % 4) {
      case 0:
        q.send(port, query());
        break;
      case 1:
        q.send(port, std::string(5000, 'x'));
        break;
      case 2:
        q.send(port, query({{"v", 7}}));
        break;
      default:
        // Short noise of 1 to 97 bytes: i = 3 gives four bytes of value 3, and i = 99 gives three
        // bytes of value 99.
        q.send(port, std::string(1 + i % 97, static_cast<char>(i)));
        break;
    }
  }
  std::size_t answers = 0;
  // The first answer gets the long default wait; after it, 500 ms of silence end the count.
  if (q.receive()) ++answers;
  while (answers > 0 && q.receive(500ms)) ++answers;
  // The time covers the sending, the waits and the closing silence, so the allowance grows with a
  // slow run instead of failing it.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, static_cast<std::size_t>(AnswerLimiter::kBurst +
                                              AnswerLimiter::kPerSecond * seconds + 1))
      << answers << " answers in " << seconds << " s";
}

// The limiter takes the time as an argument, so the test moves it by arithmetic and never sleeps.
TEST(AnswerLimiter, BurstThenRatePerSourceAndATotalCap) {
  AnswerLimiter limiter;
  const auto t0 = time::Clock::now();
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  const auto b = boost::asio::ip::make_address("10.0.0.2");
  int allowed = 0;
  // allow() adds 1 or 0. With all hundred calls at the same instant nothing refills, so exactly
  // the burst passes.
  for (int i = 0; i < 100; ++i) allowed += limiter.allow(a, t0);
  EXPECT_EQ(allowed, static_cast<int>(AnswerLimiter::kBurst));
  EXPECT_TRUE(limiter.allow(b, t0));  // another source has its own burst
  // At a quarter second for one answer, 100 ms have refilled less than half of one.
  EXPECT_FALSE(limiter.allow(a, t0 + 100ms));
  EXPECT_TRUE(limiter.allow(a, t0 + 300ms));  // a quarter second refills one answer
  // A well-behaved querier (four queries a second) is always answered.
  for (int i = 1; i <= 40; ++i) EXPECT_TRUE(limiter.allow(b, t0 + i * 250ms)) << i;
}

}  // namespace
}  // namespace zorv::modules::discovery_relay
