// The node manifest: the operator's per-host configuration file. Read afresh on every use.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fs/fs.h"
#include "common/json/read.h"

namespace zorv {

// GPU selection: a text such as "all" passed through to consumers, or a list of indices.
struct Gpus {
  std::variant<std::string, std::vector<std::uint32_t>> value = std::string("all");

  bool operator==(const Gpus&) const = default;
};

struct CacheDisk {
  std::string host_path;
  std::optional<std::string> label;
  std::optional<std::string> container_path;
  std::optional<double> budget_gb;
  bool read_only = false;

  bool operator==(const CacheDisk&) const = default;
};

struct SharedOriginPath {
  std::string host_path;

  bool operator==(const SharedOriginPath&) const = default;
};

struct SharedOriginNfs {
  std::string host;
  std::string export_path;  // the `export` key
  std::optional<std::string> subpath;
  std::optional<std::uint16_t> nfs_port;
  std::optional<std::uint16_t> mount_port;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  bool operator==(const SharedOriginNfs&) const = default;
};

// Tagged by the key `kind`: "path" or "nfs".
struct SharedOrigin {
  std::variant<SharedOriginPath, SharedOriginNfs> value;

  bool operator==(const SharedOrigin&) const = default;
};

struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregate_mibps = 0;
  std::uint32_t max_sessions = 4;

  bool operator==(const PeerServe&) const = default;
};

struct EvictionPolicy {
  bool allow_unmanaged = false;
  std::optional<double> free_space_floor_gb;

  bool operator==(const EvictionPolicy&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 1;
  std::string image;
  std::string container_name = "gpu-zorvane";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string network_mode = "host";
  Gpus gpus;
  std::string restart_policy = "unless-stopped";
  std::string data_root;
  std::vector<CacheDisk> cache_disks;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets_ref;
  std::optional<std::string> led_binary;
  PeerServe peer_serve;
  EvictionPolicy eviction;
  bool external_rental = false;

  bool operator==(const Manifest&) const = default;
};

// ---- JSON forms ----

json::Result<Gpus> from_json(json::Tag<Gpus>, const boost::json::value& v,
                             const json::Context& ctx);
boost::json::value to_json(const Gpus& g);
json::Result<SharedOrigin> from_json(json::Tag<SharedOrigin>, const boost::json::value& v,
                                     const json::Context& ctx);
boost::json::value to_json(const SharedOrigin& o);

constexpr auto json_record(json::Tag<CacheDisk>) {
  using json::field;
  return json::record<CacheDisk>(
      "CacheDisk", json::Unknown::kIgnore,
      field("hostPath", &CacheDisk::host_path, json::kRequired), field("label", &CacheDisk::label),
      field("containerPath", &CacheDisk::container_path), field("budgetGb", &CacheDisk::budget_gb),
      field("readOnly", &CacheDisk::read_only));
}

constexpr auto json_record(json::Tag<SharedOriginPath>) {
  using json::field;
  return json::record<SharedOriginPath>(
      "SharedOriginPath", json::Unknown::kIgnore,
      field("hostPath", &SharedOriginPath::host_path, json::kRequired));
}

constexpr auto json_record(json::Tag<SharedOriginNfs>) {
  using json::field;
  return json::record<SharedOriginNfs>(
      "SharedOriginNfs", json::Unknown::kIgnore,
      field("host", &SharedOriginNfs::host, json::kRequired),
      field("export", &SharedOriginNfs::export_path, json::kRequired),
      field("subpath", &SharedOriginNfs::subpath), field("nfsPort", &SharedOriginNfs::nfs_port),
      field("mountPort", &SharedOriginNfs::mount_port), field("uid", &SharedOriginNfs::uid),
      field("gid", &SharedOriginNfs::gid));
}

constexpr auto json_record(json::Tag<PeerServe>) {
  using json::field;
  return json::record<PeerServe>(
      "PeerServe", json::Unknown::kIgnore, field("enabled", &PeerServe::enabled),
      field("aggregateMiBps", &PeerServe::aggregate_mibps, 0, "aggregateMibps"),
      field("maxSessions", &PeerServe::max_sessions));
}

constexpr auto json_record(json::Tag<EvictionPolicy>) {
  using json::field;
  return json::record<EvictionPolicy>(
      "EvictionPolicy", json::Unknown::kIgnore,
      field("allowUnmanaged", &EvictionPolicy::allow_unmanaged),
      field("freeSpaceFloorGb", &EvictionPolicy::free_space_floor_gb));
}

constexpr auto json_record(json::Tag<Manifest>) {
  using json::field;
  return json::record<Manifest>(
      "Manifest", json::Unknown::kDeny, field("schemaVersion", &Manifest::schema_version),
      field("image", &Manifest::image, json::kRequired),
      field("containerName", &Manifest::container_name), field("mode", &Manifest::mode),
      field("cluster", &Manifest::cluster), field("networkMode", &Manifest::network_mode),
      field("gpus", &Manifest::gpus), field("restartPolicy", &Manifest::restart_policy),
      field("dataRoot", &Manifest::data_root, json::kRequired),
      field("cacheDisks", &Manifest::cache_disks), field("sharedOrigin", &Manifest::shared_origin),
      field("sharedOriginInventory", &Manifest::shared_origin_inventory),
      field("ports", &Manifest::ports), field("env", &Manifest::env),
      field("secretsRef", &Manifest::secrets_ref), field("ledBinary", &Manifest::led_binary),
      field("peerServe", &Manifest::peer_serve), field("eviction", &Manifest::eviction),
      field("externalRental", &Manifest::external_rental));
}

// ---- operations ----

// Parses manifest text; the error is the reader's text ending in " at line L column C".
std::expected<Manifest, json::Error> parse_manifest_text(std::string_view text);

// Reads a manifest from an in-memory JSON value (no line/column in errors).
std::expected<Manifest, std::string> manifest_from_value(const boost::json::value& v);

// Reads and parses the file. A missing file is an error whose not_found() is true; a malformed
// one is of kind invalid data carrying the reader's text.
fs::Result<Manifest> deserialize_manifest(const std::filesystem::path& path);

// As deserialize_manifest, with the error as "cannot read manifest: " + its text (a malformed
// file's text begins with its path). A file that is there but unusable is warned about once for
// each change of the file, however many callers read it.
std::expected<Manifest, std::string> parse_node_manifest(const std::filesystem::path& path);

// The manifest, none when no file is at `path`, or parse_node_manifest's error for a file that is
// there but unusable: a broken manifest never reads as an absent one, which would move the model
// cache to its default folder.
std::expected<std::optional<Manifest>, std::string> read_node_manifest_if_present(
    const std::filesystem::path& path);

// The nineteen keys in declaration order, absent optionals as null, records nested.
boost::json::object manifest_to_value(const Manifest& m);

// The file text: pretty-printed, no final newline.
std::string manifest_json_text(const Manifest& m);

// Publishes the manifest atomically with permission bits 0600.
fs::Result<void> write_manifest_json(const std::filesystem::path& path, const Manifest& m);

}  // namespace zorv
