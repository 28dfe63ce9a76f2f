// The worker's side of scripts/bench-wss: the controller WebSocket (src/connection.*) driven
// against the Python test controller, printing one JSON line of measurements.
//
//   zorv_wss_bench handshake --identity DIR --url URL --count N
//       N connects in a row (TCP, TLS with the client certificate, pin check, upgrade), each
//       closed at once; the time of each connect.
//   zorv_wss_bench send --identity DIR --url URL --count N --size BYTES [--via queue|direct]
//       N text frames of BYTES to a controller that answers "done" once it has them all.
//       queue: WsMessages through the outbound queue (2048) and the writer, as a session sends;
//       direct: the same text frames handed to the connection one after another.
//   zorv_wss_bench recv --identity DIR --url URL --count N --size BYTES
//       sends "go", then reads N text frames of BYTES that the controller writes at once.
//   zorv_wss_bench session-recv --identity DIR --url URL --count N --size BYTES
//       the same N frames (command envelopes) through the session's frame loop, router and
//       dispatcher, the answers going out through the outbound queue and the writer; the
//       controller's registration rejection after them ends the loop.
//
// Memory: the resident size just before connecting, and the process's peak resident size at the
// end. CPU: user plus system time of the process per message, from connected to done.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/notify.h"
#include "common/log/log.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "core/module.h"
#include "link/connection.h"
#include "link/router.h"
#include "link/session.h"
#include "modules/registry.h"
#include "trust/identity.h"

namespace {

namespace asio = boost::asio;
using namespace zorv;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "zorv_wss_bench: %s\n", why.c_str());
  std::exit(1);
}

// A "VmRSS" (resident now) or "VmHWM" (peak resident) line of /proc/self/status, KiB. (Not
// getrusage's maximum: Linux carries it over from the parent across exec.)
long status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      kib = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

long rss_kib() { return status_kib("VmRSS"); }
long peak_rss_kib() { return status_kib("VmHWM"); }

// User plus system time of the whole process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr auto kBenchKeepalive = std::chrono::seconds(10);

struct Args {
  std::string mode;
  std::string identity;
  std::string url;
  long count = 1000;
  std::size_t size = 256;
  std::string via = "queue";
};

Args parse(int argc, char** argv) {
  if (argc < 2) fail("usage: zorv_wss_bench handshake|send|recv --identity DIR --url URL ...");
  Args a;
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--identity") {
      a.identity = value;
    } else if (key == "--url") {
      a.url = value;
    } else if (key == "--count") {
      a.count = std::stol(value);
    } else if (key == "--size") {
      a.size = std::stoul(value);
    } else if (key == "--via") {
      a.via = value;
    } else {
      fail("unknown option " + key);
    }
  }
  return a;
}

struct Target {
  std::string host;
  std::uint16_t port;
};

Target target_of(const std::string& url) {
  // wss://HOST:PORT/ws/worker, as the test controller prints it.
  const auto start = url.find("://") + 3;
  const auto colon = url.rfind(':');
  const auto slash = url.find('/', colon);
  return {url.substr(start, colon - start),
          static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)))};
}

template <class T>
T run(async::Runtime& rt, asio::awaitable<T> op) {
  return asio::co_spawn(asio::make_strand(rt.io()), std::move(op), asio::use_future).get();
}

std::shared_ptr<ws::Connection> connect(async::Runtime& rt, const Args& a,
                                        const std::shared_ptr<const tls::ClientConfig>& config) {
  const Target t = target_of(a.url);
  auto conn = run(rt, ws::websocket_connect(a.url, t.host, t.port, config));
  if (!conn) fail(conn.error().to_string());
  return *conn;
}

void wait_for_text(async::Runtime& rt, ws::Connection& conn, std::string_view text) {
  for (;;) {
    auto frame = run(rt, conn.read_frame());
    if (frame.kind == ws::Frame::Kind::kText && frame.data == text) return;
    if (frame.kind == ws::Frame::Kind::kClose || frame.kind == ws::Frame::Kind::kEnd) {
      fail("the controller ended the connection: " + frame.data);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  init_logging_from_env();  // warnings of the session path (ZORV_LOG) reach standard error
  async::Runtime rt;
  auto identity = identity_store(a.identity);
  if (!identity) fail(identity.error().to_string());
  auto config = ws::session_client_config(*identity);
  if (!config) fail(config.error().to_string());

  boost::json::object out;
  out["client"] = "worker";
  out["mode"] = a.mode;
  const long rss_before = rss_kib();
  double cpu_start = 0;

  if (a.mode == "handshake") {
    std::vector<double> ms;
    for (long i = 0; i < a.count; ++i) {
      const auto t0 = Clock::now();
      auto conn = connect(rt, a, *config);
      ms.push_back(seconds_since(t0) * 1000);
      conn->shutdown();
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    out["count"] = a.count;
    out["mean_ms"] = sum / static_cast<double>(ms.size());
    out["median_ms"] = ms[ms.size() / 2];
    out["p90_ms"] = ms[ms.size() * 9 / 10];
  } else if (a.mode == "send") {
    auto conn = connect(rt, a, *config);
    const std::string body(a.size, 'x');
    cpu_start = cpu_seconds();
    const auto t0 = Clock::now();
    if (a.via == "direct") {
      auto sends = [](std::shared_ptr<ws::Connection> c, std::string body,
                      long n) -> asio::awaitable<void> {
        for (long i = 0; i < n; ++i) {
          auto sent = co_await c->send_text(body);
          if (!sent) fail(sent.error());
        }
      };
      asio::co_spawn(conn->executor(), sends(conn, body, a.count), asio::use_future).get();
    } else {
      auto channel = make_outbound_queue();
      auto writer = async::spawn(
          conn->executor(),
          ws::ws_writer_task(conn, std::chrono::seconds(10), std::move(channel.receiver)),
          "writer");
      auto produce = [](EventSender tx, std::string body, long n) -> asio::awaitable<void> {
        for (long i = 0; i < n; ++i) {
          boost::json::object payload;
          payload["data"] = body;
          auto sent = tx->send(WsMessage{"worker:bench", std::nullopt, std::move(payload), 0});
          if (co_await std::move(sent) != async::SendResult::kQueued) fail("queue closed");
        }
      };
      run(rt, produce(channel.sender, body, a.count));
      wait_for_text(rt, *conn, "done");
      const double seconds = seconds_since(t0);
      writer.abort();
      run(rt, writer.join());
      out["seconds"] = seconds;
    }
    if (!out.contains("seconds")) {
      wait_for_text(rt, *conn, "done");
      out["seconds"] = seconds_since(t0);
    }
    out["via"] = a.via;
    out["count"] = a.count;
    out["size"] = a.size;
    out["messages_per_second"] = static_cast<double>(a.count) / out["seconds"].as_double();
  } else if (a.mode == "recv") {
    auto conn = connect(rt, a, *config);
    cpu_start = cpu_seconds();
    const auto t0 = Clock::now();
    auto receive = [](std::shared_ptr<ws::Connection> c, long n,
                      std::size_t size) -> asio::awaitable<void> {
      if (!co_await c->send_text("go")) fail("send failed");
      long got = 0;
      while (got < n) {
        auto frame = co_await c->read_frame();
        if (frame.kind == ws::Frame::Kind::kText) {
          if (frame.data.size() != size) fail("a frame of the wrong size");
          ++got;
        } else if (frame.kind == ws::Frame::Kind::kEnd || frame.kind == ws::Frame::Kind::kClose) {
          fail("the controller ended the connection: " + frame.data);
        }
      }
    };
    // On the connection's executor, as the session's frame loop reads.
    asio::co_spawn(conn->executor(), receive(conn, a.count, a.size), asio::use_future).get();
    out["seconds"] = seconds_since(t0);
    out["count"] = a.count;
    out["size"] = a.size;
    out["messages_per_second"] = static_cast<double>(a.count) / out["seconds"].as_double();
  } else if (a.mode == "session-recv") {
    auto conn = connect(rt, a, *config);
    auto channel = make_outbound_queue();
    auto ctx = std::make_shared<ModuleContext>();
    ctx->worker_id = "bench";
    ctx->events = channel.sender;
    ctx->reconnect = std::make_shared<async::Notify>();
    auto modules = std::make_shared<const ModuleList>(modules::build_modules());
    auto commands = std::make_shared<CommandTasks>();
    // "go" goes through the queue too: the writer is the connection's only sender.
    try_queue_worker_event(channel.sender, WsMessage{"worker:bench_go", std::nullopt, {}, 0});
    cpu_start = cpu_seconds();
    const auto t0 = Clock::now();
    auto writer = async::spawn(conn->executor(),
                               ws::ws_writer_task(conn, kBenchKeepalive, std::move(channel.receiver)),
                               "writer");
    auto session = [](std::shared_ptr<ws::Connection> c, async::TaskHandle w,
                      std::shared_ptr<ModuleContext> ctx, std::shared_ptr<const ModuleList> modules,
                      std::shared_ptr<CommandTasks> commands) -> asio::awaitable<std::optional<SessionEnd>> {
      // The executor first: GCC 12 destroys the temporaries of a co_await expression twice.
      const auto ex = co_await asio::this_coro::executor;
      // Commands beside the frame loop and modules on the runtime, as the session starts them.
      const RouterInputs router{ctx, modules, commands, async::unstranded(c->executor()), ex};
      auto loop = session_frame_loop(c, w, ctx->reconnect, router, kBenchKeepalive);
      std::optional<SessionEnd> end = co_await std::move(loop);
      co_return end;
    };
    const auto end = run(rt, session(conn, writer, ctx, modules, commands));
    out["seconds"] = seconds_since(t0);
    if (!std::holds_alternative<SessionEnd::RegistrationRejected>(end->v)) {
      fail("the frame loop ended before the controller's last frame: end " + std::to_string(end->v.index()));
    }
    for (auto& t : commands->take()) t.abort();
    writer.abort();
    run(rt, writer.join());
    out["count"] = a.count;
    out["size"] = a.size;
    out["messages_per_second"] = static_cast<double>(a.count) / out["seconds"].as_double();
  } else {
    fail("unknown mode " + a.mode);
  }
  if (a.mode != "handshake") {
    out["cpu_us_per_message"] = (cpu_seconds() - cpu_start) * 1e6 / static_cast<double>(a.count);
  }
  out["rss_before_kib"] = rss_before;
  out["peak_rss_kib"] = peak_rss_kib();
  std::printf("%s\n", boost::json::serialize(out).c_str());
  return 0;
}
