/*
 * Answers requests about the model caches on a node's disk and about inventories already in
 * memory, each as a JSON reply. Each disk look pairs a blocking function that does the walking
 * with a coroutine that loads the cache paths from the manifest and runs it on the blocking pool.
 * The scan turns candidate paths into cache roots, drops known and repeated ones, then counts and
 * measures the rest. The hub audit reads one directory handle, picks what to list with a bounded
 * heap and measures only what it picked. pull_inventory walks no directories itself: it reshapes
 * snapshots it is handed. Nothing here keeps state between calls.
 */
#include "cache/audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/maintenance.h"
#include "cache/published_status.h"
#include "cache/status.h"
#include "cache/target_lock.h"
#include "common/async/runtime.h"
#include "common/fs/tree_dir.h"
#include "common/text/text.h"
#include "core/config.h"
#include "engine/engine_runtime.h"
#include "host/path_policy.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;
namespace abj = boost::json;

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist, so a configured root that is absent still takes part in the comparison as plain text.
stdfs::path audit_canonical_or_self(const stdfs::path& path) {
  std::error_code ec;
  auto c = stdfs::canonical(path, ec);
  return ec ? path : c;
}

bool audit_is_allowed(const stdfs::path& path) {
  return host::host_path_browse_verdict(path).kind == host::HostPathVerdictKind::kSelectable;
}

bool audit_is_directory(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

// Calls `fn` with each name of the folder `rel` below `tree` that begins with "models--", read an
// entry at a time (a hub may hold any number); stops early when `fn` returns false.
template <class Fn>
void audit_each_repo_name(const fs::TreeDir& tree, std::string_view rel, Fn&& fn) {
  // A folder that cannot be opened or read looks the same to the caller as one without
  // repositories.
  auto dir = tree.open_dir(rel);
  if (!dir) return;
  auto reader = fs::DirReader::open(dir->fd());
  if (!reader) return;
  for (;;) {
    auto next = reader->next_name();
    if (!next || !*next) return;
    if ((*next)->name.starts_with(kRepoFolderPrefix) && !fn((*next)->name)) return;
  }
}

bool audit_holds_repo_dirs(const fs::TreeDir& tree, std::string_view rel) {
  bool found = false;
  // The assignment sets the flag and its negation is false, which stops the listing at the first
  // match.
  audit_each_repo_name(tree, rel, [&](std::string_view) { return !(found = true); });
  return found;
}

// The cache root a candidate names: the candidate itself when its hub holds models, its parent
// when the candidate is a hub. The candidate is a folder of the host (opened by path); its hub is
// walked without links, as any cache's.
std::optional<stdfs::path> audit_cache_root_of(const stdfs::path& candidate) {
  auto tree = fs::TreeDir::open_root(candidate);
  if (!tree) return std::nullopt;
  // The folder's own hub is tried first. With models in /data/hf/hub, the candidate /data/hf is
  // returned as it is, while the candidate /data/hf/hub has no such names one level down but holds
  // them directly, so its parent /data/hf is returned.
  if (audit_holds_repo_dirs(*tree, kHubDirName)) return candidate;
  if (!audit_holds_repo_dirs(*tree, "")) return std::nullopt;
  const auto parent = candidate.parent_path();
  // A path without a usable parent, such as "/", cannot be a hub inside a cache root.
  if (parent.empty() || parent == candidate) return std::nullopt;
  return parent;
}

std::uint64_t audit_owner_uid(const stdfs::path& path) {
  struct ::stat st {};
  // Follows links, and gives 0 when stat fails, which is also the number of a folder owned by
  // root.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

std::int64_t audit_mtime_millis(const struct ::stat& st) {
  // Widened before the multiplication. For example, 1700000000 s and 123456789 ns give
  // 1700000000123.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::vector<stdfs::path> audit_known_roots(const NodeCachePaths& paths) {
  std::vector<stdfs::path> known{paths.primary.host_path};
  if (paths.shared_origin) {
    // Only an origin held as a host path can coincide with a scanned folder; any other kind is
    // passed over.
    if (const auto* host = std::get_if<stdfs::path>(&paths.shared_origin->value)) {
      known.push_back(*host);
    }
  }
  known.insert(known.end(), paths.read_only_roots.begin(), paths.read_only_roots.end());
  // Resolved the same way as the scan's roots, since the two are compared as paths and a link on
  // either side would hide a match.
  for (auto& root : known) root = audit_canonical_or_self(root);
  return known;
}

std::uint64_t audit_add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left, because a + b would already have wrapped. With a five below
  // the maximum and b = 10, 10 > 5 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::vector<stdfs::path> cache_scan_candidates(const CacheScanLocations& where) {
  std::vector<stdfs::path> candidates = where.fixed;
  std::vector<stdfs::path> homes;
  std::error_code ec;
  stdfs::directory_iterator it(where.home, ec);
  // The limit applies in directory order, before the sort, so in a larger home the directory
  // decides which entries are tried and the sort only fixes their order. A missing home sets ec
  // and adds nothing. Entries are not checked here: a plain file yields a path that the scan later
  // drops as no directory.
  for (; !ec && it != stdfs::directory_iterator() && homes.size() < kScanMaxHomeEntries;
       it.increment(ec)) {
    homes.push_back(it->path() / ".cache" / "huggingface");
  }
  std::sort(homes.begin(), homes.end());
  candidates.insert(candidates.end(), homes.begin(), homes.end());
  for (const auto& name : where.env_vars) {
    if (auto value = env_nonempty(name.c_str())) candidates.emplace_back(*value);
  }
  return candidates;
}

abj::object scan_model_caches_blocking(const NodeCachePaths& paths,
                                       const CacheScanLocations& where) {
  const auto known = audit_known_roots(paths);
  std::vector<stdfs::path> seen;
  abj::array found;
  for (const auto& candidate : cache_scan_candidates(where)) {
    // Counts caches reported, not candidates tried.
    if (found.size() >= kScanMaxCaches) break;
    const auto c = audit_canonical_or_self(candidate);
    // The policy is asked about the resolved path, so a link is judged by where it leads.
    if (!audit_is_allowed(c) || !audit_is_directory(c)) continue;
    auto located = audit_cache_root_of(c);
    if (!located) continue;
    const auto root = audit_canonical_or_self(*located);
    // The root may be the candidate's parent, a path the first policy check never saw.
    if (!audit_is_allowed(root)) continue;
    const auto same = [&root](const stdfs::path& p) { return p == root; };
    if (std::ranges::any_of(seen, same) || std::ranges::any_of(known, same)) continue;
    // Noted before anything is counted, so a second candidate leading to this root is skipped even
    // when the root ends up unreported. HF_HOME=/data/hf and HF_HUB_CACHE=/data/hf/hub can both
    // lead to /data/hf, which is then walked once.
    seen.push_back(root);

    // Another program's cache: walked from its own root, which the worker's known roots need not
    // hold.
    auto tree = fs::TreeDir::open_root(root);
    if (!tree) continue;
    std::uint64_t repo_count = 0;
    audit_each_repo_name(*tree, kHubDirName, [&](std::string_view name) {
      // Only complete repositories count, but the size below covers the whole hub, so totalGb can
      // include partial downloads that repoCount leaves out.
      if (is_repo_dir_complete(*tree, join_tree_rel(kHubDirName, name))) ++repo_count;
      return true;
    });
    if (repo_count == 0) continue;
    abj::object entry;
    entry["path"] = text::lossy_utf8(root.string());
    entry["repoCount"] = repo_count;
    entry["totalGb"] = bytes_to_gib_2dp(sum_dir_tree_size(*tree, kHubDirName, 0));
    entry["writable"] = probe_dir_writable(root);
    entry["ownerUid"] = audit_owner_uid(root);
    found.push_back(std::move(entry));
  }
  abj::object reply;
  reply["caches"] = std::move(found);
  return reply;
}

namespace {

// One folder kept while the hub is read. Its stat is from the listing and supplies the
// modification time later; `invalid` selects the reason reported.
struct UnownedCandidate {
  std::string name;
  std::string repo;
  struct ::stat st {};
  bool invalid = false;
};

}  // namespace

abj::object list_unowned_models_blocking(const NodeCachePaths& paths, std::string_view node_id,
                                         std::size_t max_entries) {
  const auto& root_path = paths.primary.host_path;
  const auto hub_path = hf_hub_subdir(root_path);
  // The hub is walked from the cache root: a linked hub lists nothing, a linked repository folder
  // is passed over; both are named in the log.
  std::optional<fs::TreeDir> hub;
  if (auto root = fs::TreeDir::open_root(root_path)) {
    if (auto linked = linked_cache_folder(*root, kHubDirName)) {
      (void)linked_cache_folder_refusal(root_path, *linked);
    } else if (auto opened = root->open_dir(kHubDirName)) {
      hub = std::move(*opened);
    }
  }
  // The bytewise first `max_entries` candidates, as a heap whose top is the last of them.
  std::vector<UnownedCandidate> kept;
  // This is plain "less", which puts the greatest name at the front of a standard heap, ready to
  // be given up first. The push, pop and sort calls must all use this same order.
  const auto later = [](const UnownedCandidate& a, const UnownedCandidate& b) {
    return a.name < b.name;
  };
  std::uint64_t found = 0;
  std::optional<fs::DirReader> reader;
  if (hub) {
    if (auto opened = fs::DirReader::open(hub->fd())) reader.emplace(std::move(*opened));
  }
  while (reader) {
    auto next = reader->next_name();
    // A read error ends the listing just as its end does, so the reply then covers the entries
    // read so far.
    if (!next || !*next) break;
    const std::string_view raw = (*next)->name;
    // A name that is not UTF-8 has no path text that leads back to it.
    if (!raw.starts_with(kRepoFolderPrefix) || !text::is_valid_utf8(raw)) continue;
    UnownedCandidate c;
    c.name = std::string(raw);
    // Not following links is what lets the next test see one. An entry that vanished since it was
    // listed is skipped.
    if (::fstatat(hub->fd(), c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(c.st.st_mode)) {
      (void)linked_folder_refusal("model repository folder", hub_path / c.name);
      continue;
    }
    if (!S_ISDIR(c.st.st_mode)) continue;
    auto repo = hub_folder_to_repo_id(c.name);
    if (!repo) continue;
    // A model in flight is ours whatever its markers say so far.
    if (is_hub_entry_held(c.name)) continue;
    const bool owned = is_repo_ours(*hub, c.name, node_id);
    // Checked for owned folders too: one of ours with a broken identity is still listed, and that
    // reason wins over "unowned".
    c.invalid = is_private_identity_invalid(hub_path / c.name, *repo);
    if (owned && !c.invalid) continue;
    // Counted before the limit is applied, so that totalModels includes folders that are not kept.
    ++found;
    // With a limit of 0 the heap stays empty, and kept.front() below would have no element to
    // read.
    if (max_entries == 0) continue;
    if (kept.size() >= max_entries) {
      // With a limit of 2 and b and d kept, a new e is passed over, while a new a evicts d and
      // leaves a and b. pop_heap only moves the greatest to the back; pop_back removes it.
      if (!(c.name < kept.front().name)) continue;
      std::pop_heap(kept.begin(), kept.end(), later);
      kept.pop_back();
    }
    c.repo = std::move(*repo);
    kept.push_back(std::move(c));
    std::push_heap(kept.begin(), kept.end(), later);
  }
  std::sort_heap(kept.begin(), kept.end(), later);

  abj::array models;
  std::uint64_t total = 0;
  for (const auto& c : kept) {
    // Measuring walks a whole tree, so it waits until the selection is final. The hub is open
    // here, since entries are kept only while reading it.
    const auto size = sum_dir_tree_size(*hub, c.name, 0);
    total = audit_add_saturating(total, size);
    abj::object entry;
    entry["hfRepo"] = c.repo;
    if (auto revision = read_repo_ref(*hub, c.name)) {
      entry["revision"] = std::move(*revision);
    } else {
      entry["revision"] = nullptr;
    }
    entry["path"] = text::lossy_utf8((hub_path / c.name).string());
    entry["sizeGb"] = bytes_to_gib_2dp(size);
    // The time of the repository folder itself; a write to a file deeper down need not change it.
    entry["lastModifiedAt"] = audit_mtime_millis(c.st);
    entry["reason"] = c.invalid ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(entry));
  }
  abj::object reply;
  reply["models"] = std::move(models);
  // Converted once from the byte sum, so it need not equal the sum of the rounded sizeGb values.
  reply["totalGb"] = bytes_to_gib_2dp(total);
  if (found > kept.size()) {
    reply["truncated"] = true;
    reply["totalModels"] = found;
  }
  return reply;
}

boost::asio::awaitable<HandlerResult> scan_model_caches(ContextPtr ctx, CacheScanLocations where) {
  auto scan =
      async::blocking([manifest = ctx->manifest_path, where = std::move(where)]() -> HandlerResult {
        // Loaded inside the job because it reads the disk. A manifest that cannot be loaded fails
        // the command with the loader's error.
        auto paths = load_manifest_cache_paths(manifest);
        if (!paths) return std::unexpected(ModuleError::failed(std::move(paths.error())));
        return abj::value(scan_model_caches_blocking(*paths, where));
      });
  co_return co_await std::move(scan);
}

boost::asio::awaitable<HandlerResult> list_unowned_models(ContextPtr ctx) {
  auto audit =
      async::blocking([manifest = ctx->manifest_path, node_id = ctx->worker_id]() -> HandlerResult {
        auto paths = load_manifest_cache_paths(manifest);
        if (!paths) return std::unexpected(ModuleError::failed(std::move(paths.error())));
        // Runs with the default entry limit.
        return abj::value(list_unowned_models_blocking(*paths, node_id));
      });
  co_return co_await std::move(audit);
}

namespace {

abj::object pulled_models() {
  // Entries, digest and truncation flag come from one read, so they describe the same inventory.
  const auto inventory = read_models_inventory();
  abj::array entries;
  for (const auto& e : inventory.entries) entries.push_back(e);
  abj::object out;
  out["models"] = std::move(entries);
  out["digest"] = inventory.digest;
  out["truncated"] = inventory.truncated;
  return out;
}

abj::object pulled_containers() {
  const auto snapshot = snapshot_managed_containers();
  abj::array containers;
  for (const auto& [id, name] : snapshot.containers) {
    abj::object c;
    c["dockerContainerId"] = id;
    c["name"] = name;
    containers.push_back(std::move(c));
  }
  abj::object out;
  out["containers"] = std::move(containers);
  out["digest"] = snapshot.digest;
  return out;
}

abj::object pulled_cache_status() {
  abj::object out;
  auto published = published_cache_status();
  if (!published) {
    out["cacheStatus"] = abj::array();
    // Null rather than false: with nothing published, readiness is unknown.
    out["cacheReady"] = nullptr;
    out["cacheCritical"] = false;
    out["digest"] = "";
    return out;
  }
  abj::value status = abj::array();
  if (const auto* s = published->value.if_contains("status")) status = *s;
  abj::value ready = nullptr;
  if (const auto* r = published->value.if_contains("ready")) ready = *r;
  bool critical = false;
  // One entry whose flag is true makes the whole status critical. Entries that are not objects and
  // flags that are not booleans are ignored, and a status that is no array leaves this false. This
  // has to run before `status` is moved into the reply.
  if (const auto* entries = status.if_array()) {
    for (const auto& entry : *entries) {
      const auto* object = entry.if_object();
      const auto* flag = object ? object->if_contains("critical") : nullptr;
      if (flag && flag->is_bool() && flag->get_bool()) critical = true;
    }
  }
  out["cacheStatus"] = std::move(status);
  out["cacheReady"] = std::move(ready);
  out["cacheCritical"] = critical;
  out["digest"] = std::move(published->digest);
  return out;
}

}  // namespace

HandlerResult pull_inventory(const abj::value& payload) {
  constexpr std::string_view kKindsError = "kinds must be a non-empty array";
  const auto* object = payload.if_object();
  const auto* kinds_value = object ? object->if_contains("kinds") : nullptr;
  if (!kinds_value || !kinds_value->is_array()) {
    return std::unexpected(ModuleError::failed(std::string(kKindsError)));
  }
  std::vector<std::string> kinds;
  for (const auto& k : kinds_value->get_array()) {
    // Values that are not strings are dropped without an error: ["models", 5] asks for models
    // alone, while [5] leaves nothing and is refused below.
    if (k.is_string()) kinds.emplace_back(k.get_string());
  }
  if (kinds.empty()) return std::unexpected(ModuleError::failed(std::string(kKindsError)));
  abj::object answer;
  // A kind named twice is built twice and the later result replaces the earlier.
  for (const auto& kind : kinds) {
    if (kind == "models") {
      answer[kind] = pulled_models();
    } else if (kind == "containers") {
      answer[kind] = pulled_containers();
    } else if (kind == "cache") {
      answer[kind] = pulled_cache_status();
    } else {
      // One unknown kind fails the whole request, and parts already built are discarded.
      return std::unexpected(ModuleError::failed("unknown inventory kind: " + kind));
    }
  }
  return abj::value(std::move(answer));
}

}  // namespace zorv::cache
