/*
 * Compares a move's source with the probe's response and returns the work left to do. The checks
 * run from broad to narrow: the request's path, its authorisation under the manifest's roots, the
 * names beside the probed repositories, then each probed repository in turn. A repository that is
 * still there is scanned and planned afresh, and its plan must equal the probed one. A selected
 * one that is gone counts as consumed. The first check that fails ends the run with its error, so
 * no partial list is returned.
 */
#include "import/move_revalidation.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "cache/hub_layout.h"
#include "common/text/text.h"
#include "import/import_tree.h"
#include "import/probe_fs.h"
#include "import/request_checks.h"
#include "import/source.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

ModuleError move_check_error(std::string text) { return ModuleError::failed(std::move(text)); }

// The names of a folder's entries, the folder reached without a link on the way; none when it is
// gone.
ProbeResult<std::optional<std::vector<std::string>>> list_names(const std::string& dir,
                                                                const ImportCancelCheck& cancel) {
  using Names = std::optional<std::vector<std::string>>;
  // A missing folder gives no list at all, which the caller can tell from an empty folder's empty
  // list. Any other failure to open is passed on as a failed listing, so the one error branch
  // below covers both.
  auto folder = open_link_free_dir(dir);
  if (!folder && folder.error().not_found()) return Names{};
  auto entries =
      folder ? folder->list("")
             : fs::Result<std::vector<fs::TreeEntry>>(std::unexpect, std::move(folder.error()));
  if (!entries) {
    return std::unexpected(
        move_check_error("cannot inspect residual move source: " + fs_error_text(entries.error())));
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (auto go_on = cancel(); !go_on) return std::unexpected(std::move(go_on.error()));
    names.push_back(std::move(e.name));
  }
  return Names{std::move(names)};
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
  // The request's path may run through a link. If it led to /srv/a at the probe and leads to
  // /srv/b now, everything below would check the wrong tree, so the move stops here.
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
  // Its device number goes into each repository's scan and plan below.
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
  // Groups the probed folder names by parent, so each parent is listed once: "hub/x" and "hub/y"
  // below /src give the key "/src/hub" with the names x and y.
  for (const auto& repo : expected.repositories) {
    // "." means that the source is itself the repository folder. Its siblings lie outside the
    // source and are not looked at.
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
    auto listed = list_names(parent, cancel);
    if (!listed) return Result(std::unexpect, std::move(listed.error()));
    // With the parent gone nothing unexpected can stand in it. Whether its repositories may be
    // missing is decided one by one in the loop below.
    if (!*listed) continue;
    for (const auto& name : **listed) {
      // Only a name that reads as a repository folder can be unexpected; other entries are passed
      // over. A probed name that is missing here is no error yet.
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
    // One chosen unit selects the whole repository: with the units u1 and u2, a request for u2
    // alone is enough.
    for (const auto& id : repo.unit_ids) {
      for (const auto& chosen : request.selected_unit_ids) selected = selected || chosen == id;
    }
    const std::string folder = repo.source_relative_path == "."
                                   ? *source
                                   : (stdfs::path(*source) / repo.source_relative_path).string();
    // Every folder on the way walked without a link: a source folder swapped for a link to a
    // host folder is refused here, not followed.
    auto there = link_free_stat(folder);
    if (!there) {
      return Result(std::unexpect,
                    move_check_error("cannot inspect residual repository " + repo.hf_repo + ": " +
                                     fs_error_text(there.error())));
    }
    if (!*there) {
      // An earlier attempt of this move takes only selected repositories, so an unselected one
      // that is missing means the source was changed in some other way.
      if (!selected) {
        return Result(std::unexpect, move_check_error("unselected repository " + repo.hf_repo +
                                                      " is absent from the residual move source"));
      }
      // Nothing is left on disk to plan from, so the item carries the probe's own record.
      items.emplace_back(ConsumedRepository{repo});
      continue;
    }
    // The stat does not follow a link in the last place either, so a link standing where the
    // repository was ends here, as does a plain file.
    if (!S_ISDIR((**there).st_mode)) {
      return Result(std::unexpect, move_check_error("residual repository " + repo.hf_repo +
                                                    " is not a real directory"));
    }
    // Walked from "/" without a link, the folder's path is already its canonical form.
    const std::optional<std::string> canonical = stdfs::path(folder).lexically_normal().string();
    // A relative path with ".." could normalise to a place outside the source: "../x" below /src
    // becomes /x and is refused.
    if (!path_text_within(*canonical, *source)) {
      return Result(std::unexpect, move_check_error("residual repository " + repo.hf_repo +
                                                    " escaped the selected source"));
    }
    // One ProbeFs serves both the scan and the plan of this repository, and the next repository
    // starts with a new one.
    ProbeFs fs;
    fs.set_canonical_dir(*canonical);
    auto stats = scan_import_source(fs, *canonical, *source, primary_st.st_dev, false, cancel);
    if (!stats) return Result(std::unexpect, std::move(stats.error()));
    // The repository id and revision are read from the folder again, not copied from the probe, so
    // that a difference shows in the comparison below.
    auto parsed = parse_repository_dir(stdfs::path(*canonical));
    if (!parsed) return Result(std::unexpect, std::move(parsed.error()));
    PlanInputs in{
        parsed->hf_repo,   parsed->revision, *canonical,         *source,
        primary_st.st_dev, auth.ownership,   stats->total_bytes, stats->has_absolute_symlink};
    auto plan = build_import_plan(in, fs, cancel);
    if (!plan) return Result(std::unexpect, std::move(plan.error()));
    // The probe lists the units of all repositories together, so this repository's are picked out
    // by id, in their order. The comparison is between vectors: the same units in another order
    // count as a change.
    std::vector<ProbeImportUnit> probed_units;
    for (const auto& unit : expected.units) {
      if (unit.hf_repo == repo.hf_repo) probed_units.push_back(unit);
    }
    if (plan->repository != repo || plan->units != probed_units) {
      return Result(std::unexpect, move_check_error("repository " + repo.hf_repo +
                                                    " changed since the move preflight"));
    }
    // An unselected repository passes through the same checks but yields no item, so the result
    // can be shorter than the probe's list.
    if (selected) items.emplace_back(std::move(*plan));
  }
  return items;
}

}  // namespace zorv::model_import
