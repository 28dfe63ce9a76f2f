// The pieces a reader receives, chosen by the fuzzer: the input's first byte gives the number of
// cuts (its low three bits), the next two bytes per cut the length of each piece before the last
// (little-endian); the rest is the wire, and what the cuts leave of it is the last piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorv::fuzz {

inline std::vector<std::string_view> cut_into_pieces(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> pieces;
  if (size == 0) return pieces;
  const std::size_t cuts = data[0] & 7;
  std::size_t at = 1;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < cuts && at + 2 <= size; ++i, at += 2) {
    lengths.push_back(data[at] | (std::size_t{data[at + 1]} << 8));
  }
  std::string_view wire(reinterpret_cast<const char*>(data) + std::min(at, size),
                        size - std::min(at, size));
  for (const std::size_t length : lengths) {
    const std::size_t n = std::min(length, wire.size());
    pieces.push_back(wire.substr(0, n));
    wire.remove_prefix(n);
  }
  pieces.push_back(wire);
  return pieces;
}

}  // namespace zorv::fuzz
