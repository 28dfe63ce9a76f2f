/*
 * Wraps OpenSSL digests and HMAC, and adds hex, base64, random bytes and UUID text. Files and
 * descriptors go through one block-wise loop that feeds a Sha256 object, while in-memory strings
 * use a one-shot call. Both base64 variants share one encoder and one strict decoder and differ
 * only in alphabet and padding. Failures split in two: an OpenSSL error panics, whereas I/O errors
 * and malformed text come back to the caller as an error or nullopt.
 */
#include "common/crypto/crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "common/panic.h"

namespace zorv::crypto {

namespace {

// Fetched once: an implicit fetch on every digest start costs a provider lookup.
const EVP_MD* sha256_md() {
  // The static is initialised once, even when several threads arrive together, and the fetched
  // digest is kept for the life of the process. If the fetch fails, the built-in EVP_sha256()
  // takes its place.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// Gives error messages a readable name: the link target under /proc, or the bare number when the
// link cannot be read.
std::string fd_name(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? fmt::format("file descriptor {}", fd) : target.string();
}

// Memory use stays at one block however large the input is; a block_size of 0 selects 64 KiB. A
// read error discards the partial digest.
fs::Result<Sha256Digest> hash_fd(int fd, std::size_t block_size, const std::string& name) {
  if (block_size == 0) block_size = 64 * 1024;
  // Only a hint for the kernel's read-ahead; a failure changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(block_size);
  Sha256 hasher;
  for (;;) {
    ssize_t n = fs::read_some(fd, buffer.get(), block_size);
    if (n < 0) {
      return std::unexpected(fs::Error::from_errno(errno, fmt::format("cannot read {}", name)));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 4 characters of 6 bits. The reserve rounds up to whole groups, so 4
// bytes reserve 8 characters; without padding the text may end shorter.
std::string encode64(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One leftover byte gives 2 characters, two give 3. For the single byte 0x66, v is 0x660000, the
  // indexes are 25 and 32, and the text is "Zg", or "Zg==" with padding.
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Strict decoding: only the alphabet's characters, padding optional but complete when present,
// and unused trailing bits zero so that every text has one decoding.
std::optional<std::string> decode64(std::string_view s, const char* alphabet) {
  // Indexed by the unsigned value of a character, so bytes above 127 stay in range. Entries left
  // at -1 reject the text, which also catches a '=' anywhere but at the end.
  std::int8_t table[256];
  std::fill(std::begin(table), std::end(table), std::int8_t{-1});
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);

  std::size_t padding = 0;
  while (padding < s.size() && s[s.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  // Padding must fill the last group of four: "Zg" and "Zg==" pass, "Zg=" does not.
  if (padding > 0 && s.size() % 4 != 0) return std::nullopt;
  s.remove_suffix(padding);
  // A single leftover character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly: at most 12 low bits are still needed at any
    // time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Checks the bits left over after the last whole byte. "Zg" leaves four zero bits and passes;
  // "Zh" would give the same byte but leaves 0001, so it is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A view, not a copy: it is valid only as long as the text behind s.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) {
      panic("cannot start a SHA-256 digest (OpenSSL)");
    }
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in a header because destroying impl_ needs the complete Impl.
Sha256::~Sha256() = default;
// A moved-from object has no Impl left, so update() and finish() must not be called on it until it
// is assigned again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer, and there is nothing to add to the digest anyway.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    panic("SHA-256 update failed (OpenSSL)");
  }
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

// Finalises the digest and restarts the same context, so one object can hash many messages in
// turn. A second finish() with no update() between returns the digest of the empty message.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    panic("SHA-256 finish failed (OpenSSL)");
  }
  // Ready for the next message.
  if (EVP_DigestInit_ex2(impl_->ctx, sha256_md(), nullptr) != 1) {
    panic("cannot restart a SHA-256 digest (OpenSSL)");
  }
  return out;
}

// Same life cycle as Sha256::Impl, but passes EVP_sha1() directly instead of a cached fetch.
struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr) != 1) {
      panic("cannot start a SHA-1 digest (OpenSSL)");
    }
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    panic("SHA-1 update failed (OpenSSL)");
  }
}

void Sha1::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha1Digest Sha1::finish() {
  Sha1Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    panic("SHA-1 finish failed (OpenSSL)");
  }
  if (EVP_DigestInit_ex2(impl_->ctx, EVP_sha1(), nullptr) != 1) {
    panic("cannot restart a SHA-1 digest (OpenSSL)");
  }
  return out;
}

// Needs no Sha256 object: the whole message is already in memory, so one call does start, update
// and finish.
Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1) {
    panic("SHA-256 failed (OpenSSL)");
  }
  return out;
}

fs::Result<Sha256Digest> sha256_file(const std::filesystem::path& path, std::size_t block_size) {
  int raw = fs::open_retry(path.c_str(), O_RDONLY);
  if (raw < 0) {
    return std::unexpected(
        fs::Error::from_errno(errno, fmt::format("cannot open {}", path.string())));
  }
  fs::Fd fd(raw);
  return hash_fd(fd.get(), block_size, path.string());
}

// The descriptor stays the caller's: nothing here rewinds or closes it.
fs::Result<Sha256Digest> sha256_fd(int fd, std::size_t block_size) {
  return hash_fd(fd, block_size, fd_name(fd));
}

// High nibble first, in lower case: 0xA7 becomes "a7".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Accepts both letter cases and returns raw bytes, which may include NUL: "4a" becomes 4 * 16 + 10
// = 74. Empty input yields an empty string, not nullopt; an odd length or any other character
// yields nullopt.
std::optional<std::string> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(s[2 * i]);
    int lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kBase64Std, true);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kBase64Url, false);
}

std::optional<std::string> from_base64(std::string_view s) { return decode64(s, kBase64Std); }

std::optional<std::string> from_base64url(std::string_view s) { return decode64(s, kBase64Url); }

// Refusing '=' up front leaves exactly one accepted text for each byte string, where
// from_base64url() also takes the padded form.
std::optional<std::string> from_base64url_unpadded(std::string_view s) {
  if (s.find('=') != std::string_view::npos) return std::nullopt;
  return decode64(s, kBase64Url);
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  std::size_t written = 0;
  // EVP_Q_mac wants a non-null key pointer even for an empty key.
  static const unsigned char kEmptyKey = 0;
  const auto* key_bytes =
      key.empty() ? &kEmptyKey : reinterpret_cast<const unsigned char*>(key.data());
  // Fails on a null return as well as on a length other than the digest's, so a short result is
  // never handed out.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                out.size(), &written) == nullptr ||
      written != out.size()) {
    panic("cannot compute an HMAC-SHA256 (OpenSSL)");
  }
  return out;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from done. On false, out may be partly filled.
bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // Overwrites the version and variant bits and keeps the rest: 0xFF becomes 0x4F in byte 6 and
  // 0xBF in byte 8. The array is taken by value, so the caller's bytes do not change.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  auto h = hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!random_bytes(bytes)) {
    bytes.fill(0);
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (8 * i));
  }
  return format_uuid_v4(bytes);
}

}  // namespace zorv::crypto
