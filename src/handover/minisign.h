// The minisign public-key and signature formats and their Ed25519 check (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorv::handover {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed" (legacy): the bytes.
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // as written after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The 56-character base64 key line, alone or below its "untrusted comment:" line.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view text);

// The four lines of a .minisig file: untrusted comment, signature, trusted comment, global
// signature.
std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view text);

// Whether the key ids agree, the signature is valid over `message` (or its digest) and the global
// signature is valid over the signature and the trusted comment.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view message);

}  // namespace zorv::handover
