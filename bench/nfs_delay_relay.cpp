// A TCP relay that adds a fixed one-way delay to every byte, for measuring NFS reads over a slow
// link where the kernel has no netem: it listens on 127.0.0.1 inside a network namespace and
// forwards each connection to the same port on 127.0.0.1 of the namespace it was started in.
//
//   zorv_nfs_delay_relay NETNS_PATH DELAY_US PORT [PORT ...]
//
// Runs until killed. Each direction of each connection has a reader thread that stamps what it
// reads and a writer thread that sends it on once the stamp is DELAY_US old, so the delay does not
// cap the rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Segment {
  Clock::time_point due;
  std::vector<char> bytes;
};

// One direction of one connection.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Segment> queue;
  std::size_t queued_bytes = 0;
  bool ended = false;
};

constexpr std::size_t kRelayQueueLimit = 64u << 20;

void pump_in(int from, const std::shared_ptr<Pipe>& pipe, std::chrono::microseconds delay) {
  for (;;) {
    std::vector<char> buf(256 * 1024);
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock lock(pipe->mutex);
    if (n <= 0) {
      pipe->ended = true;
      pipe->changed.notify_all();
      return;
    }
    buf.resize(static_cast<std::size_t>(n));
    pipe->changed.wait(lock, [&] { return pipe->queued_bytes < kRelayQueueLimit || pipe->ended; });
    if (pipe->ended) return;
    pipe->queued_bytes += buf.size();
    pipe->queue.push_back(Segment{Clock::now() + delay, std::move(buf)});
    pipe->changed.notify_all();
  }
}

void pump_out(int to, int from, const std::shared_ptr<Pipe>& pipe) {
  for (;;) {
    Segment seg;
    {
      std::unique_lock lock(pipe->mutex);
      pipe->changed.wait(lock, [&] { return !pipe->queue.empty() || pipe->ended; });
      if (pipe->queue.empty()) break;
      seg = std::move(pipe->queue.front());
      pipe->queue.pop_front();
      pipe->queued_bytes -= seg.bytes.size();
      pipe->changed.notify_all();
    }
    std::this_thread::sleep_until(seg.due);
    std::size_t off = 0;
    while (off < seg.bytes.size()) {
      const ssize_t w = ::write(to, seg.bytes.data() + off, seg.bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::lock_guard lock(pipe->mutex);
        pipe->ended = true;
        pipe->changed.notify_all();
        ::shutdown(from, SHUT_RD);
        return;
      }
      off += static_cast<std::size_t>(w);
    }
  }
  ::shutdown(to, SHUT_WR);
}

void relay_connection(int client, int port, std::chrono::microseconds delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "relay: connect to port %d: %s\n", port, std::strerror(errno));
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto up = std::make_shared<Pipe>();
  auto down = std::make_shared<Pipe>();
  std::thread t1(pump_in, client, up, delay);
  std::thread t2(pump_out, server, client, up);
  std::thread t3(pump_in, server, down, delay);
  std::thread t4(pump_out, client, server, down);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NETNS_PATH DELAY_US PORT [PORT ...]\n", argv[0]);
    return 2;
  }
  // A peer that goes away mid-write must end its connection, not the relay.
  std::signal(SIGPIPE, SIG_IGN);
  const std::chrono::microseconds delay(std::atoll(argv[2]));
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "relay: enter %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Listening sockets belong to the namespace they are made in; outgoing ones to the home one.
  std::vector<std::pair<int, int>> listeners;
  for (int i = 3; i < argc; ++i) {
    const int port = std::atoi(argv[i]);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      std::fprintf(stderr, "relay: listen on port %d: %s\n", port, std::strerror(errno));
      return 1;
    }
    listeners.emplace_back(fd, port);
  }
  if (::setns(home, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "relay: return to the home namespace: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::thread> acceptors;
  for (auto [fd, port] : listeners) {
    acceptors.emplace_back([fd = fd, port = port, delay] {
      for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(relay_connection, client, port, delay).detach();
      }
    });
  }
  std::printf("relay ready\n");
  std::fflush(stdout);
  for (auto& t : acceptors) t.join();
}
