#include "gateway/model_transfer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <span>

#include "../common/async/async_test_util.h"
#include "common/crypto/crypto.h"
#include "common/http/client.h"
#include "gateway/grant.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/sockets.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "trust/identity.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::test_util::run_briefly;
using async::test_util::run_past_blocking_jobs;
using async::test_util::run_until;
using namespace std::chrono_literals;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

void write_identity(const std::filesystem::path& dir, const std::string& worker_id) {
  IdentityMeta meta{
      worker_id, "org", "worker", "2099-01-01T00:00:00Z", "pin", "wss://controller:443/ws/worker"};
  for (auto [name, text] :
       {std::pair<std::string, std::string>{"identity.json", write_identity_meta_json(meta)},
        {"key.pem", "key"},
        {"cert.pem", "cert"},
        {"ca.pem", "ca"}}) {
    ASSERT_TRUE(write_secret_file_atomic(dir / name, text).has_value());
  }
}

void write_identity(const TempDir& dir, const std::string& worker_id) {
  write_identity(dir.path(), worker_id);
}

// Rewrites the token with a modification time of its own, so that every write changes the stamp.
void write_token(const TempDir& dir, const std::string& text) {
  static long seconds = 1'700'000'000;
  auto path = dir.write("model_transfer_token", text);
  timespec times[2] = {{++seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The listener under test, with the environment pointing at a temp identity directory and port.
struct ListenerFixture {
  TempDir identity;
  std::uint16_t port = test::free_port();
  ScopedEnv dir_env{"ZORV_IDENTITY_DIR", identity.path().string()};
  ScopedEnv port_env{"ZORV_MODEL_TRANSFER_PORT", std::to_string(port)};
  ScopedEnv manifest_env{"ZORV_MANIFEST_PATH", (identity / "manifest.json").string()};
  ::zorv::test::TestIo io;
  async::TaskHandle task;

  // The record is process-wide: forget what an earlier test left in it.
  ListenerFixture() { set_model_transfer_status("not_started", 0, std::nullopt, std::nullopt); }
  void start() { task = async::spawn(io.get_executor(), run_model_transfer_listener(), "mt"); }
  ~ListenerFixture() {
    task.abort();
    run_until(io, [&] { return task.finished(); });
    // Lets the rotation task, aborted as the listener unwound, end before the io_context goes.
    run_briefly(io);
  }
  std::string state() { return model_transfer_status().status.state; }
};

// The port is closed until the token comes: said once, however many polls find no token.
TEST(ModelTransferListenerTest, WaitsForTheTokenSayingSoOnce) {
  ListenerFixture f;
  write_identity(f.identity, "w1");
  time::ManualClock clock;
  LogCapture capture("error");
  f.start();
  for (int i = 0; i < 8; ++i) {
    run_past_blocking_jobs(f.io);
    clock.advance(250ms);
  }
  run_past_blocking_jobs(f.io);
  auto snapshot = model_transfer_status();
  EXPECT_EQ(snapshot.status,
            (ModelTransferListenerStatus{"waiting_for_credentials", f.port, std::nullopt,
                                         model_transfer_max_conns(), std::nullopt}));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, log::Level::kInfo);
  EXPECT_EQ(capture.lines()[0].message, "waiting for the model transfer token from the controller");

  // A blank token is no token either; a real one is picked up at the next poll.
  write_token(f.identity, " \n");
  clock.advance(250ms);
  run_past_blocking_jobs(f.io);
  EXPECT_EQ(f.state(), "waiting_for_credentials");
  write_token(f.identity, "tok\n");
  // The next poll is armed only once the last read, on the pool, has ended: a single advance
  // can come before it. The clock goes on moving until the token is picked up.
  ASSERT_TRUE(run_until(f.io, [&] {
    if (f.state() == "ready") return true;
    clock.advance(50ms);
    return false;
  }));
  EXPECT_EQ(model_transfer_status().status.bound_port, f.port);
}

// A token the controller sent that could not be stored (a full state folder) opens the listener
// all the same: it is in force from memory.
TEST(ModelTransferListenerTest, ATokenThatCouldNotBeStoredOpensTheListener) {
  ListenerFixture f;
  test::SmallTmpfs disk(f.identity.path());
  ASSERT_TRUE(disk.mounted()) << disk.error();
  write_identity(f.identity, "w1");
  disk.fill();
  persist_gateway_credentials(f.identity.path(),
                              {std::nullopt, std::nullopt, std::nullopt, "tok-in-memory"});
  ASSERT_FALSE(std::filesystem::exists(f.identity / "model_transfer_token"));
  f.start();
  ASSERT_TRUE(run_until(f.io, [&] { return f.state() == "ready"; }));
  EXPECT_EQ(read_model_transfer_token(f.identity.path()), "tok-in-memory");
  f.task.abort();
  ASSERT_TRUE(run_until(f.io, [&] { return f.task.finished(); }));
  disk.make_room();
  EXPECT_TRUE(store_unstored_credentials(f.identity.path()));
}

TEST(ModelTransferListenerTest, UnreadableTokenIsLoggedOnceAndWaitedFor) {
  ListenerFixture f;
  write_identity(f.identity, "w1");
  // A folder where the token file belongs: there, but not readable as a file.
  std::filesystem::create_directory(f.identity / "model_transfer_token");
  time::ManualClock clock;
  LogCapture capture("error");
  f.start();
  ASSERT_TRUE(run_until(f.io, [&] {
    clock.advance(250ms);
    return capture.count("model transfer: token file unreadable, waiting") > 0;
  }));
  for (int i = 0; i < 8; ++i) {
    clock.advance(250ms);
    run_briefly(f.io);
  }
  EXPECT_EQ(f.state(), "waiting_for_credentials");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kWarn);
  EXPECT_NE(lines[0].field.find("model_transfer_token: not a regular file"), std::string::npos)
      << lines[0].field;

  std::filesystem::remove(f.identity / "model_transfer_token");
  write_token(f.identity, "tok");
  ASSERT_TRUE(run_until(f.io, [&] {
    clock.advance(250ms);
    return f.state() == "ready";
  }));
}

TEST(ModelTransferListenerTest, ServesHttpAndRefusesWithoutAGrant) {
  ListenerFixture f;
  write_identity(f.identity, "w1");
  write_token(f.identity, "tok");
  LogCapture capture("error");
  f.start();
  ASSERT_TRUE(run_until(f.io, [&] { return f.state() == "ready"; }));
  auto snapshot = model_transfer_status();
  EXPECT_EQ(snapshot.status.configured_port, f.port);
  EXPECT_EQ(snapshot.status.bound_port, f.port);
  EXPECT_EQ(snapshot.status.last_error, std::nullopt);
  EXPECT_EQ(capture.count("model transfer listener listening on http://0.0.0.0"), 1u);

  http::Client client(http::ClientOptions{});
  std::optional<std::expected<http::Response, http::Error>> answer;
  auto asking = [&]() -> asio::awaitable<void> {
    http::Request request;
    request.target = "/files/models/org/repo/main/config.json";
    auto sending = client.send("127.0.0.1", f.port, std::move(request));
    answer = co_await std::move(sending);
  };
  auto asked = async::spawn(f.io.get_executor(), asking(), "client");
  ASSERT_TRUE(run_until(f.io, [&] { return asked.finished(); }));
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? (*answer).error().text : "");
  const auto& response = **answer;
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(http::find_header(response.headers, "content-type"), "application/json");
  EXPECT_EQ(response.body,
            R"({"error":{"message":"missing or invalid data token","type":"gateway_error",)"
            R"("code":"unauthorized"}})");
}

TEST(ModelTransferListenerTest, PortTakenIsReportedAndRetried) {
  ListenerFixture f;
  write_identity(f.identity, "w1");
  write_token(f.identity, "tok");
  auto blocker =
      std::make_unique<tcp::acceptor>(f.io, tcp::endpoint(asio::ip::address_v4::any(), f.port));
  time::ManualClock clock;
  LogCapture capture("error");
  f.start();
  ASSERT_TRUE(run_until(f.io, [&] { return f.state() == "bind_failed"; }));
  auto status = model_transfer_status().status;
  EXPECT_EQ(status.bound_port, std::nullopt);
  ASSERT_TRUE(status.last_error);
  EXPECT_TRUE(status.last_error->starts_with(fmt::format("bind 0.0.0.0:{}: ", f.port)))
      << *status.last_error;
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "model transfer listener bind failed — retrying in 5s");
  EXPECT_EQ(fmt::format("bind 0.0.0.0:{}: {}", f.port, lines[0].field), *status.last_error);

  blocker.reset();
  clock.advance(4900ms);
  run_briefly(f.io);
  EXPECT_EQ(f.state(), "bind_failed");
  clock.advance(100ms);
  ASSERT_TRUE(run_until(f.io, [&] { return f.state() == "ready"; }));
}

TEST(ModelTransferListenerTest, IdentityMissingKeepsStartingWithTheError) {
  ListenerFixture f;
  write_token(f.identity, "tok");
  time::ManualClock clock;
  LogCapture capture("error");
  f.start();
  ASSERT_TRUE(
      run_until(f.io, [&] { return model_transfer_status().status.last_error.has_value(); }));
  auto status = model_transfer_status().status;
  EXPECT_EQ(status.state, "starting");
  EXPECT_TRUE(status.last_error->starts_with("worker identity unavailable: "));
  ASSERT_EQ(capture.count("model transfer identity unavailable"), 1u);
  EXPECT_EQ(capture.lines()[0].field, *status.last_error);

  write_identity(f.identity, "w1");
  clock.advance(3s);
  ASSERT_TRUE(run_until(f.io, [&] { return f.state() == "ready"; }));
}

TEST(ModelTransferRotationTest, ReplacesTokenAndIdentityOnChangeOnly) {
  TempDir dir;
  write_identity(dir, "w1");
  write_token(dir, "a");
  auto token = std::make_shared<Holder<std::string>>("a");
  auto source = std::make_shared<Holder<std::string>>("w1");
  ::zorv::test::TestIo io;
  time::ManualClock clock;
  LogCapture capture("error");
  auto task =
      async::spawn(io.get_executor(),
                   rotate_model_transfer_token(dir.path(), token, source,
                                               read_model_transfer_token_stamped(dir.path()).first),
                   "rotation");
  run_briefly(io);

  // New value, notified: rotated at once.
  write_token(dir, "b\n");
  model_transfer_reload_signal().notify_one();
  ASSERT_TRUE(run_until(io, [&] { return *token->load() == "b"; }));
  EXPECT_EQ(capture.count("model transfer token rotated"), 1u);

  // Same value with a new stamp, found by the 30 s pass: nothing logged. The identity change
  // in the same pass shows that the pass ran.
  write_token(dir, "b");
  write_identity(dir, "w2");
  // The notified pass may still be loading the identity on the pool; moving the clock a whole
  // period at every check reaches the timed pass whenever its wait began.
  ASSERT_TRUE(run_until(io, [&] {
    clock.advance(30s);
    return *source->load() == "w2";
  }));
  EXPECT_EQ(capture.count("model transfer token rotated"), 1u);
  EXPECT_EQ(capture.count("model transfer source identity reloaded"), 1u);

  // A removed token keeps the current one; when it comes back it is read again.
  std::filesystem::remove(dir / "model_transfer_token");
  write_identity(dir, "w3");
  model_transfer_reload_signal().notify_one();
  ASSERT_TRUE(run_until(io, [&] { return *source->load() == "w3"; }));
  EXPECT_EQ(*token->load(), "b");
  write_token(dir, "c");
  model_transfer_reload_signal().notify_one();
  ASSERT_TRUE(run_until(io, [&] { return *token->load() == "c"; }));
  EXPECT_EQ(capture.count("model transfer token rotated"), 2u);

  // Unreadable: the current token stays, one warning however many passes.
  std::filesystem::remove(dir / "model_transfer_token");
  std::filesystem::create_directory(dir / "model_transfer_token");
  // Each pass also reloads the identity: a new worker id shows that the pass has run.
  for (const char* id : {"w4", "w5", "w6"}) {
    write_identity(dir, id);
    model_transfer_reload_signal().notify_one();
    ASSERT_TRUE(run_until(io, [&] { return *source->load() == id; }));
  }
  EXPECT_EQ(capture.count("model transfer: token file unreadable, keeping the current"), 1u);
  EXPECT_EQ(*token->load(), "c");

  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
}

// A rotated token that cannot be stored is taken at the wake-up; storing it later changes
// nothing in force.
TEST(ModelTransferRotationTest, TakesATokenInForceFromMemory) {
  TempDir tmp;
  test::SmallTmpfs disk(tmp / "state");
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const auto dir = disk.path() / "identity";
  std::filesystem::create_directories(dir);
  write_identity(dir, "w1");
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "a"});
  auto token = std::make_shared<Holder<std::string>>("a");
  auto source = std::make_shared<Holder<std::string>>("w1");
  ::zorv::test::TestIo io;
  LogCapture capture("error");
  auto task = async::spawn(
      io.get_executor(),
      rotate_model_transfer_token(dir, token, source, read_model_transfer_token_stamped(dir).first),
      "rotation");
  run_briefly(io);

  disk.fill();
  persist_gateway_credentials(dir, {std::nullopt, std::nullopt, std::nullopt, "b"});
  ASSERT_TRUE(run_until(io, [&] { return *token->load() == "b"; }));
  EXPECT_EQ(test::read_file(dir / "model_transfer_token"), "a");
  EXPECT_EQ(capture.count("model transfer token rotated"), 1u);

  disk.make_room();
  ASSERT_TRUE(store_unstored_credentials(dir));
  write_identity(dir, "w2");
  model_transfer_reload_signal().notify_one();
  ASSERT_TRUE(run_until(io, [&] { return *source->load() == "w2"; }));
  EXPECT_EQ(*token->load(), "b");
  EXPECT_EQ(capture.count("model transfer token rotated"), 1u);
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
}

// A client of the listener from a loopback address of its own, reading until the server closes.
struct ListenerClient {
  explicit ListenerClient(asio::io_context& io) : socket(io) {}
  void connect(const tcp::endpoint& endpoint, const char* source) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(endpoint);
    asio::async_read(socket, asio::dynamic_buffer(state->received),
                     [state = state](boost::system::error_code ec, std::size_t) {
                       state->error = ec;
                       state->done = true;
                     });
  }
  void send(const std::string& request) { asio::write(socket, asio::buffer(request)); }
  std::size_t answers(std::string_view status) const {
    std::size_t n = 0;
    for (auto at = state->received.find(status); at != std::string::npos;
         at = state->received.find(status, at + 1)) {
      ++n;
    }
    return n;
  }
  struct State {
    std::string received;
    boost::system::error_code error;
    bool done = false;
  };
  tcp::socket socket;
  std::shared_ptr<State> state = std::make_shared<State>();
};

struct ModelTransferAcceptFixture {
  explicit ModelTransferAcceptFixture(std::uint64_t max) : settings(max) {
    context->token = std::make_shared<Holder<std::string>>("tok");
    context->source_node_id = std::make_shared<Holder<std::string>>("w1");
    tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::any(), 0));
    endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port());
    task = async::spawn(io.get_executor(),
                        accept_model_transfer_connections(std::move(acceptor), settings, context),
                        "accept");
  }
  ~ModelTransferAcceptFixture() {
    task.abort();
    run_until(io, [&] { return task.finished(); });
  }
  std::unique_ptr<ListenerClient> connect(const char* source) {
    auto client = std::make_unique<ListenerClient>(io.context());
    client->connect(endpoint, source);
    return client;
  }

  ::zorv::test::TestIo io;
  ListenerSettings settings;
  std::shared_ptr<ModelTransferContext> context = std::make_shared<ModelTransferContext>();
  tcp::endpoint endpoint;
  async::TaskHandle task;
};

std::string grant_for_w1() {
  const std::string payload = fmt::format(
      R"({{"sourceNodeId":"w1","destNodeId":"w2","kind":"models","hfRepo":"o/r","revision":"a",)"
      R"("expiresAt":{}}})",
      now_unix_millis() + 3'600'000);
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::string body = crypto::base64url(bytes(payload));
  return body + "." + crypto::base64url(crypto::hmac_sha256("tok", body));
}

// At the limit a newcomer takes the slot of the connection that has shown no grant: an idle
// client closed unanswered, counted and logged as a refusal (at the first, second and fourth)
// with the address it came from.
TEST(ModelTransferAcceptTest, AtTheLimitANewcomerTakesTheSlotOfOneWithoutAGrant) {
  ModelTransferAcceptFixture f(1);
  LogCapture capture("source");
  std::vector<std::unique_ptr<ListenerClient>> clients;
  clients.push_back(f.connect("127.0.0.2"));
  ASSERT_TRUE(run_until(f.io, [&] { return f.settings.counters.active_connections == 1; }));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    clients.push_back(f.connect("127.0.0.3"));
    auto& held = *clients[clients.size() - 2];
    ASSERT_TRUE(run_until(f.io, [&] { return held.state->done; }));
    EXPECT_EQ(held.state->error, asio::error::eof);
    EXPECT_EQ(held.state->received, "");
  }
  // The last one is served.
  clients.back()->send("GET /__zorv_model_transfer_probe__ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(run_until(f.io, [&] { return clients.back()->answers("HTTP/1.1 204") == 1; }));
  EXPECT_EQ(f.settings.counters.rejected_connections, 4u);
  EXPECT_EQ(f.settings.counters.active_connections, 1u);
  EXPECT_EQ(capture.count("listener saturated; connection rejected"), 3u);
  EXPECT_EQ(capture.lines()[0].fields.at("listener"), "model_transfer");
  EXPECT_EQ(capture.lines()[0].field, "127.0.0.2");
  EXPECT_EQ(capture.lines()[1].field, "127.0.0.3");

  clients.back()->socket.close();
  ASSERT_TRUE(run_until(f.io, [&] { return f.settings.counters.active_connections == 0; }));
  EXPECT_EQ(f.settings.permits.available(), 1u);
}

// The idle time-out runs from the connection's start, or from the end of its last request that
// carried a valid grant: probes and refused requests do not hold a connection past it.
TEST(ModelTransferAcceptTest, OnlyRequestsWithAGrantRenewTheIdleTimeOut) {
  time::ManualClock clock;
  ModelTransferAcceptFixture f(4);
  auto prober = f.connect("127.0.0.2");
  auto refused = f.connect("127.0.0.2");
  auto granted = f.connect("127.0.0.2");
  ASSERT_TRUE(run_until(f.io, [&] { return f.settings.counters.active_connections == 3; }));
  run_briefly(f.io);
  const std::string probe = "GET /__zorv_model_transfer_probe__ HTTP/1.1\r\n\r\n";
  prober->send(probe);
  refused->send("GET /files/models/x/y HTTP/1.1\r\nauthorization: Bearer forged.grant\r\n\r\n");
  ASSERT_TRUE(run_until(f.io, [&] {
    return prober->answers("HTTP/1.1 204") == 1 && refused->answers("HTTP/1.1 401") == 1;
  }));

  clock.advance(10s);
  run_briefly(f.io);
  prober->send(probe);
  granted->send("GET /files/models/x/y HTTP/1.1\r\nauthorization: Bearer " + grant_for_w1() +
                "\r\n\r\n");
  // With a grant the request passes the check and fails further on: no manifest here.
  ASSERT_TRUE(run_until(f.io, [&] {
    return prober->answers("HTTP/1.1 204") == 2 && granted->answers("HTTP/1.1 403") == 1;
  }));
  run_briefly(f.io);  // the server is back waiting for heads before the clock moves

  clock.advance(4999ms);
  run_briefly(f.io);
  EXPECT_FALSE(prober->state->done || refused->state->done || granted->state->done);
  clock.advance(2ms);
  ASSERT_TRUE(run_until(f.io, [&] { return prober->state->done && refused->state->done; }));
  run_briefly(f.io);
  EXPECT_FALSE(granted->state->done) << "its grant renewed the time-out";
  clock.advance(10s);
  ASSERT_TRUE(run_until(f.io, [&] { return granted->state->done; }));
}

// Clients that send a head announcing a body and then stall, or stop reading the answer, lose their
// slots when the time-outs run out; before that they hold them and newcomers are refused.
TEST(ModelTransferAcceptTest, StalledBodyAndStalledReaderLoseTheirSlots) {
  ::zorv::test::TestIo io;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  ListenerSettings settings(2);
  settings.body_read_timeout = 5s;
  settings.write_timeout = 7s;
  auto context = std::make_shared<ModelTransferContext>();
  context->token = std::make_shared<Holder<std::string>>("tok");
  context->source_node_id = std::make_shared<Holder<std::string>>("w1");
  time::ManualClock clock;
  auto task = async::spawn(
      io.get_executor(), accept_model_transfer_connections(std::move(acceptor), settings, context),
      "accept");

  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<tcp::socket>(io.context()));
    stalled.back()->connect(endpoint);
    asio::write(*stalled.back(),
                asio::buffer(std::string("POST /files/x HTTP/1.1\r\nContent-Length: 100\r\n\r\n")));
  }
  ASSERT_TRUE(run_until(io, [&] { return settings.counters.active_connections == 2; }));
  run_briefly(io);
  clock.advance(4999ms);
  run_briefly(io);
  EXPECT_EQ(settings.counters.active_connections, 2u) << "freed before the body time-out";
  clock.advance(2ms);
  ASSERT_TRUE(run_until(io, [&] { return settings.counters.active_connections == 0; }));
  for (auto& s : stalled) {
    char byte;
    boost::system::error_code ec;
    s->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "closed without an answer";
  }

  // A reader that never reads: pipelined requests fill the socket buffers with answers until the
  // write stalls, then the write time-out frees the slot.
  tcp::socket deaf(io.context());
  deaf.connect(endpoint);
  deaf.set_option(asio::socket_base::receive_buffer_size(4096));
  std::string many;
  for (int i = 0; i < 60000; ++i) many += "GET /files/x HTTP/1.1\r\n\r\n";
  asio::async_write(deaf, asio::buffer(many), [](boost::system::error_code, std::size_t) {});
  ASSERT_TRUE(run_until(io, [&] { return settings.counters.active_connections == 1; }));
  // The answers pile up until the server's write stalls: nothing moves in the meantime.
  run_briefly(io);
  for (int i = 0; i < 50; ++i) io.run_for(std::chrono::milliseconds(2));
  EXPECT_EQ(settings.counters.active_connections, 1u);
  // On a loaded machine the server may still be answering when the clock moves, and its stalled
  // write's time-out then starts later: move the clock past it again until the slot is freed.
  ASSERT_TRUE(run_until(io, [&] {
    if (settings.counters.active_connections == 0) return true;
    clock.advance(7001ms);
    return false;
  }));

  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
}

TEST(ModelTransferListenerTest, AbortClosesTheListeningSocket) {
  ListenerFixture f;
  write_identity(f.identity, "w1");
  write_token(f.identity, "tok");
  f.start();
  ASSERT_TRUE(run_until(f.io, [&] { return f.state() == "ready"; }));
  f.task.abort();
  ASSERT_TRUE(run_until(f.io, [&] { return f.task.finished(); }));
  // The port is free again.
  tcp::acceptor again(f.io);
  boost::system::error_code ec;
  again.open(tcp::v4());
  again.set_option(tcp::acceptor::reuse_address(true));
  again.bind(tcp::endpoint(asio::ip::address_v4::any(), f.port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace zorv::gateway
