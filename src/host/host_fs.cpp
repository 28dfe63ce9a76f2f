#include "host/host_fs.h"

#include <fcntl.h>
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
  bj::object record;
};

}  // namespace

bj::object host_browse_scope() {
  bj::object scope;
  scope.emplace("root", "/");
  scope.emplace("reason", "Sensitive system trees are excluded by the fixed node policy.");
  return scope;
}

bj::object host_browse(std::string_view requested) {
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
  auto listed = dir->list("");
  if (!listed) return browse_error("cannot read directory: " + walk_error_text(listed.error()));
  std::vector<BrowseEntry> entries;
  for (const auto& entry : *listed) {
    const std::string name = path_text(entry.name);
    if (name.starts_with('.') && name != ".cache") continue;
    // A link to a folder is listed under where it leads, as the policy judges that place.
    std::error_code entry_ec;
    const stdfs::path target = stdfs::canonical(canonical / entry.name, entry_ec);
    if (entry_ec || !stdfs::is_directory(target, entry_ec) || entry_ec) continue;
    const HostPathVerdict entry_verdict = host_path_browse_verdict(target);
    if (entry_verdict.kind == HostPathVerdictKind::kDenied) continue;
    bj::object record;
    record.emplace("name", name);
    record.emplace("path", path_text(target));
    add_verdict_fields(record, entry_verdict);
    // Whatever keeps it from opening, the operator sees the same flag.
    if (!opens_as_directory(target)) record.emplace("error", "permission denied");
    entries.push_back({name, std::move(record)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BrowseEntry& a, const BrowseEntry& b) { return a.name < b.name; });
  bj::array dirs;
  dirs.reserve(entries.size());
  for (auto& e : entries) dirs.emplace_back(std::move(e.record));

  bj::object out;
  out.emplace("path", path_text(canonical));
  out.emplace("exists", true);
  out.emplace("parent", parent_of(canonical));
  out.emplace("dirs", std::move(dirs));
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
