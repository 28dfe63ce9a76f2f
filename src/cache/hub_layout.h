// The Hugging Face hub layout of a model cache as the worker reads and writes it: repository
// folder names, refs, completeness, the marker files placed beside a repository, tree sizes,
// purging and hub listings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/tree_dir.h"

namespace zorv::cache {

// Which storage a cache operation targets: the node's own hub or the shared origin.
enum class CacheStorageKind { kPrimary, kShared };
std::string_view to_string(CacheStorageKind kind);  // "primary" / "shared"

inline constexpr std::string_view kHubDirName = "hub";
inline constexpr std::string_view kRepoFolderPrefix = "models--";
inline constexpr std::string_view kLockMarkerSuffix = ".zorv.lock";
inline constexpr std::string_view kWeightsMarkerSuffix = ".zorv.manifest.ok";
inline constexpr std::string_view kWeightsMarkerTmpSuffix = ".zorv.manifest.ok.tmp";
inline constexpr std::string_view kWriteProbeName = ".zorv-write-probe";
inline constexpr std::string_view kPrivateMetadataName = ".zorv-private.json";
inline constexpr std::string_view kPrivateMetadataTmpName = ".zorv-private.json.tmp";
inline constexpr std::string_view kRefPublishName = ".main.zorv-publish";
inline constexpr std::string_view kStagingTmpSuffix = ".staging-tmp";
inline constexpr std::string_view kStagingRevisionName = ".zorv-staging-revision";
inline constexpr std::string_view kInternalComponentPrefix = ".zorv.";

// "models--" + the id with every "/" replaced by "--".
std::string hf_repo_folder_name(std::string_view repo_id);
// The reverse of hf_repo_folder_name: "models--org--name" gives "org/name"; none when the prefix
// is missing or a piece between the "--" separators is empty.
std::optional<std::string> hub_folder_to_repo_id(std::string_view folder_name);

std::filesystem::path hf_hub_subdir(const std::filesystem::path& cache_root);
// <root>/hub/<folder name of the id>.
std::filesystem::path build_hf_repo_dir(const std::filesystem::path& root,
                                        std::string_view repo_id);

// Engines mount a cache read-write, so every path below a cache root is walked from a folder
// descriptor without following a link (fs::TreeDir). The by-path helpers below open a path's
// cache root by path (the operator's folder, which may be a link) and walk the rest: a path
// <root>/hub/<rest> is opened as `base` = <root> and `rel` = "hub/<rest>". The root is the longest
// known cache root holding the path (core/cache_roots: every root the cache paths name, in the
// form given and its canonical form). Below no known root, the path is split at its "hub": the
// first "hub" component followed by a repository folder, a marker or a hidden folder of the
// worker's, else the first "hub"; a path with no "hub" component is split at its last component.
struct CacheTreePlace {
  fs::TreeDir base;
  std::string rel;
};
fs::Result<CacheTreePlace> open_cache_place(const std::filesystem::path& path);
// open_cache_place with `base` and its missing parents (the operator's folders, above the hub)
// made by path first, for a path about to be written.
fs::Result<CacheTreePlace> make_cache_place(const std::filesystem::path& path);

// The repository folder that holds `path`, opened without links from its cache root, and the
// rest of `path` below it ("" for the folder itself): hub/<folder> for a path below a hub; without
// a hub, the folder that holds its "snapshots" component, else its parent folder. Links inside
// the repository (a snapshot's links into ../../blobs) are resolved beneath it with
// fs::TreeDir::resolve_inner_links.
struct RepoTreePlace {
  fs::TreeDir repo;
  std::string rel;
};
fs::Result<RepoTreePlace> open_repo_place(const std::filesystem::path& path);

// ---- the cache's own folders as links ----

// Where the warnings about refused cache folders go.
inline constexpr std::string_view kHubLayoutLogTarget =
    "gpu_zorvane_worker::modules::cache::layout";

// The first folder on the way to `rel` below the cache root `root` ("hub", "hub/<repository
// folder>", a snapshot folder ...) that is a symbolic link, as a path below the root; none when
// none is or the walk stops at a missing name first.
std::optional<std::string> linked_cache_folder(const fs::TreeDir& root, std::string_view rel);
// The operator's text for refusing the cache folder `path` (`what`: "model hub", "model
// repository folder", "snapshot folder") because it is a symbolic link, logged at warn once per
// path: an engine can plant the same link, so it is never followed, and the operator who moved a
// folder to another disk learns what to do instead.
std::string linked_folder_refusal(std::string_view what, const std::filesystem::path& path);
// linked_folder_refusal for `rel` below the cache root at `root_path`, named by its place: the
// hub, a repository folder, or (deeper) a snapshot folder.
std::string linked_cache_folder_refusal(const std::filesystem::path& root_path,
                                        std::string_view rel);

// A fresh name for a write probe: ".zorv-write-probe-" and 16 random hexadecimal digits. Whatever
// stands at a fixed name (a folder, a device, a link, a FIFO: engines write the cache) would make
// the folder read as unwritable for good; a new name created O_EXCL meets nothing planted.
std::string new_write_probe_name();

// `dir` + "/" + `name`, or `name` when `dir` is "".
std::string join_tree_rel(std::string_view dir, std::string_view name);

// A name in refs/ that only the worker's own write of refs/main makes, the content of the next
// ref before its rename: never a ref.
bool is_ref_write_leftover(std::string_view name);
// The revision the repository's refs point at: refs/main when present, else the bytewise first
// ref (the worker's ref-write leftovers left out); 40 or 64 hexadecimal digits after trimming,
// returned as stored. Anything else is none.
std::optional<std::string> read_repo_ref(const std::filesystem::path& repo_dir);
// The same for the repository folder `repo_rel` below `tree`: a link as `refs` or as a ref is not
// read.
std::optional<std::string> read_repo_ref(const fs::TreeDir& tree, std::string_view repo_rel);
// A symbolic link stands at `repo_dir`, or on the way to it below its cache root (a linked hub).
// Such a folder is never ours, wherever it leads: anything that can write the cache could point
// it anywhere, so nothing is read or written through it.
bool is_linked_repo_dir(const std::filesystem::path& repo_dir);
// The repository exists, has a revision, snapshots/<revision> is a directory and every entry of
// that snapshot resolves to a file or folder inside the repository (a link into blobs that a
// removal already took is missing).
bool is_repo_dir_complete(const std::filesystem::path& repo_dir);
// The same below `tree`; a link as the repository or the snapshot folder is not complete.
bool is_repo_dir_complete(const fs::TreeDir& tree, std::string_view repo_rel);

// The directory path with ".zorv.lock" appended (a sibling file, no separator).
std::filesystem::path build_lock_marker_path(const std::filesystem::path& dir);
// Any file type at the marker path counts (a link too, never followed).
bool has_cache_lock_marker(const std::filesystem::path& dir);
bool has_cache_lock_marker(const fs::TreeDir& tree, std::string_view dir_rel);
// Every failure, a missing file included, is ignored.
void remove_cache_lock_marker(const std::filesystem::path& dir);
void remove_cache_lock_marker(const fs::TreeDir& tree, std::string_view dir_rel);

// Bytes of the regular files under `dir`, symbolic links not followed, at most six levels below
// it (depth 0 is `dir` itself).
std::uint64_t sum_dir_tree_size(const std::filesystem::path& dir, unsigned depth = 0);
std::uint64_t sum_dir_tree_size(const fs::TreeDir& tree, std::string_view rel, unsigned depth = 0);

// Total size of everything under `dir`, a link counted as the file it leads to while that stays
// below `dir` (a snapshot's links into its repository's blobs, written relative or absolute); a
// link that leaves `dir` is not counted, nor is a link to a folder, which is counted where it
// lies. The walk holds one descriptor per level, reads 128 levels at most and bounds the work of
// each link, so any tree ends with a finite figure soon.
std::uint64_t directory_size_bytes(const std::filesystem::path& dir);
// The same for the folder `rel` below `tree`, not followed if it is a link.
std::uint64_t directory_size_bytes(const fs::TreeDir& tree, std::string_view rel);

// Deletes a repository directory and its ownership marker, adding its size to `freed` first.
// False when there is no directory there (a link there is none: it is not followed);
// "purge_delete_failed: ..." when it cannot be deleted. The tree is removed beneath descriptors,
// never following a link.
std::expected<bool, std::string> purge_repo_dir(const std::filesystem::path& repo_dir,
                                                std::uint64_t& freed);
std::expected<bool, std::string> purge_repo_dir(const fs::TreeDir& tree, std::string_view rel,
                                                std::uint64_t& freed);

// Names of the hub's entries that begin with "models--", in directory order; empty when the hub
// cannot be read.
std::vector<std::string> list_hub_repo_dirs(const std::filesystem::path& hub_dir);
std::vector<std::string> list_hub_repo_dirs(const fs::TreeDir& tree, std::string_view hub_rel);

// Folds the shards of one GGUF file into one group name: a path whose ASCII-lower-cased form ends
// in "-NNNNN-of-NNNNN.gguf" gives that lower-cased path without the 15-character shard part
// (dir/Model-Q4_K_M-00001-of-00003.gguf -> dir/model-q4_k_m.gguf); any other path is returned
// unchanged.
std::string derive_gguf_shard_group(std::string_view path);

// The rule for every relative file path inside a snapshot: not empty, not absolute, no backslash
// or NUL, no empty, "." or ".." component. Fails with "invalid <label>: expected a canonical
// relative path".
std::expected<void, std::string> validate_canonical_relative_path(std::string_view path,
                                                                  std::string_view label);

// The content of an ownership marker: compact JSON with "repo", "revision" (null when none),
// "node_id", "staged_at" (Unix seconds), "source" and "by".
std::string ownership_marker_json(std::string_view repo_id,
                                  const std::optional<std::string>& revision,
                                  std::string_view node_id, std::string_view source);

// ---- crash-safe changes of a hub ----

// "<repository folder>.staging-tmp.zorv-claim": the claim a node writes (an ownership record with
// no revision) and flushes before it creates a repository folder, so that what a kill or a full
// disk leaves half-published is still known as its own.
inline constexpr std::string_view kOwnershipClaimSuffix = ".staging-tmp.zorv-claim";
// A repository on its way out of a hub: renamed to a hidden name beginning with this before its
// tree is removed, so that no kill leaves a repository in the hub with part of its files gone.
inline constexpr std::string_view kRemovingPrefix = ".zorv-removing-";

// The source the claim beside `repo_rel` names when `node_id` wrote it; none for another node's
// claim, no claim, or one that is not a regular file.
std::optional<std::string> own_claim_source(const fs::TreeDir& tree, std::string_view repo_rel,
                                            std::string_view node_id);
// The repository is this node's to finish or remove: its ownership marker, or this node's claim.
bool is_repo_ours(const fs::TreeDir& tree, std::string_view repo_rel, std::string_view node_id);
// Removes the claim beside `repo_rel`; a missing one is fine.
void remove_ownership_claim(const fs::TreeDir& tree, std::string_view repo_rel);

// Removes `rel` (a repository folder, or a staging folder of the worker's) and everything below
// it: first one rename to a hidden name of the worker's in the hub (the folder `rel`'s first
// component names; the tree itself for a single name), the folders flushed, then the tree removed
// beneath descriptors, never following a link. A kill at any point leaves the entry whole where it
// was or gone from the hub; what is left under the hidden name goes with sweep_removed_repos. A
// missing entry counts as removed.
fs::Result<void> remove_repo_from_hub(const fs::TreeDir& tree, std::string_view rel);
// Puts `from` in the place of `to` (both below `tree`, in one hub): whatever stood at `to` leaves
// by remove_repo_from_hub's rename first, `from` is renamed in and the hub flushed.
fs::Result<void> replace_repo_in_hub(const fs::TreeDir& tree, std::string_view from,
                                     std::string_view to);
// Removes every leftover of an interrupted removal from the hub `hub_rel`; the number removed.
// Safe to kill at any point: what it has not removed yet stays hidden for the next sweep.
std::size_t sweep_removed_repos(const fs::TreeDir& tree, std::string_view hub_rel);
// The same for the hub of the cache root `cache_root`; an unreadable root removes nothing.
std::size_t sweep_removed_repos(const std::filesystem::path& cache_root);

// Removes at start what the worker's own interrupted work left in the hub of the cache root
// `cache_root`, which this worker alone writes (the primary cache): the leftovers of removals
// (sweep_removed_repos) and the temporaries of durable writes that a kill cut short, beside the
// repositories (their markers and claims) and in their refs/. Only regular files whose names have
// exactly the shape the worker gives them are removed; a link is never followed. Run before any
// operation of the worker's writes there: a live write's temporary has the same shape. The
// number removed.
std::size_t sweep_hub_leftovers_at_start(const std::filesystem::path& cache_root);

// A test sandbox's kill point (ZORV_TEST_CACHE_PAUSE names it; honoured only with ZORV_TEST_ROOT
// set): logs that it is reached and holds the calling thread until the process is killed, so that
// a test can see what a crash at each step of a publication or removal leaves.
void cache_test_pause(std::string_view point);

}  // namespace zorv::cache
