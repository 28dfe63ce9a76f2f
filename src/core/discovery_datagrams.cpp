/*
 * Builds and reads the JSON datagrams of LAN discovery. A searching worker sends the text from
 * build_discovery_query, and a relay turns it back into fields with parse_discovery_query. An
 * answer goes through parse_discovery_announce, which gives a controller only after its field
 * checks and the mode lookup pass. No state is kept between calls.
 */
#include "core/discovery_datagrams.h"

#include <boost/json/object.hpp>

#include "common/json/json.h"
#include "common/time/time.h"

namespace zorv {

// The match is exact: "Approval" gives none, and parse_discovery_announce then drops the whole
// announce.
std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text) {
  if (text == "disabled") return EnrollmentMode::kDisabled;
  if (text == "approval") return EnrollmentMode::kApproval;
  if (text == "automatic") return EnrollmentMode::kAutomatic;
  return std::nullopt;
}

std::string_view enrollment_mode_name(EnrollmentMode mode) {
  switch (mode) {
    case EnrollmentMode::kDisabled: return "disabled";
    case EnrollmentMode::kApproval: return "approval";
    case EnrollmentMode::kAutomatic: return "automatic";
  }
  // Reached only by a value outside the enumerators, such as a cast 3.
  return "disabled";
}

std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to) {
  boost::json::object query;
  query["v"] = kDiscoveryVersion;
  query["kind"] = kDiscoveryQueryKind;
  query["cluster"] = cluster;
  // Left out when not given, never written as null.
  if (directed_to) query["directed_to"] = *directed_to;
  query["ts"] = time::unix_ms();
  return json::to_compact(query);
}

std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram,
                                                             std::string_view cluster) {
  auto announce = json::parse_as<Announce>(datagram);
  if (!announce) return std::nullopt;
  // A record that parses can still hold an empty host or port 0.
  if (announce->v != kDiscoveryVersion || announce->kind != kDiscoveryAnnounceKind ||
      announce->cluster != cluster || announce->host.empty() || announce->mtls_port == 0 ||
      announce->spki_pin.empty()) {
    return std::nullopt;
  }
  auto mode = parse_enrollment_mode(announce->enrollment_mode);
  if (!mode) return std::nullopt;
  return DiscoveredController{.host = std::move(announce->host),
                              .spki_pin = std::move(announce->spki_pin),
                              .enrollment_expires_at = std::move(announce->enrollment_expires_at),
                              .mtls_port = announce->mtls_port,
                              .enrollment_mode = *mode};
}

// Version, kind and cluster come back uncompared, for the caller to judge.
std::optional<DiscoveryQuery> parse_discovery_query(std::string_view datagram) {
  auto query = json::parse_as<DiscoveryQuery>(datagram);
  if (!query) return std::nullopt;
  return std::move(*query);
}

}  // namespace zorv
