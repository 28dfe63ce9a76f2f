#include "host/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/text/text.h"
#include "host/path_policy.h"

namespace zorv::host {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

void add_verdict_fields(bj::object& out, const HostPathVerdict& verdict) {
  out.emplace("verdict", to_string(verdict.kind));
  out.emplace("reason", verdict.reason);
}

bj::object browse_error(std::string error) {
  bj::object out;
  out.emplace("error", std::move(error));
  out.emplace("scope", host_browse_scope());
  return out;
}

// "/srv/new/" as "/srv/new", so that its parent is "/srv".
stdfs::path without_trailing_separator(stdfs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bj::value parent_of(const stdfs::path& p) {
  if (!p.has_relative_path()) return nullptr;
  return bj::value(path_text(p.parent_path()));
}

// The folder at the canonical path `p`, walked from "/" with no link followed: a link swapped in
// on the way since `p` was resolved is refused, not followed into a tree the policy denies.
fs::Result<fs::TreeDir> open_canonical_dir(const stdfs::path& p) {
  auto root = fs::TreeDir::open_root("/");
  if (!root) return std::unexpected(std::move(root.error()));
  auto rel = root->rel_of(p);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return root->open_dir(*rel);
}

bool opens_as_directory(const stdfs::path& p) { return open_canonical_dir(p).has_value(); }

std::string walk_error_text(const fs::Error& error) {
  const auto& category = error.code.category();
  if (category == std::system_category() || category == std::generic_category()) {
    return os_error_text(error.code.value());
  }
  return error.code.message();
}

struct BrowseEntry {
  std::string name;
  std::size_t order = 0;  // directory order, so that equal names keep it
  stdfs::path target;
  HostPathVerdict verdict;
};

bool browse_entry_before(const BrowseEntry& a, const BrowseEntry& b) {
  return a.name != b.name ? a.name < b.name : a.order < b.order;
}

struct BrowseListing {
  std::vector<BrowseEntry> kept;  // the first `max_dirs` by name, in order
  std::uint64_t found = 0;        // every entry that would be listed
};

// The folder's entries that are listed, read one at a time: a folder may hold any number (engines
// and other programs make them), so only the `max_dirs` first by name are held.
fs::Result<BrowseListing> list_browse_entries(const fs::TreeDir& dir, const stdfs::path& canonical,
                                              std::size_t max_dirs) {
  auto reader = fs::DirReader::open(dir.fd());
  if (!reader) return std::unexpected(fs::Error{reader.error(), ""});
  BrowseListing out;
  for (std::size_t order = 0;; ++order) {
    auto next = reader->next_name();
    if (!next) return std::unexpected(fs::Error{next.error(), ""});
    if (!*next) break;
    std::string name = path_text(std::string((*next)->name));
    if (name.starts_with('.') && name != ".cache") continue;
    // A link to a folder is listed under where it leads, as the policy judges that place. A
    // folder itself (its kind told by the listing) is where it stands: no resolving needed.
    std::error_code entry_ec;
    stdfs::path target;
    if ((*next)->type == DT_DIR) {
      target = canonical / std::string((*next)->name);
    } else if ((*next)->type == DT_LNK || (*next)->type == DT_UNKNOWN) {
      target = stdfs::canonical(canonical / std::string((*next)->name), entry_ec);
      if (entry_ec || !stdfs::is_directory(target, entry_ec) || entry_ec) continue;
    } else {
      continue;
    }
    HostPathVerdict entry_verdict = host_path_browse_verdict(target);
    if (entry_verdict.kind == HostPathVerdictKind::kDenied) continue;
    ++out.found;
    BrowseEntry entry{std::move(name), order, std::move(target), std::move(entry_verdict)};
    if (out.kept.size() >= max_dirs) {
      if (max_dirs == 0 || !browse_entry_before(entry, out.kept.front())) continue;
      std::pop_heap(out.kept.begin(), out.kept.end(), browse_entry_before);
      out.kept.pop_back();
    }
    out.kept.push_back(std::move(entry));
    std::push_heap(out.kept.begin(), out.kept.end(), browse_entry_before);
  }
  std::sort_heap(out.kept.begin(), out.kept.end(), browse_entry_before);
  return out;
}

}  // namespace

bj::object host_browse_scope() {
  bj::object scope;
  scope.emplace("root", "/");
  scope.emplace("reason", "Sensitive system trees are excluded by the fixed node policy.");
  return scope;
}

bj::object host_browse(std::string_view requested, std::size_t max_dirs) {
  const std::string_view path = text::trim(requested).empty() ? std::string_view("/") : requested;
  if (auto checked = check_host_path_syntax(path); !checked) {
    return browse_error(checked.error().to_string());
  }
  auto candidate = resolve_host_path_ancestor(stdfs::path(path));
  if (!candidate) return browse_error(candidate.error().to_string());
  *candidate = without_trailing_separator(std::move(*candidate));
  const HostPathVerdict candidate_verdict = host_path_browse_verdict(*candidate);
  if (candidate_verdict.kind == HostPathVerdictKind::kDenied) {
    return browse_error(candidate_verdict.reason);
  }

  const auto resolved = canonical_host_path(stdfs::path(path));
  if (!resolved) {
    bj::object out;
    out.emplace("path", path_text(*candidate));
    out.emplace("exists", false);
    out.emplace("parent", parent_of(*candidate));
    out.emplace("dirs", bj::array());
    out.emplace("scope", host_browse_scope());
    add_verdict_fields(out, candidate_verdict);
    return out;
  }
  const stdfs::path& canonical = *resolved;
  const HostPathVerdict verdict = host_path_browse_verdict(canonical);
  if (verdict.kind == HostPathVerdictKind::kDenied) return browse_error(verdict.reason);

  auto dir = open_canonical_dir(canonical);
  if (!dir) return browse_error("cannot read directory: " + walk_error_text(dir.error()));
  auto listed = list_browse_entries(*dir, canonical, max_dirs);
  if (!listed) return browse_error("cannot read directory: " + walk_error_text(listed.error()));
  bj::array dirs;
  dirs.reserve(listed->kept.size());
  for (auto& e : listed->kept) {
    bj::object record;
    record.emplace("name", std::move(e.name));
    record.emplace("path", path_text(e.target));
    add_verdict_fields(record, e.verdict);
    // Whatever keeps it from opening, the operator sees the same flag.
    if (!opens_as_directory(e.target)) record.emplace("error", "permission denied");
    dirs.emplace_back(std::move(record));
  }

  bj::object out;
  out.emplace("path", path_text(canonical));
  out.emplace("exists", true);
  out.emplace("parent", parent_of(canonical));
  const std::size_t shown = dirs.size();
  out.emplace("dirs", std::move(dirs));
  if (listed->found > shown) {
    out.emplace("truncated", true);
    out.emplace("totalDirs", listed->found);
  }
  out.emplace("scope", host_browse_scope());
  add_verdict_fields(out, verdict);
  return out;
}

namespace {

// Creates the missing levels of `candidate` (canonical in its existing part) one below the other
// from "/", entering each with O_NOFOLLOW: 0, or the errno of the failure.
int create_below_root(const stdfs::path& candidate) {
  fs::Fd dir(fs::open_retry("/", O_PATH | O_DIRECTORY));
  if (!dir) return errno;
  for (const auto& part : candidate.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return EINVAL;
    int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return errno;
    dir.reset(next);
  }
  return 0;
}

}  // namespace

std::expected<bj::object, ModuleError> host_mkdir(std::string_view path) {
  auto checked = check_host_path_syntax(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto candidate = resolve_host_path_ancestor(stdfs::path(path));
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  HostPathVerdict verdict = host_path_browse_verdict(*candidate);
  if (verdict.kind != HostPathVerdictKind::kSelectable) {
    return std::unexpected(ModuleError::failed(std::move(verdict.reason)));
  }
  const std::string shown = text::lossy_utf8(path);
  // The request's own length was bounded, but links in its existing part can lead deeper: a
  // folder the system cannot name is not made, for it could be neither verified nor used.
  if (const std::size_t resolved = candidate->native().size(); resolved >= PATH_MAX) {
    return std::unexpected(ModuleError::failed(
        fmt::format("cannot create {}: through its links it names a path of {} bytes; the system "
                    "allows at most {}",
                    shown, resolved, PATH_MAX - 1)));
  }
  if (int err = create_below_root(*candidate); err != 0) {
    return std::unexpected(
        ModuleError::failed("cannot create " + shown + ": " + os_error_text(err)));
  }
  const auto canonical = canonical_host_path(stdfs::path(path));
  if (!canonical) {
    return std::unexpected(ModuleError::failed("created but cannot verify " + shown + ": " +
                                               os_error_text(canonical.error())));
  }
  verdict = host_path_browse_verdict(*canonical);
  if (verdict.kind != HostPathVerdictKind::kSelectable) {
    return std::unexpected(ModuleError::failed(std::move(verdict.reason)));
  }
  bj::object out;
  out.emplace("ok", true);
  out.emplace("path", path_text(*canonical));
  out.emplace("exists", true);
  return out;
}

}  // namespace zorv::host
