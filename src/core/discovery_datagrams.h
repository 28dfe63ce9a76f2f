// The LAN discovery datagrams: the query a worker sends and the announce a controller (or a
// worker relaying for it) answers with. Shared by the searches and by the discovery relay module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"

namespace zorv {

inline constexpr std::string_view kDiscoveryQueryKind = "gpuzorvane.query";
inline constexpr std::string_view kDiscoveryAnnounceKind = "gpuzorvane.announce";
inline constexpr std::uint32_t kDiscoveryVersion = 2;

enum class EnrollmentMode : std::uint8_t { kDisabled = 0, kApproval = 1, kAutomatic = 2 };

std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text);
std::string_view enrollment_mode_name(EnrollmentMode mode);

struct DiscoveredController {
  std::string host;
  std::string spki_pin;
  std::optional<std::string> enrollment_expires_at;
  std::uint16_t mtls_port = 0;
  EnrollmentMode enrollment_mode = EnrollmentMode::kDisabled;
  friend bool operator==(const DiscoveredController&, const DiscoveredController&) = default;
};

// The announce as it travels; unknown keys are ignored.
struct Announce {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  std::string enrollment_mode;
  std::optional<std::string> enrollment_expires_at;
};

constexpr auto json_record(json::Tag<Announce>) {
  return json::record<Announce>(
      "Announce", json::Unknown::kIgnore, json::field("v", &Announce::v, json::kRequired),
      json::field("kind", &Announce::kind, json::kRequired),
      json::field("cluster", &Announce::cluster, json::kRequired),
      json::field("host", &Announce::host, json::kRequired),
      json::field("mtls_port", &Announce::mtls_port, json::kRequired),
      json::field("spki_pin", &Announce::spki_pin, json::kRequired),
      json::field("enrollment_mode", &Announce::enrollment_mode, json::kRequired),
      json::field("enrollment_expires_at", &Announce::enrollment_expires_at));
}

// The query as a relay reads it; other keys (such as `ts`) are ignored.
struct DiscoveryQuery {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::optional<std::string> directed_to;
};

constexpr auto json_record(json::Tag<DiscoveryQuery>) {
  return json::record<DiscoveryQuery>(
      "Query", json::Unknown::kIgnore, json::field("v", &DiscoveryQuery::v, json::kRequired),
      json::field("kind", &DiscoveryQuery::kind, json::kRequired),
      json::field("cluster", &DiscoveryQuery::cluster, json::kRequired),
      json::field("directed_to", &DiscoveryQuery::directed_to));
}

// {"v":2,"kind":"gpuzorvane.query","cluster":...,["directed_to":...,]"ts":unix ms}.
std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to);

// The controller an announce names, when it is a valid announce for `cluster`.
std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram,
                                                             std::string_view cluster);

// A relay's reading of a query datagram; none when it is not a JSON query record.
std::optional<DiscoveryQuery> parse_discovery_query(std::string_view datagram);

}  // namespace zorv
