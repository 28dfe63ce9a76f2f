/*
 * Exercises the HTTPS client that posts enrollment requests to the controller, the parser for
 * controller addresses, and the mapping from HTTP errors to startup errors. The fixture pairs a
 * scripted TLS server with an async runtime: a test scripts the next answer, calls post(), then
 * inspects the result and often the request the server recorded. The client coroutine runs on the
 * runtime while the test thread blocks on a future. The address and error mapping tests are plain
 * tables and need no server.
 */
#include "link/controller_https.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/async/runtime.h"
#include "trust/csr.h"
#include "support/renew_server.h"
#include "support/test_pki.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
namespace pki = test::pki;
namespace bj = boost::json;

constexpr std::size_t kCap = kControllerResponseCap;

// Launches the coroutine on a strand of its own, so its handlers do not overlap even if several
// threads drive the io context. An exception that escapes the coroutine is stored in the future
// and comes out of wait().
template <class T>
std::future<T> start(async::Runtime& rt, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(a),
                               boost::asio::use_future);
}

// A result that does not come within a minute of real time is a hang, reported as such.
template <class T>
T wait(std::future<T>& f) {
  if (f.wait_for(60s) != std::future_status::ready) {
    // Aborts after recording the failure: there is no T to return, and unwinding would destroy a
    // client that the pending coroutine may still use.
    ADD_FAILURE() << "no result within 60 s";
    std::abort();
  }
  return f.get();
}

// A port on loopback where nothing listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel pick a free one at bind, and getsockname reads it back. The
  // socket never listens, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Members are destroyed in reverse order, so the runtime goes before the server its coroutines
// talk to.
class ControllerHttps : public ::testing::Test {
 protected:
  // The worker's client identity, issued by the server's CA.
  std::shared_ptr<const tls::ClientConfig> client_config(bool with_identity = true) {
    // Stays empty when no identity is wanted; the server pin is set either way.
    std::optional<tls::ClientIdentity> identity;
    if (with_identity) {
      auto key = pki::make_key().pkcs8_pem();
      auto csr = build_csr_pem(key);
      EXPECT_TRUE(csr.has_value());
      // Kept to compare with the certificate the server saw. Each call with an identity overwrites
      // it, so it matches only the latest such config.
      cert_pem_ = server_.sign(*csr, 3600).certificate;
      identity = tls::ClientIdentity{tls::parse_pem_certificates(cert_pem_),
                                     *tls::parse_pem_private_key(key)};
    }
    auto config = tls::build_pinned_client_config(server_.pin(), identity);
    EXPECT_TRUE(config.has_value());
    return *config;
  }

  // Runs one POST to /renew and blocks until it ends. The client is a local, so the coroutine must
  // finish, through wait(), before this returns. Without a port the request goes to the scripted
  // server.
  std::expected<ControllerResponse, StartupError> post(
      std::shared_ptr<const tls::ClientConfig> config, std::string body = R"({"csr":"x"})",
      std::optional<std::uint16_t> port = {}) {
    ControllerHttpsClient client(std::move(config), 30s);
    auto f = start(rt_, client.post_json({"127.0.0.1", port.value_or(server_.port())}, "/renew",
                                         std::move(body)));
    return wait(f);
  }

  test::RenewServer server_;
  async::Runtime rt_{2};
  std::string cert_pem_;
};

// The reply uses 202 to show that a status other than 200 still comes back as a value, with its
// body.
TEST_F(ControllerHttps, PostsJsonOverMutualTlsOfferingOnlyHttp11) {
  server_.script(bj::object{{"status", 202}, {"reason", "Accepted"}, {"body", "queued"}});
  auto r = post(client_config(), R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "queued");

  auto request = server_.next_request();
  EXPECT_EQ(request.at("method").as_string(), "POST");
  EXPECT_EQ(request.at("path").as_string(), "/renew");
  EXPECT_EQ(test::RenewServer::header(request, "Content-Type"), "application/json");
  EXPECT_EQ(test::RenewServer::header(request, "Host"),
            "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(request.at("body").as_string(), R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----"})");
  // The server prefers h2; it can only have picked http/1.1 if that was all that was offered.
  EXPECT_EQ(request.at("alpn").as_string(), "http/1.1");
  ASSERT_TRUE(request.at("client_cert_pem").is_string());
  EXPECT_EQ(tls::parse_pem_certificates(request.at("client_cert_pem").as_string()).front(),
            tls::parse_pem_certificates(cert_pem_).front());
}

// What the worker reads back is capped at 1 MiB, head and body together, whichever way the body
// is delimited; at the cap it is read, one byte past it is refused.
TEST_F(ControllerHttps, RepliesAreCappedAtOneMiBCountingTheHead) {
  auto config = client_config();
  constexpr std::int64_t kHead = 2000;
  // What the head leaves for the body: 1048576 - 2000 = 1046576 bytes. A body of that size meets
  // the cap exactly, and one byte more passes it.
  constexpr std::int64_t kBudget = static_cast<std::int64_t>(kCap) - kHead;
  struct Case {
    const char* name;
    bj::object answer;
    bool fits;
  };
  // Chunk framing does not count towards the cap: the chunked body that fits already uses 2000 +
  // 1046576 bytes, so its size lines would push it over. The close-delimited reply declares no
  // length, so its excess shows only while reading.
  const Case cases[] = {
      {"body with Content-Length at the cap", {{"head_size", kHead}, {"body_size", kBudget}}, true},
      {"body with Content-Length past the cap",
       {{"head_size", kHead}, {"body_size", kBudget + 1}},
       false},
      // Nothing of the declared body is sent and the connection stays open: only a refusal
      // before reading gives an answer here.
      {"declared body of exactly 1 MiB", {{"content_length", kCap}, {"body_size", 0}}, false},
      {"head at the cap", {{"head_size", kCap}, {"body_size", 0}}, true},
      {"head past the cap", {{"head_size", kCap + 1}, {"body_size", 0}}, false},
      {"chunked body at the cap",
       {{"chunked", true}, {"chunk_size", 65536}, {"head_size", kHead}, {"body_size", kBudget}},
       true},
      {"chunked body past the cap",
       {{"chunked", true}, {"chunk_size", 65536}, {"head_size", kHead}, {"body_size", kBudget + 1}},
       false},
      {"close-delimited body past the cap",
       {{"no_length", true}, {"head_size", kHead}, {"body_size", kBudget + 1}},
       false},
  };
  for (const auto& k : cases) {
    server_.script(k.answer);
    auto r = post(config);
    // Takes this case's request off the server's record, so nothing is left over for the next
    // case.
    server_.next_request();
    if (k.fits) {
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().to_string();
      EXPECT_EQ(r->status, 200) << k.name;
      // as_int64 needs a signed value, which body_size is in each case. Boost.JSON stores an
      // unsigned value such as kCap as another kind, and as_int64 would throw on it.
      EXPECT_EQ(static_cast<std::int64_t>(r->body.size()), k.answer.at("body_size").as_int64())
          << k.name;
    } else {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_TRUE(r.error().is<StartupError::Io>()) << k.name;
      EXPECT_EQ(r.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB") << k.name;
    }
  }
}

TEST_F(ControllerHttps, ChunkedRepliesAreReassembled) {
  std::string body = R"({"certificate":"PEM","not_after":"2030-01-01T00:00:00Z","pad":")" +
                     std::string(100000, 'x') + "\"}";
  // The body is 63 + 100000 + 2 = 100065 bytes, which at 777 per chunk gives 128 full chunks and a
  // last one of 609. The size does not divide evenly, so a short final chunk is covered too.
  server_.script(bj::object{{"chunked", true}, {"chunk_size", 777}, {"body", body}});
  auto r = post(client_config());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->body, body);
}

TEST_F(ControllerHttps, SilentControllerTimesOutAfterTheTotalTimeOut) {
  // The 30 s limit is measured on this clock, so the test does not wait half a minute of real
  // time.
  time::ManualClock clock;
  server_.script(bj::object{{"silent", true}});
  ControllerHttpsClient client(client_config(), 30s);
  auto f = start(rt_, client.post_json({"127.0.0.1", server_.port()}, "/renew", "{}"));
  server_.next_request();  // the request is out; the server will never answer
  // At 29 s of 30 the call must still be pending. The 50 ms is real time, which gives a timeout
  // that fired too early a chance to show.
  clock.advance(29s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  // Brings the clock to exactly 30 s, where the limit already counts as reached.
  clock.advance(1s);
  auto r = wait(f);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<StartupError::Io>());
  EXPECT_EQ(std::get<StartupError::Io>(r.error().v).error.code, std::errc::timed_out);
  EXPECT_EQ(
      r.error().to_string(),
      fmt::format("io: POST https://127.0.0.1:{}/renew: timed out after 30s", server_.port()));
}

// The config pins the key of an unrelated root, so nothing in the server's chain can match it.
TEST_F(ControllerHttps, PinMismatchIsATlsErrorCarryingThePinText) {
  auto other_ca = pki::make_chain().root;
  auto other_pin = tls::spki_pin_of_certificate(other_ca.der());
  auto config = tls::build_pinned_client_config(*other_pin, std::nullopt);
  ASSERT_TRUE(config.has_value());
  auto r = post(*config);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StartupError::Tls>()) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().starts_with("tls: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("SPKI pin not found in server chain"), std::string::npos)
      << r.error().to_string();
  // The handshake fails before any HTTP is sent, so the server has no request on record.
  EXPECT_EQ(server_.pending_requests(), 0u);
}

TEST_F(ControllerHttps, TransportFailuresKeepTheirVariant) {
  auto with_identity = client_config();

  auto refused = post(with_identity, "{}", closed_port());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StartupError::Io>()) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("Connection refused"), std::string::npos)
      << refused.error().to_string();

  // The server closes instead of answering. The variant is WebSocket even though this is a plain
  // HTTPS call, so callers must not read it as proof that a WebSocket was in use.
  server_.script(bj::object{{"close", true}});
  auto closed = post(with_identity);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<StartupError::WebSocket>()) << closed.error().to_string();
  EXPECT_NE(closed.error().to_string().find("connection closed before the response was complete"),
            std::string::npos)
      << closed.error().to_string();

  // The controller wants a client certificate; without one the TLS layer fails.
  auto anonymous = post(client_config(/*with_identity=*/false));
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_TRUE(anonymous.error().is<StartupError::Tls>()) << anonymous.error().to_string();
}

TEST(ParseControllerUrl, HostAndPortOfEveryForm) {
  // With an address set, parsing must succeed and error is ignored; otherwise error is the whole
  // expected text.
  struct Case {
    std::string url;
    std::optional<ControllerAddress> address;
    std::string error;
  };
  // A url without a port gets 8443, but a colon with nothing after it is an error. Outer blanks
  // and the path are dropped. Ports 1 and 65535 pass and 65536 does not. A bracketed IPv6 address
  // is refused as a bad port.
  const Case cases[] = {
      {"wss://ctl.example:9443/ws/worker", ControllerAddress{"ctl.example", 9443}, ""},
      {"https://10.0.0.5", ControllerAddress{"10.0.0.5", 8443}, ""},
      {"  ws://ctl:1/x/y  ", ControllerAddress{"ctl", 1}, ""},
      {"http://ctl:65535", ControllerAddress{"ctl", 65535}, ""},
      {"ctl.lan", ControllerAddress{"ctl.lan", 8443}, ""},
      {"ctl.lan:8000/ws/worker", ControllerAddress{"ctl.lan", 8000}, ""},
      // Only the first matching prefix is removed.
      {"wss://wss://ctl", std::nullopt, "config: bad port in wss://wss://ctl"},
      {"wss://ctl:65536", std::nullopt, "config: bad port in wss://ctl:65536"},
      {"wss://ctl:", std::nullopt, "config: bad port in wss://ctl:"},
      {"wss://ctl:-1", std::nullopt, "config: bad port in wss://ctl:-1"},
      {"wss://ctl:12ab", std::nullopt, "config: bad port in wss://ctl:12ab"},
      {"wss://:9443", std::nullopt, "config: no host in wss://:9443"},
      {"wss:///ws/worker", std::nullopt, "config: no host in wss:///ws/worker"},
      {"", std::nullopt, "config: no host in "},
      {"wss://[::1]:9443", std::nullopt, "config: bad port in wss://[::1]:9443"},
  };
  for (const auto& k : cases) {
    auto r = parse_controller_url(k.url);
    if (k.address) {
      ASSERT_TRUE(r.has_value()) << k.url << ": " << r.error().to_string();
      EXPECT_EQ(*r, *k.address) << k.url;
    } else {
      ASSERT_FALSE(r.has_value()) << k.url;
      EXPECT_TRUE(r.error().is<StartupError::Config>()) << k.url;
      EXPECT_EQ(r.error().to_string(), k.error) << k.url;
    }
  }
}

// Each kind keeps its text behind the variant's prefix, except kTooLarge: its text is replaced by
// a fixed sentence, so the url and byte count are lost.
TEST(ClassifyHttpsError, VariantAndTextPerKind) {
  using Kind = http::Error::Kind;
  struct Case {
    http::Error error;
    std::string expected;
    // A plain function pointer is enough because the lambdas below capture nothing.
    bool (*variant)(const StartupError&);
  };
  auto is_io = [](const StartupError& e) { return e.is<StartupError::Io>(); };
  auto is_tls = [](const StartupError& e) { return e.is<StartupError::Tls>(); };
  auto is_ws = [](const StartupError& e) { return e.is<StartupError::WebSocket>(); };
  const Case cases[] = {
      {{Kind::kTimeout, std::make_error_code(std::errc::timed_out), "POST u: timed out after 30s"},
       "io: POST u: timed out after 30s",
       is_io},
      {{Kind::kTooLarge, {}, "POST u: response exceeds 1048576 bytes"},
       "io: enrollment HTTPS response exceeds 1 MiB",
       is_io},
      {{Kind::kTls, {}, "POST u: TLS handshake: certificate verify failed"},
       "tls: POST u: TLS handshake: certificate verify failed",
       is_tls},
      // The kind decides, never the words of the text.
      {{Kind::kProtocol, {}, "POST u: SPKI pin not found in server chain"},
       "websocket: POST u: SPKI pin not found in server chain",
       is_ws},
      {{Kind::kIo, std::make_error_code(std::errc::connection_reset), "POST u: reset"},
       "io: POST u: reset",
       is_io},
      {{Kind::kProtocol, {}, "POST u: bad version"}, "websocket: POST u: bad version", is_ws},
  };
  for (const auto& k : cases) {
    StartupError e = classify_https_error(k.error);
    EXPECT_TRUE(k.variant(e)) << k.expected;
    EXPECT_EQ(e.to_string(), k.expected);
  }
}

}  // namespace
}  // namespace zorv
