#include "gateway/data_gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <variant>

#include "../common/async/async_test_util.h"
#include "common/async/async.h"
#include "common/log/log.h"
#include "gateway/credential_reload.h"
#include "gateway/ports.h"
#include "gateway/registry_v2.h"
#include "gateway/relay.h"
#include "gateway_test_support.h"
#include "support/sockets.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "support/worker_pki.h"
#include "trust/identity.h"

namespace zorv::gateway {
namespace {

namespace pki = test::pki;
namespace stdfs = std::filesystem;
using test::ScopedEnv;
using tcp = boost::asio::ip::tcp;

using test_support::write_file;

// Log records of the gateway, with a wait for one to arrive.
class GatewayLog {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::string error;
    std::string port;
  };

  GatewayLog() {
    log::configure(*log::parse_filter("info,gpu_zorvane_worker::gateway=debug"), log::Format::kText,
                   false);
    log::set_observer([this](const log::Record& r) {
      if (r.target != kServeTarget) return;
      Line line{r.level, std::string(r.message), {}, {}};
      for (const auto& f : r.fields) {
        std::string text;
        if (const auto* s = std::get_if<std::string>(&f.value.v)) text = *s;
        if (const auto* i = std::get_if<std::int64_t>(&f.value.v)) text = std::to_string(*i);
        if (const auto* u = std::get_if<std::uint64_t>(&f.value.v)) text = std::to_string(*u);
        if (f.key == "error") line.error = text;
        if (f.key == "port") line.port = text;
      }
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    });
  }
  ~GatewayLog() {
    log::set_observer(nullptr);
    log::configure(*log::parse_filter("info"), log::Format::kText, false);
  }

  std::optional<Line> wait_for(std::string_view message,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    std::optional<Line> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        if (line.message == message) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blocking TLS client in the test thread.
struct Exchange {
  bool handshake_ok = false;
  std::string server_cert;  // DER
  std::string alpn;
  std::string response;  // everything read until the server closed
};

struct ClientCert {
  const pki::Key* key = nullptr;
  const pki::Cert* cert = nullptr;
};

// Reads one response, or with `to_close` everything until the server closes.
Exchange tls_exchange(std::uint16_t port, const std::string& request, ClientCert client = {},
                      bool to_close = false) {
  Exchange out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  if (client.cert != nullptr) {
    SSL_CTX_use_certificate(ctx.get(), client.cert->x509.get());
    SSL_CTX_use_PrivateKey(ctx.get(), client.key->pkey.get());
  }
  int fd = test::connect_to(port);
  if (fd < 0) return out;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    out.handshake_ok = true;
    if (X509* cert = SSL_get1_peer_certificate(ssl.get())) {
      out.server_cert = pki::Cert{std::shared_ptr<X509>(cert, X509_free)}.der();
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      // One response: the head, then Content-Length bytes of body.
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
        out.response.append(buf, n);
        if (to_close) continue;
        const std::size_t head_end = out.response.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t length = 0;
        const std::string head = lower(out.response.substr(0, head_end));
        const std::size_t at = head.find("content-length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (out.response.size() >= head_end + 4 + length) break;
      }
    }
  }
  ERR_clear_error();
  ::close(fd);
  return out;
}

const std::string kEngineRequest =
    "GET /engine/1/x HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";

class DataGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    auto [key, cert] = ca_.server_leaf();
    server_cert_ = cert;
    write_file(dir_ / "data_gateway_key.pem", key.pkcs8_pem());
    write_file(dir_ / "data_gateway_cert.pem", cert.pem());
    IdentityMeta meta{"w-self", "org", "gpu", "2031-01-01T00:00:00Z", "pin", "wss://c:1/ws/worker"};
    write_file(dir_ / "identity.json", write_identity_meta_json(meta));
    write_file(dir_ / "key.pem", pki::make_key().pkcs8_pem());
    write_file(dir_ / "cert.pem", ca_.leaf().second.pem());
    write_file(dir_ / "ca.pem", ca_.cert.pem());
  }

  void TearDown() override { stop(); }

  void start() { task_ = async::spawn(runtime_.executor(), run_data_gateway(), "data-gateway"); }

  void stop() {
    task_.abort();
    auto joined = async::with_timeout(task_.join(), std::chrono::seconds(10));
    EXPECT_TRUE(runtime_.block_on(std::move(joined)));
  }

  bool wait_bound() {
    for (int i = 0; i < 100 && bound_data_port() == 0; ++i) {
      auto woken =
          async::with_timeout(bound_data_port_notify().notified(), std::chrono::milliseconds(200));
      runtime_.block_on(std::move(woken));
    }
    return bound_data_port() == port_;
  }

  test::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
  std::uint16_t port_ = 0;
  ScopedEnv identity_env_{"ZORV_IDENTITY_DIR", tmp_.path().string()};
  ScopedEnv no_handover_{"ZORV_HANDOVER_GENERATION", std::nullopt};
  ScopedEnv enabled_{"ZORV_DATA_GATEWAY", std::nullopt};
  std::optional<ScopedEnv> port_env_;
  pki::WorkerCa ca_;
  pki::Cert server_cert_;
  GatewayLog log_;
  async::Runtime runtime_{2};
  async::TaskHandle task_;
};

TEST_F(DataGatewayTest, DisabledGatewayLogsAndEnds) {
  ScopedEnv off("ZORV_DATA_GATEWAY", "Off");
  start();
  runtime_.block_on(task_.join());
  EXPECT_TRUE(log_.wait_for("data gateway disabled (ZORV_DATA_GATEWAY=off)"));
  EXPECT_EQ(bound_data_port(), 0);
}

TEST_F(DataGatewayTest, WaitsForTheDataTokenThenServes) {
  port_env_.emplace("ZORV_DATA_PORT", std::to_string(port_));
  start();
  // The token comes only once the gateway has looked and found none.
  ASSERT_TRUE(log_.wait_for("waiting for the data gateway's credentials from the controller"));
  EXPECT_EQ(bound_data_port(), 0);
  write_file(dir_ / "data_token", "tok\n");
  ASSERT_TRUE(wait_bound());
  auto listening = log_.wait_for("data gateway listening on https://0.0.0.0");
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->port, std::to_string(port_));
  // The wait was told once, before the listener bound.
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "waiting for the data gateway's credentials from the controller");
  EXPECT_EQ(lines[0].port, std::to_string(port_));
  EXPECT_EQ(lines[1].message, "data gateway listening on https://0.0.0.0");

  auto out = tls_exchange(port_, kEngineRequest);
  ASSERT_TRUE(out.handshake_ok);
  EXPECT_EQ(out.server_cert, server_cert_.der());
  EXPECT_EQ(out.alpn, "http/1.1");
  EXPECT_TRUE(out.response.starts_with("HTTP/1.1 401 ")) << out.response;
  EXPECT_NE(lower(out.response).find("content-type: application/json"), std::string::npos)
      << out.response;
  EXPECT_TRUE(out.response.ends_with(
      R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})"))
      << out.response;

  // The right token passes the check (and reaches the relay).
  auto authorised =
      tls_exchange(port_,
                   "GET /engine/1/x HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer tok\r\n"
                   "Connection: close\r\n\r\n");
  EXPECT_EQ(authorised.response.find("missing or invalid data token"), std::string::npos)
      << authorised.response;

  // Aborting the task closes the listener at once and takes the port back.
  stop();
  EXPECT_EQ(bound_data_port(), 0);
  EXPECT_FALSE(tls_exchange(port_, kEngineRequest).handshake_ok);
}

TEST_F(DataGatewayTest, PortInUseFailsTheAttemptAndRestarts) {
  ::zorv::test::TestIo io;
  tcp::acceptor squatter(io.context(), tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  port_ = squatter.local_endpoint().port();
  port_env_.emplace("ZORV_DATA_PORT", std::to_string(port_));
  write_file(dir_ / "data_token", "tok");
  start();
  auto failed = log_.wait_for("data gateway failed — restarting in 5s");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::kError);
  EXPECT_EQ(failed->port, std::to_string(port_));
  EXPECT_EQ(failed->error, fmt::format("bind 0.0.0.0:{}: {}", port_,
                                       std::make_error_code(std::errc::address_in_use).message()));
  EXPECT_EQ(bound_data_port(), 0);
}

TEST_F(DataGatewayTest, ClientCertificatesAndReloadedLeaf) {
  port_env_.emplace("ZORV_DATA_PORT", std::to_string(port_));
  write_file(dir_ / "data_token", "tok");
  start();
  ASSERT_TRUE(wait_bound());

  auto [worker_key, worker_cert] = ca_.leaf({"zorv://worker/w-9?org=o"});
  EXPECT_TRUE(tls_exchange(port_, kEngineRequest, {&worker_key, &worker_cert})
                  .response.starts_with("HTTP/1.1 401 "));
  pki::WorkerCa stranger;
  auto [other_key, other_cert] = stranger.leaf({"zorv://worker/w-9?org=o"});
  auto refused = tls_exchange(port_, kEngineRequest, {&other_key, &other_cert});
  EXPECT_EQ(refused.response, "");

  // A new certificate is presented after the reload signal, without a restart.
  auto [key, cert] = ca_.server_leaf("gateway-2");
  write_file(dir_ / "data_gateway_key.pem", key.pkcs8_pem());
  write_file(dir_ / "data_gateway_cert.pem", cert.pem());
  data_gateway_reload_signal().notify_one();
  ASSERT_TRUE(log_.wait_for("data gateway: server leaf reloaded"));
  EXPECT_EQ(tls_exchange(port_, kEngineRequest).server_cert, cert.der());
  EXPECT_EQ(bound_data_port(), port_);
}

// One connection served directly, to see the traffic class its socket gets.
class GatewayConnectionTest : public DataGatewayTest {
 protected:
  std::shared_ptr<const ServerTlsConfig> make_tls() {
    auto inner = build_worker_client_verifier(ca_.cert.pem());
    auto [key, cert] = ca_.server_leaf();
    auto leaf = load_server_leaf(cert.pem(), key.pkcs8_pem());
    auto holder = std::make_shared<LeafHolder>(*leaf);
    return *build_server_tls_config(reloading_resolver(holder),
                                    std::make_shared<ReloadingClientVerifier>(*inner));
  }

  static std::shared_ptr<GatewayContext> make_context() {
    auto context = std::make_shared<GatewayContext>();
    context->data_token = std::make_shared<Holder<std::string>>("tok");
    context->metrics_scrape_token =
        std::make_shared<Holder<std::optional<std::string>>>(std::nullopt);
    context->source_node_id = std::make_shared<Holder<std::string>>("w-self");
    context->upstream = make_relay_client();
    return context;
  }

  struct TrafficClass {
    int priority = -1;
    int tos = -1;
    friend bool operator==(const TrafficClass&, const TrafficClass&) = default;
  };

  TrafficClass served_class(ClientCert client) {
    auto tls = make_tls();
    auto context = make_context();
    tcp::acceptor acceptor(runtime_.io(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::optional<Exchange> exchange;
    std::thread peer([&] { exchange = tls_exchange(port, kEngineRequest, client); });
    tcp::socket socket = acceptor.accept();
    const int watched = ::dup(socket.native_handle());
    auto slot = try_acquire_slot(data_gateway_listener_settings(), "data_gateway");
    EXPECT_TRUE(slot);
    auto served =
        async::spawn(runtime_.executor(),
                     serve_data_gateway_connection(std::move(socket), std::move(*slot),
                                                   data_gateway_listener_settings(), tls, context),
                     "connection");
    peer.join();
    runtime_.block_on(served.join());
    EXPECT_TRUE(exchange->response.starts_with("HTTP/1.1 401 ")) << exchange->response;
    TrafficClass out;
    socklen_t len = sizeof out.priority;
    ::getsockopt(watched, SOL_SOCKET, SO_PRIORITY, &out.priority, &len);
    len = sizeof out.tos;
    ::getsockopt(watched, IPPROTO_IP, IP_TOS, &out.tos, &len);
    ::close(watched);
    return out;
  }
};

TEST_F(GatewayConnectionTest, WorkerPeersGetTheLowTrafficClass) {
  auto [worker_key, worker_cert] = ca_.leaf({"zorv://worker/w-9?org=o"});
  using Class = TrafficClass;
  EXPECT_EQ(served_class({&worker_key, &worker_cert}), (Class{1, 0x20}));
  EXPECT_EQ(served_class({}), (Class{6, 0x88}));
  // A certificate of the worker CA that names no worker is another client.
  auto [plain_key, plain_cert] = ca_.leaf();
  EXPECT_EQ(served_class({&plain_key, &plain_cert}), (Class{6, 0x88}));
}

TEST_F(GatewayConnectionTest, SilentClientIsDroppedAtTheHandshakeTimeOut) {
  ::zorv::test::TestIo io;
  time::ManualClock clock;
  ListenerSettings& settings = data_gateway_listener_settings();
  const auto active_before = settings.counters.active_connections.load();
  tcp::acceptor acceptor(io.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket silent(io.context());
  silent.connect(acceptor.local_endpoint());
  tcp::socket socket = acceptor.accept();
  auto slot = try_acquire_slot(settings, "data_gateway");
  ASSERT_TRUE(slot);
  EXPECT_EQ(settings.counters.active_connections.load(), active_before + 1);
  auto served = async::spawn(io.get_executor(),
                             serve_data_gateway_connection(std::move(socket), std::move(*slot),
                                                           settings, make_tls(), make_context()),
                             "connection");
  async::test_util::run_briefly(io);  // the handshake waits and its time limit is armed
  clock.advance(settings.tls_handshake_timeout - std::chrono::milliseconds(1));
  async::test_util::run_briefly(io);
  EXPECT_FALSE(served.finished()) << "dropped before the handshake time-out";
  EXPECT_FALSE(log_.wait_for("data-gateway TLS handshake timed out", std::chrono::seconds(0)));
  EXPECT_EQ(settings.counters.active_connections.load(), active_before + 1);

  clock.advance(std::chrono::milliseconds(2));
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return served.finished(); }));
  auto line = log_.wait_for("data-gateway TLS handshake timed out", std::chrono::seconds(0));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log::Level::kDebug);
  EXPECT_EQ(settings.counters.active_connections.load(), active_before);
  // The server closed the connection.
  char byte;
  boost::system::error_code ec;
  silent.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

// The token is checked on the head: a client without it gets its refusal at once, never a
// 100 Continue, and the gateway reads none of the body it announced. Relayed calls take up to
// 64 MiB; registry routes take no body, and a method the registry refuses is refused (405, or 404
// while the registry is off) before the body's size is looked at.
TEST_F(DataGatewayTest, HeadIsCheckedBeforeAnyBodyByte) {
  port_env_.emplace("ZORV_DATA_PORT", std::to_string(port_));
  write_file(dir_ / "data_token", "tok");
  start();
  ASSERT_TRUE(wait_bound());
  const std::string big = "Content-Length: 67108865\r\nExpect: 100-continue\r\n\r\n";
  const std::string payload_too_large = "HTTP/1.1 413 ";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    bool closes = true;
    bool registry_on = false;
  };
  const Case cases[] = {
      {"no token, 100-continue", "POST /engine/1/x HTTP/1.1\r\nHost: gw\r\n" + big,
       "HTTP/1.1 401 "},
      {"wrong token, 100-continue",
       "POST /engine/1/x HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer nope\r\n" + big,
       "HTTP/1.1 401 "},
      {"token, 100-continue",
       "POST /engine/1/x HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer tok\r\n" + big,
       payload_too_large},
      {"token, small body sent at once (no engine on the port)",
       "POST /engine/1/x HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer tok\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 404 ", false},
      {"registry off, chunked body",
       "POST /v2/x/blobs/uploads/ HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 404 "},
      {"registry on, chunked body",
       "POST /v2/x/blobs/uploads/ HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 405 ", true, true},
      {"registry on, PUT of a large body, 100-continue",
       "PUT /v2/x/manifests/latest HTTP/1.1\r\nHost: gw\r\n" + big, "HTTP/1.1 405 ", true, true},
      {"registry on, GET with a body", "GET /v2/ HTTP/1.1\r\nHost: gw\r\n" + big, payload_too_large,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_lan_registry_enabled(c.registry_on);
    auto out = tls_exchange(port_, c.request);
    ASSERT_TRUE(out.handshake_ok);
    EXPECT_TRUE(out.response.starts_with(c.status)) << out.response;
    EXPECT_EQ(out.response.find("100 Continue"), std::string::npos) << out.response;
    if (c.closes) {
      EXPECT_NE(lower(out.response).find("connection: close"), std::string::npos) << out.response;
    }
  }
  set_lan_registry_enabled(false);
  auto too_large = tls_exchange(
      port_, "POST /engine/1/x HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer tok\r\n" + big);
  EXPECT_TRUE(
      too_large.response.ends_with(R"("type":"gateway_error","code":"payload_too_large"}})"))
      << too_large.response;
}

// A body whose framing the gateway would have to guess is refused with the connection closed,
// so what was sent as its body never reaches a route as a request of its own.
TEST_F(DataGatewayTest, BodyOfAnUnreadableTransferCodingIsNeverServed) {
  port_env_.emplace("ZORV_DATA_PORT", std::to_string(port_));
  write_file(dir_ / "data_token", "tok");
  start();
  ASSERT_TRUE(wait_bound());
  const std::string smuggled =
      "GET /engine/1/smuggled HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";
  for (const std::string coding : {"chunked, identity", "identity", "gzip, chunked"}) {
    SCOPED_TRACE(coding);
    auto out = tls_exchange(port_,
                            "POST /engine/1/x HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer tok\r\n"
                            "Transfer-Encoding: " +
                                coding + "\r\n\r\n" + smuggled,
                            {}, true);
    ASSERT_TRUE(out.handshake_ok);
    EXPECT_TRUE(out.response.starts_with("HTTP/1.1 400 ")) << out.response;
    EXPECT_NE(lower(out.response).find("connection: close"), std::string::npos) << out.response;
    EXPECT_EQ(out.response.find("HTTP/1.1", 1), std::string::npos) << out.response;
  }
}

}  // namespace
}  // namespace zorv::gateway
