#include "common/http/pieces.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

namespace zorv::http::detail {

boost::asio::awaitable<void> feed_pieces(boost::beast::test::stream& peer,
                                         const boost::beast::test::stream& reader,
                                         std::span<const std::string_view> pieces,
                                         const bool& stop) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  std::size_t fed = reader.nread_bytes();
  for (const std::string_view piece : pieces) {
    if (stop) break;
    boost::system::error_code ec;
    for (std::size_t at = 0; at < piece.size() && !ec;) {
      at += peer.write_some(asio::buffer(piece.data() + at, piece.size() - at), ec);
    }
    if (ec) break;
    fed += piece.size();
    // The reader's pending read completes through the executor: let it run until it has taken
    // the piece, or has finished without it.
    while (!stop && reader.nread_bytes() < fed) co_await asio::post(ex, asio::use_awaitable);
  }
  peer.close();
}

}  // namespace zorv::http::detail
