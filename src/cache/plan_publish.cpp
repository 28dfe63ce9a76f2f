#include "cache/plan_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "cache/copy.h"
#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"

namespace zorv::cache {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::unexpected<std::string> publish_failure(std::string text) {
  return std::unexpected(std::move(text));
}

// The folder that holds `rel` ("" for the tree itself).
std::string publish_parent_rel(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string publish_last_name(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Where a publication reads and writes: the staging folder, and the repository folder below its
// cache root, each walked from a descriptor without following a link.
struct PublishTrees {
  fs::TreeDir staging;
  std::filesystem::path staging_path;
  fs::TreeDir cache;     // the repository's cache root
  std::string repo_rel;  // hub/<folder>
  std::string snapshot_rel;
};

std::expected<PublishTrees, std::string> open_publish_trees(
    const std::filesystem::path& staging_dir, const std::filesystem::path& repo_dir,
    const std::string& revision) {
  auto staging_place = open_cache_place(staging_dir);
  if (!staging_place) return publish_failure(staging_place.error().message);
  auto staging = staging_place->base.open_dir(staging_place->rel);
  // No staging folder at all: fine while every file is in the snapshot already.
  if (!staging && !staging.error().not_found()) return publish_failure(staging.error().message);
  auto repo_place = make_cache_place(repo_dir);
  if (!repo_place) return publish_failure(repo_place.error().message);
  PublishTrees trees{staging ? std::move(*staging) : fs::TreeDir(), staging_dir,
                     std::move(repo_place->base), repo_place->rel, ""};
  trees.snapshot_rel = join_tree_rel(trees.repo_rel, "snapshots/" + revision);
  return trees;
}

// Makes the staged files durable, renames them into the snapshot, flushes the folders that
// changed, then puts refs/main in place under a new name of its own: nothing an engine left at
// a fixed temporary name is written through.
std::expected<void, std::string> publish_staged_files(const PublishTrees& trees,
                                                      const std::string& revision,
                                                      const std::vector<std::string>& paths) {
  for (const auto& rel : paths) {
    if (auto ec = sync_tree_entry_to_disk(trees.staging, rel)) {
      return publish_failure("flush staged file " + (trees.staging_path / rel).string() + ": " +
                             ec.message());
    }
  }
  std::set<std::string> dirs;  // below the cache root
  for (const auto& rel : paths) {
    const auto dest = join_tree_rel(trees.snapshot_rel, rel);
    const auto shown = (trees.cache.path() / dest).string();
    auto from = fs::open_dir_below(trees.staging.fd(), publish_parent_rel(rel));
    if (!from)
      return publish_failure("publish staged file " + shown + ": " + from.error().message());
    auto to = fs::open_dir_below(trees.cache.fd(), publish_parent_rel(dest));
    if (!to) return publish_failure("publish staged file " + shown + ": " + to.error().message());
    const auto name = publish_last_name(rel);
    if (::renameat(from->get(), name.c_str(), to->get(), name.c_str()) != 0) {
      return publish_failure("publish staged file " + shown + ": " + errno_text(errno));
    }
    if (&rel == &paths.front()) cache_test_pause("publish-after-first-file");
    for (auto dir = publish_parent_rel(dest); dir.size() > trees.repo_rel.size();
         dir = publish_parent_rel(dir)) {
      dirs.insert(dir);
    }
  }
  const auto refs = join_tree_rel(trees.repo_rel, "refs");
  if (auto made = trees.cache.make_dirs(refs); !made) {
    return publish_failure("create refs directory: " + made.error().message);
  }
  dirs.insert(trees.repo_rel);
  dirs.insert(publish_parent_rel(trees.repo_rel));
  for (const auto& dir : dirs) {
    if (auto ec = sync_tree_entry_to_disk(trees.cache, dir)) {
      return publish_failure("flush directory " + (trees.cache.path() / dir).string() + ": " +
                             ec.message());
    }
  }
  cache_test_pause("publish-before-ref");
  if (auto written = trees.cache.write_durably(join_tree_rel(refs, "main"), revision, 0644);
      !written) {
    return publish_failure("publish refs/main: " + written.error().message);
  }
  return {};
}

// What a link at a planned file's place leads to inside the repository: none when it leads
// nowhere (what a removal that took the blobs first left behind), else the status of the file or
// folder it reaches; an error when it cannot be followed inside the repository.
fs::Result<std::optional<struct ::stat>> publish_link_target(const PublishTrees& trees,
                                                             const std::string& dest_rel) {
  auto repo = trees.cache.open_dir(trees.repo_rel);
  if (!repo) return std::unexpected(std::move(repo.error()));
  const auto rel = dest_rel.substr(trees.repo_rel.size() + 1);
  auto resolved = repo->resolve_inner_links(rel, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!resolved) {
    if (resolved.error().not_found()) return std::nullopt;
    return std::unexpected(std::move(resolved.error()));
  }
  return repo->stat(*resolved);
}

// Whether the planned file `f` is in place at `dest_rel` already; false when the staged file is
// to go there. It goes where nothing stands, over a link that leads nowhere, and over a file of
// the wrong size (or a link to one): in the worker's own repository that is repaired like a
// wrong digest. Anything else there (a folder, a FIFO, a link to a file the run did not count as
// present) is a conflict.
std::expected<bool, std::string> planned_file_in_place(const PublishTrees& trees,
                                                       const PlannedPublishFile& f,
                                                       const std::string& dest_rel) {
  const auto dest = (trees.cache.path() / dest_rel).string();
  auto dest_st = trees.cache.stat(dest_rel);
  if (!dest_st) {
    return publish_failure("inspect destination file " + dest +
                           " before publication: " + dest_st.error().code.message());
  }
  if (!*dest_st) return false;
  auto wrong_size = [&](const struct ::stat& st) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) != f.size;
  };
  const auto& st = **dest_st;
  if (S_ISLNK(st.st_mode)) {
    auto target = publish_link_target(trees, dest_rel);
    if (target && (!*target || wrong_size(**target))) return false;
  } else if (S_ISREG(st.st_mode)) {
    return !wrong_size(st);
  }
  return publish_failure("publish conflict: destination file " + dest + " is not a regular file");
}

// The checks before a publication and the snapshot folders it writes into; what is to be
// published, the files already there left out. Blocking: it inspects every file.
std::expected<std::vector<std::string>, std::string> prepare_plan_publication(
    const PublishTrees& trees, const std::vector<PlannedPublishFile>& files,
    const std::string& node_id) {
  const fs::TreeDir& cache = trees.cache;
  auto repo = cache.stat(trees.repo_rel);
  if (!repo) return publish_failure(repo.error().message);
  const bool ours = has_cache_lock_marker(cache, trees.repo_rel) ||
                    (!node_id.empty() && own_claim_source(cache, trees.repo_rel, node_id));
  if (*repo && (!S_ISDIR((*repo)->st_mode) || !ours)) {
    return publish_failure("refusing to write into a model cache not owned by GPU Zorvane");
  }
  std::vector<bool> published(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (auto ok = validate_canonical_relative_path(f.path, "published model file path"); !ok) {
      return publish_failure(ok.error());
    }
    auto in_place = planned_file_in_place(trees, f, join_tree_rel(trees.snapshot_rel, f.path));
    if (!in_place) return std::unexpected(std::move(in_place.error()));
    if (*in_place) {
      published[i] = true;
      continue;
    }
    const auto staged = (trees.staging_path / f.path).string();
    auto staged_st = trees.staging ? trees.staging.stat(f.path)
                                   : fs::Result<std::optional<struct ::stat>>(std::nullopt);
    if (!staged_st || !*staged_st) {
      return publish_failure("inspect publish source " + staged + " before publication: " +
                             (staged_st ? errno_text(ENOENT) : staged_st.error().code.message()));
    }
    if (!S_ISREG((*staged_st)->st_mode) ||
        static_cast<std::uint64_t>((*staged_st)->st_size) != f.size) {
      return publish_failure("publish source " + staged + " is not an exact regular file");
    }
  }
  if (auto made = cache.make_dirs(trees.snapshot_rel); !made) {
    return publish_failure("create destination snapshot: " + made.error().message);
  }
  cache_test_pause("publish-after-snapshot-dir");
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (published[i]) continue;
    const auto dest_rel = join_tree_rel(trees.snapshot_rel, files[i].path);
    if (auto made = cache.make_dirs(publish_parent_rel(dest_rel)); !made) {
      return publish_failure("create snapshot subdirectory: " + made.error().message);
    }
    entries.push_back(files[i].path);
  }
  return entries;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> publish_plan_into_cache(
    std::filesystem::path staging_dir, std::filesystem::path repo_dir, std::string revision,
    std::vector<PlannedPublishFile> files, std::string node_id) {
  auto job = async::blocking(
      [staging_dir, repo_dir, revision, files = std::move(files),
       node_id = std::move(node_id)]() -> std::expected<void, std::string> {
        auto trees = open_publish_trees(staging_dir, repo_dir, revision);
        if (!trees) return std::unexpected(std::move(trees.error()));
        auto entries = prepare_plan_publication(*trees, files, node_id);
        if (!entries) return std::unexpected(std::move(entries.error()));
        return publish_staged_files(*trees, revision, *entries);
      },
      [](std::string what) -> std::expected<void, std::string> {
        return std::unexpected("publish task failed: " + std::move(what));
      });
  auto result = co_await std::move(job);
  if (!result) co_return result;
  auto cleaning = async::blocking([staging_dir] {
    if (auto place = open_cache_place(staging_dir)) (void)place->base.remove_tree(place->rel);
  });
  co_await std::move(cleaning);
  co_return result;
}

}  // namespace zorv::cache
