// For the test seams of this folder: bytes that reach a reader in given pieces, each read on its
// own, as a peer's writes may arrive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <span>
#include <string_view>

namespace zorv::http::detail {

// Writes each of `pieces` from `peer` to `reader` once `reader` has read all that came before it,
// then closes `peer`: the reader sees the end of the connection after the last byte. Stops
// early once `stop` is set (the reader is done).
boost::asio::awaitable<void> feed_pieces(boost::beast::test::stream& peer,
                                         const boost::beast::test::stream& reader,
                                         std::span<const std::string_view> pieces,
                                         const bool& stop);

}  // namespace zorv::http::detail
