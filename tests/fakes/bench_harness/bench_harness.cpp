// A stand-in for the benchmark harness "gpu-zorvane-bench": small, static, no dependencies beyond
// the C++ library. The worker starts it as `bench_harness --job <job file>`.
//
// Scripted mode, when FAKE_BENCH_SCRIPT names a script file: one step per line, in order:
//   phase NAME              {"event":"phase","phase":NAME} on standard output
//   point NAME C            {"event":"point","phase":NAME,"concurrency":C} (C taken as written)
//   result STATUS           {"event":"result","status":STATUS,"columns":{...},"metrics":{...},
//                           "env_warnings":["scripted"]}
//   stdout TEXT             TEXT and a line break on standard output (\xNN, \n, \\ decoded)
//   stderr TEXT             the same on standard error
//   stderr-flood N          N bytes of numbered lines on standard error, the last line "END <N>"
//   lines N                 N "point" events (phase "flood", concurrency 1..N)
//   grandchild PIDFILE      forks a child that stays in the group and sleeps for ever (holding
//                           both pipes); its pid is written to PIDFILE
//   sleep MS                pauses
//   hang                    sleeps until killed
//   exit CODE               ends with CODE (the end of the script ends with 0)
// Load mode otherwise: reads the job file (baseUrl, model, profile, maxParallel, corpusDir) and the
// corpus <corpusDir>/<profile>.jsonl (each line's "prompt" text, else the line), then sends
// FAKE_BENCH_REQUESTS (default 8) streaming chat requests one at a time and as many again
// maxParallel at once, measuring time to first token, inter-token intervals, end-to-end latency
// and throughput, and prints a "result" with those columns; its metrics add the multi phase's
// end-to-end p50 ("multi_e2e_p50_ms"). FAKE_BENCH_STREAM=0 asks for whole answers instead of
// streams (then only the end-to-end figures and the request rate mean anything). In both modes
// FAKE_BENCH_JOB_COPY, when set, names a folder that receives a copy of the job file (the worker
// removes its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../fake_json.h"

namespace {

using Clock = std::chrono::steady_clock;

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void out_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_fd(1, s);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using fake::json_escape;

// \xNN, \n, \r, \t and \\ in a script's text.
std::string decode_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtoul(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The value of a string member `"key": "..."` of a flat JSON object (escapes \" and \\ only).
std::optional<std::string> json_string(std::string_view body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto at = body.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at = body.find(':', at + quoted.size());
  if (at == std::string_view::npos) return std::nullopt;
  at = body.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || body[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < body.size() && body[at] != '"'; ++at) {
    if (body[at] == '\\' && at + 1 < body.size()) {
      ++at;
      out += body[at] == 'n' ? '\n' : body[at];
    } else {
      out += body[at];
    }
  }
  return out;
}

std::optional<long> json_int(std::string_view body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto at = body.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at = body.find(':', at + quoted.size());
  if (at == std::string_view::npos) return std::nullopt;
  at = body.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  char* end = nullptr;
  const std::string rest(body.substr(at, 32));
  const long v = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str()) return std::nullopt;
  return v;
}

void copy_job(const std::string& job) {
  const char* dir = std::getenv("FAKE_BENCH_JOB_COPY");
  if (!dir || !*dir) return;
  const auto slash = job.rfind('/');
  const std::string name = slash == std::string::npos ? job : job.substr(slash + 1);
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << read_file(job);
}

// ---- scripted mode ----

int run_script(const std::string& script) {
  std::istringstream lines(read_file(script));
  std::string line;
  while (std::getline(lines, line)) {
    const auto sp = line.find(' ');
    const std::string op = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (op == "phase") {
      out_line(R"({"event":"phase","phase":")" + json_escape(arg) + "\"}");
    } else if (op == "point") {
      const auto s2 = arg.rfind(' ');
      out_line(R"({"event":"point","phase":")" + json_escape(arg.substr(0, s2)) +
               R"(","concurrency":)" + arg.substr(s2 + 1) + "}");
    } else if (op == "result") {
      out_line(R"({"event":"result","status":")" + json_escape(arg) +
               R"(","columns":{"ttft_ms":12.5,"tokens_per_sec_single":40.0},)"
               R"("metrics":{"scripted":true},"env_warnings":["scripted"]})");
    } else if (op == "stdout") {
      write_fd(1, decode_escapes(arg) + "\n");
    } else if (op == "stderr") {
      write_fd(2, decode_escapes(arg) + "\n");
    } else if (op == "stderr-flood") {
      const long total = std::atol(arg.c_str());
      const std::string last = "END " + arg + "\n";
      std::string block;
      long written = 0;
      for (long n = 0; written + static_cast<long>(last.size()) < total; ++n) {
        std::string l = "stderr line " + std::to_string(n) + " ..........................\n";
        if (written + static_cast<long>(l.size() + last.size()) > total) {
          l = std::string(
                  static_cast<std::size_t>(total - written - static_cast<long>(last.size()) - 1),
                  '.') +
              "\n";
        }
        block += l;
        written += static_cast<long>(l.size());
        if (block.size() > 65536) {
          write_fd(2, block);
          block.clear();
        }
      }
      block += last;
      write_fd(2, block);
    } else if (op == "lines") {
      const long n = std::atol(arg.c_str());
      std::string block;
      for (long i = 1; i <= n; ++i) {
        block += R"({"event":"point","phase":"flood","concurrency":)" + std::to_string(i) + "}\n";
        if (block.size() > 65536) {
          write_fd(1, block);
          block.clear();
        }
      }
      write_fd(1, block);
    } else if (op == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      std::ofstream(arg) << pid << "\n";
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    } else if (op == "hang") {
      for (;;) ::pause();
    } else if (op == "exit") {
      std::_Exit(std::atoi(arg.c_str()));
    }
  }
  return 0;
}

// ---- load mode ----

struct Target {
  std::string host;
  int port = 80;
};

std::optional<Target> parse_base_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  const auto colon = url.rfind(':');
  Target t;
  t.host = std::string(url.substr(0, colon));
  if (colon != std::string_view::npos)
    t.port = std::atoi(std::string(url.substr(colon + 1)).c_str());
  return t;
}

// IPv4 addresses only (and "localhost"): no name service in a static program.
int connect_to(const Target& t) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(t.port));
  const std::string host = t.host == "localhost" ? "127.0.0.1" : t.host;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

struct Sample {
  bool ok = false;
  double ttft_ms = 0;
  double e2e_ms = 0;
  std::vector<double> itl_ms;
  long tokens = 0;
};

// One request. Streamed, the arrival time of every "data:" event but "[DONE]" is a token, and the
// connection ends with the stream; whole, the answer is complete once its Content-Length has
// arrived, and the connection in `*kept` (opened when it is -1) serves the next request too.
Sample stream_once(const Target& t, const std::string& model, const std::string& prompt,
                   bool streaming, int* kept) {
  Sample s;
  const std::string body = R"({"model":")" + json_escape(model) +
                           R"(","messages":[{"role":"user","content":")" + json_escape(prompt) +
                           R"("}],"stream":)" + (streaming ? "true" : "false") + "}";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: " + t.host +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      (streaming ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n") + body;
  const Clock::time_point start = Clock::now();
  const int fd = streaming || *kept < 0 ? connect_to(t) : *kept;
  if (fd < 0) return s;
  write_fd(fd, request);
  std::string raw;
  std::size_t scanned = 0;  // raw bytes already looked at for events
  bool head_done = false;
  bool done = false;
  std::size_t whole_end = std::string::npos;  // where a whole answer ends
  Clock::time_point last_token;
  char buf[16384];
  while (!done) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const Clock::time_point now = Clock::now();
    raw.append(buf, static_cast<std::size_t>(n));
    if (!head_done) {
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (raw.compare(0, 12, "HTTP/1.1 200") != 0 && raw.compare(0, 12, "HTTP/1.0 200") != 0) break;
      head_done = true;
      scanned = end + 4;
      if (!streaming) {
        const auto at = raw.find("Content-Length: ");
        if (at == std::string::npos || at > end) break;
        whole_end = scanned + std::strtoul(raw.c_str() + at + 16, nullptr, 10);
      }
    }
    if (!streaming) {
      done = raw.size() >= whole_end;
      continue;
    }
    // Chunk sizes and data lines alike end in a line break; events are the "data: " lines.
    for (;;) {
      const auto eol = raw.find('\n', scanned);
      if (eol == std::string::npos) break;
      std::string_view l(raw.data() + scanned, eol - scanned);
      scanned = eol + 1;
      if (!l.starts_with("data: ")) continue;
      if (l.substr(6).starts_with("[DONE]")) {
        done = true;
        break;
      }
      const double since_start = std::chrono::duration<double, std::milli>(now - start).count();
      if (s.tokens == 0) {
        s.ttft_ms = since_start;
      } else {
        s.itl_ms.push_back(std::chrono::duration<double, std::milli>(now - last_token).count());
      }
      last_token = now;
      ++s.tokens;
    }
  }
  if (!streaming && done) {
    *kept = fd;
  } else {
    ::close(fd);
    if (!streaming) *kept = -1;
  }
  s.e2e_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.ok = done && (s.tokens > 0 || !streaming);
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

int run_load(const std::string& job_path) {
  const std::string job = read_file(job_path);
  const auto base = json_string(job, "baseUrl");
  const auto model = json_string(job, "model").value_or("");
  const auto profile = json_string(job, "profile").value_or("");
  const long parallel = std::max(1L, json_int(job, "maxParallel").value_or(4));
  auto target = base ? parse_base_url(*base) : std::nullopt;
  if (!target) {
    std::fprintf(stderr, "bench_harness: no usable baseUrl in %s\n", job_path.c_str());
    return 2;
  }
  std::vector<std::string> prompts;
  if (auto dir = json_string(job, "corpusDir")) {
    std::istringstream corpus(read_file(*dir + "/" + profile + ".jsonl"));
    std::string line;
    while (std::getline(corpus, line)) {
      if (line.empty()) continue;
      prompts.push_back(json_string(line, "prompt").value_or(line));
    }
  }
  if (prompts.empty()) prompts.push_back("Say something.");
  const char* count_env = std::getenv("FAKE_BENCH_REQUESTS");
  const long requests = std::max(1L, count_env ? std::atol(count_env) : 8L);
  const char* stream_env = std::getenv("FAKE_BENCH_STREAM");
  const bool streaming = !(stream_env && std::string_view(stream_env) == "0");

  // Single stream.
  out_line(R"({"event":"phase","phase":"single"})");
  out_line(R"({"event":"point","phase":"single","concurrency":1})");
  std::vector<Sample> single;
  int single_conn = -1;
  for (long i = 0; i < requests; ++i) {
    single.push_back(
        stream_once(*target, model, prompts[static_cast<std::size_t>(i) % prompts.size()],
                    streaming, &single_conn));
  }

  if (single_conn >= 0) ::close(single_conn);

  // maxParallel streams at once, `requests` in all per stream.
  out_line(R"({"event":"phase","phase":"multi"})");
  out_line(R"({"event":"point","phase":"multi","concurrency":)" + std::to_string(parallel) + "}");
  std::mutex mutex;
  std::vector<Sample> multi;
  std::atomic<long> next{0};
  const long total = requests * parallel;
  const Clock::time_point multi_start = Clock::now();
  std::vector<std::thread> workers;
  for (long w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      int conn = -1;
      for (long i; (i = next++) < total;) {
        Sample s = stream_once(*target, model,
                               prompts[static_cast<std::size_t>(i) % prompts.size()], streaming,
                               &conn);
        std::lock_guard lock(mutex);
        multi.push_back(std::move(s));
      }
      if (conn >= 0) ::close(conn);
    });
  }
  for (auto& t : workers) t.join();
  const double multi_seconds = std::chrono::duration<double>(Clock::now() - multi_start).count();

  std::vector<double> ttft, itl, e2e, tps_single;
  long errors = 0;
  for (const auto& s : single) {
    if (!s.ok) {
      ++errors;
      continue;
    }
    ttft.push_back(s.ttft_ms);
    e2e.push_back(s.e2e_ms);
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
    tps_single.push_back(static_cast<double>(s.tokens) / (s.e2e_ms / 1000.0));
  }
  long multi_tokens = 0, multi_ok = 0;
  std::vector<double> multi_e2e;
  for (const auto& s : multi) {
    if (!s.ok) {
      ++errors;
      continue;
    }
    multi_tokens += s.tokens;
    multi_e2e.push_back(s.e2e_ms);
    ++multi_ok;
  }
  const double all = static_cast<double>(single.size() + multi.size());
  const std::string columns =
      "{\"ttft_ms\":" + number(percentile(ttft, 50)) +
      ",\"tokens_per_sec_single\":" + number(percentile(tps_single, 50)) +
      ",\"tokens_per_sec_multi\":" + number(static_cast<double>(multi_tokens) / multi_seconds) +
      ",\"ttft_p50_ms\":" + number(percentile(ttft, 50)) +
      ",\"ttft_p99_ms\":" + number(percentile(ttft, 99)) +
      ",\"itl_p50_ms\":" + number(percentile(itl, 50)) +
      ",\"itl_p99_ms\":" + number(percentile(itl, 99)) +
      ",\"e2e_p50_ms\":" + number(percentile(e2e, 50)) +
      ",\"e2e_p99_ms\":" + number(percentile(e2e, 99)) +
      ",\"goodput_rps\":" + number(static_cast<double>(multi_ok) / multi_seconds) +
      ",\"goodput_concurrency\":" + std::to_string(parallel) +
      ",\"error_rate_max\":" + number(all > 0 ? static_cast<double>(errors) / all : 0) +
      ",\"completion_integrity\":" + number(all > 0 ? 1.0 - static_cast<double>(errors) / all : 0) +
      "}";
  const std::string metrics = "{\"requests\":" + std::to_string(single.size() + multi.size()) +
                              ",\"errors\":" + std::to_string(errors) +
                              ",\"multi_seconds\":" + number(multi_seconds) +
                              ",\"multi_e2e_p50_ms\":" + number(percentile(multi_e2e, 50)) + "}";
  out_line(R"({"event":"result","status":"ok","columns":)" + columns + ",\"metrics\":" + metrics +
           "}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string job;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--job") job = argv[i + 1];
  }
  if (job.empty()) {
    std::fprintf(stderr, "usage: bench_harness --job <job file>\n");
    return 2;
  }
  copy_job(job);
  if (const char* script = std::getenv("FAKE_BENCH_SCRIPT"); script && *script) {
    return run_script(script);
  }
  return run_load(job);
}
