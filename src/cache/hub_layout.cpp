#include "cache/hub_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/key_throttle.h"
#include "common/time/time.h"
#include "core/cache_roots.h"
#include "core/config.h"

namespace zorv::cache {

namespace stdfs = std::filesystem;

std::string_view to_string(CacheStorageKind kind) {
  return kind == CacheStorageKind::kShared ? "shared" : "primary";
}

std::string hf_repo_folder_name(std::string_view repo_id) {
  std::string out(kRepoFolderPrefix);
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> hub_folder_to_repo_id(std::string_view folder_name) {
  if (!folder_name.starts_with(kRepoFolderPrefix)) return std::nullopt;
  std::string_view rest = folder_name.substr(kRepoFolderPrefix.size());
  std::string id;
  while (true) {
    const auto sep = rest.find("--");
    const std::string_view piece = rest.substr(0, sep);
    if (piece.empty()) return std::nullopt;
    if (!id.empty()) id += '/';
    id += piece;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  return id;
}

stdfs::path hf_hub_subdir(const stdfs::path& cache_root) { return cache_root / kHubDirName; }

stdfs::path build_hf_repo_dir(const stdfs::path& root, std::string_view repo_id) {
  return hf_hub_subdir(root) / hf_repo_folder_name(repo_id);
}

namespace {

bool is_revision_text(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Refs are a few dozen bytes; a larger file is not a ref.
constexpr std::size_t kRefReadLimit = 4096;

// The components of a path, lexically normalised, a trailing separator dropped.
std::vector<std::string> hub_path_components(const stdfs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal().relative_path()) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

stdfs::path hub_path_prefix(const stdfs::path& path, const std::vector<std::string>& parts,
                            std::size_t count) {
  stdfs::path out = path.root_path();
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out.empty() ? stdfs::path(".") : out;
}

std::string hub_rel_of(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out = join_tree_rel(out, parts[i]);
  return out;
}

// Where a path's cache root ends: the number of its components that name the root. The root the
// path came from is a known one (core/cache_roots) whenever the worker built the path; the
// longest known root holding it wins, so a root below another root's folders (or below any folder
// named "hub") is found as itself.
//
// A path below no known root (a test's own folder, a tool's) is split at its cache's own "hub"
// component: the first "hub" followed by a repository folder, a marker beside one or a hidden
// folder of the worker's (.staging-tmp). A model may hold folders named "hub" below its
// snapshot, and those are the engine's to plant: the first match is the one the worker built,
// since its root is a prefix of every path it builds. Without such a match, the first "hub" at
// all.
struct CacheRootSplit {
  std::size_t root_parts = 0;      // components up to and with the root
  std::optional<std::size_t> hub;  // index of the hub component, when there is one
  bool known = false;              // the root is a known one, not found by its "hub"
};

std::optional<std::size_t> guessed_hub_index(const std::vector<std::string>& parts) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != kHubDirName) continue;
    if (!first) first = i;
    if (i + 1 < parts.size() &&
        (parts[i + 1].starts_with(kRepoFolderPrefix) || parts[i + 1].starts_with('.'))) {
      return i;
    }
  }
  return first;
}

std::optional<CacheRootSplit> cache_root_split(const stdfs::path& path,
                                               const std::vector<std::string>& parts) {
  if (auto root = known_cache_root_of(path)) {
    const std::size_t depth = hub_path_components(*root).size();
    CacheRootSplit split{depth, std::nullopt, true};
    if (depth < parts.size() && parts[depth] == kHubDirName) split.hub = depth;
    return split;
  }
  if (auto hub = guessed_hub_index(parts)) return CacheRootSplit{*hub, *hub, false};
  return std::nullopt;
}

std::optional<struct ::stat> hub_stat(const fs::TreeDir& tree, std::string_view rel) {
  auto st = tree.stat(rel);
  if (!st || !*st) return std::nullopt;
  return **st;
}

}  // namespace

std::string join_tree_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

namespace {

fs::Result<CacheTreePlace> cache_place(const stdfs::path& path, bool make_base) {
  const auto parts = hub_path_components(path);
  if (parts.empty()) {
    return std::unexpected(fs::Error{make_error_code(fs::TreeErrc::kNotPlainPath),
                                     "open " + path.string() + ": not a path below a folder"});
  }
  const auto root = cache_root_split(path, parts);
  const std::size_t split = root ? root->root_parts : parts.size() - 1;
  const auto base_path = hub_path_prefix(path, parts, split);
  if (make_base) {
    // The base and the folders above it are the operator's: made by path like any of them.
    std::error_code ec;
    stdfs::create_directories(base_path, ec);
    if (ec)
      return std::unexpected(fs::Error{ec, "create " + base_path.string() + ": " + ec.message()});
  }
  auto base = fs::TreeDir::open_root(base_path);
  if (!base) return std::unexpected(std::move(base.error()));
  return CacheTreePlace{std::move(*base), hub_rel_of(parts, split)};
}

}  // namespace

fs::Result<CacheTreePlace> open_cache_place(const stdfs::path& path) {
  return cache_place(path, false);
}

fs::Result<CacheTreePlace> make_cache_place(const stdfs::path& path) {
  return cache_place(path, true);
}

fs::Result<RepoTreePlace> open_repo_place(const stdfs::path& path) {
  const auto parts = hub_path_components(path);
  const auto root = cache_root_split(path, parts);
  const std::optional<std::size_t> hub_at = root ? root->hub : std::nullopt;
  std::optional<std::size_t> snapshots_at;
  // A known root's own folders are the operator's, whatever their names.
  const std::size_t search_from =
      root && root->known ? std::max<std::size_t>(root->root_parts, 1) : 1;
  for (std::size_t i = search_from; i < parts.size() && !snapshots_at; ++i) {
    if (parts[i] == "snapshots") snapshots_at = i;
  }
  std::size_t repo_end = 0;  // the components up to the repository folder, itself included
  if (hub_at && *hub_at + 1 < parts.size()) {
    repo_end = *hub_at + 2;
  } else if (snapshots_at && (!hub_at || *snapshots_at > *hub_at)) {
    repo_end = *snapshots_at;
  } else if (!parts.empty()) {
    repo_end = parts.size() - 1;
  }
  auto place = open_cache_place(hub_path_prefix(path, parts, repo_end));
  if (!place) return std::unexpected(std::move(place.error()));
  auto repo = place->base.open_dir(place->rel);
  if (!repo) return std::unexpected(std::move(repo.error()));
  return RepoTreePlace{std::move(*repo), hub_rel_of(parts, repo_end)};
}

std::optional<std::string> linked_cache_folder(const fs::TreeDir& root, std::string_view rel) {
  std::string prefix;
  for (std::size_t start = 0; start < rel.size();) {
    const auto end = std::min(rel.find('/', start), rel.size());
    prefix = join_tree_rel(prefix, rel.substr(start, end - start));
    auto st = root.stat(prefix);
    if (!st || !*st) return std::nullopt;
    if (S_ISLNK((*st)->st_mode)) return prefix;
    start = end + 1;
  }
  return std::nullopt;
}

std::string linked_folder_refusal(std::string_view what, const stdfs::path& path) {
  const std::string shown = text::lossy_utf8(path.string());
  std::string refusal = fmt::format(
      "{} {} is a symbolic link and is refused: the cache root may be a link, the folders below "
      "it may not (to keep the cache on another disk, point the cache root there)",
      what, shown);
  static auto* warned = new time::KeyThrottle(time::KeyThrottle::kForever);
  if (warned->allow(path.native())) {
    log::warn(kHubLayoutLogTarget, "refusing a cache folder that is a symbolic link",
              {{"path", shown}, {"reason", refusal}});
  }
  return refusal;
}

std::string linked_cache_folder_refusal(const stdfs::path& root_path, std::string_view rel) {
  const auto depth = std::count(rel.begin(), rel.end(), '/');
  const std::string_view what = depth == 0   ? "model hub"
                                : depth == 1 ? "model repository folder"
                                             : "snapshot folder";
  return linked_folder_refusal(what, root_path / std::string(rel));
}

std::string new_write_probe_name() {
  std::array<std::uint8_t, 8> raw{};
  if (!crypto::random_bytes(raw)) {
    // Unlike a planted name, a clash here only costs one more try at the next probe.
    const auto now = time::unix_nanos();
    std::memcpy(raw.data(), &now, sizeof now);
  }
  return std::string(kWriteProbeName) + "-" + crypto::hex(raw);
}

bool is_ref_write_leftover(std::string_view name) {
  return name == kRefPublishName || fs::durable_temp_target(name) == "main";
}

std::optional<std::string> read_repo_ref(const fs::TreeDir& tree, std::string_view repo_rel) {
  const std::string refs = join_tree_rel(repo_rel, "refs");
  auto entries = tree.list(refs);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    // The next refs/main on its way in names no revision yet: a repository whose ref write a
    // kill cut short has no ref, and the next stage writes it.
    if (!text::is_valid_utf8(entry.name) || is_ref_write_leftover(entry.name)) continue;
    names.push_back(std::move(entry.name));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  const std::string& chosen = std::find(names.begin(), names.end(), "main") != names.end()
                                  ? std::string("main")
                                  : names.front();
  auto content = tree.read_file(join_tree_rel(refs, chosen), kRefReadLimit);
  if (!content) return std::nullopt;
  const std::string_view trimmed = text::trim(*content);
  if (!is_revision_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_repo_ref(const stdfs::path& repo_dir) {
  auto place = open_cache_place(repo_dir);
  if (!place) return std::nullopt;
  return read_repo_ref(place->base, place->rel);
}

bool is_linked_repo_dir(const stdfs::path& repo_dir) {
  auto place = open_cache_place(repo_dir);
  if (!place) return false;
  auto st = place->base.stat(place->rel);
  if (!st) return st.error().code == fs::TreeErrc::kLinkInPath;
  return *st && S_ISLNK((*st)->st_mode);
}

namespace {

// How far below the snapshot folder its entries are checked; a model's files sit a few levels
// down, and what an engine nests deeper is not walked.
constexpr unsigned kSnapshotCheckDepth = 16;

// Whether no link of the snapshot folder `snapshot_rel` of `repo` leads nowhere: a removal that
// took blobs/ first leaves links that name nothing in the repository. A link out of the repository
// (an engine's plant) is not followed and does not count: what lists the snapshot leaves it out.
// Read an entry at a time, one descriptor per level.
bool snapshot_entries_resolve(const fs::TreeDir& repo, const std::string& snapshot_rel) {
  struct Level {
    fs::DirReader reader;
    std::string rel;
  };
  std::vector<Level> levels;
  auto top = fs::open_dir_below(repo.fd(), snapshot_rel);
  if (!top) return false;
  auto reader = fs::DirReader::adopt(std::move(*top));
  if (!reader) return false;
  levels.push_back({std::move(*reader), snapshot_rel});
  fs::LinkResolver links(repo, fs::TreeDir::AbsoluteLinks::kBelowPath);
  while (!levels.empty()) {
    auto entry = levels.back().reader.next();
    if (!entry) return false;
    if (!*entry) {
      levels.pop_back();
      continue;
    }
    const auto& st = (*entry)->st;
    std::string rel = join_tree_rel(levels.back().rel, (*entry)->name);
    if (S_ISLNK(st.st_mode)) {
      auto resolved = links.resolve(rel);
      if (!resolved && resolved.error().not_found()) return false;
    } else if (S_ISDIR(st.st_mode) && levels.size() <= kSnapshotCheckDepth) {
      auto next = fs::DirReader::open_child(levels.back().reader.fd(), (*entry)->name);
      if (!next) return false;
      levels.push_back({std::move(*next), std::move(rel)});
    }
  }
  return true;
}

}  // namespace

bool is_repo_dir_complete(const fs::TreeDir& tree, std::string_view repo_rel) {
  const auto repo = hub_stat(tree, repo_rel);
  if (!repo || !S_ISDIR(repo->st_mode)) return false;
  const auto revision = read_repo_ref(tree, repo_rel);
  if (!revision) return false;
  auto dir = tree.open_dir(repo_rel);
  if (!dir) return false;
  const std::string snapshot = "snapshots/" + *revision;
  const auto st = hub_stat(*dir, snapshot);
  return st && S_ISDIR(st->st_mode) && snapshot_entries_resolve(*dir, snapshot);
}

bool is_repo_dir_complete(const stdfs::path& repo_dir) {
  auto place = open_cache_place(repo_dir);
  if (!place) return false;
  return is_repo_dir_complete(place->base, place->rel);
}

stdfs::path build_lock_marker_path(const stdfs::path& dir) {
  stdfs::path out = dir;
  out += kLockMarkerSuffix;
  return out;
}

bool has_cache_lock_marker(const fs::TreeDir& tree, std::string_view dir_rel) {
  return hub_stat(tree, std::string(dir_rel) + std::string(kLockMarkerSuffix)).has_value();
}

bool has_cache_lock_marker(const stdfs::path& dir) {
  auto place = open_cache_place(build_lock_marker_path(dir));
  if (!place) return false;
  return hub_stat(place->base, place->rel).has_value();
}

void remove_cache_lock_marker(const fs::TreeDir& tree, std::string_view dir_rel) {
  (void)tree.unlink(std::string(dir_rel) + std::string(kLockMarkerSuffix));
}

void remove_cache_lock_marker(const stdfs::path& dir) {
  auto place = open_cache_place(build_lock_marker_path(dir));
  if (place) (void)place->base.unlink(place->rel);
}

namespace {

// sum_dir_tree_size reads the folder it starts at and six levels below it.
constexpr unsigned kTreeSizeLevels = 7;
// directory_size_bytes reads this many levels: far below any repository (a snapshot is at most 64
// levels deep), and a bound on the descriptors one walk holds.
constexpr unsigned kDirectorySizeLevels = 128;

// The bytes below the open folder `top_fd`: `levels` levels are read, `top_fd`'s own included,
// one descriptor per level on the way down and each folder an entry at a time, so a folder of any
// width costs the walk one batch of names. With `links`, a link counts as the file it leads to
// inside the resolver's tree (a snapshot's link as its blob); a link to a folder counts nothing,
// since that folder is counted where it lies. Without, links are skipped.
std::uint64_t size_below(int top_fd, unsigned levels, fs::LinkResolver* links) {
  struct Level {
    fs::DirReader reader;
    std::string rel;  // below the resolver's tree
  };
  std::vector<Level> stack;
  if (levels == 0) return 0;
  auto first = fs::DirReader::open(top_fd);
  if (!first) return 0;
  stack.push_back(Level{std::move(*first), ""});
  std::uint64_t total = 0;
  char zname[NAME_MAX + 1];
  std::string link_rel;
  while (!stack.empty()) {
    Level& level = stack.back();
    auto next = level.reader.next_name();
    if (!next || !*next) {
      stack.pop_back();
      continue;
    }
    const std::string_view name = (*next)->name;
    unsigned char type = (*next)->type;
    const int dir_fd = level.reader.fd();
    struct ::stat st {};
    if (name.size() > NAME_MAX) continue;
    name.copy(zname, name.size());  // as a C string, without an allocation per entry
    zname[name.size()] = '\0';
    if (type == DT_REG || type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, zname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (type == DT_DIR && stack.size() < levels) {
      auto reader = fs::DirReader::open_child(dir_fd, name);
      if (!reader) continue;
      std::string rel = links ? join_tree_rel(level.rel, name) : std::string();
      stack.push_back(Level{std::move(*reader), std::move(rel)});
    } else if (type == DT_LNK && links) {
      link_rel.assign(level.rel);
      if (!link_rel.empty()) link_rel += '/';
      link_rel += name;
      auto target = links->resolve(link_rel);
      if (target && !S_ISDIR(target->st.st_mode)) {
        total += static_cast<std::uint64_t>(target->st.st_size);
      }
    }
  }
  return total;
}

}  // namespace

std::uint64_t sum_dir_tree_size(const fs::TreeDir& tree, std::string_view rel, unsigned depth) {
  if (depth >= kTreeSizeLevels) return 0;
  auto top = fs::open_dir_below(tree.fd(), rel);
  if (!top) return 0;
  return size_below(top->get(), kTreeSizeLevels - depth, nullptr);
}

std::uint64_t sum_dir_tree_size(const stdfs::path& dir, unsigned depth) {
  auto place = open_cache_place(dir);
  if (!place) return 0;
  return sum_dir_tree_size(place->base, place->rel, depth);
}

std::uint64_t directory_size_bytes(const fs::TreeDir& tree, std::string_view rel) {
  auto top = tree.open_dir(rel);
  if (!top) return 0;
  fs::LinkResolver links(*top, fs::TreeDir::AbsoluteLinks::kBelowPath);
  return size_below(top->fd(), kDirectorySizeLevels, &links);
}

std::uint64_t directory_size_bytes(const stdfs::path& dir) {
  auto place = open_cache_place(dir);
  if (!place) return 0;
  return directory_size_bytes(place->base, place->rel);
}

std::expected<bool, std::string> purge_repo_dir(const fs::TreeDir& tree, std::string_view rel,
                                                std::uint64_t& freed) {
  const auto st = hub_stat(tree, rel);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  freed += sum_dir_tree_size(tree, rel);
  if (auto removed = remove_repo_from_hub(tree, rel); !removed) {
    return std::unexpected("purge_delete_failed: " + removed.error().code.message());
  }
  remove_cache_lock_marker(tree, rel);
  return true;
}

std::expected<bool, std::string> purge_repo_dir(const stdfs::path& repo_dir, std::uint64_t& freed) {
  auto place = open_cache_place(repo_dir);
  if (!place) return false;
  return purge_repo_dir(place->base, place->rel, freed);
}

std::vector<std::string> list_hub_repo_dirs(const fs::TreeDir& tree, std::string_view hub_rel) {
  std::vector<std::string> out;
  auto entries = tree.list(hub_rel);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    std::string name = text::lossy_utf8(entry.name);
    if (name.starts_with(kRepoFolderPrefix)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> list_hub_repo_dirs(const stdfs::path& hub_dir) {
  auto place = open_cache_place(hub_dir);
  if (!place) return {};
  return list_hub_repo_dirs(place->base, place->rel);
}

std::string derive_gguf_shard_group(std::string_view path) {
  constexpr std::string_view kShardGgufSuffix = ".gguf";
  constexpr std::size_t kShardPartLength = 15;  // "-00001-of-00003"
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string lower = text::to_lower_ascii(path);
  if (lower.ends_with(kShardGgufSuffix)) {
    std::string_view stem(lower);
    stem.remove_suffix(kShardGgufSuffix.size());
    if (stem.size() >= kShardPartLength) {
      const std::string_view tail = stem.substr(stem.size() - kShardPartLength);
      if (tail[0] == '-' && digits(tail.substr(1, 5)) && tail.substr(6, 4) == "-of-" &&
          digits(tail.substr(10, 5))) {
        return std::string(stem.substr(0, stem.size() - kShardPartLength)) +
               std::string(kShardGgufSuffix);
      }
    }
  }
  return std::string(path);
}

std::expected<void, std::string> validate_canonical_relative_path(std::string_view path,
                                                                  std::string_view label) {
  auto refuse = [&] {
    return std::unexpected("invalid " + std::string(label) +
                           ": expected a canonical relative path");
  };
  if (path.empty() || path.front() == '/') return refuse();
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string ownership_marker_json(std::string_view repo_id,
                                  const std::optional<std::string>& revision,
                                  std::string_view node_id, std::string_view source) {
  boost::json::object o;
  o.reserve(6);
  o.emplace("repo", repo_id);
  o.emplace("revision", revision ? boost::json::value(*revision) : boost::json::value(nullptr));
  o.emplace("node_id", node_id);
  o.emplace("staged_at", time::unix_ms() / 1000);
  o.emplace("source", source);
  o.emplace("by", "gpu-zorvane-worker");
  return json::to_compact(o);
}

std::optional<std::string> own_claim_source(const fs::TreeDir& tree, std::string_view repo_rel,
                                            std::string_view node_id) {
  // A claim is one short record: anything longer is not one.
  constexpr std::size_t kClaimReadLimit = 64 * 1024;
  auto text =
      tree.read_file(std::string(repo_rel) + std::string(kOwnershipClaimSuffix), kClaimReadLimit);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* node = o.if_contains("node_id");
  const auto* source = o.if_contains("source");
  if (node == nullptr || !node->is_string() || node->as_string() != node_id) return std::nullopt;
  if (source == nullptr || !source->is_string()) return std::nullopt;
  return std::string(source->as_string());
}

bool is_repo_ours(const fs::TreeDir& tree, std::string_view repo_rel, std::string_view node_id) {
  return has_cache_lock_marker(tree, repo_rel) ||
         own_claim_source(tree, repo_rel, node_id).has_value();
}

void remove_ownership_claim(const fs::TreeDir& tree, std::string_view repo_rel) {
  (void)tree.unlink(std::string(repo_rel) + std::string(kOwnershipClaimSuffix));
}

namespace {

constexpr std::string_view kLayoutLogTarget = "gpu_zorvane_worker::modules::cache::layout";
// Room left in a hidden name for the entry's own name, so that it stays within NAME_MAX.
constexpr std::size_t kRemovingNameKept = 160;

std::string removing_suffix() {
  std::array<std::uint8_t, 8> raw{};
  if (!crypto::random_bytes(raw)) {
    // Unique enough for one process: the rename never replaces what is there.
    static std::atomic<std::uint64_t> sequence{0};
    const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++sequence;
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return crypto::hex(raw);
}

std::error_code sync_dir_below(const fs::TreeDir& tree, std::string_view rel) {
  auto dir = fs::open_dir_below(tree.fd(), rel);
  if (!dir) return dir.error();
  if (::fsync(dir->get()) != 0) return {errno, std::generic_category()};
  return {};
}

// The hub a hidden name goes in: the folder `rel`'s first component names, or the tree itself.
std::string_view removing_hub_of(std::string_view rel) {
  const auto slash = rel.find('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Moves `rel` out of the hub by one rename to a new hidden name there, and flushes the folders
// the rename changed: the hidden name, or none when nothing stood at `rel`.
fs::Result<std::optional<std::string>> take_out_of_hub(const fs::TreeDir& tree,
                                                       std::string_view rel) {
  if (rel.empty() || !fs::is_plain_relative(rel)) {
    return std::unexpected(fs::Error{make_error_code(fs::TreeErrc::kNotPlainPath),
                                     "remove " + (tree.path() / rel).string() + ": not a name"});
  }
  auto st = tree.stat(rel);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return std::optional<std::string>{};
  const auto [parent, name] = fs::split_rel(rel);
  const std::string_view hub = removing_hub_of(rel);
  for (int attempt = 0;; ++attempt) {
    std::string hidden = std::string(kRemovingPrefix) +
                         std::string(name.substr(0, kRemovingNameKept)) + "." + removing_suffix();
    hidden = join_tree_rel(hub, hidden);
    auto renamed = tree.rename(rel, hidden, RENAME_NOREPLACE);
    if (!renamed) {
      if (renamed.error().code == std::errc::file_exists && attempt < 4) continue;
      return std::unexpected(std::move(renamed.error()));
    }
    // Out of the hub for good only once the rename is on the disk: a power cut must not bring
    // back a repository whose tree is half removed.
    std::error_code ec = sync_dir_below(tree, hub);
    if (!ec && parent != hub) ec = sync_dir_below(tree, parent);
    if (ec) {
      return std::unexpected(
          fs::Error{ec, "flush " + (tree.path() / hub).string() + ": " + ec.message()});
    }
    return std::optional<std::string>(std::move(hidden));
  }
}

}  // namespace

fs::Result<void> remove_repo_from_hub(const fs::TreeDir& tree, std::string_view rel) {
  auto hidden = take_out_of_hub(tree, rel);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (!*hidden) return {};
  cache_test_pause("remove-after-rename");
  return tree.remove_tree(**hidden);
}

fs::Result<void> replace_repo_in_hub(const fs::TreeDir& tree, std::string_view from,
                                     std::string_view to) {
  auto hidden = take_out_of_hub(tree, to);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (auto renamed = tree.rename(from, to, RENAME_NOREPLACE); !renamed) return renamed;
  if (const auto ec = sync_dir_below(tree, removing_hub_of(to))) {
    return std::unexpected(fs::Error{
        ec, "flush " + (tree.path() / removing_hub_of(to)).string() + ": " + ec.message()});
  }
  // The old tree is out of the way already; a failed removal leaves it to the next sweep.
  if (*hidden) (void)tree.remove_tree(**hidden);
  return {};
}

std::size_t sweep_removed_repos(const fs::TreeDir& tree, std::string_view hub_rel) {
  auto hub = fs::open_dir_below(tree.fd(), hub_rel);
  if (!hub) return 0;
  auto reader = fs::DirReader::adopt(std::move(*hub));
  if (!reader) return 0;
  std::vector<std::string> leftovers;
  while (true) {
    auto name = reader->next_name();
    if (!name || !*name) break;
    if ((*name)->name.starts_with(kRemovingPrefix)) leftovers.emplace_back((*name)->name);
  }
  std::size_t removed = 0;
  for (const auto& name : leftovers) {
    if (tree.remove_tree(join_tree_rel(hub_rel, name))) ++removed;
  }
  return removed;
}

std::size_t sweep_removed_repos(const stdfs::path& cache_root) {
  auto tree = fs::TreeDir::open_root(cache_root);
  if (!tree) return 0;
  return sweep_removed_repos(*tree, kHubDirName);
}

namespace {

// Where a start-up sweep looks for a kind of leftover.
enum class LeftoverPlace {
  kHub,       // the hub itself
  kRepoRefs,  // the refs/ folder of each repository folder
};

// A kind of name that only the worker's own interrupted work leaves behind: the exact shape the
// worker gives it, so no file of a user or another program is ever taken for one.
struct StartLeftover {
  LeftoverPlace place;
  bool (*matches)(std::string_view name);
};

// The temporary of a durable write of a file named after a repository folder: its ownership
// marker, its claim, its weights verification marker.
bool is_repo_sibling_write_leftover(std::string_view name) {
  const auto target = fs::durable_temp_target(name);
  return target && target->starts_with(kRepoFolderPrefix);
}

constexpr StartLeftover kStartLeftovers[] = {
    {LeftoverPlace::kHub, is_repo_sibling_write_leftover},
    {LeftoverPlace::kRepoRefs, is_ref_write_leftover},
};

// Removes the regular files of the folder `rel` below `tree` that a leftover kind of `place`
// matches; the number removed. With `repos`, the names of the folder's entries that may be
// repository folders are collected there.
std::size_t remove_leftover_files(const fs::TreeDir& tree, const std::string& rel,
                                  LeftoverPlace place, std::vector<std::string>* repos) {
  auto dir = fs::open_dir_below(tree.fd(), rel);
  if (!dir) return 0;
  auto reader = fs::DirReader::adopt(std::move(*dir));
  if (!reader) return 0;
  std::vector<std::string> found;
  while (true) {
    auto next = reader->next_name();
    if (!next || !*next) break;
    const std::string_view name = (*next)->name;
    if (repos != nullptr && name.starts_with(kRepoFolderPrefix) &&
        ((*next)->type == DT_DIR || (*next)->type == DT_UNKNOWN)) {
      repos->emplace_back(name);
    }
    for (const auto& kind : kStartLeftovers) {
      if (kind.place == place && kind.matches(name)) {
        found.emplace_back(name);
        break;
      }
    }
  }
  std::size_t removed = 0;
  for (const auto& name : found) {
    struct ::stat st {};
    if (::fstatat(reader->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(reader->fd(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t sweep_hub_leftovers_at_start(const stdfs::path& cache_root) {
  auto tree = fs::TreeDir::open_root(cache_root);
  if (!tree) return 0;
  std::size_t removed = sweep_removed_repos(*tree, kHubDirName);
  auto hub = tree->open_dir(kHubDirName);
  if (!hub) return removed;
  std::vector<std::string> repos;
  removed += remove_leftover_files(*hub, "", LeftoverPlace::kHub, &repos);
  for (const auto& repo : repos) {
    removed += remove_leftover_files(*hub, join_tree_rel(repo, "refs"), LeftoverPlace::kRepoRefs,
                                     nullptr);
  }
  return removed;
}

void cache_test_pause(std::string_view point) {
  if (!env_nonempty("ZORV_TEST_ROOT")) return;
  const auto wanted = env_nonempty("ZORV_TEST_CACHE_PAUSE");
  if (!wanted || *wanted != point) return;
  log::warn(kLayoutLogTarget, "cache change paused for the test", {{"point", std::string(point)}});
  // Only a kill ends the wait: the test checks what a crash at this point leaves behind.
  while (true) ::pause();
}

}  // namespace zorv::cache
