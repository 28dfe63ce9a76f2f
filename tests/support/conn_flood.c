/* A connection churn flood against one loopback port, as a botnet would aim it at a listener:
 * new connections at a steady rate from many loopback addresses, each sending nothing (or one
 * fixed text) and held for a while, then reset. Bounded in count and time; loopback only.
 *
 *   conn_flood PORT RATE SOURCES HOLD_MS DURATION_MS [TEXT]
 *
 * RATE connections a second from 127.0.0.10 .. 127.0.0.(10 + SOURCES - 1), each held HOLD_MS, for
 * DURATION_MS. TEXT (C escapes \r and \n understood) is sent once a connection is established.
 * Prints one JSON line: what was attempted, established, refused or failed, and closed by the
 * server first. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct held {
  int fd;
  int64_t until_ms;
};

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static size_t unescape(char *s) {
  char *out = s;
  for (const char *in = s; *in; ++in) {
    if (in[0] == '\\' && in[1] == 'r') {
      *out++ = '\r';
      ++in;
    } else if (in[0] == '\\' && in[1] == 'n') {
      *out++ = '\n';
      ++in;
    } else {
      *out++ = *in;
    }
  }
  return (size_t)(out - s);
}

/* Reset, not FIN: the flood leaves no TIME_WAIT behind to run out of ports. */
static void reset(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s PORT RATE SOURCES HOLD_MS DURATION_MS [TEXT]\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const double rate = atof(argv[2]);
  const int sources = atoi(argv[3]);
  const int64_t hold_ms = atoll(argv[4]);
  const int64_t duration_ms = atoll(argv[5]);
  char *text = argc > 6 ? argv[6] : NULL;
  const size_t text_len = text ? unescape(text) : 0;
  if (port <= 0 || rate <= 0 || sources < 1 || sources > 240 || hold_ms < 0 || duration_ms < 0) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }

  /* At most what is held at once, plus slack. */
  const size_t cap = (size_t)(rate * (double)(hold_ms + 1000) / 1000.0) + 64;
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < cap + 64) {
    lim.rlim_cur = lim.rlim_max < cap + 64 ? lim.rlim_max : cap + 64;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  struct held *ring = calloc(cap, sizeof *ring);
  /* Where each descriptor sits in the ring, by the sequence number of its place. */
  uint64_t *place = calloc((size_t)lim.rlim_cur + 1, sizeof *place);
  uint64_t head = 0;
  size_t count = 0;
  const int ep = epoll_create1(EPOLL_CLOEXEC);

  struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);

  uint64_t attempted = 0, established = 0, failed = 0, closed_by_server = 0, skipped = 0;
  const int64_t start = now_ms();
  for (;;) {
    const int64_t t = now_ms();
    const int64_t elapsed = t - start;
    if (elapsed >= duration_ms) break;
    const uint64_t due = (uint64_t)((double)elapsed * rate / 1000.0);
    while (attempted + skipped < due) {
      if (count == cap) {
        ++skipped;
        continue;
      }
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++failed;
        ++attempted;
        continue;
      }
      struct sockaddr_in from = {.sin_family = AF_INET};
      from.sin_addr.s_addr = htonl((127u << 24) | (uint32_t)(10 + attempted % (uint64_t)sources));
      ++attempted;
      // Tests beside this one bind listeners with SO_REUSEADDR to ports they found free: a
      // flood socket that holds such a port as its source must not keep them from it.
      const int reuse = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
      if (bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
          (connect(fd, (struct sockaddr *)&target, sizeof target) != 0 && errno != EINPROGRESS)) {
        ++failed;
        close(fd);
        continue;
      }
      struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP, .data.fd = fd};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ring[(head + count) % cap] = (struct held){fd, t + hold_ms};
      if ((rlim_t)fd <= lim.rlim_cur) place[fd] = head + count;
      ++count;
    }
    while (count > 0 && ring[head % cap].until_ms <= t) {
      if (ring[head % cap].fd >= 0) reset(ring[head % cap].fd);
      ++head;
      --count;
    }
    struct epoll_event events[256];
    const int n = epoll_wait(ep, events, 256, 1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (events[i].events & EPOLLOUT) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          ++established;
          if (text_len > 0) (void)send(fd, text, text_len, MSG_NOSIGNAL);
        } else {
          ++failed;
        }
        struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        if (err != 0) continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) continue;  /* an answer to the text */
        if (got < 0 && errno == EAGAIN) continue;
        /* Closed or reset by the server: its slot in the ring stays, without the socket. */
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
        ++closed_by_server;
        struct held *h = &ring[place[fd] % cap];
        if (h->fd == fd) h->fd = -1;
        close(fd);
      }
    }
  }
  while (count > 0) {
    if (ring[head % cap].fd >= 0) reset(ring[head % cap].fd);
    ++head;
    --count;
  }
  const double seconds = (double)(now_ms() - start) / 1000.0;
  printf("{\"attempted\": %llu, \"established\": %llu, \"failed\": %llu, "
         "\"closed_by_server\": %llu, \"skipped\": %llu, \"seconds\": %.2f, \"rate\": %.0f}\n",
         (unsigned long long)attempted, (unsigned long long)established,
         (unsigned long long)failed, (unsigned long long)closed_by_server,
         (unsigned long long)skipped, seconds, (double)attempted / seconds);
  return 0;
}
