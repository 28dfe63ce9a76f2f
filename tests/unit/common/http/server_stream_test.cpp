// Streamed response bodies over real sockets: framing, short and failed bodies, HEAD, sendfile,
// the write time-out of a slow and of a stalled reader, and a body parked while its client goes
// away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "../async/async_test_util.h"
#include "common/async/notify.h"
#include "common/async/pool_share.h"
#include "common/async/runtime.h"
#include "common/http/server.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "support/tcp_written.h"
#include "support/test_io.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Park {};  // waits until the task is aborted
struct Fail {};
struct FilePart {
  int fd;
  std::uint64_t offset;
  std::size_t length;
  async::PoolShare* share = nullptr;  // a range that may wait on a disk
};
using Step = std::variant<std::string, Park, Fail, FilePart>;

// Yields its steps in order and records its own destruction. `at_hand`: says every step but a
// parked one is ready, as a relayed body does while its upstream bytes are buffered.
class ScriptedBody : public BodySource {
 public:
  ScriptedBody(std::vector<Step> steps, std::shared_ptr<bool> destroyed, bool at_hand = false)
      : steps_(std::move(steps)), destroyed_(std::move(destroyed)), at_hand_(at_hand) {}
  ~ScriptedBody() override { *destroyed_ = true; }

  asio::awaitable<std::expected<std::optional<BodyChunk>, std::string>> next() override {
    if (index_ == steps_.size()) co_return std::nullopt;
    const Step& step = steps_[index_++];
    if (std::holds_alternative<Park>(step)) {
      *parked_ = true;
      async::Notify never;
      co_await never.notified();
    }
    if (std::holds_alternative<Fail>(step)) {
      co_return std::expected<std::optional<BodyChunk>, std::string>(std::unexpect, "read failed");
    }
    if (const auto* part = std::get_if<FilePart>(&step)) {
      co_return BodyChunk{{}, FileRange{part->fd, part->offset, part->length, part->share, {}}};
    }
    const auto& bytes = std::get<std::string>(step);
    co_return BodyChunk{std::span<const char>(bytes.data(), bytes.size()), std::nullopt};
  }

  bool ready() const override {
    return at_hand_ && (index_ == steps_.size() || !std::holds_alternative<Park>(steps_[index_]));
  }

  std::shared_ptr<bool> parked_ = std::make_shared<bool>(false);

 private:
  std::vector<Step> steps_;
  std::size_t index_ = 0;
  std::shared_ptr<bool> destroyed_;
  bool at_hand_;
};

// A file of `size` patterned bytes in the temporary folder, open for reading; removed when dropped.
struct PatternedFile {
  std::filesystem::path path;
  std::string content;
  int fd = -1;
  explicit PatternedFile(std::size_t size)
      : path(std::filesystem::temp_directory_path() /
             ("zorv-stream-" + std::to_string(::getpid()) + ".bin")),
        content(size, '\0') {
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(content.data(), 1, content.size(), file);
      std::fclose(file);
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~PatternedFile() {
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(path);
  }
};

// One server connection on loopback whose handler answers every request with a fresh scripted
// body (optionally with a content-length); the client side reads until the server closes.
struct StreamFixture {
  ::zorv::test::TestIo io;
  tcp::acceptor acceptor{io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io.context()};
  std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
  std::shared_ptr<bool> parked = std::make_shared<bool>(false);
  bool server_done = false;
  bool at_hand = false;  // the scripted bodies say their pieces are ready
  ServerOptions options;
  std::function<void(tcp::socket&)> on_accept;  // adjusts the server's socket

  void start(std::vector<Step> steps, std::optional<std::uint64_t> length) {
    Handler handler = [=, this](Request) -> asio::awaitable<Response> {
      *destroyed = false;
      auto body = std::make_shared<ScriptedBody>(steps, destroyed, at_hand);
      parked = body->parked_;
      Response response{200, "", {}, ""};
      if (length) response.headers.push_back({"content-length", std::to_string(*length)});
      response.stream = std::move(body);
      co_return response;
    };
    acceptor.async_accept([this, handler](boost::system::error_code ec, tcp::socket socket) {
      ASSERT_FALSE(ec);
      if (on_accept) on_accept(socket);
      asio::co_spawn(io.get_executor(), serve_connection(std::move(socket), options, handler),
                     [this](std::exception_ptr) { server_done = true; });
    });
    client.connect(acceptor.local_endpoint());
  }

  // A GET of `file` over the given socket buffers; `server_fd` is the server's socket once it is
  // accepted.
  void get_file(const PatternedFile& file, int send_buffer, int receive_buffer, int& server_fd) {
    server_fd = -1;
    on_accept = [&server_fd, send_buffer](tcp::socket& socket) {
      socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
      server_fd = socket.native_handle();
    };
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    start({FilePart{file.fd, 0, file.content.size()}}, file.content.size());
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  }

  // Sends `requests`, then reads until the server closes the connection.
  std::string exchange(const std::string& requests) {
    asio::write(client, asio::buffer(requests));
    std::string received;
    bool done = false;
    asio::async_read(client, asio::dynamic_buffer(received),
                     [&](boost::system::error_code, std::size_t) { done = true; });
    EXPECT_TRUE(async::test_util::run_until(io, [&] { return done && server_done; }));
    return received;
  }
};

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(HttpServerStreamTest, FramingAndEndings) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::uint64_t> length;
    std::string request;
    std::string expected_body;  // everything after the head until the server closed
    std::size_t answers;        // status lines seen
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"announced length, keep-alive then a second request",
       {"abc", "", "de"},
       5,
       get + last,
       "abcde",
       2},
      {"chunked when no length",
       {"abc", "de"},
       std::nullopt,
       last,
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       1},
      {"short body closes the connection", {"abc"}, 10, get + last, "abc", 1},
      {"more than announced closes the connection", {"abc", "def"}, 4, get + last, "abc", 1},
      {"failed body: no final chunk",
       {"abc", Fail{}, "de"},
       std::nullopt,
       get + last,
       "3\r\nabc\r\n",
       1},
      {"failed body with a length", {"abc", Fail{}}, 5, get + last, "abc", 1},
      {"HEAD sends no body and keeps the connection",
       {"abc", "de"},
       5,
       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + last,
       "abcde",
       2},
      {"HTTP/1.0 without a length is closed at its end",
       {"abc"},
       std::nullopt,
       "GET / HTTP/1.0\r\n\r\n",
       "abc",
       1},
  };
  // Pieces at hand are gathered into fewer writes: the bytes on the wire must not change.
  for (const bool at_hand : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(at_hand ? "pieces at hand" : "pieces awaited");
      StreamFixture f;
      f.at_hand = at_hand;
      f.start(c.steps, c.length);
      const std::string received = f.exchange(c.request);
      std::size_t answers = 0;
      for (auto pos = received.find("HTTP/1."); pos != std::string::npos;
           pos = received.find("HTTP/1.", pos + 1)) {
        ++answers;
      }
      EXPECT_EQ(answers, c.answers) << received;
      // The last response's body.
      const auto last_head = received.rfind("HTTP/1.");
      EXPECT_EQ(body_of(received.substr(last_head == std::string::npos ? 0 : last_head)),
                c.expected_body)
          << received;
      EXPECT_TRUE(*f.destroyed);
    }
  }
}

TEST(HttpServerStreamTest, HeadAnswerKeepsTheAnnouncedLength) {
  StreamFixture f;
  f.start({"abc"}, 3);
  const std::string received =
      f.exchange("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(text::to_lower_ascii(received).find("content-length: 3\r\n"), std::string::npos)
      << received;
  EXPECT_EQ(text::to_lower_ascii(received).find("transfer-encoding"), std::string::npos)
      << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n")) << received;
}

// Ranges in memory go by sendfile from the runtime; ranges bound to a share of the blocking pool
// go by sendfile in its jobs, 2 MiB at most each, however small the share.
TEST(HttpServerStreamTest, FileRangesGoOutWholeOrCloseTheConnection) {
  const PatternedFile file(3 * 1024 * 1024 + 17);
  const std::string& content = file.content;
  const int fd = file.fd;
  ASSERT_GE(fd, 0);
  async::PoolShare share("stream-test", 1);
  for (async::PoolShare* bound : {static_cast<async::PoolShare*>(nullptr), &share}) {
    SCOPED_TRACE(bound ? "within a share" : "from the runtime");
    {
      SCOPED_TRACE("whole range after bytes");
      StreamFixture f;
      f.start({std::string("<"), FilePart{fd, 5, content.size() - 5, bound}}, content.size() - 4);
      const std::string received = f.exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(body_of(received) == "<" + content.substr(5)) << received.size();
    }
    {
      SCOPED_TRACE("range past the end of the file: short, connection closed");
      StreamFixture f;
      f.start({FilePart{fd, content.size() - 10, 20, bound}}, 20);
      const std::string received =
          f.exchange("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(body_of(received), content.substr(content.size() - 10));
    }
  }
  EXPECT_EQ(share.held(), 0u);
}

// A range bound to a share waits for a slot of it, sending nothing meanwhile and with no write
// time-out running; a client that leaves ends the response, whatever the share's jobs do.
TEST(HttpServerStreamTest, SharedRangeWaitsForItsShareAndEndsWhenTheClientLeaves) {
  const PatternedFile file(64 * 1024);
  async::PoolShare share("stream-test", 1);
  time::ManualClock clock;
  StreamFixture f;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto [holder, held] = async::test_util::start(
      f.io.get_executor(), async::blocking(share, [released] { released.wait(); }));
  ASSERT_TRUE(async::test_util::run_until(f.io, [&] { return share.held() == 1; }));
  f.start({FilePart{file.fd, 0, file.content.size(), &share}}, file.content.size());
  asio::write(f.client, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  async::test_util::run_briefly(f.io);
  clock.advance(f.options.write_timeout * 2);
  async::test_util::run_briefly(f.io);
  EXPECT_FALSE(f.server_done);
  std::string received(f.client.available(), '\0');
  asio::read(f.client, asio::buffer(received));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n")) << "only the head went out: " << received.size();

  f.client.shutdown(tcp::socket::shutdown_both);
  ASSERT_TRUE(async::test_util::run_until(f.io, [&] { return f.server_done; }));
  EXPECT_TRUE(*f.destroyed);
  release->set_value();
  ASSERT_TRUE(async::test_util::run_until(f.io, [&] { return held->done; }));
}

// The write time-out runs from the client's last progress, not from the start of a write: a
// client that keeps reading gets a body that takes many time-outs to send in one piece, and one
// that stops loses the connection one time-out after the server's last write, or one more when
// the kernel still passed it bytes after that write, its body released.
// The clock moves on only after the server wrote since its last move, read from the kernel: a
// read may take bytes already queued before it, which are no progress of the server's.
TEST(HttpServerStreamTest, WriteTimeOutRunsFromTheClientsLastProgress) {
  using namespace std::chrono_literals;
  const PatternedFile file(4 * 1024 * 1024);
  ASSERT_GE(file.fd, 0);
  time::ManualClock clock;
  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "the client stops reading" : "the client keeps reading");
    StreamFixture f;
    f.options.write_timeout = 10s;
    // Small buffers on both sides: the server's write stalls often and early.
    int server_fd = -1;
    f.get_file(file, 64 * 1024, 64 * 1024, server_fd);
    ASSERT_TRUE(async::test_util::run_until(f.io, [&] { return server_fd >= 0; }));
    const auto written = [&] { return ::zorv::test::tcp_bytes_written(server_fd).value_or(0); };
    ASSERT_TRUE(::zorv::test::tcp_bytes_written(server_fd).has_value());
    std::string received;
    const auto drain = [&] {
      const std::size_t at_hand = f.client.available();
      const std::size_t before = received.size();
      received.resize(before + at_hand);
      asio::read(f.client, asio::buffer(received.data() + before, at_hand));
      return at_hand;
    };
    // Six seconds pass whenever the server wrote again: 4 MiB take far longer than one time-out.
    std::uint64_t written_at_move = written();
    int moves = 0;
    int reads = 0;
    for (int rounds = 0; body_of(received).size() < file.content.size() && !f.server_done;) {
      ASSERT_LT(++rounds, 20000) << "the body stopped at " << received.size() << " bytes";
      async::test_util::run_briefly(f.io);
      if (drain() > 0 && stops && ++reads == 4) break;
      if (written() == written_at_move) continue;
      clock.advance(6s);
      ++moves;
      written_at_move = written();
    }
    if (!stops) {
      async::test_util::run_briefly(f.io);
      EXPECT_FALSE(f.server_done);  // keep-alive: waiting for the next request
      EXPECT_TRUE(body_of(received) == file.content) << received.size();
      EXPECT_GE(moves, 3);
      EXPECT_TRUE(*f.destroyed);
      continue;
    }
    // Nine seconds after each write the connection is still there; the buffers fill within a few
    // such steps and the server writes no more.
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, 100) << "the server kept writing to a client that stopped reading";
      async::test_util::run_briefly(f.io);
      const std::uint64_t before = written();
      clock.advance(9s);
      async::test_util::run_briefly(f.io);
      ASSERT_FALSE(f.server_done) << "closed before the time-out";
      EXPECT_FALSE(*f.destroyed);
      if (written() == before) break;
    }
    // The client's end takes what it still has room for, then nothing.
    ASSERT_TRUE(async::test_util::run_until(
        f.io, [&] { return ::zorv::test::tcp_peer_window(server_fd).value_or(0) == 0; }));
    clock.advance(2s);
    async::test_util::run_briefly(f.io);
    if (!f.server_done) clock.advance(10s);
    EXPECT_TRUE(async::test_util::run_until(f.io, [&] { return f.server_done; }));
    EXPECT_TRUE(*f.destroyed);
    EXPECT_LT(body_of(received).size(), file.content.size());
  }
}

// What the client takes counts whether or not the server's write returned: with a send queue far
// larger than what a slow client takes in a time-out, the server's sendfile waits for room much
// longer than the limit, and the client that keeps taking keeps its connection (for a minute
// here, then it reads the rest at once). One that stops is cut one to two time-outs after it
// last took a byte.
TEST(HttpServerStreamTest, ASlowClientIsKeptWhileItTakesBytesTheServerWroteLongAgo) {
  using namespace std::chrono_literals;
  const PatternedFile file(2 * 1024 * 1024);
  ASSERT_GE(file.fd, 0);
  struct Case {
    const char* name;
    int takes;  // six-second steps in which the client reads what it holds
    int steps;  // six-second steps in all
  };
  const Case cases[] = {
      {"keeps taking for a minute", 10, 10},
      {"stops after three takes", 3, 10},
  };
  time::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.options.write_timeout = 15s;
    int server_fd = -1;
    f.get_file(file, 512 * 1024, 8 * 1024, server_fd);
    std::string received;
    const auto drain = [&] {
      const std::size_t at_hand = f.client.available();
      const std::size_t before = received.size();
      received.resize(before + at_hand);
      asio::read(f.client, asio::buffer(received.data() + before, at_hand));
    };
    int last_take = -1;
    for (int step = 0; step < c.steps && !f.server_done; ++step) {
      async::test_util::run_briefly(f.io);
      if (step < c.takes) {
        drain();
        last_take = step;
        if (step + 1 == c.takes) {
          // What it takes then is what its end still has room for: until its window closes.
          ASSERT_TRUE(async::test_util::run_until(f.io, [&] {
            return ::zorv::test::tcp_peer_window(server_fd).value_or(0) == 0;
          }));
        }
      }
      async::test_util::run_briefly(f.io);
      clock.advance(6s);
      async::test_util::run_briefly(f.io);
      if (f.server_done) {
        // Cut: only a client that stopped, and not within a time-out of its last take.
        EXPECT_LT(c.takes, c.steps) << "cut after " << (step + 1) * 6 << " s";
        EXPECT_GT((step - last_take) * 6, 15) << "cut " << (step - last_take) * 6
                                               << " s after the last take";
      }
    }
    EXPECT_LT(body_of(received).size(), 512u * 1024) << "the client was meant to be slow";
    if (c.takes < c.steps) {
      EXPECT_TRUE(f.server_done) << "a client that stopped was never cut";
      continue;
    }
    ASSERT_FALSE(f.server_done);
    ASSERT_TRUE(async::test_util::run_until(f.io, [&] {
      drain();
      return body_of(received).size() >= file.content.size() || f.server_done;
    }));
    EXPECT_TRUE(body_of(received) == file.content) << received.size();
    async::test_util::run_briefly(f.io);
    EXPECT_FALSE(f.server_done);  // keep-alive: waiting for the next request
  }
}

// A body waiting for its next piece (paced, or behind a paused gate) is dropped as soon as its
// client closes the connection, without any write failing first.
TEST(HttpServerStreamTest, ParkedBodyIsDroppedWhenTheClientLeaves) {
  StreamFixture f;
  f.start({"abc", Park{}}, 100);
  asio::write(f.client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(async::test_util::run_until(f.io, [&] { return *f.parked; }));
  EXPECT_FALSE(*f.destroyed);
  f.client.close();
  ASSERT_TRUE(async::test_util::run_until(f.io, [&] { return f.server_done; }));
  EXPECT_TRUE(*f.destroyed);
}

}  // namespace
}  // namespace zorv::http
