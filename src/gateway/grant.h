// Transfer grants: the controller-signed permission a peer presents to fetch model files or image
// data, checked offline against the token this worker shares with the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"

namespace zorv::gateway {

struct TransferGrant {
  std::string source_node_id;
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t expires_at = 0;  // Unix milliseconds
  friend bool operator==(const TransferGrant&, const TransferGrant&) = default;
};

constexpr auto json_record(json::Tag<TransferGrant>) {
  return json::record<TransferGrant>(
      "TransferGrant", json::Unknown::kIgnore,
      json::field("sourceNodeId", &TransferGrant::source_node_id, json::kRequired),
      json::field("destNodeId", &TransferGrant::dest_node_id, json::kRequired),
      json::field("kind", &TransferGrant::kind, json::kRequired),
      json::field("hfRepo", &TransferGrant::hf_repo),
      json::field("revision", &TransferGrant::revision),
      json::field("expiresAt", &TransferGrant::expires_at, json::kRequired));
}

// `token` is base64url(payload JSON) "." base64url(HMAC-SHA256 of that payload text under `key`),
// both without padding. Gives the grant when the MAC matches (compared in constant time; the
// payload is not decoded before), it names `expected_source` as its source and a non-blank
// destination, and `expiresAt` lies after `now_ms`. Every failure gives none, for no reason told.
std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view expected_source,
                                                   std::uint64_t now_ms);

// Wall-clock Unix milliseconds, read once per request just before a grant check.
std::uint64_t now_unix_millis();

}  // namespace zorv::gateway
