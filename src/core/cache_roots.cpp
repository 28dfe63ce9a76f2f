#include "core/cache_roots.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/time/time.h"

namespace zorv {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kKnownCacheRootsMax = 64;
// A root that is a link may be pointed elsewhere by the operator: its canonical form is taken
// again when it is noted after this long.
constexpr auto kCanonicalRootMaxAge = std::chrono::minutes(1);

struct KnownCacheRoot {
  stdfs::path given;
  std::optional<stdfs::path> canonical;
  time::Clock::time_point resolved_at{};
};

struct KnownCacheRoots {
  std::mutex mutex;
  std::vector<KnownCacheRoot> roots;  // least recently noted first
};

KnownCacheRoots& known_cache_roots() {
  static auto* roots = new KnownCacheRoots();  // reached by pool jobs while the process exits
  return *roots;
}

stdfs::path cache_root_normal(const stdfs::path& p) {
  stdfs::path out = p.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The number of components of `root` when `path` lies at or below it, else none.
std::optional<std::size_t> cache_root_depth(const stdfs::path& root, const stdfs::path& path) {
  if (root.empty()) return std::nullopt;
  auto r = root.begin();
  auto p = path.begin();
  std::size_t depth = 0;
  for (; r != root.end(); ++r, ++p, ++depth) {
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  return depth;
}

}  // namespace

void note_cache_root(const stdfs::path& root) {
  const stdfs::path given = cache_root_normal(root);
  if (given.empty()) return;
  auto& known = known_cache_roots();
  const auto now = time::Clock::now();
  {
    std::lock_guard lock(known.mutex);
    auto it = std::find_if(known.roots.begin(), known.roots.end(),
                           [&](const KnownCacheRoot& r) { return r.given == given; });
    if (it != known.roots.end()) {
      const bool fresh = it->canonical && now - it->resolved_at < kCanonicalRootMaxAge;
      std::rotate(it, it + 1, known.roots.end());
      if (fresh) return;
    }
  }
  // Resolved outside the lock: the root may sit on a slow mount.
  std::error_code ec;
  std::optional<stdfs::path> canonical;
  if (auto c = stdfs::canonical(given, ec); !ec) canonical = cache_root_normal(c);
  std::lock_guard lock(known.mutex);
  auto it = std::find_if(known.roots.begin(), known.roots.end(),
                         [&](const KnownCacheRoot& r) { return r.given == given; });
  if (it == known.roots.end()) {
    if (known.roots.size() >= kKnownCacheRootsMax) known.roots.erase(known.roots.begin());
    known.roots.push_back({given, std::move(canonical), now});
    return;
  }
  it->canonical = std::move(canonical);
  it->resolved_at = now;
}

std::optional<stdfs::path> known_cache_root_of(const stdfs::path& path) {
  const stdfs::path normal = cache_root_normal(path);
  auto& known = known_cache_roots();
  std::lock_guard lock(known.mutex);
  std::optional<stdfs::path> best;
  std::size_t best_depth = 0;
  auto consider = [&](const stdfs::path& root) {
    const auto depth = cache_root_depth(root, normal);
    if (depth && (!best || *depth > best_depth)) {
      best = root;
      best_depth = *depth;
    }
  };
  for (const auto& root : known.roots) {
    consider(root.given);
    if (root.canonical) consider(*root.canonical);
  }
  return best;
}

void reset_known_cache_roots_for_tests() {
  auto& known = known_cache_roots();
  std::lock_guard lock(known.mutex);
  known.roots.clear();
}

}  // namespace zorv
