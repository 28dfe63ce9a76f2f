#include "import/move_revalidation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "cache/hub_layout.h"
#include "common/text/text.h"
#include "import/probe_fs.h"
#include "import/request_checks.h"
#include "import/source.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

ModuleError move_check_error(std::string text) { return ModuleError::failed(std::move(text)); }

// The names of a folder's entries; ENOENT when it is gone.
std::expected<std::vector<std::string>, Errno> list_names(const std::string& dir,
                                                          const ImportCancelCheck& cancel,
                                                          std::optional<ModuleError>& stopped) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (auto go_on = cancel(); !go_on) {
      stopped = std::move(go_on.error());
      break;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0 && !stopped) return std::unexpected(err);
  return names;
}

}  // namespace

ProbeResult<std::vector<MoveWorkItem>> revalidate_move_source(
    const std::optional<Manifest>& manifest, const ImportModelFolderPayload& request,
    const ImportCancelCheck& cancel) {
  using Result = ProbeResult<std::vector<MoveWorkItem>>;
  const ProbeModelFolderResponse& expected = request.expected;
  if (auto ok = check_request_path(request.path); !ok) {
    return Result(std::unexpect, std::move(ok.error()));
  }
  auto source = real_path(request.path);
  if (!source) {
    return Result(std::unexpect,
                  move_check_error("cannot resolve move source: " + os_error_text(source.error())));
  }
  if (*source != expected.canonical_path) {
    return Result(std::unexpect,
                  move_check_error("move source no longer resolves to its preflight path"));
  }

  const CacheAuthorizationRoots roots = cache_authorization_roots(manifest);
  auto primary = real_path(roots.primary.string());
  if (!primary) {
    return Result(std::unexpect, move_check_error("cannot resolve primary cache folder: " +
                                                  os_error_text(primary.error())));
  }
  struct ::stat primary_st {};
  if (::stat(primary->c_str(), &primary_st) != 0) {
    return Result(std::unexpect,
                  move_check_error("cannot inspect primary cache: " + os_error_text(errno)));
  }
  const PathAuthorization auth = classify_path_authorization(roots, *source, *primary);
  if (!auth.authorised) {
    return Result(
        std::unexpect,
        move_check_error("move source is outside the fixed browse scope and cache roots"));
  }

  // No repository folder appeared beside the probed ones.
  std::map<std::string, std::set<std::string>> expected_names;
  for (const auto& repo : expected.repositories) {
    if (repo.source_relative_path == ".") continue;
    const stdfs::path joined = stdfs::path(*source) / repo.source_relative_path;
    const stdfs::path parent = joined.parent_path();
    const std::string name = joined.filename().string();
    if (parent.empty() || parent == joined) {
      return Result(std::unexpect, move_check_error("repository source has no parent"));
    }
    if (name.empty())
      return Result(std::unexpect, move_check_error("repository source has no name"));
    expected_names[parent.string()].insert(name);
  }
  for (const auto& [parent, names] : expected_names) {
    std::optional<ModuleError> stopped;
    auto listed = list_names(parent, cancel, stopped);
    if (stopped) return Result(std::unexpect, std::move(*stopped));
    if (!listed) {
      if (listed.error() == ENOENT) continue;
      return Result(std::unexpect, move_check_error("cannot inspect residual move source: " +
                                                    os_error_text(listed.error())));
    }
    for (const auto& name : *listed) {
      if (text::is_valid_utf8(name) && cache::hub_folder_to_repo_id(name) &&
          !names.contains(name)) {
        return Result(std::unexpect,
                      move_check_error("move source contains unexpected repository " + name));
      }
    }
  }

  std::vector<MoveWorkItem> items;
  for (const auto& repo : expected.repositories) {
    if (auto go_on = cancel(); !go_on) return Result(std::unexpect, std::move(go_on.error()));
    bool selected = false;
    for (const auto& id : repo.unit_ids) {
      for (const auto& chosen : request.selected_unit_ids) selected = selected || chosen == id;
    }
    const std::string folder = repo.source_relative_path == "."
                                   ? *source
                                   : (stdfs::path(*source) / repo.source_relative_path).string();
    struct ::stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        if (!selected) {
          return Result(std::unexpect,
                        move_check_error("unselected repository " + repo.hf_repo +
                                         " is absent from the residual move source"));
        }
        items.emplace_back(ConsumedRepository{repo});
        continue;
      }
      return Result(std::unexpect, move_check_error("cannot inspect residual repository " +
                                                    repo.hf_repo + ": " + os_error_text(err)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Result(std::unexpect, move_check_error("residual repository " + repo.hf_repo +
                                                    " is not a real directory"));
    }
    auto canonical = real_path(folder);
    if (!canonical) {
      return Result(std::unexpect,
                    move_check_error("cannot resolve residual repository " + repo.hf_repo + ": " +
                                     os_error_text(canonical.error())));
    }
    if (!path_text_within(*canonical, *source)) {
      return Result(std::unexpect, move_check_error("residual repository " + repo.hf_repo +
                                                    " escaped the selected source"));
    }
    ProbeFs fs;
    fs.set_canonical_dir(*canonical);
    auto stats = scan_import_source(fs, *canonical, *source, primary_st.st_dev, false, cancel);
    if (!stats) return Result(std::unexpect, std::move(stats.error()));
    auto parsed = parse_repository_dir(stdfs::path(*canonical));
    if (!parsed) return Result(std::unexpect, std::move(parsed.error()));
    PlanInputs in{
        parsed->hf_repo,   parsed->revision, *canonical,         *source,
        primary_st.st_dev, auth.ownership,   stats->total_bytes, stats->has_absolute_symlink};
    auto plan = build_import_plan(in, fs, cancel);
    if (!plan) return Result(std::unexpect, std::move(plan.error()));
    std::vector<ProbeImportUnit> probed_units;
    for (const auto& unit : expected.units) {
      if (unit.hf_repo == repo.hf_repo) probed_units.push_back(unit);
    }
    if (plan->repository != repo || plan->units != probed_units) {
      return Result(std::unexpect, move_check_error("repository " + repo.hf_repo +
                                                    " changed since the move preflight"));
    }
    if (selected) items.emplace_back(std::move(*plan));
  }
  return items;
}

}  // namespace zorv::model_import
