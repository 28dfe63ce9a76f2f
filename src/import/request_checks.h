// The checks every model-import command passes before anything on disk is touched: the form of a
// path and of an operation id, whether a folder may be used and who owns it, and whether a probe
// answer the controller echoes back is self-consistent and fits the selection. They only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "core/module.h"
#include "import/probe_response.h"

namespace zorv::model_import {

inline constexpr std::size_t kMaxExpectedUnits = 2048;
inline constexpr std::size_t kMaxOperationIdBytes = 128;

using CheckResult = std::expected<void, ModuleError>;

// Present, absolute, no ".." component.
CheckResult check_request_path(std::string_view path);
// 1 to 128 bytes, not blank; used as given.
CheckResult check_operation_id(std::string_view id);

// The node's cache locations as configured (not canonicalised).
struct CacheAuthorizationRoots {
  std::filesystem::path primary;
  // The configured cache storages whose folder is not the primary one, in order.
  std::vector<std::filesystem::path> other_roots;
  // The shared origin's local folder, when the node has one on a host path.
  std::optional<std::filesystem::path> shared_origin;
};

// From the manifest (or none) and the remembered local models path. Reads files; creates nothing.
CacheAuthorizationRoots cache_authorization_roots(const std::optional<Manifest>& manifest);

// `path` equals `base` or lies below it, compared component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

struct PathAuthorization {
  SourceOwnership ownership = SourceOwnership::kExternal;
  bool authorised = false;
  bool operator==(const PathAuthorization&) const = default;
};

// `path` and `primary` are canonical. Another cache root or the shared origin (each canonicalised,
// skipped when that fails) makes it referenced, the primary cache managed, and otherwise the host
// path policy decides: selectable is external, anything else not authorised.
PathAuthorization classify_path_authorization(const CacheAuthorizationRoots& roots,
                                              const std::filesystem::path& path,
                                              const std::filesystem::path& primary);

// 40 or 64 hexadecimal digits, either case.
bool is_repository_revision(std::string_view text);
// 64 lowercase hexadecimal digits.
bool is_lowercase_sha256(std::string_view text);

// The repositories of an echoed answer agree with its counts, sizes and units.
CheckResult validate_expected_repositories(const ProbeModelFolderResponse& expected);
// The units are well formed and the selection fits them; with a mode (an import), every selected
// unit allows it, and a move takes whole repositories.
CheckResult validate_expected_import_plan(const ProbeModelFolderResponse& expected,
                                          const std::vector<std::string>& selected_unit_ids,
                                          std::optional<ImportMode> mode);

}  // namespace zorv::model_import
