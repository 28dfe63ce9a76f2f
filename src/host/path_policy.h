// The fixed policy for host folders an operator may browse and choose: a few top-level folders
// may be opened but not chosen, the system trees are refused, everything else is allowed. The one
// definition every host-path caller asks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"

namespace zorv::host {

enum class HostPathVerdictKind : std::uint8_t { kDenied = 0, kTraversable = 1, kSelectable = 2 };
std::string_view to_string(HostPathVerdictKind kind);  // "denied", "traversable", "selectable"

struct HostPathVerdict {
  std::string reason;
  HostPathVerdictKind kind = HostPathVerdictKind::kDenied;
  bool operator==(const HostPathVerdict&) const = default;
};

// A system error as messages quote it: its description, then " (os error N)".
std::string os_error_text(int err);

// Pure: compares the path component by component with the fixed tables; reads no file system.
HostPathVerdict host_path_browse_verdict(const std::filesystem::path& path);

// The first protected system tree, in table order, that is `path` itself or lies below it (a
// selectable folder may still hold one: /var/lib holds /var/lib/docker). Pure, like the verdict.
std::optional<std::string_view> protected_tree_within(const std::filesystem::path& path);

// A path the system cannot name: PATH_MAX bytes or more, or a component longer than NAME_MAX.
// Pure: the bound comes before any file-system call, so that a long path costs nothing.
std::optional<ModuleError> host_path_length_error(std::string_view path);

// The request-level check of a host path: present, absolute, within the system's bounds, no ".."
// component.
std::expected<std::string, ModuleError> check_host_path_syntax(std::string_view path);

// The path as std::filesystem::canonical gives it, or the errno of the failure, found from one
// descriptor: the cost does not grow with the square of the depth. Blocks.
std::expected<std::filesystem::path, int> canonical_host_path(const std::filesystem::path& path);

// Where an absolute path that may not exist yet really lies: its nearest existing ancestor
// canonicalised, with the rest appended. One pass down the path, whatever its depth. Blocks
// (file-system calls).
std::expected<std::filesystem::path, ModuleError> resolve_host_path_ancestor(
    const std::filesystem::path& path);

}  // namespace zorv::host
