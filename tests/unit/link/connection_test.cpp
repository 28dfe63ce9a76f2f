// The controller WebSocket against the Python test controller: the pinned mutual-TLS connect and
// its upgrade, incoming frames and their limits, and the writer with its pings and time limit.
#include "link/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/event_queue.h"
#include "support/log_capture.h"
#include "support/test_controller.h"
#include "support/test_pki.h"
#include "support/test_support.h"
#include "trust/identity.h"

namespace zorv::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TestController;
using Kind = Frame::Kind;

// The exact warning the writer logs when it gives up. Tests compare it with the whole list that
// WarnCapture recorded, so new wording or a second warning from the same target fails them.
constexpr std::string_view kWriteFailed =
    "controller WebSocket write failed or timed out; reconnecting";

// Runs `op` on the runtime and waits for it, at most `guard` of real time.
template <class T>
T run(async::Runtime& rt, asio::awaitable<T> op, std::chrono::seconds guard = 60s) {
  // Each call gets a strand of its own, so the handlers of one operation never overlap, whichever
  // runtime thread picks them up.
  auto future = asio::co_spawn(asio::make_strand(rt.io()), std::move(op), asio::use_future);
  if (future.wait_for(guard) != std::future_status::ready) {
    throw std::runtime_error("operation did not end within the guard time");
  }
  // An exception thrown inside `op` comes out here and ends the test as a failure.
  return future.get();
}

asio::awaitable<void> settle_on_clock() {
  // Due at the manual clock's present: once it fires, every timer due earlier has fired too.
  co_await time::sleep_for(time::Clock::duration::zero());
  // Then a few milliseconds for what those timers woke (real time, bounded).
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await pause.async_wait(asio::use_awaitable);
}

// Lets the runtime act on the manual clock's present before a test looks at what did not happen.
void run_briefly_on(async::Runtime& rt) { run(rt, settle_on_clock()); }

// Warnings of the connection target, recorded while alive.
class WarnCapture {
 public:
  // The observer holds `this`, so the object has to stay where it is and outlive the registration.
  WarnCapture() {
    log::set_observer([this](const log::Record& r) {
      // Both level and target must match exactly. Records from elsewhere are dropped, which lets a
      // test require the recorded list to be empty or to hold exactly one line.
      if (r.level != log::Level::kWarn || r.target != "gpu_zorvane_worker::connection") return;
      // Records arrive on the thread that logs, usually a runtime thread, while the test thread
      // may be calling lines().
      std::lock_guard lock(mutex_);
      lines_.emplace_back(r.message);
    });
  }
  // Clears the observer before the mutex and the lines are destroyed, so that no later record
  // reaches a dead object.
  ~WarnCapture() { log::set_observer(nullptr); }
  // Returns a copy made under the lock, so the caller can compare it while more records arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Picks the refusal lines out of the captured log by exact text. If the wording changes, the limit
// test finds no refusals and fails its count.
constexpr std::string_view kFrameRefused =
    "controller sent a frame the worker refuses; reconnecting";

// The timestamp is fixed, so two calls with the same arguments serialize to the same text. The
// tests rely on this when they compare a received frame with `write_ws_message(message("first"))`.
// An empty text still puts the "text" key in the payload.
WsMessage message(std::string type, std::string payload_text = "") {
  boost::json::object payload;
  payload["text"] = payload_text;
  return WsMessage{.type = std::move(type),
                   .request_id = std::nullopt,
                   .payload = payload,
                   .timestamp = 1700000000000};
}

// The controller reports headers as an array of name and value pairs with their spelling kept. The
// match is case-sensitive and the first one wins. A missing header gives a marker text, so the
// comparison fails readably instead of throwing.
std::string header(const TestController::Event& connected, std::string_view name) {
  for (const auto& h : connected.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
  }
  return "<absent>";
}

// A loopback TCP listener on a free port, in plain sockets (no TLS).
struct PlainListener {
  int fd = -1;
  std::uint16_t port = 0;
  PlainListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel to choose a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listen succeeds, the kernel completes TCP handshakes by itself, so a client can connect
    // before or without an accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      throw std::runtime_error("listener failed");
    }
    // Reads back the port the kernel chose; `len` goes in as the buffer size and comes out as the
    // address size.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PlainListener() { close(); }
  // Tests call this early to get a port that refuses connections; `port` keeps its value. Setting
  // fd to -1 stops the destructor from closing the same number again, which might by then belong
  // to another file.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Shared setup for the tests: the test thread drives the controller and blocks in run(), while
// coroutines execute on `rt_`. A TestController built on a directory leaves the worker's identity
// there, so it must be created before config_from() reads that directory.
class ConnectionTest : public ::testing::Test {
 protected:
  // Turns load and configuration errors into exceptions, because here they mean broken setup and
  // not the behaviour under test.
  std::shared_ptr<const tls::ClientConfig> config_from(const std::filesystem::path& identity) {
    auto loaded = identity_store(identity);
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    auto config = session_client_config(*loaded);
    if (!config) throw std::runtime_error(config.error().to_string());
    return *config;
  }

  // `host` is used both in the URL and as the name to connect to. It returns the result unopened
  // so that tests can examine failures; open() is the variant that throws.
  ConnectResult connect(const TestController& ctl, std::string host = "127.0.0.1",
                        std::shared_ptr<const tls::ClientConfig> config = nullptr) {
    // The default identity is the one in "identity", whichever controller is passed. Connecting to
    // a controller with another directory therefore presents a foreign pin.
    if (!config) config = config_from(dir_ / "identity");
    return run(rt_, websocket_connect(ctl.url(host), host, ctl.port(), config));
  }

  // Connects and waits until the controller has the connection.
  std::shared_ptr<Connection> open(TestController& ctl) {
    auto conn = connect(ctl);
    if (!conn) throw std::runtime_error(conn.error().to_string());
    // Returning before this event could let a test command the controller while it has no
    // connection to act on yet.
    ctl.wait_event("connected");
    return *conn;
  }

  // The inner limit follows the manual clock if a test holds one, and then does not pass by
  // itself; the real-time guard in run() still ends the wait.
  Frame read(Connection& conn) {
    auto frame = run(rt_, async::with_timeout(conn.read_frame(), 60s));
    if (!frame) throw std::runtime_error("no frame within 60 s");
    return std::move(*frame);
  }

  // Declared before the runtime, so it is destroyed after it: coroutines that still run never lose
  // the directory under them.
  test::TempDir dir_;
  async::Runtime rt_{2};
};

// ---- connect --------------------------------------------------------------------------------

TEST_F(ConnectionTest, MutualTlsUpgradeSendsExactlyTheListedHeaders) {
  TestController ctl(dir_ / "identity");
  auto conn = connect(ctl);
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto seen = ctl.wait_event("connected");
  EXPECT_EQ(seen.at("path").as_string(), "/ws/worker");
  EXPECT_EQ(seen.at("client_cn").as_string(), "worker-test-1");  // the client certificate
  EXPECT_TRUE(seen.at("alpn").is_null());                        // no ALPN offered
  EXPECT_TRUE(seen.at("sni").is_null());                         // an IP literal is not sent
  std::vector<std::string> names;
  for (const auto& h : seen.at("headers").as_array()) {
    names.emplace_back(h.as_array()[0].as_string());
  }
  // Header order is not part of the check, but the set is: comparing the full sorted list makes an
  // extra header fail as surely as a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(header(seen, "Host"), "127.0.0.1:" + std::to_string(ctl.port()));
  EXPECT_EQ(header(seen, "Connection"), "Upgrade");
  EXPECT_EQ(header(seen, "Upgrade"), "websocket");
  EXPECT_EQ(header(seen, "Sec-WebSocket-Version"), "13");
  auto key = crypto::from_base64(header(seen, "Sec-WebSocket-Key"));
  ASSERT_TRUE(key);
  // The WebSocket standard asks for a random 16-byte value here, sent as base64.
  EXPECT_EQ(key->size(), 16u);

  // Both directions carry text frames.
  ASSERT_TRUE(run(rt_, (*conn)->send_text("hello controller")));
  auto frame = ctl.next_frame();
  EXPECT_EQ(frame.at("opcode").as_string(), "text");
  EXPECT_EQ(frame.at("text").as_string(), "hello controller");
  ctl.act({{"send_text", "hello worker"}});
  auto got = read(**conn);
  EXPECT_EQ(got.kind, Kind::kText);
  EXPECT_EQ(got.data, "hello worker");

  // By name: the name goes out as server name indication and in Host.
  auto by_name = connect(ctl, "localhost");
  ASSERT_TRUE(by_name) << by_name.error().to_string();
  auto named = ctl.wait_event("connected");
  EXPECT_EQ(named.at("sni").as_string(), "localhost");
  EXPECT_EQ(header(named, "Host"), "localhost:" + std::to_string(ctl.port()));
}

// Both controllers make their own identity, and connect() uses the first one's against the second.
// The server's chain then lacks the pinned key, and the connect must fail in TLS, before an
// upgrade.
TEST_F(ConnectionTest, RotatedControllerCaFailsWithThePinText) {
  TestController enrolled_with(dir_ / "identity");
  TestController rotated(dir_ / "rotated");
  auto conn = connect(rotated);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is<StartupError::Tls>()) << conn.error().to_string();
  const std::string text = conn.error().to_string();
  EXPECT_TRUE(text.starts_with("tls: ")) << text;
  EXPECT_NE(text.find("SPKI pin not found in server chain"), std::string::npos) << text;
  // The kind travels with the error: callers act on it, never on the text.
  EXPECT_EQ(std::get<StartupError::Tls>(conn.error().v).cause,
            StartupError::Tls::Cause::kPinNotFound);
}

// The error kind tells how far a connect got: Io for the TCP connect, Tls for the handshake,
// WebSocket for the upgrade.
TEST_F(ConnectionTest, FailuresAreReportedByStage) {
  TestController ctl(dir_ / "identity");

  PlainListener closed;
  const std::uint16_t refused_port = closed.port;
  // Binding and then closing yields a port with nobody listening, so loopback refuses at once
  // instead of timing out.
  closed.close();
  auto refused = run(rt_, websocket_connect("wss://127.0.0.1/ws/worker", "127.0.0.1", refused_port,
                                            config_from(dir_ / "identity")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StartupError::Io>());
  EXPECT_EQ(refused.error().to_string(),
            "io: connect to 127.0.0.1:" + std::to_string(refused_port) + ": Connection refused");

  // The controller requires a client certificate.
  auto anonymous = tls::build_pinned_client_config(ctl.pin(), std::nullopt);
  ASSERT_TRUE(anonymous);
  auto no_cert = connect(ctl, "127.0.0.1", *anonymous);
  ASSERT_FALSE(no_cert);
  // Both kinds are correct. In TLS 1.3 the client can finish its handshake before the server
  // rejects the missing certificate, so the alert may surface only while the upgrade answer is
  // read.
  EXPECT_TRUE(no_cert.error().is<StartupError::Tls>() ||
              no_cert.error().is<StartupError::WebSocket>())
      << no_cert.error().to_string();
  if (const auto* tls_error = std::get_if<StartupError::Tls>(&no_cert.error().v)) {
    // A rejected client must not look like a pin mismatch, since callers act on the cause.
    EXPECT_EQ(tls_error->cause, StartupError::Tls::Cause::kOther);
  }

  TestController refusing(dir_ / "refusing", {.script = R"({"connections": [{"status": 403}]})"});
  auto declined = run(rt_, websocket_connect(refusing.url(), "127.0.0.1", refusing.port(),
                                             config_from(dir_ / "refusing")));
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().is<StartupError::WebSocket>());
  EXPECT_TRUE(declined.error().to_string().starts_with("websocket: "))
      << declined.error().to_string();
  EXPECT_NE(declined.error().to_string().find("403"), std::string::npos);
  EXPECT_EQ(refusing.wait_event("refused").at("status").as_int64(), 403);
}

// A refusal whose chunk framing never ends: the upgrade stops reading at its limit instead of
// keeping all of it, and a trailer field never grows to where the WebSocket library throws.
TEST_F(ConnectionTest, AnUpgradeAnswerThatNeverEndsFailsAtTheReadLimit) {
  // The values are raw JSON pasted into the script, so the quotes around trailer belong to the
  // text.
  for (const std::string kind : {"true", "\"trailer\""}) {
    SCOPED_TRACE(kind);
    // The length keeps the two directories apart: `true` has 4 characters and `"trailer"` with its
    // quotes has 9, giving endless-4 and endless-9.
    const auto dir = dir_ / ("endless-" + std::to_string(kind.size()));
    TestController endless(
        dir, {.script = R"({"connections": [{"status": 503, "endless_refusal": )" + kind + "}]}"});
    auto declined =
        run(rt_, websocket_connect(endless.url(), "127.0.0.1", endless.port(), config_from(dir)));
    ASSERT_FALSE(declined);
    EXPECT_TRUE(declined.error().is<StartupError::WebSocket>());
    EXPECT_EQ(declined.error().to_string(), "websocket: upgrade of " + endless.url() +
                                                " failed: upgrade response exceeds 61440 bytes");
  }
}

TEST_F(ConnectionTest, IdentityTextsThatCannotMakeAConfiguration) {
  auto good = test::pki::make_chain();
  WorkerIdentity identity;
  identity.ca_pem = good.root.pem();
  identity.cert_pem = good.leaf.pem();
  identity.key_pem = good.leaf_key.pkcs8_pem();
  // The unchanged identity must work first; each later failure then comes from the single field
  // that was altered.
  ASSERT_TRUE(session_client_config(identity));

  // Each error names the file at fault.
  const std::filesystem::path dir = "/srv/identity";
  auto no_ca = identity;
  // Well-formed PEM whose content is three zero bytes, so the base64 decodes but no certificate
  // can be parsed from it.
  no_ca.ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(session_client_config(no_ca, dir).error().to_string(),
            "identity store: persisted CA has no SPKI: /srv/identity/ca.pem");
  auto rsa_form = identity;
  // A usable RSA key in the older PEM form. The error is about the encoding, not about the key
  // type.
  rsa_form.key_pem = test::pki::make_key(test::pki::KeyKind::kRsa2048).traditional_pem();
  EXPECT_EQ(session_client_config(rsa_form, dir).error().to_string(),
            "identity store: persisted key not PKCS#8: /srv/identity/key.pem");
  auto no_chain = identity;
  no_chain.cert_pem = "";
  EXPECT_EQ(session_client_config(no_chain, dir).error().to_string(),
            "identity store: client certificate chain is empty: /srv/identity/cert.pem");
  auto other_key = identity;
  // This key is valid and in the right form but does not belong to the certificate. It fails as a
  // Tls error and not as an identity store error.
  other_key.key_pem = test::pki::make_key().pkcs8_pem();
  auto mismatch = session_client_config(other_key);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<StartupError::Tls>());
}

TEST_F(ConnectionTest, TriesEachAddressInTurn) {
  TestController ctl(dir_ / "identity");
  PlainListener first;
  const std::uint16_t dead = first.port;
  first.close();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // The refused address comes first, so success proves that the connect went on to the second one.
  std::vector<asio::ip::tcp::endpoint> addresses = {{loopback, dead}, {loopback, ctl.port()}};
  auto conn = run(rt_, websocket_connect_addresses(ctl.url(), "127.0.0.1", addresses,
                                                   config_from(dir_ / "identity")));
  ASSERT_TRUE(conn) << conn.error().to_string();

  std::vector<asio::ip::tcp::endpoint> none_answer = {{loopback, dead}, {loopback, dead}};
  auto failed = run(rt_, websocket_connect_addresses(ctl.url(), "127.0.0.1", none_answer,
                                                     config_from(dir_ / "identity")));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Connection refused"), std::string::npos);
  // With no address there is no socket error to report, so the empty list has a text of its own.
  auto empty = run(
      rt_, websocket_connect_addresses(ctl.url(), "127.0.0.1", {}, config_from(dir_ / "identity")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "io: could not resolve to any address");
}

TEST_F(ConnectionTest, ServerNameIndication) {
  // An empty `sent` means that no name goes out, as for IP literals with or without brackets. Text
  // that is neither an address nor a valid host name falls back to "localhost": the last case has
  // a 64-character label, one over the DNS limit of 63. An underscore and a trailing dot are
  // accepted.
  struct Case {
    std::string host;
    std::string sent;
  } cases[] = {
      {"controller.example", "controller.example"},
      {"localhost", "localhost"},
      {"ctl_01.lan.", "ctl_01.lan."},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"not a host", "localhost"},
      {"-bad.example", "localhost"},
      {"", "localhost"},
      {std::string(64, 'a') + ".example", "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_server_name(c.host), c.sent) << c.host;
}

// A connect dropped while the server says nothing closes the TCP connection it had opened.
TEST_F(ConnectionTest, DroppedConnectClosesWhatItOpened) {
  TestController ctl(dir_ / "identity");  // only for the identity
  time::ManualClock clock;
  // The kernel accepts the TCP connection, but nothing ever answers the TLS hello, so the attempt
  // hangs in the handshake.
  PlainListener silent;
  auto config = config_from(dir_ / "identity");
  // Started without run(), because the test thread must accept the connection and move the clock
  // while the attempt is pending.
  auto attempt = asio::co_spawn(
      asio::make_strand(rt_.io()),
      async::with_timeout(
          websocket_connect("wss://127.0.0.1/ws/worker", "127.0.0.1", silent.port, config), 10s),
      asio::use_future);
  // Returns once the TCP connection exists, so the clock below moves when there is really
  // something to close.
  const int accepted = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  clock.advance(10s);
  ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(attempt.get());  // timed out
  // Real-time limit for recv: if the worker leaves the socket open, recv returns -1 after 60 s and
  // the check fails instead of hanging.
  timeval guard{60, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char buf[4096];
  ssize_t n;
  // Skips the handshake bytes the client had already sent. The loop ends with 0 on an orderly
  // close and with -1 on a timeout or a reset.
  while ((n = ::recv(accepted, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the connection was not closed: " << std::strerror(errno);
  ::close(accepted);
}

// ---- reading --------------------------------------------------------------------------------

TEST_F(ConnectionTest, FrameAndMessageLimits) {
  TestController ctl(dir_ / "identity");
  constexpr std::int64_t kMiB = 1 << 20;
  // Each case sends frames on a new connection and expects one message or one refusal. The 20 MiB
  // message passes although it exceeds the 16 MiB frame limit, because the two limits are
  // separate. Four 16 MiB parts reach exactly 64 MiB, 67108864 bytes, and one more byte goes over.
  // Where `payload` is 0, the announced length alone must cause the refusal.
  struct Case {
    const char* name;
    std::vector<boost::json::object> frames;
    std::optional<std::size_t> text_size;  // none: the read must fail
    const char* error_part = "";
  } cases[] = {
      {"one frame at the frame limit",
       {{{"send_frame", {{"opcode", "text"}, {"length", 16 * kMiB}}}}},
       16 * kMiB},
      {"a 20 MiB message in two frames",
       {{{"send_frame", {{"opcode", "text"}, {"fin", false}, {"length", 10 * kMiB}}}},
        {{"send_frame", {{"opcode", "cont"}, {"length", 10 * kMiB}}}}},
       20 * kMiB},
      {"a frame one byte over the limit",
       {{{"send_frame", {{"opcode", "text"}, {"length", 16 * kMiB + 1}, {"payload", 0}}}}},
       std::nullopt,
       "WebSocket frame of 16777217 bytes exceeds the 16777216-byte frame limit"},
      {"a frame announcing 2^63-1 bytes",
       {{{"send_frame",
          {{"opcode", "binary"}, {"length", std::int64_t{0x7fffffffffffffff}}, {"payload", 0}}}}},
       std::nullopt,
       "exceeds the 16777216-byte frame limit"},
      {"a message one byte over the message limit",
       {{{"send_frame", {{"opcode", "text"}, {"fin", false}, {"length", 16 * kMiB}}}},
        {{"send_frame", {{"opcode", "cont"}, {"fin", false}, {"length", 16 * kMiB}}}},
        {{"send_frame", {{"opcode", "cont"}, {"fin", false}, {"length", 16 * kMiB}}}},
        {{"send_frame", {{"opcode", "cont"}, {"fin", false}, {"length", 16 * kMiB}}}},
        {{"send_frame", {{"opcode", "cont"}, {"length", 1}}}}},
       std::nullopt,
       "WebSocket message of 67108865 bytes exceeds the 67108864-byte message limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("reason");
    auto conn = open(ctl);
    // Does not wait for the controller to finish, since the worker may refuse and end the
    // connection before everything is sent.
    for (const auto& f : c.frames) ctl.act_nowait(f);
    auto got = read(*conn);
    std::vector<std::string> refusals;
    for (const auto& line : log.lines()) {
      if (line.message == kFrameRefused) refusals.push_back(line.field);
    }
    if (c.text_size) {
      EXPECT_EQ(got.kind, Kind::kText) << got.data.substr(0, 200);
      EXPECT_EQ(got.data.size(), *c.text_size);
      // The controller fills payloads with the letter a, so another byte would show damage where
      // frames were joined.
      EXPECT_EQ(got.data.find_first_not_of('a'), std::string::npos);
      EXPECT_TRUE(refusals.empty());
    } else {
      EXPECT_EQ(got.kind, Kind::kEnd);
      EXPECT_NE(got.data.find(c.error_part), std::string::npos) << got.data;
      // The end is lasting: a further read reports it again and does not block.
      EXPECT_EQ(read(*conn).kind, Kind::kEnd);
      // The end of the session names its reason in the log.
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_NE(refusals[0].find(c.error_part), std::string::npos) << refusals[0];
    }
  }
}

TEST_F(ConnectionTest, ControlFramesAndTheEndOfTheStream) {
  TestController ctl(dir_ / "identity");
  {
    auto conn = open(ctl);
    ctl.act({{"send_ping", "are you there"}});
    auto ping = read(*conn);
    // The caller sees the ping even though the library answers it, so a session can count it as a
    // sign of life.
    EXPECT_EQ(ping.kind, Kind::kPing);
    EXPECT_EQ(ping.data, "are you there");
    auto pong = ctl.next_frame();  // answered by the library
    EXPECT_EQ(pong.at("opcode").as_string(), "pong");
    EXPECT_EQ(pong.at("data_hex").as_string(), crypto::hex(std::string_view("are you there")));

    ctl.act({{"send_binary_hex", "00ff10"}});
    auto binary = read(*conn);
    EXPECT_EQ(binary.kind, Kind::kBinary);
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // string at once.
    EXPECT_EQ(binary.data, std::string("\x00\xff\x10", 3));

    ctl.act({{"close", {{"code", 4401}, {"reason", "revoked"}}}});
    auto close = read(*conn);
    EXPECT_EQ(close.kind, Kind::kClose);
    EXPECT_EQ(close.close_code, 4401);
    EXPECT_EQ(close.data, "revoked");
    EXPECT_EQ(read(*conn).kind, Kind::kEnd);
    auto echoed = ctl.next_frame();  // the closing handshake is answered
    EXPECT_EQ(echoed.at("opcode").as_string(), "close");
    EXPECT_EQ(echoed.at("close_code").as_int64(), 4401);
  }
  {
    auto conn = open(ctl);
    ctl.act({{"close", boost::json::object{}}});
    auto close = read(*conn);
    EXPECT_EQ(close.kind, Kind::kClose);
    // 1005 is the standard's code for a close frame without a status. It is never sent on the
    // wire; the receiving side fills it in.
    EXPECT_EQ(close.close_code, 1005);
    EXPECT_EQ(close.data, "");
  }
  {
    auto conn = open(ctl);
    ctl.act({{"drop", true}});
    auto end = read(*conn);
    EXPECT_EQ(end.kind, Kind::kEnd);
    // A connection lost without a close frame gives kEnd with a reason, not kClose.
    EXPECT_FALSE(end.data.empty());
  }
}

TEST_F(ConnectionTest, AnAbandonedReadLosesNothing) {
  TestController ctl(dir_ / "identity");
  auto conn = open(ctl);
  // The connection is passed as a parameter, so the coroutine keeps its own copy. A capture would
  // live in the lambda object, which is gone before the coroutine ends.
  auto abandoned = async::spawn(
      rt_.executor(),
      [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        co_await c->read_frame();
      }(conn),
      "reader");
  abandoned.abort();  // runs after the read has parked: both go through the task's strand
  // Waits until the first reader is gone, so the text sent next can only be meant for the second
  // read.
  run(rt_, abandoned.join());
  ctl.act({{"send_text", "after the abort"}});
  auto got = read(*conn);
  EXPECT_EQ(got.kind, Kind::kText);
  EXPECT_EQ(got.data, "after the abort");
}

// ---- the writer ------------------------------------------------------------------------------

struct Outbound {
  explicit Outbound(std::size_t capacity = kOutboundQueueCapacity)
      : queue(std::make_shared<OutboundQueue>(capacity)) {}
  std::shared_ptr<OutboundQueue> queue;
  EventSender sender() const { return queue; }
  OutboundReceiver receiver() const { return OutboundReceiver(queue); }
};

TEST_F(ConnectionTest, WriterSendsTheQueueInOrderAndStopsQuietlyWhenItCloses) {
  TestController ctl(dir_ / "identity");
  auto conn = open(ctl);
  time::ManualClock clock;  // no ping falls due
  WarnCapture warnings;
  Outbound out;
  // The last text holds a non-ASCII letter, a quote and a backslash, so JSON escaping is covered
  // on the way out.
  std::vector<WsMessage> sent = {message("worker:register", "a"), message("worker:gpu_inventory"),
                                 message("worker:images_event", "\u00e9\"\\")};
  sent[1].request_id = "r-1";
  for (const auto& m : sent) ASSERT_EQ(out.queue->try_send(m), async::SendResult::kQueued);
  auto writer = async::spawn(rt_.executor(), ws_writer_task(conn, 10s, out.receiver()), "writer");
  for (const auto& m : sent) {
    auto frame = ctl.next_frame();
    EXPECT_EQ(frame.at("opcode").as_string(), "text");
    EXPECT_EQ(frame.at("text").as_string(), write_ws_message(m));
  }
  // Closing the queue is the normal way to stop the writer, so it must end without a warning.
  out.queue->close();
  run(rt_, writer.join());
  EXPECT_TRUE(warnings.lines().empty());
}

// A backlog larger than one write's batch leaves in several gathered writes: every frame whole,
// in queue order, none lost at a batch's edge.
TEST_F(ConnectionTest, WriterSendsABacklogInGatheredWritesInOrder) {
  TestController ctl(dir_ / "identity");
  auto conn = open(ctl);
  time::ManualClock clock;
  Outbound out;
  std::vector<WsMessage> sent;
  std::size_t bytes = 0;
  // Goes on until the backlog exceeds three batches by 1000 bytes, so one gathered write cannot
  // carry it.
  for (int i = 0; bytes < 3 * kWriteBatchBytes + 1000; ++i) {
    // The index makes every text unique, so a lost or swapped frame shows. The padding varies from
    // 0 to 699 letters, so batch edges fall at different places: i = 701 gives "701p".
    sent.push_back(message("worker:stats", std::to_string(i) + std::string(i % 700, 'p')));
    bytes += write_ws_message(sent.back()).size();
    ASSERT_EQ(out.queue->try_send(sent.back()), async::SendResult::kQueued);
  }
  auto writer = async::spawn(conn->executor(), ws_writer_task(conn, 10s, out.receiver()), "writer");
  for (const auto& m : sent) {
    auto frame = ctl.next_frame();
    ASSERT_EQ(frame.at("opcode").as_string(), "text");
    ASSERT_EQ(frame.at("text").as_string(), write_ws_message(m));
  }
  out.queue->close();
  run(rt_, writer.join());
}

TEST_F(ConnectionTest, WriterPingsEveryPeriod) {
  TestController ctl(dir_ / "identity");
  auto conn = open(ctl);
  time::ManualClock clock;
  Outbound out;
  auto tx = out.sender();
  auto writer = async::spawn(rt_.executor(), ws_writer_task(conn, 10s, out.receiver()), "writer");
  // Frames leave in order, so a message that arrives without a ping before it shows that no
  // ping was due when it was sent.
  tx->try_send(message("first"));
  EXPECT_EQ(ctl.next_frame().at("text").as_string(), write_ws_message(message("first")));
  // One millisecond short of the 10 s period. The second message must arrive with no ping before
  // it; the next millisecond makes the ping due.
  clock.advance(9999ms);
  run_briefly_on(rt_);
  tx->try_send(message("second"));
  EXPECT_EQ(ctl.next_frame().at("text").as_string(), write_ws_message(message("second")));
  clock.advance(1ms);
  auto ping = ctl.next_frame();
  EXPECT_EQ(ping.at("opcode").as_string(), "ping");
  EXPECT_EQ(ping.at("size").as_int64(), 0);
  clock.advance(10s);
  EXPECT_EQ(ctl.next_frame().at("opcode").as_string(), "ping");
  // Arriving directly after the ping, this shows that one elapsed period produced one ping and no
  // more.
  tx->try_send(message("third"));
  EXPECT_EQ(ctl.next_frame().at("text").as_string(), write_ws_message(message("third")));
  // The queue is still open, so the writer would not end by itself; the abort comes before the
  // join for that reason.
  writer.abort();
  run(rt_, writer.join());
}

// A controller that does not read, with a small receive buffer: a large frame cannot leave.
constexpr const char* kSmallReceiveBuffer = R"({"rcvbuf": 65536})";
// 32 MiB is far more than the 64 KiB receive buffer and the usual socket buffers can take in, so
// the write stays pending. The 16 MiB frame limit tested above concerns what the worker reads.
constexpr std::size_t kStuckFrameBytes = std::size_t{32} << 20;

TEST_F(ConnectionTest, WriterSendsADuePingBeforeAWaitingMessage) {
  TestController ctl(dir_ / "identity", {.script = kSmallReceiveBuffer});
  auto conn = open(ctl);
  time::ManualClock clock;
  ctl.act({{"stop_reading", true}});
  // With room for one message, a second send completes only after the writer has taken the first.
  Outbound out(1);
  auto tx = out.sender();
  ASSERT_EQ(tx->try_send(message("big", std::string(kStuckFrameBytes, 'b'))),
            async::SendResult::kQueued);
  auto writer = async::spawn(rt_.executor(), ws_writer_task(conn, 10s, out.receiver()), "writer");
  // Room comes back once the writer has taken the big message: it is writing it now.
  ASSERT_EQ(run(rt_, tx->send(message("waiting"))), async::SendResult::kQueued);
  clock.advance(10s);  // the ping falls due while the big frame is stuck
  ctl.act({{"resume_reading", true}});
  auto big = ctl.next_frame();
  // The frame is larger than the text alone because the JSON around it is sent too.
  EXPECT_GT(big.at("size").as_int64(), static_cast<std::int64_t>(kStuckFrameBytes));
  // The ping fell due after "waiting" was queued and still leaves first. It cannot cut into the
  // big frame, so it goes out right after it.
  EXPECT_EQ(ctl.next_frame().at("opcode").as_string(), "ping");
  EXPECT_EQ(ctl.next_frame().at("text").as_string(), write_ws_message(message("waiting")));
  writer.abort();
  run(rt_, writer.join());
}

TEST_F(ConnectionTest, WriterGivesUpOnAPeerThatStopsReadingAfterThreePeriods) {
  TestController ctl(dir_ / "identity", {.script = kSmallReceiveBuffer});
  auto conn = open(ctl);
  time::ManualClock clock;
  WarnCapture warnings;
  ctl.act({{"stop_reading", true}});
  Outbound out(1);
  auto tx = out.sender();
  ASSERT_EQ(tx->try_send(message("big", std::string(kStuckFrameBytes, 'b'))),
            async::SendResult::kQueued);
  auto writer = async::spawn(rt_.executor(), ws_writer_task(conn, 10s, out.receiver()), "writer");
  // Taken (and its 30 s counted) before the room for this one came back.
  ASSERT_EQ(run(rt_, tx->send(message("never sent"))), async::SendResult::kQueued);
  // The limit is three ping periods, 3 x 10 s = 30 s. At 29 s the writer must still be trying; the
  // last second ends it.
  clock.advance(29s);
  run_briefly_on(rt_);
  EXPECT_FALSE(writer.finished());
  clock.advance(1s);
  run(rt_, writer.join());
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{std::string(kWriteFailed)});
  // The writer's end closed the queue: producers' sends fail from now on.
  EXPECT_EQ(tx->try_send(message("late")), async::SendResult::kClosed);
}

TEST_F(ConnectionTest, WriterEndsWhenAWriteFails) {
  TestController ctl(dir_ / "identity");
  auto conn = open(ctl);
  time::ManualClock clock;
  WarnCapture warnings;
  Outbound out;
  auto tx = out.sender();
  auto writer = async::spawn(rt_.executor(), ws_writer_task(conn, 10s, out.receiver()), "writer");
  ctl.act({{"drop", true}});
  // Writes into a connection the peer has reset fail soon; the queue closes with the writer.
  int sent = 0;
  // The first sends may still succeed, because the kernel accepts data until it learns of the
  // reset. The loop ends when the writer has failed and closed the queue, and the bound turns a
  // writer that never notices into a test failure.
  while (run(rt_, tx->send(message("into the void", std::string(4096, 'v')))) ==
         async::SendResult::kQueued) {
    ASSERT_LT(++sent, 100000);
  }
  run(rt_, writer.join());
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{std::string(kWriteFailed)});
}

// The reader's automatic pongs and the writer's frames share one stream; the controller must
// see every frame whole.
TEST_F(ConnectionTest, PongsAndMessagesNeverInterleave) {
  TestController ctl(dir_ / "identity", {.quiet = true});
  auto conn = open(ctl);
  Outbound out;
  auto tx = out.sender();
  // On the connection's strand, as a session runs it: the writer's sends take no hop there.
  auto writer = async::spawn(conn->executor(), ws_writer_task(conn, 1h, out.receiver()), "writer");
  constexpr int kMessages = 500;
  constexpr int kPings = 200;
  for (int i = 0, p = 0; i < kMessages; ++i) {
    ASSERT_EQ(run(rt_, tx->send(message("worker:stats", std::string(8192, 's')))),
              async::SendResult::kQueued);
    // Pings go out at every second message, from i = 0 to i = 398, which makes 200. They overlap
    // the first 400 messages.
    if (i % 2 == 0 && p < kPings) {
      // Not waiting for the controller keeps pings arriving while messages are being written,
      // which is the overlap under test.
      ctl.act_nowait({{"send_ping", std::to_string(p++)}});
    }
  }
  auto texts = ctl.act({{"wait_frames", {{"count", kMessages}, {"opcode", "text"}}}});
  auto pongs = ctl.act({{"wait_frames", {{"count", kPings}, {"opcode", "pong"}}}});
  // Exact counts, so that a lost or doubled frame fails as well as a broken one.
  EXPECT_EQ(pongs.at("counts").at("text").as_int64(), kMessages);
  EXPECT_EQ(pongs.at("counts").at("pong").as_int64(), kPings);
  // A frame cut by another one breaks the framing for the controller, which reports it as an event
  // among those still pending.
  for (const auto& e : ctl.pending()) {
    EXPECT_NE(e.at("event").as_string(), "protocol_error") << boost::json::serialize(e);
  }
  writer.abort();
  run(rt_, writer.join());
}

}  // namespace
}  // namespace zorv::ws
