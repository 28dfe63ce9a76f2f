#include "host/path_policy.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/text/text.h"

namespace zorv::host {

namespace {

constexpr std::array<std::string_view, 4> kNeedsSubdirectory = {"/", "/root", "/home", "/var"};
constexpr std::array<std::string_view, 17> kSystemTrees = {"/bin",
                                                           "/boot",
                                                           "/dev",
                                                           "/etc",
                                                           "/lib",
                                                           "/lib32",
                                                           "/lib64",
                                                           "/libx32",
                                                           "/proc",
                                                           "/run",
                                                           "/sbin",
                                                           "/sys",
                                                           "/usr",
                                                           "/var/lib/containerd",
                                                           "/var/lib/docker",
                                                           "/var/lib/kubelet",
                                                           "/var/run"};

// The root marker ("/" or "") followed by the named components: repeated and trailing separators
// count once, a "." other than a leading one is dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  out.emplace_back(path.starts_with('/') ? "/" : "");
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty() && !(part == "." && !(first && out.front().empty()))) {
      out.emplace_back(part);
    }
    if (!part.empty()) first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool starts_with_components(const std::vector<std::string>& path,
                            const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string_view to_string(HostPathVerdictKind kind) {
  switch (kind) {
    case HostPathVerdictKind::kDenied:
      return "denied";
    case HostPathVerdictKind::kTraversable:
      return "traversable";
    case HostPathVerdictKind::kSelectable:
      break;
  }
  return "selectable";
}

HostPathVerdict host_path_browse_verdict(const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto parts = components(text);
  for (std::string_view entry : kNeedsSubdirectory) {
    if (parts == components(entry)) {
      return {"Browse to a specific subdirectory before selecting a cache folder.",
              HostPathVerdictKind::kTraversable};
    }
  }
  for (std::string_view tree : kSystemTrees) {
    if (starts_with_components(parts, components(tree))) {
      return {fmt::format("\"{}\" is at or under the system directory {}", text::lossy_utf8(text),
                          tree),
              HostPathVerdictKind::kDenied};
    }
  }
  return {"Allowed by the fixed node policy.", HostPathVerdictKind::kSelectable};
}

std::optional<std::string_view> protected_tree_within(const std::filesystem::path& path) {
  const auto parts = components(path.string());
  for (std::string_view tree : kSystemTrees) {
    if (starts_with_components(components(tree), parts)) return tree;
  }
  return std::nullopt;
}

std::expected<std::string, ModuleError> check_host_path_syntax(std::string_view path) {
  if (text::trim(path).empty())
    return std::unexpected(ModuleError::bad_payload("path is required"));
  if (!path.starts_with('/')) {
    return std::unexpected(ModuleError::bad_payload("path must be absolute"));
  }
  for (const auto& part : components(path)) {
    if (part == "..") {
      return std::unexpected(ModuleError::failed("path traversal ('..') is not allowed"));
    }
  }
  return std::string(path);
}

std::expected<std::filesystem::path, ModuleError> resolve_host_path_ancestor(
    const std::filesystem::path& path) {
  std::filesystem::path ancestor = path;
  std::error_code ec;
  while (!std::filesystem::exists(ancestor, ec)) {
    if (!ancestor.has_relative_path() || ancestor.parent_path() == ancestor) {
      return std::unexpected(ModuleError::failed("path has no resolvable absolute ancestor"));
    }
    ancestor = ancestor.parent_path();
  }
  const auto canonical = std::filesystem::canonical(ancestor, ec);
  if (ec) {
    return std::unexpected(ModuleError::failed("cannot resolve " + ancestor.string() + ": " +
                                               os_error_text(ec.value())));
  }
  const auto rest = path.lexically_relative(ancestor);
  if (rest.empty()) {
    return std::unexpected(ModuleError::failed("cannot resolve candidate " + path.string()));
  }
  if (rest == ".") return canonical;
  return canonical / rest;
}

}  // namespace zorv::host
