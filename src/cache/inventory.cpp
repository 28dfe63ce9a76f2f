/*
 * Scans the node's hub roots for complete repositories, adds what the shared origin lists while
 * there is room, and publishes the result with a digest. build_cache_inventory drives this:
 * scan_local_roots runs as a blocking job and groups each repository's GGUF files, then the
 * listing cache or the lister supplies the shared entries. Two process-wide registries hold the
 * published inventory and the last cached listing. Builds are serialised by inventory_lock, which
 * refresh_cache_inventory takes itself and build_cache_inventory expects to be held already.
 */
#include "cache/inventory.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "cache/hub_layout.h"
#include "cache/nfs_walk.h"
#include "cache/private_metadata.h"
#include "cache/shared_origin.h"
#include "common/async/registry.h"
#include "common/async/runtime.h"
#include "common/crypto/fnv1a.h"
#include "common/json/json.h"
#include "common/json/read.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/key_throttle.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kGgufSuffix = ".gguf";
// Link loops inside a snapshot would otherwise never end the walk.
constexpr unsigned kGgufWalkMaxDepth = 32;

// Compiled on the first call and not deleted, so the reference stays valid until the process ends.
// Group 1 is the label alone; the delimiters around it belong to the whole match, group 0.
const RE2& gguf_quant_pattern() {
  static const RE2* pattern = [] {
    auto* re = new RE2(
        R"re((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))re");
    if (!re->ok()) {
      log::error(kInventoryLogTarget, "the static GGUF quantization pattern is valid",
                 {{"error", re->error()}});
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

std::uint64_t inventory_saturating_add(std::uint64_t a, std::uint64_t b) {
  // The comparison is made against max - b because a + b could already have wrapped. With a = max
  // - 1 and b = 3, a is above max - 3 and the result is max. A wrapped sum would sort a huge group
  // among the smallest ones.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The size of the regular file `rel` of the repository, a link followed only while it stays
// inside the repository; 0 for anything else.
std::uint64_t repo_file_size(const fs::TreeDir& repo, std::string_view rel) {
  auto resolved = repo.resolve_inner_links(rel);
  if (!resolved) return 0;
  auto st = repo.stat(*resolved);
  // A failed or empty stat counts as 0 like a folder does. In group_gguf_quants such a file still
  // stays in its group's file list and just adds no weight.
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return 0;
  return static_cast<std::uint64_t>((*st)->st_size);
}

// A name that is not UTF-8 has no key that could name it again: the answer's text would carry a
// replacement character, and a deletion by that key would look for another name. Such a file
// (or a folder, with what it holds) is left out of the quant groups, and the log says so once.
bool gguf_name_is_text(const fs::TreeDir& repo, const std::string& dir_rel,
                       const fs::TreeEntry& entry) {
  if (text::is_valid_utf8(entry.name)) return true;
  // A link counts as a folder here because its target is not known yet, so a badly named link is
  // reported whatever it points to. A regular file without the GGUF suffix would not enter a group
  // anyway and is dropped without a log line.
  const bool folder = S_ISDIR(entry.st.st_mode) || S_ISLNK(entry.st.st_mode);
  if (!folder && !text::to_lower_ascii(entry.name).ends_with(kGgufSuffix)) return false;
  static auto* warned = new time::KeyThrottle(time::KeyThrottle::kForever);
  const auto path = repo.path() / join_tree_rel(dir_rel, entry.name);
  if (warned->allow(path.native())) {
    log::warn(kInventoryLogTarget, "leaving a file out of the GGUF quant groups",
              {{"path", text::lossy_utf8(path.string())},
               {"reason", folder ? "the folder's name is not UTF-8, so no key can name what it "
                                   "holds"
                                 : "its name is not UTF-8, so no key can name it"}});
  }
  return false;
}

// Walks the folder `dir_rel` of the repository without following a link by path: a link is
// resolved by the worker beneath the repository folder and skipped when it leaves it, so no file
// outside the repository is ever listed. False when the walk stopped at `max` files.
bool collect_gguf_at(const fs::TreeDir& repo, const std::string& dir_rel,
                     const std::optional<std::string>& prefix, std::vector<std::string>& out,
                     unsigned depth, std::set<std::pair<dev_t, ino_t>>& visited, std::size_t max) {
  // A folder that cannot be opened, examined or listed adds nothing and still returns true. False
  // is kept for the file limit, on which group_gguf_quants drops the whole snapshot.
  auto dir = repo.open_dir(dir_rel);
  if (!dir) return true;
  struct ::stat dir_st {};
  if (::fstat(dir->fd(), &dir_st) != 0) return true;
  // Folders are told apart by device and inode, not by path, so a link back to a folder already
  // walked ends here: "a/up" pointing to the snapshot folder finds it in the set. A folder
  // reachable under two names is listed under the first one met.
  if (!visited.emplace(dir_st.st_dev, dir_st.st_ino).second) return true;
  auto entries = fs::list_entries(dir->fd());
  if (!entries) return true;
  for (const auto& entry : *entries) {
    if (!gguf_name_is_text(repo, dir_rel, entry)) continue;
    const std::string& name = entry.name;
    // Two paths run side by side: `relative` is the name shown to callers, built from the names
    // met on the way, while `entry_rel` is where the entry really lies below the repository. For
    // "sub/m.gguf" linked to "blobs/ab", the first stays as it is and the second becomes
    // "blobs/ab".
    const std::string relative = prefix ? *prefix + "/" + name : name;
    std::string entry_rel = join_tree_rel(dir_rel, entry.name);
    struct ::stat st = entry.st;
    if (S_ISLNK(st.st_mode)) {
      auto resolved = repo.resolve_inner_links(entry_rel);
      if (!resolved) continue;
      auto target = repo.stat(*resolved);
      if (!target || !*target) continue;
      // From here on `st` and `entry_rel` describe the target, so a link to a folder is walked
      // like a folder.
      st = **target;
      entry_rel = std::move(*resolved);
    }
    if (S_ISDIR(st.st_mode)) {
      // The starting folder has depth 0, so folders down to depth 32 are listed. Deeper ones are
      // passed over without returning false, and the rest of the snapshot is still collected.
      if (depth < kGgufWalkMaxDepth &&
          !collect_gguf_at(repo, entry_rel, relative, out, depth + 1, visited, max)) {
        return false;
      }
      continue;
    }
    // The suffix is looked for in the entry's own name, not in the link's target, since a target
    // such as "blobs/ab" carries no suffix.
    const std::string lower = text::to_lower_ascii(name);
    if (lower.ends_with(kGgufSuffix) && !lower.starts_with("mmproj")) {
      // Tested before the append: starting from an empty `out`, exactly `max` files still end with
      // true, and false needs one more.
      if (out.size() >= max) return false;
      out.push_back(relative);
    }
  }
  return true;
}

// ---- the process-wide records ----

async::Registry<ModelsInventory>& models_inventory_record() {
  static async::Registry<ModelsInventory> record;
  return record;
}

// `max` is the limit the listing was requested with. Together with the listing's length it tells a
// whole listing from one that may have been cut; `filled` tells a stored listing from the empty
// slot.
struct SharedListingSlot {
  bool filled = false;
  std::string key;
  std::vector<SharedRepoSummary> listing;
  time::Clock::time_point taken{};
  std::uint64_t max = 0;
};

async::Registry<SharedListingSlot>& shared_listing_slot() {
  static async::Registry<SharedListingSlot> slot;
  return slot;
}

// A member that is absent or not text reads as empty text. The null "revision" that
// scan_local_roots writes for a repository without a ref therefore gives the same key as a missing
// one.
std::string entry_text_member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Shared entries carry no "quants", so that part of their key stays empty. The "shared" disk keeps
// them apart from a local copy of the same repository and revision.
bj::object shared_entry(const SharedRepoSummary& repo) {
  bj::object e;
  e["hfRepo"] = repo.repo_id;
  e["revision"] = repo.revision;
  e["sizeGb"] = bytes_to_gib_2dp(repo.size_bytes);
  e["sizeBytes"] = repo.size_bytes;
  e["disk"] = "shared";
  if (repo.private_metadata) e["privateMetadata"] = *repo.private_metadata;
  return e;
}

// A repository folder (or its current snapshot folder) that is a link is refused, like one an
// engine planted; the operator who moved it to another disk learns it from the log, once.
void warn_if_linked_repo(const fs::TreeDir& tree, const stdfs::path& root,
                         const std::string& repo_rel) {
  // With a readable ref the path examined reaches down to the snapshot folder it names; without
  // one it ends at the repository folder.
  std::string rel = repo_rel;
  if (auto revision = read_repo_ref(tree, repo_rel))
    rel = join_tree_rel(repo_rel, "snapshots/" + *revision);
  if (auto linked = linked_cache_folder(tree, rel))
    (void)linked_cache_folder_refusal(root, *linked);
}

// `truncated` means that a complete repository folder was met after the entries were full;
// build_cache_inventory then does not ask the shared origin at all.
struct LocalScan {
  std::vector<bj::object> entries;
  bool truncated = false;
};

LocalScan scan_local_roots(const NodeCachePaths& paths) {
  LocalScan scan;
  // The primary root comes first, so its repositories take the places before those of the
  // read-only roots. A repository present in several roots gets an entry for each, told apart by
  // the disk label between primary and extra.
  std::vector<std::pair<stdfs::path, std::string_view>> roots;
  roots.emplace_back(paths.primary.host_path, "primary");
  for (const auto& root : paths.read_only_roots) roots.emplace_back(root, "extra");
  for (const auto& [root, label] : roots) {
    const auto hub = hf_hub_subdir(root);
    // The root is the operator's; the hub and everything below it are walked without links.
    auto tree = fs::TreeDir::open_root(root);
    if (!tree) continue;
    if (auto linked = linked_cache_folder(*tree, kHubDirName)) {
      (void)linked_cache_folder_refusal(root, *linked);  // said once, not dropped in silence
      continue;
    }
    auto names = list_hub_repo_dirs(*tree, kHubDirName);
    // Sorting makes the entry order, and which repositories fall past the limit, independent of
    // the order in which the folder is read.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const auto repo_dir = hub / name;
      const std::string repo_rel = join_tree_rel(kHubDirName, name);
      if (!is_repo_dir_complete(*tree, repo_rel)) {
        warn_if_linked_repo(*tree, root, repo_rel);
        continue;
      }
      // The limit is tested when a further complete folder turns up, so a node with exactly 512
      // such repositories is not marked truncated.
      if (scan.entries.size() >= kMaxInventoryEntries) {
        scan.truncated = true;
        return scan;
      }
      auto id = hub_folder_to_repo_id(name);
      if (!id) continue;
      auto revision = read_repo_ref(*tree, repo_rel);
      std::optional<bj::value> metadata;
      // Repositories under "zorv/" are listed only with both a revision and their private
      // metadata; others stay listed without a ref, with a null revision. The shared entries in
      // build_cache_inventory pass a similar metadata test.
      if (id->starts_with("zorv/")) {
        if (!revision) continue;
        metadata = load_repo_private_metadata(repo_dir, *id, *revision);
        if (!metadata) continue;
      }
      const std::uint64_t size = sum_dir_tree_size(*tree, repo_rel);
      auto repo = tree->open_dir(repo_rel);
      if (!repo) continue;
      auto groups = group_gguf_quants(*repo);
      bj::object e;
      e["hfRepo"] = *id;
      e["revision"] = revision ? bj::value(*revision) : bj::value(nullptr);
      e["sizeGb"] = bytes_to_gib_2dp(size);
      e["sizeBytes"] = size;
      e["disk"] = label;
      if (metadata) e["privateMetadata"] = std::move(*metadata);
      // Both members come from the same groups in the same order. Only "quants" enters
      // inventory_entry_key, so a change in file names or weights that leaves the group keys and
      // their order alone does not change the digest.
      if (!groups.empty()) {
        bj::array keys;
        for (const auto& g : groups) keys.emplace_back(g.group_key);
        e["quants"] = std::move(keys);
        e["quantSelections"] = write_quant_groups_json(groups);
      }
      scan.entries.push_back(std::move(e));
    }
  }
  return scan;
}

}  // namespace

double bytes_to_gib_2dp(std::uint64_t bytes) {
  // 5000000000 bytes are 4.6566 GiB; times 100 and rounded that is 466, so the result is 4.66.
  // Small sizes vanish: 5000000 bytes give 0.0, while "sizeBytes" keeps the exact number.
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 100.0) / 100.0;
}

std::string gguf_quant_label(std::string_view relative_path) {
  std::string_view name = relative_path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view stem = name;
  if (stem.ends_with(".gguf")) {
    stem.remove_suffix(5);
  } else if (stem.ends_with(".GGUF")) {
    stem.remove_suffix(5);
  }
  const RE2& re = gguf_quant_pattern();
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  re2::StringPiece whole(stem.data(), stem.size());
  re2::StringPiece groups[2];
  // Each round resumes after the whole match and the last label wins. In "model-fp16-x-Q4_K_M" the
  // first match is "-fp16-", ending at 11; the search goes on from "x" and finds "-Q4_K_M", so the
  // label is "Q4_K_M".
  while (pos <= stem.size() && re.Match(whole, pos, stem.size(), RE2::UNANCHORED, groups, 2)) {
    last = std::string_view(groups[1].data(), groups[1].size());
    const std::size_t end =
        static_cast<std::size_t>(groups[0].data() - stem.data()) + groups[0].size();
    // The fallback to pos + 1 guarantees progress, so the loop ends even if a changed pattern
    // could match empty text.
    pos = end > pos ? end : pos + 1;
  }
  // The views point into the caller's text, so the result is copied out. Without a match the stem
  // stands in: "vocab.gguf" gives "vocab".
  return std::string(last.value_or(stem));
}

bool collect_gguf_weight_files(const fs::TreeDir& repo, std::string_view dir_rel,
                               const std::optional<std::string>& prefix,
                               std::vector<std::string>& out, std::size_t max) {
  // The set of visited folders is new for each call, so a folder linked from two snapshots is
  // listed in both.
  std::set<std::pair<dev_t, ino_t>> visited;
  return collect_gguf_at(repo, std::string(dir_rel), prefix, out, 0, visited, max);
}

void collect_gguf_weight_files(const stdfs::path& dir, const std::optional<std::string>& prefix,
                               std::vector<std::string>& out) {
  auto place = open_repo_place(dir);
  // A place that cannot be opened leaves `out` as it was; the caller cannot tell this from a
  // folder without GGUF files.
  if (!place) return;
  collect_gguf_weight_files(place->repo, place->rel, prefix, out);
}

std::vector<QuantGroup> group_gguf_quants(const fs::TreeDir& repo) {
  auto entries = repo.list("snapshots");
  if (!entries) return {};
  const auto current = read_repo_ref(repo, "");
  std::vector<std::pair<std::string, std::string>> dirs;  // shown name, folder below the repo
  for (const auto& entry : *entries) {
    // A snapshot folder that is a link is not the repository's.
    if (!S_ISDIR(entry.st.st_mode)) continue;
    // The first name is for sorting, comparing and showing, the second keeps the raw bytes needed
    // to open the folder.
    dirs.emplace_back(text::lossy_utf8(entry.name), "snapshots/" + entry.name);
  }
  // The order decides ownership, because the first snapshot holding a key keeps that group. The
  // ref's snapshot goes first, the others follow by name; without a ref the names alone decide.
  std::sort(dirs.begin(), dirs.end(), [&](const auto& a, const auto& b) {
    const bool a_current = current && a.first == *current;
    const bool b_current = current && b.first == *current;
    if (a_current != b_current) return a_current;
    return a.first < b.first;
  });

  std::vector<QuantGroup> groups;
  for (const auto& [snapshot_name, snapshot_rel] : dirs) {
    std::vector<std::string> files;
    if (!collect_gguf_weight_files(repo, snapshot_rel, std::nullopt, files,
                                   kMaxGgufFilesPerSnapshot)) {
      // Groups of a partial listing could miss a shard: none rather than a wrong one.
      log::warn(
          kInventoryLogTarget, "leaving a snapshot out of the GGUF quant groups",
          {{"path", text::lossy_utf8((repo.path() / snapshot_rel).string())},
           {"reason", fmt::format("it holds more than {} GGUF files", kMaxGgufFilesPerSnapshot)}});
      continue;
    }
    for (const auto& relative : files) {
      const std::string key = derive_gguf_shard_group(relative);
      const std::uint64_t size = repo_file_size(repo, join_tree_rel(snapshot_rel, relative));
      auto found = std::find_if(groups.begin(), groups.end(),
                                [&](const QuantGroup& g) { return g.group_key == key; });
      if (found != groups.end()) {
        // The group belongs to an earlier snapshot, so this file is dropped and files of two
        // snapshots are not mixed. If the ref names "b" and both "a" and "b" hold the same key,
        // the group is b's; a key found only in "a" still gets its own group.
        if (found->snapshot != snapshot_name) continue;
        if (std::find(found->files.begin(), found->files.end(), relative) != found->files.end())
          continue;
        found->files.push_back(relative);
        found->weight_bytes = inventory_saturating_add(found->weight_bytes, size);
        continue;
      }
      // The values follow the order of QuantGroup's fields, so moving a field there means changing
      // this line. The label comes from the first file met for the key.
      groups.push_back({key, gguf_quant_label(relative), {relative}, snapshot_name, size});
    }
  }
  // Files arrive in folder order; sorting them keeps the answer the same for the same content.
  for (auto& g : groups) std::sort(g.files.begin(), g.files.end());
  std::sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });
  // After the sort by weight this cuts off the heaviest groups.
  if (groups.size() > kMaxQuantGroups) groups.resize(kMaxQuantGroups);
  // The answer carries every group's file names: the smallest groups that fit the budget are kept.
  std::size_t bytes = 0;
  // The sum runs over all groups so far, and the first one to pass the budget ends the list. With
  // name sizes of 20000, 10000 and 5000 bytes the sums are 20000, 30000 and 35000; the last passes
  // 32768, so two groups are kept.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bytes += groups[i].group_key.size() + groups[i].label.size() + groups[i].snapshot.size();
    for (const auto& f : groups[i].files) bytes += f.size();
    if (bytes > kMaxQuantSelectionBytes) {
      log::warn(kInventoryLogTarget, "leaving GGUF quant groups out of the inventory",
                {{"path", text::lossy_utf8(repo.path().string())},
                 {"reason", fmt::format("their file names pass {} bytes; {} of {} groups kept",
                                        kMaxQuantSelectionBytes, i, groups.size())}});
      // Must follow the log line, which reports the number of groups before the cut.
      groups.resize(i);
      break;
    }
  }
  return groups;
}

std::vector<QuantGroup> group_gguf_quants(const stdfs::path& repo_dir) {
  auto place = open_cache_place(repo_dir);
  if (!place) return {};
  auto repo = place->base.open_dir(place->rel);
  if (!repo) return {};
  return group_gguf_quants(*repo);
}

bj::array write_quant_groups_json(std::span<const QuantGroup> groups) {
  bj::array out;
  for (const auto& g : groups) {
    bj::object o;
    o["groupKey"] = g.group_key;
    o["label"] = g.label;
    bj::array files;
    for (const auto& f : g.files) files.emplace_back(f);
    o["files"] = std::move(files);
    o["weightBytes"] = g.weight_bytes;
    // This is the snapshot the files were found in, which differs from the entry's own "revision"
    // when the group comes from a snapshot other than the ref's.
    o["revision"] = g.snapshot;
    out.push_back(std::move(o));
  }
  return out;
}

std::string inventory_entry_key(const bj::object& entry, std::string_view repo, char separator) {
  // Empty parts keep their separators, so each value stays in its place. Repository "org/m" at
  // revision "abc" without disk or metadata and with one quant "q" gives "org/m@abc@primary@q@".
  std::string key(repo);
  key += separator;
  key += entry_text_member(entry, "revision");
  key += separator;
  const auto* disk = entry.if_contains("disk");
  key += disk && disk->is_string() ? std::string_view(disk->get_string()) : "primary";
  key += separator;
  if (const auto* quants = entry.if_contains("quants"); quants && quants->is_array()) {
    // Tracks the first text element rather than the first element, so a skipped value leaves no
    // stray comma.
    bool first = true;
    for (const auto& q : quants->get_array()) {
      if (!q.is_string()) continue;
      if (!first) key += ',';
      key += q.get_string();
      first = false;
    }
  }
  key += separator;
  if (const auto* metadata = entry.if_contains("privateMetadata"))
    key += json::to_compact(*metadata);
  return key;
}

std::string inventory_digest(std::span<const bj::object> entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries)
    lines.push_back(inventory_entry_key(e, entry_text_member(e, "hfRepo"), '@'));
  // Entries are in build order; sorting lets two builds with the same entries in another order
  // share a digest. Equal lines are kept, so two copies do not hash like one.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return crypto::fnv1a64_hex(joined);
}

std::shared_ptr<async::AsyncMutex> inventory_lock() {
  static const std::shared_ptr<async::AsyncMutex> lock = async::AsyncMutex::create();
  return lock;
}

SharedOriginLister default_shared_origin_lister() {
  // The lambda captures nothing and takes its arguments by value, so the coroutine owns what it
  // uses and stays valid even if the function object is gone while it is suspended.
  return [](ResolvedSharedOrigin origin, std::uint64_t max)
             -> boost::asio::awaitable<std::expected<std::vector<SharedRepoSummary>, std::string>> {
    if (const auto* path = std::get_if<stdfs::path>(&origin.value)) {
      // The path is copied into the job, which then does not depend on this coroutine's `origin`.
      auto job = async::blocking([root = *path, max] { return list_path_origin_repos(root, max); });
      co_return co_await std::move(job);
    }
    auto walk = nfs::nfs_walk_origin_inventory(std::get<ResolvedNfsOrigin>(origin.value), max);
    co_return co_await std::move(walk);
  };
}

boost::asio::awaitable<void> build_cache_inventory(NodeCachePaths paths,
                                                   SharedOriginLister lister) {
  // `paths` is copied because it is needed again below for the shared origin.
  auto scan_job = async::blocking([paths] { return scan_local_roots(paths); });
  LocalScan scan = co_await std::move(scan_job);

  if (paths.shared_origin && paths.shared_origin_inventory && !scan.truncated) {
    // Asks for one repository more than there is room for, so that a cut can be noticed. With 500
    // local entries 12 places are left and 13 are requested; a thirteenth reaching the loop below
    // sets `truncated`.
    const std::uint64_t max =
        (scan.entries.size() >= kMaxInventoryEntries ? 0
                                                     : kMaxInventoryEntries - scan.entries.size()) +
        1;
    const std::string key = format_shared_origin_url(*paths.shared_origin);
    const bool is_nfs = std::holds_alternative<ResolvedNfsOrigin>(paths.shared_origin->value);
    std::optional<std::vector<SharedRepoSummary>> listing;
    if (is_nfs) listing = get_cached_shared_inventory(key, max, kSharedListingMaxAge);
    if (!listing) {
      auto list_op = lister(*paths.shared_origin, max);
      auto listed = co_await std::move(list_op);
      if (listed) {
        // The cache takes its copy before the listing is moved out on the next line; swapping the
        // two would store an emptied listing.
        if (is_nfs) cache_shared_inventory(key, max, *listed);
        listing = std::move(*listed);
      } else {
        // A failed listing does not fail the build: the local entries are still published, and as
        // nothing is cached the next build asks again.
        log::warn(kInventoryLogTarget, "shared origin inventory unavailable",
                  {{"error", listed.error()}, {"origin", key}});
      }
    }
    if (listing) {
      for (const auto& repo : *listing) {
        if (scan.entries.size() >= kMaxInventoryEntries) {
          scan.truncated = true;
          break;
        }
        if (repo.repo_id.starts_with("zorv/") && !repo.private_metadata) continue;
        scan.entries.push_back(shared_entry(repo));
      }
    }
  }

  ModelsInventory published;
  // The digest has to be computed before the entries are moved away.
  published.digest = inventory_digest(scan.entries);
  published.entries = std::move(scan.entries);
  published.truncated = scan.truncated;
  // The record is set once everything is complete; an exception earlier in the build leaves the
  // previous inventory published.
  models_inventory_record().set(std::move(published));
}

boost::asio::awaitable<void> refresh_cache_inventory(NodeCachePaths paths) {
  auto locking = inventory_lock()->lock();
  // The guard lives until the coroutine ends, so the lock is held across every suspension of the
  // build.
  auto guard = co_await std::move(locking);
  auto build = build_cache_inventory(std::move(paths));
  co_await std::move(build);
}

ModelsInventory read_models_inventory() { return models_inventory_record().get(); }

std::optional<std::vector<SharedRepoSummary>> get_cached_shared_inventory(
    std::string_view key, std::uint64_t max, time::Clock::duration max_age) {
  const auto now = time::Clock::now();
  return shared_listing_slot().update(
      [&](SharedListingSlot& slot) -> std::optional<std::vector<SharedRepoSummary>> {
        if (!slot.filled || slot.key != key || now - slot.taken > max_age) return std::nullopt;
        // A listing as long as its own limit may have been cut and cannot answer a larger request.
        // Thirteen repositories stored under limit 13 do not serve a request for 20, but eight
        // stored under 13 are the whole origin and do.
        if (slot.max < max && slot.listing.size() >= slot.max) return std::nullopt;
        // A smaller request gets the first `max` repositories of the stored listing.
        std::vector<SharedRepoSummary> out(
            slot.listing.begin(),
            slot.listing.begin() +
                static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(slot.listing.size(), max)));
        return out;
      });
}

void cache_shared_inventory(std::string key, std::uint64_t max,
                            std::vector<SharedRepoSummary> listing) {
  // The age counts from the moment of storing, after the listing has finished. There is one slot,
  // so another origin's listing is replaced.
  SharedListingSlot slot{true, std::move(key), std::move(listing), time::Clock::now(), max};
  shared_listing_slot().set(std::move(slot));
}

// A default slot has `filled` false, so the next lookup misses whatever its key.
void clear_shared_inventory_cache() { shared_listing_slot().set({}); }

void reset_models_inventory_for_tests() {
  // The listing slot is reset along with the published record, so one test's listing cannot serve
  // the next.
  models_inventory_record().reset_for_tests();
  shared_listing_slot().reset_for_tests();
}

}  // namespace zorv::cache
