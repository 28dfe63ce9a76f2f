#include "cache/hub_layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "common/time/time.h"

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

}  // namespace

std::optional<std::string> read_repo_ref(const stdfs::path& repo_dir) {
  const stdfs::path refs = repo_dir / "refs";
  std::error_code ec;
  if (!stdfs::is_directory(refs, ec)) return std::nullopt;
  std::vector<std::string> names;
  stdfs::directory_iterator it(refs, ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  const std::string& chosen =
      std::find(names.begin(), names.end(), "main") != names.end() ? std::string("main")
                                                                    : names.front();
  auto content = fs::read_file(refs / chosen, kRefReadLimit);
  if (!content) return std::nullopt;
  const std::string_view trimmed = text::trim(*content);
  if (!is_revision_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool is_linked_repo_dir(const stdfs::path& repo_dir) {
  struct ::stat st {};
  return ::lstat(repo_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_repo_dir_complete(const stdfs::path& repo_dir) {
  std::error_code ec;
  if (!stdfs::exists(repo_dir, ec)) return false;
  const auto revision = read_repo_ref(repo_dir);
  if (!revision) return false;
  return stdfs::is_directory(repo_dir / "snapshots" / *revision, ec);
}

stdfs::path build_lock_marker_path(const stdfs::path& dir) {
  stdfs::path out = dir;
  out += kLockMarkerSuffix;
  return out;
}

bool has_cache_lock_marker(const stdfs::path& dir) {
  struct stat st {};
  return ::stat(build_lock_marker_path(dir).c_str(), &st) == 0;
}

void remove_cache_lock_marker(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove(build_lock_marker_path(dir), ec);
}

std::uint64_t sum_dir_tree_size(const stdfs::path& dir, unsigned depth) {
  if (depth >= 7) return 0;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      total += sum_dir_tree_size(it->path(), depth + 1);
    }
  }
  return total;
}

std::uint64_t directory_size_bytes(const stdfs::path& dir) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<stdfs::path> pending;
  struct stat top {};
  if (::stat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return 0;
  visited.emplace(top.st_dev, top.st_ino);
  pending.push_back(dir);
  while (!pending.empty()) {
    const stdfs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;  // dangling links among them
      if (S_ISDIR(st.st_mode)) {
        if (visited.emplace(st.st_dev, st.st_ino).second) pending.push_back(it->path());
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

std::expected<bool, std::string> purge_repo_dir(const stdfs::path& repo_dir, std::uint64_t& freed) {
  std::error_code ec;
  if (!stdfs::is_directory(repo_dir, ec)) return false;
  freed += sum_dir_tree_size(repo_dir);
  stdfs::remove_all(repo_dir, ec);
  if (ec) return std::unexpected("purge_delete_failed: " + ec.message());
  remove_cache_lock_marker(repo_dir);
  return true;
}

std::vector<std::string> list_hub_repo_dirs(const stdfs::path& hub_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(hub_dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = text::lossy_utf8(it->path().filename().string());
    if (name.starts_with(kRepoFolderPrefix)) out.push_back(std::move(name));
  }
  return out;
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
    return std::unexpected("invalid " + std::string(label) + ": expected a canonical relative path");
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

}  // namespace zorv::cache
