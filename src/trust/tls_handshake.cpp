#include "trust/tls_handshake.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace zorv::tls {
namespace {

namespace asio = boost::asio;

// The largest record body a peer may send: 2^14 bytes of plaintext grown by TLS 1.2's
// compression and encryption allowances (TLS 1.3 allows less).
constexpr std::size_t kMaxRecordBody = (1 << 14) + 2048;

}  // namespace

std::optional<std::size_t> client_record_length(std::span<const unsigned char, 5> header) {
  // change_cipher_spec, alert, handshake, application_data (TLS 1.3's encrypted handshake).
  if (header[0] < 20 || header[0] > 23) return std::nullopt;
  if (header[1] != 3) return std::nullopt;
  const std::size_t length = std::size_t{header[3]} << 8 | header[4];
  if (length > kMaxRecordBody) return std::nullopt;
  return length;
}

ServerHandshake::ServerHandshake(ssl_st* ssl) : ssl_(ssl) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    return;
  }
  // An empty input is "no record yet", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  // The library's own record buffers are given back whenever they are empty.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

ServerHandshake::Step ServerHandshake::start() {
  if (in_ == nullptr) {
    error_ = asio::error::no_memory;
    return Step::kFailed;
  }
  return step();
}

ServerHandshake::Step ServerHandshake::feed(std::span<const unsigned char> record) {
  if (in_ == nullptr) return start();
  if (!record.empty() && BIO_write(in_, record.data(), static_cast<int>(record.size())) !=
                             static_cast<int>(record.size())) {
    error_ = asio::error::no_memory;
    return Step::kFailed;
  }
  return step();
}

ServerHandshake::Step ServerHandshake::step() {
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return Step::kDone;
  const int why = SSL_get_error(ssl_, rc);
  if (why == SSL_ERROR_WANT_READ) return Step::kWantRecord;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    error_ = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  } else {
    error_ = asio::ssl::error::stream_truncated;
  }
  ERR_clear_error();
  return Step::kFailed;
}

std::string_view ServerHandshake::output() const {
  if (out_ == nullptr) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(out_, &data);
  return n > 0 ? std::string_view(data, static_cast<std::size_t>(n)) : std::string_view();
}

void ServerHandshake::sent() {
  if (out_ == nullptr) return;
  // A new buffer: the old one, grown to the largest flight, is freed with its BIO.
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) {
    (void)BIO_reset(out_);
    return;
  }
  SSL_set0_wbio(ssl_, fresh);
  out_ = fresh;
}

asio::awaitable<boost::system::error_code> accept_handshake(asio::ip::tcp::socket& socket,
                                                            ssl_st* ssl) {
  ServerHandshake handshake(ssl);
  auto step = handshake.start();
  for (;;) {
    if (const std::string_view out = handshake.output(); !out.empty()) {
      auto writing =
          asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(writing);
      if (ec) co_return ec;
      handshake.sent();
    }
    if (step == ServerHandshake::Step::kDone) co_return boost::system::error_code{};
    if (step == ServerHandshake::Step::kFailed) co_return handshake.error();
    std::array<unsigned char, 5> header{};
    auto reading_header =
        asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (auto [ec, n] = co_await std::move(reading_header); ec) co_return ec;
    const auto length = client_record_length(header);
    if (!length) {
      // Not a record of a handshake: the library names what it is (a plain HTTP request, an old
      // protocol) and may answer with an alert.
      step = handshake.feed(header);
      if (step != ServerHandshake::Step::kFailed) co_return asio::ssl::error::unexpected_result;
      continue;
    }
    std::vector<unsigned char> record(header.size() + *length);
    std::copy(header.begin(), header.end(), record.begin());
    auto reading_body = asio::async_read(socket, asio::buffer(record.data() + header.size(), *length),
                                         asio::as_tuple(asio::use_awaitable));
    if (auto [ec, n] = co_await std::move(reading_body); ec) co_return ec;
    step = handshake.feed(record);
  }
}

}  // namespace zorv::tls
