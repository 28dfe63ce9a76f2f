/*
 * Checks the input of a model import: the form of a path and an operation id, the ownership of a
 * folder, and the echoed probe answer. cache_authorization_roots gathers the configured roots, and
 * classify_path_authorization matches a canonical path against them before it asks the host path
 * policy. The two validate functions share no state and cover different rules: one takes
 * repository counts, totals and paths, the other the units, the selection and their link to the
 * repositories.
 */
#include "import/request_checks.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "cache/hub_layout.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "core/node_paths.h"
#include "host/path_policy.h"

namespace zorv::model_import {

namespace {

bool is_hex_digit(char c, bool upper_allowed) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (upper_allowed && c >= 'A' && c <= 'F');
}

// The canonical form of a root, none when it cannot be resolved.
std::optional<std::filesystem::path> canonical_root(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  return canonical;
}

CheckResult bad_request(std::string_view text) {
  return std::unexpected(ModuleError::bad_payload(std::string(text)));
}

}  // namespace

CheckResult check_request_path(std::string_view path) {
  auto checked = host::check_host_path_syntax(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

// The limit counts the bytes as given, and trim serves only the blank test: 120 letters followed
// by 10 spaces make 130 bytes and are refused.
CheckResult check_operation_id(std::string_view id) {
  if (id.size() > kMaxOperationIdBytes || text::trim(id).empty()) {
    return bad_request("operationId must contain 1 to 128 characters");
  }
  return {};
}

CacheAuthorizationRoots cache_authorization_roots(const std::optional<Manifest>& manifest) {
  std::optional<std::filesystem::path> local;
  if (auto state = load_default_worker_local_state(); state && *state) local = **state;
  const NodeCachePaths paths = cache_host_path(manifest, local, false);
  CacheAuthorizationRoots roots;
  roots.primary = paths.primary.host_path;
  // The primary must not end up among the other roots: classify_path_authorization tests those
  // first and would call its folders referenced, which rules out a move.
  for (const auto& disk : paths.disks) {
    if (!fs::paths_name_same_location(disk.host_path, roots.primary)) {
      roots.other_roots.push_back(disk.host_path);
    }
  }
  if (paths.shared_origin) {
    if (const auto* folder = std::get_if<std::filesystem::path>(&paths.shared_origin->value)) {
      roots.shared_origin = *folder;
    }
  }
  return roots;
}

// The comparison is purely textual and does not resolve ".." or symlinks, so it needs canonical
// paths. Going by components keeps "/data/hub-old" outside "/data/hub", since "hub-old" differs
// from "hub", where a string prefix test would let it in.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

PathAuthorization classify_path_authorization(const CacheAuthorizationRoots& roots,
                                              const std::filesystem::path& path,
                                              const std::filesystem::path& primary) {
  // Other roots and the shared origin are tested before the primary, so they win when they lie
  // inside it: with primary /data and another root /data/shared, /data/shared/x is referenced, not
  // managed.
  for (const auto& root : roots.other_roots) {
    auto canonical = canonical_root(root);
    if (canonical && path_is_within(path, *canonical)) {
      return {SourceOwnership::kReferenced, true};
    }
  }
  if (roots.shared_origin) {
    auto canonical = canonical_root(*roots.shared_origin);
    if (canonical && path_is_within(path, *canonical)) {
      return {SourceOwnership::kReferenced, true};
    }
  }
  if (path_is_within(path, primary)) return {SourceOwnership::kManaged, true};
  // Ownership is kExternal even when the policy refuses the path, so `authorised` has to be read
  // along with it.
  const auto verdict = host::host_path_browse_verdict(path);
  return {SourceOwnership::kExternal, verdict.kind == host::HostPathVerdictKind::kSelectable};
}

bool is_repository_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c, true); });
}

// Refusing upper case leaves a digest one spelling, which matters because unit ids are compared
// byte by byte.
bool is_lowercase_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c, false); });
}

CheckResult validate_expected_repositories(const ProbeModelFolderResponse& expected) {
  if (expected.kind == ImportSourceKind::kRawWeights) {
    // The one repository is anonymous: repo_count is 1 while the list is empty, so the hub rule
    // below that both agree cannot apply.
    const bool consistent = expected.repo_count == 1 && expected.repositories.empty() &&
                            expected.units.size() == 1 &&
                            expected.units.front().kind == ImportUnitKind::kRawWeights &&
                            expected.units.front().size_bytes == expected.total_bytes;
    if (!consistent) return bad_request("raw weights require one anonymous expected repository");
    return {};
  }
  constexpr std::string_view kInconsistent =
      "expected Hugging Face repository plan is inconsistent";
  if (expected.repositories.empty() || expected.repositories.size() != expected.repo_count) {
    return bad_request(kInconsistent);
  }
  std::uint64_t sum = 0;
  for (const auto& r : expected.repositories) {
    // Tests the room left before adding, as the per-repository size limit is checked only in the
    // next loop. With sum at UINT64_MAX - 5, a size of 10 is refused; added, it would wrap to 4.
    if (r.size_bytes > UINT64_MAX - sum) return bad_request(kInconsistent);
    sum += r.size_bytes;
  }
  if (sum != expected.total_bytes) return bad_request(kInconsistent);
  for (const auto& r : expected.repositories) {
    const bool ok =
        !text::trim(r.hf_repo).empty() && is_repository_revision(r.revision) &&
        r.size_bytes < kSafeSizeLimit && !r.unit_ids.empty() &&
        (r.source_relative_path == "." ||
         cache::validate_canonical_relative_path(r.source_relative_path, "repository source path"));
    if (!ok) return bad_request(kInconsistent);
  }
  return {};
}

CheckResult validate_expected_import_plan(const ProbeModelFolderResponse& expected,
                                          const std::vector<std::string>& selected_unit_ids,
                                          std::optional<ImportMode> mode) {
  const auto& units = expected.units;
  if (units.empty() || units.size() > kMaxExpectedUnits) {
    return bad_request("expected import units must contain 1 to 2048 entries");
  }
  std::unordered_map<std::string_view, const ProbeImportUnit*> by_id;
  for (const auto& u : units) {
    // emplace comes last: it runs only for a well-formed id and size, and a false result means a
    // duplicate.
    if (!is_lowercase_sha256(u.id) || u.size_bytes >= kSafeSizeLimit ||
        !by_id.emplace(u.id, &u).second) {
      return bad_request("expected import unit ids must be unique lowercase sha256 digests");
    }
  }
  std::set<std::string_view> selected;
  for (const auto& id : selected_unit_ids) {
    if (!by_id.contains(id) || !selected.insert(id).second) {
      return bad_request(
          "selectedUnitIds must be a non-empty unique subset of the preflight units");
    }
  }
  if (selected.empty()) {
    return bad_request("selectedUnitIds must be a non-empty unique subset of the preflight units");
  }
  if (mode) {
    for (const auto& u : units) {
      if (!selected.contains(u.id)) continue;
      const ModeAvailability& m = u.modes.of(*mode);
      if (m.available) continue;
      if (m.reason) return bad_request(*m.reason);
      return bad_request("selected import mode " + std::string(to_string(*mode)) +
                         " is unavailable");
    }
  }
  // An empty `mode` compares unequal to kMove and skips this. For a repository of units a and b,
  // selecting both or neither passes, and selecting only a is refused.
  if (mode == ImportMode::kMove) {
    for (const auto& r : expected.repositories) {
      const bool any = std::any_of(r.unit_ids.begin(), r.unit_ids.end(),
                                   [&](const std::string& id) { return selected.contains(id); });
      const bool all = std::all_of(r.unit_ids.begin(), r.unit_ids.end(),
                                   [&](const std::string& id) { return selected.contains(id); });
      if (any && !all)
        return bad_request("move requires every import unit of repository " + r.hf_repo);
    }
  }
  if (expected.kind == ImportSourceKind::kRawWeights) return {};

  constexpr std::string_view kMismatch = "expected import units do not match their repositories";
  // The set drops repeats and the counter keeps them, so both must equal the number of units. For
  // units a and b, the lists [a] and [a, b] give 2 distinct but 3 listed ids and fail. With the
  // lookup below, this proves that each unit belongs to exactly one repository.
  std::set<std::string_view> listed;
  std::size_t listed_count = 0;
  for (const auto& r : expected.repositories) {
    for (const auto& id : r.unit_ids) {
      listed.insert(id);
      ++listed_count;
    }
  }
  if (listed.size() != units.size() || listed_count != units.size()) return bad_request(kMismatch);
  for (const auto& id : listed) {
    if (!by_id.contains(id)) return bad_request(kMismatch);
  }
  for (const auto& r : expected.repositories) {
    for (const auto& id : r.unit_ids) {
      // at() cannot throw, as the loop above found every listed id. The revision is compared as
      // text, so the same digits in another case do not match.
      const ProbeImportUnit& u = *by_id.at(id);
      if (u.kind == ImportUnitKind::kRawWeights || u.hf_repo != r.hf_repo ||
          u.revision != r.revision) {
        return bad_request(kMismatch);
      }
    }
  }
  return {};
}

}  // namespace zorv::model_import
