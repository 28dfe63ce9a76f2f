/*
 * Answers questions about a shared origin by branching on the variant in ResolvedSharedOrigin: a
 * host path is handled by blocking calls handed to async::blocking, anything else is taken as an
 * NFS origin and driven through awaited nfs calls. The readability check and the snapshot listing
 * open an NFS session per call and keep it in the coroutine, so no session is shared between
 * calls. Failures travel as text in std::expected, while a snapshot that is not there is an empty
 * optional and no error.
 */
#include "cache/shared_origin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "nfs/read.h"
#include "cache/nfs_walk.h"

namespace zorv::cache {

namespace asio = boost::asio;

std::string format_shared_origin_url(const ResolvedSharedOrigin& origin) {
  if (const auto* path = std::get_if<std::filesystem::path>(&origin.value)) return path->string();
  return nfs::nfs_origin_label(std::get<ResolvedNfsOrigin>(origin.value));
}

asio::awaitable<std::expected<void, std::string>> check_origin_readable(ResolvedSharedOrigin origin) {
  using Out = std::expected<void, std::string>;
  if (const auto* path = std::get_if<std::filesystem::path>(&origin.value)) {
    auto probe = async::blocking([host_path = *path]() -> Out {
      struct stat st{};
      // Any stat failure gives the "not mounted" text. A path that exists but is no directory, or
      // may not be read, gets past stat and fails in opendir, which adds the errno text.
      if (::stat(host_path.c_str(), &st) != 0) {
        return std::unexpected("shared origin not mounted at " + host_path.string());
      }
      DIR* dir = ::opendir(host_path.c_str());
      if (!dir) {
        const auto text = std::error_code(errno, std::system_category()).message();
        return std::unexpected("shared origin not readable: " + host_path.string() + " (" + text + ")");
      }
      ::closedir(dir);
      return {};
    });
    co_return co_await std::move(probe);
  }
  auto opening = nfs::nfs_open_origin(std::get<ResolvedNfsOrigin>(origin.value));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  // One page of the working directory is enough to show that it can be read; its entries are not
  // used.
  auto reading = nfs::nfs_readdirplus_page(*session, session->working_dir, 0, {});
  auto page = co_await std::move(reading);
  if (!page) co_return std::unexpected(page.error());  // the session is dropped without UMNT
  auto closing = nfs::nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return Out{};
}

namespace {

// Goes from the working directory to the revision folder one lookup at a time. Each result has two
// layers: the outer expected carries an error, the inner optional is empty when the name is
// missing, which ends the search with an empty result. The session is only borrowed and stays open
// on every return, so the caller must keep it alive meanwhile and close it.
asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> nfs_snapshot_in_session(
    nfs::NfsOriginSession& session, const std::string& repo_id) {
  using Out = std::optional<OriginSnapshot>;
  auto hub_lookup = nfs::nfs_lookup_dir(session, session.working_dir, "hub");
  auto hub = co_await std::move(hub_lookup);
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return Out{};
  auto repo_lookup = nfs::nfs_lookup_dir(session, **hub, hf_repo_folder_name(repo_id));
  auto repo = co_await std::move(repo_lookup);
  if (!repo) co_return std::unexpected(repo.error());
  if (!*repo) co_return Out{};
  auto ref = nfs::nfs_resolve_repo_ref(session, **repo);
  auto revision = co_await std::move(ref);
  if (!revision) co_return std::unexpected(revision.error());
  if (!*revision) co_return Out{};
  auto snapshots_lookup = nfs::nfs_lookup_dir(session, **repo, "snapshots");
  auto snapshots = co_await std::move(snapshots_lookup);
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Out{};
  auto revision_lookup = nfs::nfs_lookup_dir(session, **snapshots, **revision);
  auto revision_dir = co_await std::move(revision_lookup);
  if (!revision_dir) co_return std::unexpected(revision_dir.error());
  if (!*revision_dir) co_return Out{};
  std::vector<nfs::NfsSnapshotFile> files;
  const std::string where =
      "hub/" + hf_repo_folder_name(repo_id) + "/snapshots/" + **revision;
  auto walk = nfs::nfs_walk_snapshot_tree(session, {**repo, **snapshots, **revision_dir}, "", files,
                                          0, nullptr, where);
  auto walked = co_await std::move(walk);
  if (!walked) co_return std::unexpected(walked.error());
  // A revision folder that yields no files counts as absent, so a returned snapshot holds at least
  // one file.
  if (files.empty()) co_return Out{};
  OriginSnapshot snapshot;
  snapshot.revision = std::move(**revision);
  for (auto& f : files) {
    snapshot.total_bytes += f.size;
    snapshot.files.emplace_back(std::move(f.path), f.size);
  }
  co_return Out{std::move(snapshot)};
}

}  // namespace

asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> list_origin_snapshot(
    ResolvedSharedOrigin origin, std::string repo_id) {
  if (const auto* path = std::get_if<std::filesystem::path>(&origin.value)) {
    auto listing = async::blocking(
        [host_path = *path, id = repo_id] { return list_path_origin_snapshot(host_path, id); });
    co_return co_await std::move(listing);
  }
  auto opening = nfs::nfs_open_origin(std::get<ResolvedNfsOrigin>(origin.value));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  auto listing = nfs_snapshot_in_session(*session, repo_id);
  auto snapshot = co_await std::move(listing);
  // The session is closed whether the listing succeeded or failed, and the result is returned
  // unchanged afterwards, error included.
  auto closing = nfs::nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return snapshot;
}

// Serves host paths as well as NFS origins; the maximum is passed on as given in both cases.
asio::awaitable<std::expected<std::vector<OriginRepoSummary>, std::string>>
nfs_collect_inventory_for_register(ResolvedSharedOrigin origin, std::size_t maximum) {
  if (const auto* path = std::get_if<std::filesystem::path>(&origin.value)) {
    auto listing = async::blocking(
        [host_path = *path, maximum] { return list_path_origin_repos(host_path, maximum); });
    co_return co_await std::move(listing);
  }
  auto walk = nfs::nfs_walk_origin_inventory(std::get<ResolvedNfsOrigin>(origin.value), maximum);
  co_return co_await std::move(walk);
}

}  // namespace zorv::cache
