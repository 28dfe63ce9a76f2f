/*
 * Decodes minisign public keys and signature files and checks a message against them. Each decoder
 * splits the text into lines, decodes the base64 ones, checks their length and algorithm bytes,
 * and only then copies the fields into fixed arrays; the first mismatch ends it with a text that
 * says what was wrong. The decoders do no cryptography, so a decoded signature proves nothing
 * until minisign_verify has returned true for it.
 */
#include "handover/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/text/text.h"

namespace zorv::handover {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
  // Runs once, at the first verification. libsodium returns 0 on success and 1 when it was already
  // initialised, so only a negative result means it cannot be used.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// Lines without their line break ("\r\n" or "\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break adds no empty line: "a\n" gives one line, while "a\n\n" gives "a" and an
  // empty one. Empty text gives no lines. The views point into the caller's text.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<std::string, std::string> decode_base64_line(std::string_view line,
                                                           std::string_view what) {
  auto bytes = crypto::from_base64(text::trim(line));
  if (!bytes) return std::unexpected(fmt::format("the {} line is not base64", what));
  return std::move(*bytes);
}

// Reads exactly N bytes without looking at the view's size, so callers must check the decoded
// length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text::trim(text));
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else {
    return std::unexpected(
        std::string("expected the base64 key line, alone or below an \"untrusted comment:\" line"));
  }
  auto bytes = decode_base64_line(key_line, "public key");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The 42 bytes are the algorithm (0 to 1), the key id (2 to 9) and the key (10 to 41); this
  // check keeps the fixed offsets below in range.
  if (bytes->size() != kPublicKeyBytes) {
    return std::unexpected(
        fmt::format("a public key has {} bytes, not {}", kPublicKeyBytes, bytes->size()));
  }
  if (bytes->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the public key's algorithm is not Ed25519"));
  }
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  // Blank lines after the four are tolerated (a trailing line break, an editor's newline).
  while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) {
    return std::unexpected(fmt::format("expected 4 lines, found {}", lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("the first line is not an untrusted comment"));
  }
  auto sig = decode_base64_line(lines[1], "signature");
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (sig->size() != kSignatureBytes) {
    return std::unexpected(
        fmt::format("a signature has {} bytes, not {}", kSignatureBytes, sig->size()));
  }
  MinisignSignature out;
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") {
    out.prehashed = true;
  } else if (alg == "Ed") {
    out.prehashed = false;
  } else {
    return std::unexpected(std::string("the signature's algorithm is neither ED nor Ed"));
  }
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("the third line is not a trusted comment"));
  }
  // Kept untrimmed because the global signature is checked over these very bytes; dropping a
  // trailing space here would make a genuine file fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64_line(lines[3], "global signature");
  if (!global) return std::unexpected(std::move(global.error()));
  if (global->size() != out.global_signature.size()) {
    return std::unexpected(fmt::format("a global signature has {} bytes, not {}",
                                       out.global_signature.size(), global->size()));
  }
  copy_into(out.global_signature, *global);
  return out;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view message) {
  if (!sodium_ready()) return false;
  // Key ids only tell which key was meant; a mismatch ends the check before any signature work.
  if (key.key_id != signature.key_id) return false;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  int verified = -1;
  if (signature.prehashed) {
    // An unkeyed BLAKE2b digest at its maximum length of 64 bytes; the signature is then checked
    // over the digest instead of the message.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    if (::crypto_generichash(digest.data(), digest.size(), msg, message.size(), nullptr, 0) != 0) {
      return false;
    }
    verified = ::crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                             digest.size(), key.key.data());
  } else {
    verified = ::crypto_sign_verify_detached(signature.signature.data(), msg, message.size(),
                                             key.key.data());
  }
  if (verified != 0) return false;
  // The global signature covers the 64 raw signature bytes followed directly by the trusted
  // comment, which binds the comment to this one signature. Both checks must pass, since the first
  // says nothing about the comment.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  return ::crypto_sign_verify_detached(
             signature.global_signature.data(),
             reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
             key.key.data()) == 0;
}

}  // namespace zorv::handover
