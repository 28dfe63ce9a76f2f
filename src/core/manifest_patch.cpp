/*
 * Applies a partial change to a manifest and builds its short summary, both by way of the JSON
 * form. A patch is merged into the manifest's JSON and then parsed again, so the caller's manifest
 * is untouched and a bad value surfaces as a parse error.
 */
#include "core/manifest_patch.h"

#include <boost/json/array.hpp>

#include "common/json/read.h"

namespace zorv {

namespace bj = boost::json;

std::expected<Manifest, std::string> manifest_apply_patch(const Manifest& manifest,
                                                          const bj::value& patch) {
  const bj::object* changes = patch.if_object();
  if (changes == nullptr) return std::unexpected("patch must be a JSON object");
  if (changes->contains("secretsRef")) {
    return std::unexpected("secretsRef cannot be modified via patch");
  }
  bj::object merged = manifest_to_value(manifest);
  for (const auto& change : *changes) {
    bj::value* current = merged.if_contains(change.key());
    if (current != nullptr && current->is_object() && change.value().is_object()) {
      bj::object& target = current->get_object();
      for (const auto& member : change.value().get_object()) {
        if (member.value().is_null()) {
          // With env {"A":"1","B":"2"}, the patch {"env":{"A":null,"C":"3"}} leaves
          // {"B":"2","C":"3"}.
          target.erase(member.key());
        } else {
          target.insert_or_assign(member.key(), member.value());
        }
      }
    } else {
      // Here null is stored, not treated as a removal, and arrays such as cacheDisks are replaced
      // whole. An unknown key is added too and left for the final parse, whose Manifest record
      // denies unknown keys.
      merged.insert_or_assign(change.key(), change.value());
    }
  }
  return manifest_from_value(merged);
}

bj::object manifest_summary(const Manifest& m) {
  bj::array disks;
  disks.reserve(m.cache_disks.size());
  for (const auto& disk : m.cache_disks) disks.push_back(json::to_value(disk));
  bj::array secret_keys;
  secret_keys.reserve(m.secrets_ref.size());
  // Only the names are copied, in the map's sorted order; the references stay out.
  for (const auto& [name, reference] : m.secrets_ref) secret_keys.emplace_back(name);

  bj::object o;
  o.reserve(14);
  o.emplace("schemaVersion", m.schema_version);
  o.emplace("image", m.image);
  o.emplace("containerName", m.container_name);
  o.emplace("mode", m.mode);
  o.emplace("cluster", m.cluster);
  o.emplace("networkMode", m.network_mode);
  o.emplace("gpus", json::to_value(m.gpus));
  o.emplace("dataRoot", m.data_root);
  o.emplace("cacheDisks", std::move(disks));
  o.emplace("ports", json::to_value(m.ports));
  o.emplace("secretKeys", std::move(secret_keys));
  o.emplace("ledBinary", json::to_value(m.led_binary));
  o.emplace("peerServe", json::to_value(m.peer_serve));
  o.emplace("externalRental", m.external_rental);
  return o;
}

}  // namespace zorv
