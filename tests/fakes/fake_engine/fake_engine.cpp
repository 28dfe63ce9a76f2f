// A fake OpenAI-compatible inference engine for benchmark tests: small, static, no dependencies
// beyond the C++ library, so that it runs on the host and in the busybox test image alike.
//
//   fake_engine [--port P] [--host A] [--model NAME] [--ttft-ms T] [--itl-ms I] [--tokens N]
//               [--slots S] [--jitter-ms J] [--seed X] [--exit-after N] [--exit-code C]
//               [--stall-after N] [--error-after N] [--say LINE]... [--say-on-exit LINE]...
//
// Serves GET /health, GET /v1/models (the model NAME) and POST /v1/chat/completions and
// /v1/completions, streamed as server-sent events ending in "data: [DONE]" when the body asks
// for "stream": true, else one JSON answer. An answer has N tokens (or the body's "max_tokens"):
// the first T ms after its slot is free, each next one I ms later, each delay plus a uniform
// 0..J ms from a generator seeded with X. At most S answers are generated at once; the others
// wait for a slot in arrival order. Faults: after N answered requests exit with C (--exit-after),
// leave every later request unanswered (--stall-after) or answer it with HTTP 500
// (--error-after). --say lines go to standard output at start, --say-on-exit lines before a
// fault exit. The port defaults to $ENGINE_PORT, else 8000. SIGTERM ends it with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../fake_json.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
  std::string host = "0.0.0.0";
  int port = 8000;
  std::string model = "fake-model";
  double ttft_ms = 0;
  double itl_ms = 0;
  long tokens = 16;
  long slots = 1;
  double jitter_ms = 0;
  unsigned long seed = 1;
  long exit_after = -1;
  int exit_code = 1;
  long stall_after = -1;
  long error_after = -1;
  std::vector<std::string> say;
  std::vector<std::string> say_on_exit;
};

Settings g_settings;
std::atomic<long> g_arrived{0};   // generation requests received
std::atomic<long> g_answered{0};  // generation requests answered
std::atomic<long> g_next_id{0};

// Slots handed out in arrival order (a ticket queue), so that the queued half of a burst waits
// exactly one answer.
class Slots {
 public:
  explicit Slots(long n) : free_(n) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    const unsigned long ticket = next_ticket_++;
    cv_.wait(lock, [&] { return free_ > 0 && serving_ == ticket; });
    --free_;
    ++serving_;
    cv_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long free_;
  unsigned long next_ticket_ = 0;
  unsigned long serving_ = 0;
};

Slots* g_slots = nullptr;
std::mutex g_random_mutex;
std::mt19937_64* g_random = nullptr;

Clock::duration jittered(double ms) {
  double extra = 0;
  if (g_settings.jitter_ms > 0) {
    std::lock_guard lock(g_random_mutex);
    extra = std::uniform_real_distribution<double>(0, g_settings.jitter_ms)(*g_random);
  }
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(ms + extra));
}

void say_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using fake::json_escape;

// The integer after `"key":` in a JSON body, when there is one; enough for the two members read.
std::optional<long> json_int(std::string_view body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto at = body.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at = body.find(':', at + quoted.size());
  if (at == std::string_view::npos) return std::nullopt;
  ++at;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n')) ++at;
  long value = 0;
  bool any = false;
  while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
    value = value * 10 + (body[at] - '0');
    any = true;
    ++at;
  }
  return any ? std::optional<long>(value) : std::nullopt;
}

bool json_true(std::string_view body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto at = body.find(quoted);
  if (at == std::string_view::npos) return false;
  at = body.find(':', at + quoted.size());
  if (at == std::string_view::npos) return false;
  ++at;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n')) ++at;
  return body.substr(at, 4) == "true";
}

std::string response(int status, std::string_view reason, std::string_view type,
                     std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string token_text(long i) { return "tok" + std::to_string(i) + " "; }

void fault_exit() {
  say_lines(g_settings.say_on_exit);
  std::_Exit(g_settings.exit_code);
}

// One generation request; false when the connection must close.
bool generate(int fd, std::string_view path, std::string_view body) {
  const long n = ++g_arrived;
  if (g_settings.stall_after >= 0 && n > g_settings.stall_after) {
    // Never answered: hold the connection until the client gives up.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (g_settings.error_after >= 0 && n > g_settings.error_after) {
    return send_all(fd, response(500, "Internal Server Error", "application/json",
                                 R"({"error":{"message":"injected failure","code":500}})"));
  }
  const bool chat = path == "/v1/chat/completions";
  const bool stream = json_true(body, "stream");
  const long tokens = json_int(body, "max_tokens").value_or(g_settings.tokens);
  const std::string id = (chat ? "chatcmpl-" : "cmpl-") + std::to_string(++g_next_id);
  const std::string object =
      chat ? (stream ? "chat.completion.chunk" : "chat.completion") : "text_completion";
  const std::string model = json_escape(g_settings.model);

  g_slots->acquire();
  const Clock::time_point start = Clock::now();
  Clock::time_point due = start + jittered(g_settings.ttft_ms);
  bool ok = true;
  if (stream) {
    ok = send_all(fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache"
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (long i = 0; ok && i < tokens; ++i) {
      if (i > 0) due += jittered(g_settings.itl_ms);
      std::this_thread::sleep_until(due);
      const std::string piece = json_escape(token_text(i));
      const std::string finish = i + 1 == tokens ? "\"length\"" : "null";
      const std::string choice =
          chat ? R"({"index":0,"delta":{"content":")" + piece + R"("},"finish_reason":)" + finish +
                     "}"
               : R"({"index":0,"text":")" + piece + R"(","finish_reason":)" + finish + "}";
      ok = send_all(fd, chunk("data: {\"id\":\"" + id + "\",\"object\":\"" + object +
                              "\",\"created\":0,\"model\":\"" + model + "\",\"choices\":[" +
                              choice + "]}\n\n"));
    }
    if (ok) ok = send_all(fd, chunk("data: [DONE]\n\n") + chunk(""));
  } else {
    std::string text;
    for (long i = 0; i < tokens; ++i) {
      if (i > 0) due += jittered(g_settings.itl_ms);
      text += token_text(i);
    }
    std::this_thread::sleep_until(due);
    const std::string choice =
        chat ? R"({"index":0,"message":{"role":"assistant","content":")" + json_escape(text) +
                   R"("},"finish_reason":"length"})"
             : R"({"index":0,"text":")" + json_escape(text) + R"(","finish_reason":"length"})";
    const std::string answer =
        "{\"id\":\"" + id + "\",\"object\":\"" + object + "\",\"created\":0,\"model\":\"" + model +
        "\",\"choices\":[" + choice +
        "],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":" + std::to_string(tokens) +
        ",\"total_tokens\":" + std::to_string(tokens + 1) + "}}";
    ok = send_all(fd, response(200, "OK", "application/json", answer));
  }
  g_slots->release();
  const long answered = ++g_answered;
  if (g_settings.exit_after >= 0 && answered >= g_settings.exit_after) fault_exit();
  return ok && !stream;  // a chunked stream ends its connection's use here
}

void serve_connection(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string buffer;
  char tmp[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0 || buffer.size() > (1 << 20)) {
        ::close(fd);
        return;
      }
      buffer.append(tmp, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, head_end);
    std::size_t length = 0;
    for (std::size_t at = 0; at < head.size();) {
      std::size_t eol = head.find("\r\n", at);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(at, eol - at);
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("content-length:", 0) == 0)
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      at = eol + 2;
    }
    while (buffer.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(tmp, static_cast<std::size_t>(n));
    }
    const std::string body = buffer.substr(head_end + 4, length);
    buffer.erase(0, head_end + 4 + length);
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);

    bool keep = true;
    if (method == "GET" && path == "/health") {
      keep = send_all(fd, response(200, "OK", "text/plain", "ok\n"));
    } else if (method == "GET" && path == "/v1/models") {
      keep = send_all(
          fd, response(200, "OK", "application/json",
                       R"({"object":"list","data":[{"id":")" + json_escape(g_settings.model) +
                           R"(","object":"model","owned_by":"fake"}]})"));
    } else if (method == "POST" && (path == "/v1/chat/completions" || path == "/v1/completions")) {
      keep = generate(fd, path, body);
    } else {
      keep = send_all(fd, response(404, "Not Found", "text/plain", "not found\n"));
    }
    if (!keep) {
      ::close(fd);
      return;
    }
  }
}

bool parse_args(int argc, char** argv) {
  if (const char* p = std::getenv("ENGINE_PORT")) g_settings.port = std::atoi(p);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--port")
      g_settings.port = std::atoi(v);
    else if (a == "--host")
      g_settings.host = v;
    else if (a == "--model")
      g_settings.model = v;
    else if (a == "--ttft-ms")
      g_settings.ttft_ms = std::atof(v);
    else if (a == "--itl-ms")
      g_settings.itl_ms = std::atof(v);
    else if (a == "--tokens")
      g_settings.tokens = std::atol(v);
    else if (a == "--slots")
      g_settings.slots = std::max(1L, std::atol(v));
    else if (a == "--jitter-ms")
      g_settings.jitter_ms = std::atof(v);
    else if (a == "--seed")
      g_settings.seed = std::strtoul(v, nullptr, 10);
    else if (a == "--exit-after")
      g_settings.exit_after = std::atol(v);
    else if (a == "--exit-code")
      g_settings.exit_code = std::atoi(v);
    else if (a == "--stall-after")
      g_settings.stall_after = std::atol(v);
    else if (a == "--error-after")
      g_settings.error_after = std::atol(v);
    else if (a == "--say")
      g_settings.say.emplace_back(v);
    else if (a == "--say-on-exit")
      g_settings.say_on_exit.emplace_back(v);
    else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_args(argc, argv)) {
    std::fprintf(stderr, "fake_engine: bad arguments (see the head of fake_engine.cpp)\n");
    return 2;
  }
  ::signal(SIGTERM, [](int) { std::_Exit(0); });
  ::signal(SIGPIPE, SIG_IGN);
  Slots slots(g_settings.slots);
  g_slots = &slots;
  std::mt19937_64 random(g_settings.seed);
  g_random = &random;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(g_settings.port));
  if (::inet_pton(AF_INET, g_settings.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 512) != 0) {
    std::fprintf(stderr, "fake_engine: cannot listen on %s:%d: %s\n", g_settings.host.c_str(),
                 g_settings.port, std::strerror(errno));
    return 1;
  }
  say_lines(g_settings.say);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve_connection, fd).detach();
  }
}
