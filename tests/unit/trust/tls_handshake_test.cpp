/*
 * Drives the server side of a TLS handshake in two ways: as a bare state machine fed whole records
 * from memory, and as a coroutine over a loopback socket whose SSL object then moves into an asio
 * stream. Both rest on one property: the handshake takes nothing past the client's last handshake
 * record, so a request sent right behind it is still there for the next reader. The memory test
 * cuts the records itself with the header parser, which also has a table of accepted and refused
 * headers. The server context with its fresh self-signed certificate is used in both ways.
 */
#include "trust/tls_handshake.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "support/test_pki.h"

namespace zorv::tls {
namespace {

namespace asio = boost::asio;
namespace pki = zorv::test::pki;
using tcp = asio::ip::tcp;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

CtxPtr server_context() {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  const auto key = pki::make_key();
  const auto cert = pki::self_signed_ca(key, "server");
  // The context takes its own references to the certificate and key, so both locals may go away
  // when this function returns.
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.x509.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.pkey.get()), 1);
  return ctx;
}

CtxPtr client_context() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // The server's certificate is self-signed and in no trust store, so checking it would end the
  // handshake early.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

std::string take(BIO* bio) {
  std::string out(static_cast<std::size_t>(BIO_ctrl_pending(bio)), '\0');
  // An empty BIO is not read at all, since BIO_read would report a retry instead of zero bytes.
  if (!out.empty()) BIO_read(bio, out.data(), static_cast<int>(out.size()));
  return out;
}

// Client and server over memory, the client's bytes handed over one record at a time, the
// server's as they come: a handshake of either version ends with the client's last record, and
// what the client sends after it is left over, unread by the server.
TEST(ServerHandshake, EndsOnTheClientsLastHandshakeRecord) {
  const auto server_ctx = server_context();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    const auto client_ctx = client_context();
    SSL_CTX_set_max_proto_version(client_ctx.get(), version);
    SslPtr server(SSL_new(server_ctx.get()));
    SslPtr client(SSL_new(client_ctx.get()));
    BIO* to_client = BIO_new(BIO_s_mem());
    BIO* from_client = BIO_new(BIO_s_mem());
    // The client now owns both BIOs and frees them; the raw pointers stay usable while it lives.
    SSL_set_bio(client.get(), to_client, from_client);
    SSL_set_connect_state(client.get());

    ServerHandshake handshake(server.get());
    auto step = handshake.start();
    std::string sent;  // by the client, not yet fed
    bool asked = false;
    // A client asks as soon as its side of the handshake is done (under TLS 1.3, in the same
    // flight as its last handshake record).
    auto deliver = [&] {
      // The output is only a view, so its bytes are copied to the client before sent() reports
      // them delivered.
      const std::string_view out = handshake.output();
      BIO_write(to_client, out.data(), static_cast<int>(out.size()));
      handshake.sent();
      // A finished handshake returns 1 on every further call, so without the flag a later delivery
      // would send a second request.
      if (SSL_do_handshake(client.get()) == 1 && !asked) {
        asked = SSL_write(client.get(), "GET / HTTP/1.1\r\n\r\n", 18) == 18;
      }
      sent += take(from_client);
    };
    // The bound turns a stalled handshake into a failed assertion below rather than an endless
    // loop.
    for (int round = 0; round < 10 && step == ServerHandshake::Step::kWantRecord; ++round) {
      deliver();
      // The step is tested before each record, so feeding stops at kDone even when the request
      // already waits in the same buffer.
      while (step == ServerHandshake::Step::kWantRecord && sent.size() >= 5) {
        const auto header = std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(sent.data()), 5);
        const auto length = client_record_length(header.first<5>());
        ASSERT_TRUE(length.has_value());
        ASSERT_GE(sent.size(), 5 + *length);
        step = handshake.feed(std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(sent.data()), 5 + *length));
        sent.erase(0, 5 + *length);
      }
    }
    ASSERT_EQ(step, ServerHandshake::Step::kDone) << handshake.error().message();
    // Under TLS 1.2 the client can finish, and so ask, only after this flight; under TLS 1.3 it
    // has already asked.
    deliver();  // the server's last flight, under TLS 1.2
    ASSERT_TRUE(asked);
    // The request the client sent after its handshake is all that is left, whole.
    ASSERT_GE(sent.size(), 5u);
    // Equality means exactly one whole record is left: a second record or a missing tail would
    // make the sizes differ.
    EXPECT_EQ(client_record_length(std::span<const unsigned char, 5>(
                  reinterpret_cast<const unsigned char*>(sent.data()), 5)),
              sent.size() - 5);
  }
}

TEST(ClientRecordLength, TakesOnlyHeadersOfAClientsHandshake) {
  struct Case {
    const char* name;
    std::array<unsigned char, 5> header;
    std::optional<std::size_t> length;
  };
  // Bytes 3 and 4 hold the body length, high byte first: 0x02, 0x00 is 512. The limit is 0x4800,
  // or 18432, and one more is refused. "GET /" fails on its first byte, 71, which is neither 22
  // nor 23.
  const Case cases[] = {
      {"handshake", {22, 3, 1, 0x02, 0x00}, 512},
      {"TLS 1.3 encrypted handshake", {23, 3, 3, 0x00, 0x35}, 0x35},
      {"largest body", {22, 3, 3, 0x48, 0x00}, 0x4800},
      {"body too long", {22, 3, 3, 0x48, 0x01}, std::nullopt},
      {"unknown type", {24, 3, 3, 0x00, 0x10}, std::nullopt},
      {"not version 3", {22, 2, 0, 0x00, 0x10}, std::nullopt},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/'}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_record_length(c.header), c.length) << c.name;
  }
}

class AcceptHandshake : public ::testing::Test {
 protected:
  // Runs the handshake on the server side of a loopback connection whose client `client` drives
  // (given the connected descriptor), then reads `want` bytes through a stream built on it.
  std::pair<boost::system::error_code, std::string> serve(std::function<void(int)> client,
                                                          std::size_t want) {
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so the thread
    // may connect before async_accept runs.
    tcp::acceptor acceptor(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread peer([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) client(fd);
      ::close(fd);
    });
    auto ctx = server_ctx_.get();
    auto run = [&]() -> asio::awaitable<std::pair<boost::system::error_code, std::string>> {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      SslPtr ssl(SSL_new(ctx));
      auto handshake = accept_handshake(socket, ssl.get());
      const auto ec = co_await std::move(handshake);
      if (ec) co_return std::pair{ec, std::string()};
      // The stream takes ownership of the SSL and gives it new BIOs, so bytes the handshake had
      // read ahead would be lost here.
      asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl.release());
      std::string got(want, '\0');
      co_await asio::async_read(stream, asio::buffer(got), asio::use_awaitable);
      co_return std::pair{ec, got};
    };
    auto result = runtime_.block_on(run());
    // The client may wait for the server to close, which happens when the coroutine's locals are
    // destroyed, so the join comes after block_on.
    peer.join();
    return result;
  }

  async::Runtime runtime_{2};
  CtxPtr server_ctx_ = server_context();
};

TEST_F(AcceptHandshake, RequestSentWithTheClientsFinishedIsReadByTheStream) {
  const auto client_ctx = client_context();
  const std::string request = "GET /x HTTP/1.1\r\nHost: gw\r\n\r\n";
  auto [ec, got] = serve(
      [&](int fd) {
        SslPtr ssl(SSL_new(client_ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) == 1) {
          SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
          char byte;
          (void)::recv(fd, &byte, 1, 0);  // until the server closes
        }
      },
      request.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, request);
}

TEST_F(AcceptHandshake, WhatIsNoHandshakeFailsIt) {
  // The lengths are explicit because a header may contain a zero byte. 0x7fff declares 32767
  // bytes, above the limit; 0x0200 declares 512, of which three arrive before the end of input.
  const std::pair<const char*, std::string> cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: gw\r\n\r\n"},
      {"a record longer than any", std::string("\x16\x03\x01\x7f\xff", 5) + "rest"},
      {"cut short", std::string("\x16\x03\x01\x02\x00", 5) + "abc"},
  };
  for (const auto& [name, bytes] : cases) {
    auto [ec, got] = serve(
        [&](int fd) {
          (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          ::shutdown(fd, SHUT_WR);
          char buf[256];
          // Reading until the server closes keeps this side from closing first with unread data,
          // which could reset the connection.
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
        },
        1);
    EXPECT_TRUE(ec) << name;
  }
}

}  // namespace
}  // namespace zorv::tls
