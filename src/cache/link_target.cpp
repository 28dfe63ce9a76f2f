/*
 * Decides from the text alone, without touching the file system, whether a symbolic link's target
 * stays inside the repository. check_link_target counts the folders above the link and passes that
 * depth to check_link_target_at_depth, which measures the target's leading ".." components against
 * it.
 */
#include "cache/link_target.h"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

namespace zorv::cache {

namespace {

std::vector<std::string_view> link_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view piece = path.substr(start, end - start);
    // Empty pieces and "." name no folder; counting them would overstate the depth and allow too
    // many climbs. "a//./b" has two components.
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> check_link_target_at_depth(std::string_view link_name,
                                                            std::size_t dir_depth,
                                                            std::string_view target) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("refusing symbolic link {} -> {}: {}", link_name, target, why));
  };
  if (target.empty()) return refuse("empty target");
  if (target.find('\0') != std::string_view::npos) return refuse("target holds a NUL byte");
  if (target.front() == '/') return refuse("absolute target");
  std::size_t ups = 0;
  bool named = false;
  for (auto piece : link_components(target)) {
    if (piece == "..") {
      if (named) return refuse("target climbs after a named component");
      // At depth 2, "../../blobs/x" climbs exactly to the repository folder and passes; a third
      // ".." is refused.
      if (++ups > dir_depth) return refuse("target leaves the repository");
    } else {
      named = true;
    }
  }
  return {};
}

std::expected<void, std::string> check_link_target(std::string_view link_path,
                                                   std::string_view target) {
  const auto link = link_components(link_path);
  bool inside = !link.empty();
  for (auto piece : link) inside = inside && piece != "..";
  if (!inside) {
    return std::unexpected(fmt::format("refusing symbolic link {} -> {}: link outside the repository",
                                       link_path, target));
  }
  // The last component is the link itself: "snapshots/r/m.gguf" has depth 2. An empty path was
  // refused above, so the subtraction cannot wrap.
  return check_link_target_at_depth(link_path, link.size() - 1, target);
}

}  // namespace zorv::cache
