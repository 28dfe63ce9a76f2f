// The model_transfer module against real loopback listeners: canned answers from a thread that
// accepts one connection each, a closed port, a listener whose accept queue is full.
#include "modules/model_transfer/model_transfer_module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "gateway/model_transfer.h"
#include "gateway/transfer_probe.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::model_transfer {
namespace {

namespace asio = boost::asio;
namespace pj = boost::json;
using tcp = asio::ip::tcp;

// Anything but a string becomes "", so a wrong type shows up as a failed comparison and not as an
// exception from as_string().
std::string text_of(const pj::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// Answers one connection with `answer` once the request head has arrived, then closes; keeps the
// request it saw.
class CannedPeer {
 public:
  // Port 0 lets the system choose a free port. The acceptor already listens when the constructor
  // returns, so a probe may connect before the thread reaches its accept.
  CannedPeer(std::string answer, asio::ip::address address = asio::ip::address_v4::loopback())
      : acceptor_(io_, tcp::endpoint(address, 0)) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      // Errors go into ec and the steps carry on, so a probe that hangs up early cannot make this
      // thread throw, which would end the whole test program.
      asio::read_until(socket, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~CannedPeer() {
    // Unblocks an accept that no probe reached.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    // If a probe was already served, this connection merely waits in the queue of the open
    // acceptor, and ec takes any failure. The join must come before the members go, since the
    // thread uses them.
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Read it only after the probe has returned: there is no lock, but the thread has filled
  // request_ before it sends the answer that the probe waits for.
  const std::string& request() const { return request_; }

 private:
  // The acceptor is built from io_, so io_ must stay declared before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string request_;
  std::thread thread_;
};

class ModelTransferModuleTest : public ::testing::Test {
 protected:
  // Takes the payload as JSON text, so a test can send an object, an array or null alike.
  HandlerResult run(const std::string& command, const std::string& payload) {
    auto [task, out] = async::test_util::start(io_.get_executor(),
                                               module_.handle(command, pj::parse(payload), ctx_));
    EXPECT_TRUE(async::test_util::run_until(io_, [&] { return out->done; }));
    // A command that never finished becomes an error here, so the optional is not read while
    // empty.
    if (!out->value) return std::unexpected(ModuleError::failed("no outcome"));
    return *out->value;
  }
  // An unreachable peer or a refused host is still a successful command: the verdict is in `code`.
  // That is why this helper expects a value whatever the host.
  pj::object probe(std::string_view host, std::uint16_t port, std::uint64_t timeout_ms = 5000) {
    const pj::object payload{{"host", host}, {"port", port}, {"timeoutMs", timeout_ms}};
    auto out = run("cmd:probe_model_transfer", pj::serialize(payload));
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return {};
    // The four fields are code, detail, httpStatus and latencyMs; an added one has to be reflected
    // here.
    EXPECT_EQ(out->as_object().size(), 4u) << pj::serialize(*out);
    return out->as_object();
  }

  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
  test::TestIo io_;
  ModelTransferModule module_;
};

TEST_F(ModelTransferModuleTest, IdentityAndStatus) {
  EXPECT_EQ(module_.name(), "model_transfer");
  ASSERT_EQ(module_.commands().size(), 2u);
  EXPECT_EQ(module_.commands()[0], "cmd:model_transfer_status");
  EXPECT_EQ(module_.commands()[1], "cmd:probe_model_transfer");
  const auto status = module_.status(*ctx_);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "plain-LAN listener status and peer reachability diagnostics");

  // Read from the live status, because the setter below does not take the connection limit.
  const auto max = gateway::model_transfer_status().status.max_connections;
  gateway::set_model_transfer_status("ready", 8301, 8301, std::nullopt);
  auto ready = run("cmd:model_transfer_status", "null");
  ASSERT_TRUE(ready);
  // Comparing the serialized text pins the field order and the null detail as well. The doubled
  // braces are fmt's escape for single ones.
  EXPECT_EQ(pj::serialize(*ready),
            fmt::format(R"({{"state":"ready","configuredPort":8301,"boundPort":8301,"detail":null,)"
                        R"("activeConnections":{},"rejectedConnections":{},"maxConnections":{}}})",
                        gateway::model_transfer_status().active_connections,
                        gateway::model_transfer_status().rejected_connections, max));
  gateway::set_model_transfer_status("bind_failed", 8301, std::nullopt, "address in use");
  auto failed = run("cmd:model_transfer_status", "{}");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("boundPort"), nullptr);
  EXPECT_EQ(failed->at("detail"), "address in use");
  // The status lives outside the fixture, so without this call bind_failed would remain for later
  // tests in the same process.
  gateway::set_model_transfer_status("waiting_for_credentials", 8301, std::nullopt, std::nullopt);

  auto other = run("cmd:nope", "{}");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "unsupported command: cmd:nope");
}

TEST_F(ModelTransferModuleTest, PayloadsThatDoNotReadFailTheCommand) {
  // A port has 16 bits, at most 65535. 70000 must fail while the payload is read, not wrap round
  // to 70000 - 65536 = 4464.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"host":"h","port":1,"timeoutMs":5,"extra":1})", "unknown field `extra`"},
      {R"({"host":"h","port":1})", "missing field `timeoutMs`"},
      {R"({"host":"h","port":70000,"timeoutMs":5})", "70000"},
  };
  for (const auto& [payload, fragment] : cases) {
    auto out = run("cmd:probe_model_transfer", payload);
    ASSERT_FALSE(out) << payload;
    EXPECT_TRUE(out.error().to_string().starts_with("bad payload: ")) << out.error().to_string();
    EXPECT_NE(out.error().to_string().find(fragment), std::string::npos) << out.error().to_string();
  }
  // The positional form reads too (a refused host: nothing is sent).
  auto positional = run("cmd:probe_model_transfer", R"(["a/b", 1, 5])");
  ASSERT_TRUE(positional);
  // Refusal of the host shows that the array was read: "a/b" was taken as the host, by its
  // position.
  EXPECT_EQ(positional->at("code"), "invalid_address");
}

TEST_F(ModelTransferModuleTest, OutcomesAgainstLoopbackPeers) {
  {
    CannedPeer peer("HTTP/1.1 204 No Content\r\n\r\n");
    // The blanks around the host must be gone from both the detail and the Host header, which are
    // compared with the bare address below.
    const auto out = probe("  127.0.0.1 ", peer.port());
    const std::string address = fmt::format("127.0.0.1:{}", peer.port());
    EXPECT_EQ(out.at("code"), "available");
    EXPECT_EQ(text_of(out.at("detail")), address + " returned the model-transfer probe response");
    EXPECT_EQ(out.at("httpStatus"), 204);
    // The latency differs from run to run, so only its type is checked; Boost.JSON keeps signed
    // and unsigned integers as separate kinds.
    EXPECT_TRUE(out.at("latencyMs").is_uint64() || out.at("latencyMs").is_int64());
    EXPECT_EQ(peer.request(),
              fmt::format("GET /__zorv_model_transfer_probe__ HTTP/1.1\r\nHost: {}\r\n"
                          "Connection: close\r\n\r\n",
                          address));
  }
  {
    CannedPeer peer("HTTP/1.1 204 No Content\r\n\r\n", asio::ip::address_v6::loopback());
    // The brackets come off for the connection and return in the detail, where they separate the
    // address from the port.
    const auto out = probe("[::1]", peer.port());
    EXPECT_EQ(out.at("code"), "available");
    EXPECT_EQ(text_of(out.at("detail")),
              fmt::format("[::1]:{} returned the model-transfer probe response", peer.port()));
  }
  struct Canned {
    const char* name;
    std::string answer;
    std::string detail_end;
    pj::value status;
  };
  // Only the 404 carries a status that can be read, so only it fills httpStatus. 70000 does not
  // fit 16 bits and counts as an invalid response, and 5000 bytes without a blank line run past
  // the 4096 allowed for the head.
  const Canned canned[] = {
      {"404", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n",
       " returned 404 instead of HTTP 204", 404},
      {"garbage", "garbage\r\n\r\n", " returned an invalid HTTP response instead of HTTP 204",
       nullptr},
      {"closed at once", "", " returned an invalid HTTP response instead of HTTP 204", nullptr},
      {"status past 16 bits", "HTTP/1.1 70000 X\r\n\r\n",
       " returned an invalid HTTP response instead of HTTP 204", nullptr},
      {"endless head", std::string(5000, 'x'), " exceeds 4096 bytes", nullptr},
  };
  for (const auto& c : canned) {
    SCOPED_TRACE(c.name);
    CannedPeer peer(c.answer);
    const auto out = probe("127.0.0.1", peer.port());
    EXPECT_EQ(out.at("code"), "unexpected_http");
    // The detail begins with the address and a port that changes with each peer, so only its end
    // is compared.
    EXPECT_TRUE(std::string(out.at("detail").as_string()).ends_with(c.detail_end))
        << out.at("detail");
    EXPECT_EQ(out.at("httpStatus"), c.status);
  }

  // A port with nothing listening.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    // Borrows a port from the system and gives it back at the end of the block, so that nothing
    // listens there when the probe connects.
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = gone.local_endpoint().port();
  }
  const auto refused = probe("127.0.0.1", closed_port);
  EXPECT_EQ(refused.at("code"), "connection_refused");
  EXPECT_TRUE(std::string(refused.at("detail").as_string())
                  .starts_with(fmt::format("cannot connect to 127.0.0.1:{}: ", closed_port)));
  EXPECT_EQ(refused.at("httpStatus"), nullptr);
}

// A peer that never answers: one whose accept queue is full (the connect stalls) and one that
// takes the connection but says nothing (the read stalls). Either runs into the clamped limit and
// is a time-out, not a network error.
TEST_F(ModelTransferModuleTest, PeersThatStallTimeOutAtTheClampedLimit) {
  asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // On Linux a backlog of 0 still admits one pending connection. The filler takes that place and
  // is never accepted, so the probe's connect gets no answer.
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  // The system completes the handshake without any accept call, so here the connect succeeds and
  // it is the read that waits.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  for (const auto* stalled : {&full, &silent}) {
    const std::uint16_t port = stalled->local_endpoint().port();
    SCOPED_TRACE(port);
    // Asks for 5 ms, which is raised to the lower limit; the detail must name the 100 ms really
    // waited.
    const auto out = probe("127.0.0.1", port, 5);
    EXPECT_EQ(out.at("code"), "timeout");
    EXPECT_EQ(text_of(out.at("detail")),
              fmt::format("127.0.0.1:{} did not answer within 100 ms", port));
    EXPECT_EQ(out.at("httpStatus"), nullptr);
  }
}

// A limit out of range moves to the nearer bound and is not refused, so a probe asking for 5 or
// 60000 ms still runs.
TEST(ProbeTimeoutTest, ClampedTo100msAnd10s) {
  EXPECT_EQ(gateway::clamp_probe_timeout_ms(5), 100u);
  EXPECT_EQ(gateway::clamp_probe_timeout_ms(60000), 10000u);
  EXPECT_EQ(gateway::clamp_probe_timeout_ms(2500), 2500u);
}

TEST_F(ModelTransferModuleTest, RefusedHostsAndNamesThatDoNotResolve) {
  // One character more than the 253 that normalize_probe_host accepts below.
  const std::string long_name(254, 'a');
  const std::vector<std::string> hosts = {"bad host?x", "http://peer", "peer/x",   "peer#x",
                                          "",           "   ",         "a\u3000b", long_name};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    const auto out = probe(host, 8301);
    EXPECT_EQ(out.at("code"), "invalid_address");
    EXPECT_EQ(text_of(out.at("detail")), "host must be a bare IP address or DNS name");
    EXPECT_EQ(out.at("httpStatus"), nullptr);
  }
  EXPECT_EQ(gateway::normalize_probe_host(" peer-7 "), "peer-7");
  EXPECT_EQ(gateway::normalize_probe_host("[::1]"), "::1");
  EXPECT_EQ(gateway::normalize_probe_host(std::string(253, 'a')), std::string(253, 'a'));

  // A label over 63 bytes is refused by the resolver itself: no query leaves the machine.
  const std::string unresolvable = std::string(64, 'a') + ".example";
  // At 64 + 8 = 72 characters the name passes the host check, so the failure comes from resolving
  // and is a dns_error, not an invalid_address.
  const auto out = probe(unresolvable, 8301);
  EXPECT_EQ(out.at("code"), "dns_error");
  EXPECT_TRUE(std::string(out.at("detail").as_string())
                  .starts_with(fmt::format("cannot resolve {}:8301: ", unresolvable)))
      << out.at("detail");
}

}  // namespace
}  // namespace zorv::model_transfer
