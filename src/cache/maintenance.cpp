#include "cache/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/models_event.h"
#include "cache/nfs_seed.h"
#include "cache/private_metadata.h"
#include "cache/repo_id.h"
#include "cache/shared_origin.h"
#include "cache/status.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/text/text.h"
#include "core/node_paths.h"
#include "docker/client.h"
#include "engine/engine_runtime.h"
#include "engine/workload_census.h"
#include "nfs/read.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;
namespace mbj = boost::json;

// The hub's scratch root of stagings in progress.
constexpr std::string_view kPurgeScratchDirName = ".staging-tmp";

ModuleError maintenance_failure(std::string text) { return ModuleError::failed(std::move(text)); }

// A payload key counts only as a JSON string inside an object.
std::optional<std::string> maintenance_payload_text(const mbj::value& payload,
                                                    std::string_view key) {
  const auto* object = payload.if_object();
  if (!object) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

std::string trimmed_text(std::string_view s) { return std::string(text::trim(s)); }

// The trimmed `repoId` of a deletion payload. An empty id passes here: each command answers it
// with its own text once it holds its lock.
std::expected<std::string, ModuleError> deletion_repo_id(const mbj::value& payload) {
  const auto repo_id = maintenance_payload_text(payload, "repoId");
  if (!repo_id) return std::unexpected(maintenance_failure("repoId is required"));
  std::string id = trimmed_text(*repo_id);
  if (!id.empty()) {
    if (auto valid = check_repo_id(id); !valid) {
      return std::unexpected(maintenance_failure(std::move(valid.error())));
    }
  }
  return id;
}

mbj::value deletion_reply(const stdfs::path& path, std::uint64_t freed) {
  mbj::object reply;
  reply["path"] = path.string();
  reply["freedGb"] = bytes_to_gib_2dp(freed);
  return reply;
}

// What a deletion of the primary cache does once it succeeded: the models event, then a fresh
// cache status.
boost::asio::awaitable<void> close_primary_deletion(ContextPtr ctx, NodeCachePaths paths) {
  auto event = send_models_event(ctx, "removed");
  co_await std::move(event);
  auto build = build_cache_status_entries(paths);
  auto entries = co_await std::move(build);
  auto assess = assess_cache_origin_readiness(std::move(paths));
  auto readiness = co_await std::move(assess);
  publish_cache_status(entries, readiness);
}

// The primary cache root: every path of a deletion is walked from it without following a link,
// so a link an engine plants as the hub, the repository, `refs` or a snapshot leads nowhere.
fs::Result<fs::TreeDir> open_cache_root(const stdfs::path& root) {
  return fs::TreeDir::open_root(root);
}

std::string hub_repo_rel(std::string_view folder) { return join_tree_rel(kHubDirName, folder); }

// The checks an owned model of the primary hub passes before it is deleted, shared by the whole
// repository and the GGUF group deletion. A missing directory is `missing`. Owned is its
// ownership marker, or the claim this node left before it created the folder: a publication a
// kill or a full disk cut short is still this node's to remove.
struct OwnedRepoCheck {
  bool missing = false;
};
std::expected<OwnedRepoCheck, ModuleError> check_owned_repo(const stdfs::path& root,
                                                            const std::string& folder,
                                                            const std::vector<std::string>& census,
                                                            const std::string& node_id) {
  auto tree = open_cache_root(root);
  if (!tree) {
    if (tree.error().not_found()) return OwnedRepoCheck{true};
    return std::unexpected(maintenance_failure("cached_path_unavailable: " + tree.error().message));
  }
  const std::string rel = hub_repo_rel(folder);
  auto st = tree->stat(rel);
  if (!st) {
    // A hub that is a link (or no folder) holds no repository of this cache.
    if (auto linked = linked_cache_folder(*tree, rel)) {
      return std::unexpected(maintenance_failure("cached_path_unavailable: " +
                                                 linked_cache_folder_refusal(root, *linked)));
    }
    return std::unexpected(maintenance_failure("cached_path_unavailable: " + st.error().message));
  }
  if (!*st) return OwnedRepoCheck{true};
  if (S_ISLNK((*st)->st_mode)) {
    return std::unexpected(maintenance_failure("cached_path_not_directory: " +
                                               linked_cache_folder_refusal(root, rel)));
  }
  if (!S_ISDIR((*st)->st_mode)) {
    return std::unexpected(maintenance_failure("cached_path_not_directory: not a model directory"));
  }
  if (!is_repo_ours(*tree, rel, node_id)) {
    return std::unexpected(maintenance_failure(
        "cached_model_unowned: model has no .zorv.lock marker; use the unowned-model audit"));
  }
  if (is_model_path_referenced(folder, census)) {
    return std::unexpected(
        maintenance_failure("cached_model_in_use: model is referenced by a running workload"));
  }
  return OwnedRepoCheck{};
}

void clear_weights_marker(const stdfs::path& repo_dir) {
  if (auto place = open_cache_place(build_weights_marker_path(repo_dir))) {
    (void)place->base.unlink(place->rel);
  }
}

// The manifest's cache paths, read on the blocking pool.
boost::asio::awaitable<std::expected<NodeCachePaths, std::string>> load_cache_paths(
    stdfs::path manifest) {
  auto load = async::blocking(
      [manifest = std::move(manifest)] { return load_manifest_cache_paths(manifest); });
  co_return co_await std::move(load);
}

// check_owned_repo on the blocking pool; the job owns copies of what it reads.
boost::asio::awaitable<std::expected<OwnedRepoCheck, ModuleError>> check_owned_repo_off_runtime(
    stdfs::path root, std::string folder, std::vector<std::string> census, std::string node_id) {
  auto check = async::blocking(
      [root = std::move(root), folder = std::move(folder), census = std::move(census),
       node_id = std::move(node_id)] { return check_owned_repo(root, folder, census, node_id); });
  co_return co_await std::move(check);
}

// Removes a repository's ownership marker and claim, and its weights marker when asked, on the
// blocking pool; a watch guard given goes with the job.
boost::asio::awaitable<void> remove_repo_markers(stdfs::path repo_dir, bool weights_too,
                                                 std::optional<CacheWatchGuard> guard) {
  auto job =
      async::blocking([repo_dir = std::move(repo_dir), weights_too, guard = std::move(guard)] {
        remove_cache_lock_marker(repo_dir);
        if (auto place = open_cache_place(repo_dir))
          remove_ownership_claim(place->base, place->rel);
        if (weights_too) clear_weights_marker(repo_dir);
      });
  co_await std::move(job);
}

std::uint64_t add_freed_bytes(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Removes the folder `rel` of `dir` when it is empty; any failure (not empty, gone, a link) leaves
// it.
bool remove_empty_dir(const fs::TreeDir& dir, std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string parent(slash == std::string_view::npos ? std::string_view()
                                                           : rel.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto folder = fs::open_dir_below(dir.fd(), parent);
  return folder && ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Deletes the group's files in the snapshot folder `name` of the repository, everything beneath
// the opened snapshot folder; the first failure to remove a file ends it. A file reached through a
// link (a folder link inside the snapshot) is not the snapshot's to delete and stays.
std::expected<void, std::string> delete_group_in_snapshot(const fs::TreeDir& repo,
                                                          const std::string& name,
                                                          const std::string& group,
                                                          std::uint64_t& freed) {
  auto snapshots = repo.open_dir("snapshots");
  if (!snapshots) return {};
  auto snapshot = snapshots->open_dir(name);
  if (!snapshot) return {};  // replaced by a link or gone since it was listed
  // Listed from the repository, so that the snapshot's links into ../../blobs count as its
  // files; each is removed as the link it is.
  std::vector<std::string> files;
  collect_gguf_weight_files(repo, "snapshots/" + name, std::nullopt, files);
  for (const auto& relative : files) {
    if (derive_gguf_shard_group(relative) != group) continue;
    auto st = snapshot->stat(relative);
    if (!st && st.error().code == fs::TreeErrc::kLinkInPath) continue;
    if (!st || !*st) {
      const auto code =
          st ? std::make_error_code(std::errc::no_such_file_or_directory) : st.error().code;
      return std::unexpected("cached_files_delete_failed: " + code.message());
    }
    const std::uint64_t size = static_cast<std::uint64_t>((*st)->st_size);
    if (auto removed = snapshot->unlink(relative); !removed) {
      return std::unexpected("cached_files_delete_failed: " + removed.error().code.message());
    }
    freed = add_freed_bytes(freed, size);
    for (auto dir = stdfs::path(relative).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (!remove_empty_dir(*snapshot, dir.native())) break;
    }
  }
  (void)::unlinkat(snapshots->fd(), name.c_str(), AT_REMOVEDIR);  // only when empty
  return {};
}

// The snapshot folders of the repository; one that is a link is not the repository's.
std::vector<fs::TreeEntry> snapshot_dirs(const fs::TreeDir& repo) {
  std::vector<fs::TreeEntry> out;
  auto entries = repo.list("snapshots");
  if (!entries) return out;
  for (auto& entry : *entries) {
    if (S_ISDIR(entry.st.st_mode)) out.push_back(std::move(entry));
  }
  return out;
}

std::int64_t mtime_millis(const struct ::stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Points refs/main at a snapshot that still exists: the newest one left, or none at all. A
// `refs` that is a link is neither read nor written through.
std::expected<void, std::string> repair_repo_ref(const fs::TreeDir& repo) {
  if (const auto rev = read_repo_ref(repo, "")) {
    const auto st = repo.stat("snapshots/" + *rev);
    if (st && *st && S_ISDIR((*st)->st_mode)) return {};
  }
  std::optional<std::string> newest;
  std::int64_t newest_ms = 0;
  for (const auto& dir : snapshot_dirs(repo)) {
    const auto ms = mtime_millis(dir.st);
    if (!newest || ms >= newest_ms) {
      newest = dir.name;
      newest_ms = ms;
    }
  }
  if (!newest) {
    (void)repo.unlink("refs/main");
    return {};
  }
  // Readers of the ref see the old name or the new one, never a half-written file.
  auto written = repo.make_dirs("refs");
  if (written) written = repo.write_durably("refs/main", *newest, 0644);
  if (!written)
    return std::unexpected("cached_files_refs_repair_failed: " + written.error().message);
  return {};
}

// Sizes and removes the tree `rel` below `root` on the blocking pool (a large tree takes a
// while): out of the hub by one rename first, then removed beneath descriptors, never following a
// link, so that a kill midway leaves no repository in the hub with part of its files. The watch
// guard goes with the job, so the watcher stays quiet until the last file is gone even when the
// command is dropped meanwhile. The bytes the tree held, or the removal's error.
boost::asio::awaitable<std::expected<std::uint64_t, std::error_code>> remove_repo_tree(
    stdfs::path root, std::string rel, std::optional<CacheWatchGuard> guard, bool sized) {
  auto job =
      async::blocking([root = std::move(root), rel = std::move(rel), guard = std::move(guard),
                       sized]() -> std::expected<std::uint64_t, std::error_code> {
        auto tree = open_cache_root(root);
        if (!tree) return std::unexpected(tree.error().code);
        const std::uint64_t size = sized ? sum_dir_tree_size(*tree, rel) : 0;
        if (auto removed = remove_repo_from_hub(*tree, rel); !removed) {
          return std::unexpected(removed.error().code);
        }
        return size;
      });
  co_return co_await std::move(job);
}

// A deletion of a primary repository holds the model's target lock, taken under the trimmed id
// (the one it acts on, so that a padded id still waits for a staging of the same model), then
// takes the workload census.
struct PrimaryDeletionStart {
  ModelTargetLock target;
  async::AsyncMutex::Guard held;
  std::vector<std::string> workloads;
};

boost::asio::awaitable<std::expected<PrimaryDeletionStart, std::string>> lock_and_take_census(
    std::string id, WorkloadCensusSource census) {
  auto target = acquire_model_target_lock(CacheStorageKind::kPrimary, id);
  auto lock = target->lock();
  auto held = co_await std::move(lock);
  auto take = census();
  auto workloads = co_await std::move(take);
  if (!workloads) co_return std::unexpected(std::move(workloads.error()));
  co_return PrimaryDeletionStart{std::move(target), std::move(held), std::move(*workloads)};
}
}  // namespace

WorkloadCensusSource default_workload_census() {
  return []() -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    if (process_engine_runtime()) co_return runtime_workload_census();
    auto client = docker::docker_connect();
    if (!client) co_return std::unexpected(client.error());
    auto take = engine_container_census(*client);
    auto census = co_await std::move(take);
    if (!census) co_return std::unexpected(census_failure_refusal(census.error()));
    co_return std::move(*census);
  };
}

bool is_model_path_referenced(std::string_view folder_name,
                              const std::vector<std::string>& census) {
  const auto repo = hub_folder_to_repo_id(folder_name);
  for (const auto& text : census) {
    if (text.find(folder_name) != std::string::npos) return true;
    if (repo && text.find(*repo) != std::string::npos) return true;
  }
  return false;
}

bool is_private_identity_invalid(const stdfs::path& repo_dir, std::string_view repo_id) {
  if (!repo_id.starts_with("zorv/")) return false;
  const auto revision = read_repo_ref(repo_dir);
  if (!revision) return true;
  return !read_private_model_metadata(repo_dir, repo_id, *revision);
}

boost::asio::awaitable<CommandResult> delete_cached_model(ContextPtr ctx, mbj::value payload,
                                                          WorkloadCensusSource census) {
  auto checked_id = deletion_repo_id(payload);
  if (!checked_id) co_return std::unexpected(std::move(checked_id.error()));
  const std::string id = std::move(*checked_id);
  auto starting = lock_and_take_census(id, std::move(census));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(maintenance_failure(std::move(started.error())));
  const auto& workloads = started->workloads;

  auto load = load_cache_paths(ctx->manifest_path);
  auto resolved = co_await std::move(load);
  if (!resolved) co_return std::unexpected(maintenance_failure(std::move(resolved.error())));
  const NodeCachePaths& paths = *resolved;
  if (id.empty()) {
    co_return std::unexpected(maintenance_failure("cached_repo_required: a repo id is required"));
  }
  const std::string folder = hf_repo_folder_name(id);
  const auto path = hf_hub_subdir(paths.primary.host_path) / folder;

  auto check =
      check_owned_repo_off_runtime(paths.primary.host_path, folder, workloads, ctx->worker_id);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::uint64_t freed = 0;
  if (!checked->missing) {
    auto removing = remove_repo_tree(paths.primary.host_path, hub_repo_rel(folder),
                                     model_dir_use_acquire(id), true);
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return std::unexpected(
          maintenance_failure("cached_delete_failed: " + removed.error().message()));
    }
    freed = *removed;
  }
  auto remove_marker = remove_repo_markers(path, false, std::nullopt);
  co_await std::move(remove_marker);
  auto close = close_primary_deletion(ctx, std::move(paths));
  co_await std::move(close);
  co_return deletion_reply(path, freed);
}

namespace {

// The directory an unowned-model deletion acts on, once it passed every check, and the model's
// target lock, held until the deletion ends so that no stage or import of it starts meanwhile.
// Blocking: it resolves the path and reads the repository's markers.
struct UnownedRepo {
  stdfs::path dir;  // canonical, directly below the primary hub
  std::string repo_id;
  async::AsyncMutex::Guard target;
};

std::expected<UnownedRepo, ModuleError> select_unowned_repo(const std::string& p,
                                                            const stdfs::path& primary,
                                                            const std::vector<std::string>& census,
                                                            const std::string& node_id) {
  std::error_code ec;
  // The primary cache folder is the operator's and is opened by path; below it nothing is opened
  // by path. The selected path is only resolved to compare names (realpath opens nothing, so a FIFO
  // there cannot hold it); what is checked and deleted is hub/<name> walked from the root.
  const auto root = stdfs::canonical(primary, ec);
  if (ec)
    return std::unexpected(maintenance_failure("unowned_primary_unavailable: " + ec.message()));
  // The hub is walked from the root without links: one an engine made a link leads nowhere.
  auto tree = open_cache_root(root);
  if (!tree) {
    return std::unexpected(
        maintenance_failure("unowned_primary_unavailable: " + tree.error().code.message()));
  }
  const auto hub_st = tree->stat(kHubDirName);
  if (hub_st && *hub_st && S_ISLNK((*hub_st)->st_mode)) {
    return std::unexpected(maintenance_failure("unowned_primary_unavailable: " +
                                               linked_cache_folder_refusal(primary, kHubDirName)));
  }
  if (!hub_st || !*hub_st || !S_ISDIR((*hub_st)->st_mode)) {
    const auto code = !hub_st    ? hub_st.error().code
                      : !*hub_st ? std::make_error_code(std::errc::no_such_file_or_directory)
                                 : std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(maintenance_failure("unowned_primary_unavailable: " + code.message()));
  }
  const auto hub = root / kHubDirName;
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return std::unexpected(maintenance_failure(
        "unowned_path_unavailable: " + std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        maintenance_failure("unowned_path_not_directory: selected path is not a model directory"));
  }
  const auto c = stdfs::canonical(p, ec);
  if (ec) return std::unexpected(maintenance_failure("unowned_path_unavailable: " + ec.message()));
  if (c.parent_path() != hub) {
    return std::unexpected(maintenance_failure(
        "unowned_path_outside_primary: selected path is not in the primary hub"));
  }
  const std::string name = c.filename().string();
  if (!text::is_valid_utf8(name) || name.size() < 9 || !name.starts_with(kRepoFolderPrefix)) {
    return std::unexpected(
        maintenance_failure("unowned_path_not_model: selected directory is not a models--* entry"));
  }
  const auto repo_id = hub_folder_to_repo_id(name);
  if (!repo_id) {
    return std::unexpected(
        maintenance_failure("unowned_path_not_model: invalid model directory name"));
  }
  // The path given was resolved by the kernel; what is deleted is hub/<name> walked from the root.
  const auto walked = tree->stat(hub_repo_rel(name));
  if (!walked || !*walked || !S_ISDIR((*walked)->st_mode)) {
    return std::unexpected(
        maintenance_failure("unowned_path_not_directory: selected path is not a model directory"));
  }
  // A model a stage, import or copy of this worker holds is ours in the making, whatever its
  // markers say so far: refused at once rather than waited for.
  auto target = acquire_model_target_lock(CacheStorageKind::kPrimary, *repo_id)->try_lock();
  if (!target || is_hub_entry_held(name)) {
    return std::unexpected(maintenance_failure(
        "unowned_model_in_use: model is being staged, imported or copied by this worker"));
  }
  if (is_repo_ours(*tree, hub_repo_rel(name), node_id) &&
      !is_private_identity_invalid(c, *repo_id)) {
    return std::unexpected(
        maintenance_failure("unowned_model_owned: model has a .zorv.lock marker"));
  }
  if (is_model_path_referenced(name, census)) {
    return std::unexpected(
        maintenance_failure("unowned_model_in_use: model is referenced by a running workload"));
  }
  return UnownedRepo{c, *repo_id, std::move(*target)};
}

}  // namespace

boost::asio::awaitable<CommandResult> delete_unowned_model(ContextPtr ctx, mbj::value payload,
                                                           WorkloadCensusSource census) {
  const auto given = maintenance_payload_text(payload, "path");
  if (!given) co_return std::unexpected(maintenance_failure("path is required"));
  auto take = census();
  auto workloads = co_await std::move(take);
  if (!workloads) co_return std::unexpected(maintenance_failure(std::move(workloads.error())));

  auto load = load_cache_paths(ctx->manifest_path);
  auto resolved = co_await std::move(load);
  if (!resolved) co_return std::unexpected(maintenance_failure(std::move(resolved.error())));
  const NodeCachePaths& paths = *resolved;
  const std::string p = trimmed_text(*given);
  if (p.empty()) {
    co_return std::unexpected(maintenance_failure("unowned_path_required: path is required"));
  }
  auto select = async::blocking(
      [p, primary = paths.primary.host_path, census = *workloads, node_id = ctx->worker_id]() {
        return select_unowned_repo(p, primary, census, node_id);
      });
  auto selected = co_await std::move(select);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  const stdfs::path& c = selected->dir;
  std::uint64_t freed = 0;
  {
    auto guard = model_dir_use_acquire(selected->repo_id);  // also over the markers' removal
    auto removing =
        remove_repo_tree(c.parent_path().parent_path(), hub_repo_rel(c.filename().native()),
                         model_dir_use_acquire(selected->repo_id), true);
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return std::unexpected(
          maintenance_failure("unowned_delete_failed: " + removed.error().message()));
    }
    freed = *removed;
    auto remove_markers = remove_repo_markers(c, true, std::move(guard));
    co_await std::move(remove_markers);
  }
  auto close = close_primary_deletion(ctx, std::move(paths));
  co_await std::move(close);
  co_return deletion_reply(c, freed);
}

boost::asio::awaitable<CommandResult> delete_cached_model_files(ContextPtr ctx, mbj::value payload,
                                                                WorkloadCensusSource census) {
  auto checked_id = deletion_repo_id(payload);
  if (!checked_id) co_return std::unexpected(std::move(checked_id.error()));
  const auto group_key = maintenance_payload_text(payload, "groupKey");
  if (!group_key) co_return std::unexpected(maintenance_failure("groupKey is required"));
  const std::string id = std::move(*checked_id);
  auto starting = lock_and_take_census(id, std::move(census));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(maintenance_failure(std::move(started.error())));
  const auto& workloads = started->workloads;
  auto load = load_cache_paths(ctx->manifest_path);
  auto resolved = co_await std::move(load);
  if (!resolved) co_return std::unexpected(maintenance_failure(std::move(resolved.error())));
  const NodeCachePaths& paths = *resolved;
  if (id.empty()) {
    co_return std::unexpected(maintenance_failure("cached_repo_required: a repo id is required"));
  }
  const std::string key = trimmed_text(*group_key);
  if (key.empty()) {
    co_return std::unexpected(
        maintenance_failure("group_key_required: a GGUF quant group key is required"));
  }
  const std::string folder = hf_repo_folder_name(id);
  const auto path = hf_hub_subdir(paths.primary.host_path) / folder;
  auto check =
      check_owned_repo_off_runtime(paths.primary.host_path, folder, workloads, ctx->worker_id);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::uint64_t freed = 0;
  if (!checked->missing) {
    // Removals and the durable ref repair block: on the pool, with the watch guard in the job.
    auto job = async::blocking(
        [root = paths.primary.host_path, rel = hub_repo_rel(folder),
         group = derive_gguf_shard_group(key),
         guard = model_dir_use_acquire(id)]() -> std::expected<std::uint64_t, std::string> {
          auto tree = open_cache_root(root);
          if (!tree) return std::unexpected("cached_files_delete_failed: " + tree.error().message);
          auto repo = tree->open_dir(rel);
          if (!repo) return std::unexpected("cached_files_delete_failed: " + repo.error().message);
          std::uint64_t removed_bytes = 0;
          for (const auto& snapshot : snapshot_dirs(*repo)) {
            auto deleted = delete_group_in_snapshot(*repo, snapshot.name, group, removed_bytes);
            if (!deleted) return std::unexpected(std::move(deleted.error()));
          }
          auto repaired = repair_repo_ref(*repo);
          if (!repaired) return std::unexpected(std::move(repaired.error()));
          return removed_bytes;
        });
    auto removed = co_await std::move(job);
    if (!removed) co_return std::unexpected(maintenance_failure(std::move(removed.error())));
    freed = *removed;
  }
  auto close = close_primary_deletion(ctx, std::move(paths));
  co_await std::move(close);
  co_return deletion_reply(path, freed);
}

namespace {

// Removes hub/<folder> and its ownership marker from an NFS origin; true when the folder was there.
boost::asio::awaitable<std::expected<bool, std::string>> delete_nfs_origin_repo(
    ResolvedNfsOrigin config, std::string folder) {
  auto open = nfs::nfs_open_origin(std::move(config));
  auto session = co_await std::move(open);
  if (!session) co_return std::unexpected(std::move(session.error()));
  std::expected<bool, std::string> outcome = false;
  auto hub_lookup = nfs::nfs_lookup_dir(*session, session->working_dir, std::string(kHubDirName));
  auto hub = co_await std::move(hub_lookup);
  if (!hub) {
    outcome = std::unexpected(std::move(hub.error()));
  } else if (*hub) {
    auto find = nfs::nfs_lookup(*session, **hub, folder);
    auto found = co_await std::move(find);
    if (!found) {
      outcome = std::unexpected(std::move(found.error()));
    } else {
      outcome = found->has_value();
      auto remove_tree = nfs::nfs_remove_tree(*session, **hub, folder);
      auto tree = co_await std::move(remove_tree);
      if (!tree) {
        outcome = std::unexpected(std::move(tree.error().text));
      } else {
        auto remove_marker =
            nfs::nfs_remove_file(*session, **hub, folder + std::string(kLockMarkerSuffix));
        auto marker = co_await std::move(remove_marker);
        if (!marker) outcome = std::unexpected(std::move(marker.error().text));
      }
    }
  }
  auto close = nfs::nfs_close_origin(std::move(*session));
  co_await std::move(close);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<CommandResult> delete_origin_model(ContextPtr ctx, mbj::value payload) {
  const auto repo_id = maintenance_payload_text(payload, "repoId");
  const std::string id = repo_id ? trimmed_text(*repo_id) : std::string();
  if (id.empty()) co_return std::unexpected(maintenance_failure("repoId is required"));
  if (auto valid = check_repo_id(id); !valid) {
    co_return std::unexpected(maintenance_failure(std::move(valid.error())));
  }
  auto load = load_cache_paths(ctx->manifest_path);
  auto resolved = co_await std::move(load);
  if (!resolved) co_return std::unexpected(maintenance_failure(std::move(resolved.error())));
  const NodeCachePaths& paths = *resolved;
  if (!paths.shared_origin) {
    co_return std::unexpected(maintenance_failure("No shared origin is configured on this node."));
  }
  const ResolvedSharedOrigin origin = *paths.shared_origin;
  const std::string folder = hf_repo_folder_name(id);
  bool deleted = false;
  if (const auto* host = std::get_if<stdfs::path>(&origin.value)) {
    // Walked from the origin's host path without links, as the primary cache is.
    auto look = async::blocking([root = *host, rel = hub_repo_rel(folder)]() -> fs::Result<bool> {
      auto tree = open_cache_root(root);
      if (!tree) {
        if (tree.error().not_found()) return false;
        return std::unexpected(std::move(tree.error()));
      }
      auto st = tree->stat(rel);
      if (!st) return std::unexpected(std::move(st.error()));
      return st->has_value();
    });
    auto looked = co_await std::move(look);
    if (!looked) {
      co_return std::unexpected(
          maintenance_failure("delete shared repo: " + looked.error().message));
    }
    deleted = *looked;
    if (deleted) {
      auto removing = remove_repo_tree(*host, hub_repo_rel(folder), std::nullopt, false);
      auto removed = co_await std::move(removing);
      if (!removed) {
        co_return std::unexpected(
            maintenance_failure("delete shared repo: " + removed.error().message()));
      }
    }
    auto unmark = async::blocking([root = *host, rel = hub_repo_rel(folder)]() -> std::string {
      auto tree = open_cache_root(root);
      if (!tree) return tree.error().not_found() ? std::string() : tree.error().code.message();
      const std::string marker = rel + std::string(kLockMarkerSuffix);
      auto st = tree->stat(marker);
      if (!st) return st.error().code.message();
      if (!*st) return {};
      auto removed = tree->unlink(marker);
      return removed ? std::string() : removed.error().code.message();
    });
    if (const auto failed = co_await std::move(unmark); !failed.empty()) {
      co_return std::unexpected(maintenance_failure("delete shared ownership marker: " + failed));
    }
  } else {
    auto remove = delete_nfs_origin_repo(std::get<ResolvedNfsOrigin>(origin.value), folder);
    auto removed = co_await std::move(remove);
    if (!removed) co_return std::unexpected(maintenance_failure(std::move(removed.error())));
    deleted = *removed;
  }
  clear_origin_caches();
  auto refresh = refresh_cache_inventory(std::move(paths));
  co_await std::move(refresh);
  mbj::object reply;
  reply["deleted"] = deleted;
  reply["origin"] = format_shared_origin_url(origin);
  co_return mbj::value(std::move(reply));
}

std::expected<PurgeOutcome, std::string> purge_cached_model_task(const stdfs::path& root,
                                                                 std::string repo_id) {
  const std::string id = trimmed_text(repo_id);
  if (id.empty()) return std::unexpected("purge_repo_required: a repo id is required");
  const std::string folder = hf_repo_folder_name(id);
  auto guard = model_dir_use_acquire(id);
  std::uint64_t freed = 0;
  PurgeOutcome outcome;
  // Everything below the root is walked and removed beneath descriptors, no link followed.
  auto tree = open_cache_root(root);
  if (!tree) {
    if (tree.error().not_found()) return outcome;
    return std::unexpected("purge_delete_failed: " + tree.error().code.message());
  }
  const std::string hub(kHubDirName);
  auto staged =
      purge_repo_dir(*tree, join_tree_rel(join_tree_rel(hub, kPurgeScratchDirName), folder), freed);
  if (!staged) return std::unexpected(std::move(staged.error()));
  outcome.staging_removed = *staged;
  std::vector<std::string> leftovers;
  if (auto entries = tree->list(hub)) {
    for (auto& entry : *entries) {
      if (staging_folder_owner(entry.name) != folder) continue;
      // The same name is the folder of another repository id (org/a.staging-tmp beside org/a):
      // one this worker staged, claimed or holds is that repository, not a leftover.
      if (kept_repository_at(*tree, join_tree_rel(hub, entry.name))) continue;
      leftovers.push_back(std::move(entry.name));
    }
  }
  for (const auto& name : leftovers) {
    auto removed = purge_repo_dir(*tree, join_tree_rel(hub, name), freed);
    if (!removed) return std::unexpected(std::move(removed.error()));
    outcome.staging_removed = outcome.staging_removed || *removed;
  }
  const std::string repo = join_tree_rel(hub, folder);
  if (!is_repo_dir_complete(*tree, repo)) {
    auto removed = purge_repo_dir(*tree, repo, freed);
    if (!removed) return std::unexpected(std::move(removed.error()));
    outcome.repository_removed = *removed;
    // A claim announces a folder that is no longer there.
    remove_ownership_claim(*tree, repo);
  }
  outcome.freed_gb = bytes_to_gib_2dp(freed);
  return outcome;
}

}  // namespace zorv::cache
