#include "host/path_policy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "common/fs/fs.h"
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

std::optional<ModuleError> host_path_length_error(std::string_view path) {
  // How much of a refused path its error quotes: enough to recognise it.
  constexpr std::size_t kShownBytes = 64;
  // PATH_MAX counts the terminating NUL.
  if (path.size() >= PATH_MAX) {
    return ModuleError::bad_payload(
        fmt::format("path \"{}\" is {} bytes long; the system allows at most {}",
                    text::cut_peer_text(path, kShownBytes), path.size(), PATH_MAX - 1));
  }
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > NAME_MAX) {
      return ModuleError::bad_payload(
          fmt::format("path component \"{}\" is {} bytes long; the system allows at most {}",
                      text::cut_peer_text(path.substr(start, end - start), kShownBytes),
                      end - start, NAME_MAX));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<std::string, ModuleError> check_host_path_syntax(std::string_view path) {
  if (text::trim(path).empty())
    return std::unexpected(ModuleError::bad_payload("path is required"));
  if (!path.starts_with('/')) {
    return std::unexpected(ModuleError::bad_payload("path must be absolute"));
  }
  if (auto error = host_path_length_error(path)) return std::unexpected(std::move(*error));
  for (const auto& part : components(path)) {
    if (part == "..") {
      return std::unexpected(ModuleError::failed("path traversal ('..') is not allowed"));
    }
  }
  return std::string(path);
}

namespace {

// Where the kernel says an opened file is: its path through the mount tree as this process sees
// it, every link on the way already followed. Read from the descriptor, this costs the same at any
// depth, where resolving the text again would walk every prefix.
std::expected<std::filesystem::path, int> path_of_opened(int fd,
                                                         const std::filesystem::path& opened) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    std::string_view named(buf, static_cast<std::size_t>(n));
    // Removed since it was opened, or merely so named: the text tells which.
    if (!named.ends_with(" (deleted)")) return std::filesystem::path(named);
  }
  // No /proc (a sandbox) or a file outside this process's root: resolve the text, which the
  // length bound keeps cheap enough.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(opened, ec);
  if (ec) return std::unexpected(ec.value());
  return canonical;
}

}  // namespace

std::expected<std::filesystem::path, int> canonical_host_path(const std::filesystem::path& path) {
  fs::Fd opened(fs::open_retry(path.c_str(), O_PATH));
  if (!opened) return std::unexpected(errno);
  return path_of_opened(opened.get(), path);
}

std::expected<std::filesystem::path, ModuleError> resolve_host_path_ancestor(
    const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (auto error = host_path_length_error(text)) return std::unexpected(std::move(*error));
  if (!text.starts_with('/')) {
    return std::unexpected(ModuleError::failed("path has no resolvable absolute ancestor"));
  }
  // Where each named component ends; repeated separators count once.
  std::vector<std::size_t> ends;
  for (std::size_t at = text.find_first_not_of('/'); at != std::string::npos;
       at = text.find_first_not_of('/', at)) {
    at = std::min(text.find('/', at), text.size());
    ends.push_back(at);
  }
  auto prefix = [&](std::size_t components) {
    return components == 0 ? std::string("/") : text.substr(0, ends[components - 1]);
  };
  // The path itself, then its parent: the ancestor of every ordinary request (a folder to browse,
  // one to create), each found by the kernel in one call.
  fs::Fd found(-1);
  std::size_t resolved = 0;  // components of the ancestor
  for (std::size_t k = ends.size(); k + 2 > ends.size() && k > 0 && !found; --k) {
    found.reset(fs::open_retry(prefix(k).c_str(), O_PATH));
    if (found) resolved = k;
  }
  if (!found) {
    // Down from "/" one component at a time, each opened relative to the one above and links
    // followed as the kernel follows them: one pass, where asking whether each prefix exists
    // would walk the path once per component.
    found.reset(fs::open_retry("/", O_PATH | O_DIRECTORY));
    if (!found) {
      return std::unexpected(ModuleError::failed("path has no resolvable absolute ancestor"));
    }
    for (std::size_t k = 0; k < ends.size(); ++k) {
      const std::size_t begin = text.find_first_not_of('/', k == 0 ? 0 : ends[k - 1]);
      const std::string name = text.substr(begin, ends[k] - begin);
      const int next = ::openat(found.get(), name.c_str(), O_PATH | O_CLOEXEC);
      if (next < 0) break;
      found.reset(next);
      resolved = k + 1;
    }
  }
  const std::filesystem::path ancestor(prefix(resolved));
  auto canonical = path_of_opened(found.get(), ancestor);
  if (!canonical) {
    return std::unexpected(ModuleError::failed("cannot resolve " + ancestor.string() + ": " +
                                               os_error_text(canonical.error())));
  }
  if (resolved == ends.size()) return *canonical;
  // The rest as its components, each separator once; a trailing one stays.
  std::string rest;
  for (std::size_t k = resolved; k < ends.size(); ++k) {
    const std::size_t begin = text.find_first_not_of('/', k == 0 ? 0 : ends[k - 1]);
    if (!rest.empty()) rest += '/';
    rest.append(text, begin, ends[k] - begin);
  }
  if (text.ends_with('/')) rest += '/';
  return *canonical / rest;
}

}  // namespace zorv::host
