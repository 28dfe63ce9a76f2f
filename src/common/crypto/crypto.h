// Hashing and encodings (OpenSSL behind this interface).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/fs/fs.h"

namespace zorv::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1, only where a peer's format names it (git blob ids).
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha1Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view bytes);
// Streams a file through SHA-256 in blocks of `block_size` bytes with one fixed buffer.
fs::Result<Sha256Digest> sha256_file(const std::filesystem::path& path,
                                     std::size_t block_size = 64 * 1024);
fs::Result<Sha256Digest> sha256_fd(int fd, std::size_t block_size = 64 * 1024);

std::string hex(std::span<const std::uint8_t> bytes);  // lower case
std::optional<std::string> from_hex(
    std::string_view s);  // either case; none on odd length/bad digit

std::string base64(std::span<const std::uint8_t> bytes);        // standard, padded
std::string base64url(std::span<const std::uint8_t> bytes);     // URL-safe, no padding
std::optional<std::string> from_base64(std::string_view s);     // standard, padding optional
std::optional<std::string> from_base64url(std::string_view s);  // URL-safe, padding optional
// URL-safe with no "=" at all: the one form signed tokens take.
std::optional<std::string> from_base64url_unpadded(std::string_view s);

// HMAC-SHA256 (RFC 2104; a key over 64 bytes is hashed first).
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
inline std::string hex(std::string_view s) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Fills `out` from the system's random source; false when it failed.
bool random_bytes(std::span<std::uint8_t> out);
// Formats 16 bytes as a version-4, RFC 4122 UUID (sets the version and variant bits).
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
// A fresh random UUIDv4; when the random source fails the first 8 bytes hold unix_ms
// little-endian and the rest are zero.
std::string uuid_v4();

}  // namespace zorv::crypto
