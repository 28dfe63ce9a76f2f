/*
 * Accepts a token of the form payload.signature, both base64url without padding, and returns the
 * grant it carries. The signature is checked before the payload is decoded or parsed, and the
 * grant's fields are judged last; each failure gives the same empty result.
 */
#include "gateway/grant.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "common/time/time.h"

namespace zorv::gateway {

std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view expected_source,
                                                   std::uint64_t now_ms) {
  const auto dot = token.find('.');
  // Exactly one dot is allowed: "a.b" passes, "ab" and "a.b.c" do not.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view payload_text = token.substr(0, dot);
  const auto signature = crypto::from_base64url_unpadded(token.substr(dot + 1));
  if (!signature) return std::nullopt;
  // The MAC covers the encoded text as received, not the decoded JSON.
  const crypto::Sha256Digest mac = crypto::hmac_sha256(key, payload_text);
  // Equal sizes keep the loop's index within the signature.
  if (signature->size() != mac.size()) return std::nullopt;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    difference |= static_cast<unsigned char>(mac[i] ^ static_cast<unsigned char>((*signature)[i]));
  }
  if (difference != 0) return std::nullopt;

  const auto payload = crypto::from_base64url_unpadded(payload_text);
  if (!payload) return std::nullopt;
  auto grant = json::parse_as<TransferGrant>(*payload);
  if (!grant) return std::nullopt;
  if (grant->source_node_id != expected_source) return std::nullopt;
  if (text::trim(grant->dest_node_id).empty()) return std::nullopt;
  // The expiry instant itself is too late: expires_at 1000 is refused at now_ms 1000 and accepted
  // at 999.
  if (grant->expires_at <= now_ms) return std::nullopt;
  return std::move(*grant);
}

std::uint64_t now_unix_millis() { return time::unix_ms(); }

}  // namespace zorv::gateway
