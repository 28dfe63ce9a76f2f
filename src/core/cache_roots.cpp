#include "core/cache_roots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/node_lock.h"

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

constexpr std::string_view kCacheRootLockTarget = "gpu_zorvane_worker::cache_lock";

struct HeldCacheRoot {
  stdfs::path root;  // as asked, normalised; a root reached by two paths is held once
  dev_t dev = 0;
  ino_t ino = 0;
  std::shared_ptr<fs::Fd> fd;
};

struct CacheRootLocks {
  std::atomic<bool> enabled{false};
  // Held across a whole attempt: two attempts of this process at one file would otherwise take
  // two open files, and the second would find the first's lock and refuse its own process.
  std::mutex mutex;
  std::vector<HeldCacheRoot> held;
  std::map<stdfs::path, std::string> warned;  // the refusal last warned about, per root
};

CacheRootLocks& cache_root_locks() {
  static auto* locks = new CacheRootLocks();  // reached by pool jobs while the process exits
  return *locks;
}

struct CacheLockOutcome {
  std::optional<HeldCacheRoot> held;     // taken now
  std::optional<std::string> refusal;  // neither taken nor free to go without
};

// Under the registry's mutex.
CacheLockOutcome take_cache_root_lock(const stdfs::path& root, const CacheRootLocks& locks) {
  const stdfs::path path = root / kCacheRootLockName;
  auto refuse = [&](const std::string& why) {
    return CacheLockOutcome{std::nullopt, fmt::format("the model cache {} is not used: {}",
                                                      root.string(), why)};
  };
  // A root that is not there yet is made, as its first writer would make it: whoever makes it
  // must hold it first.
  std::error_code made;
  std::filesystem::create_directories(root, made);
  // Non-blocking: a FIFO planted under the name must not hold the open.
  fs::PrivateFileChecks checks{.flags = O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC,
                               .create_mode = 0644};
  auto opened = fs::open_private(path, checks);
  if (!opened && (opened.error().code == std::errc::permission_denied ||
                  opened.error().code == std::errc::read_only_file_system)) {
    checks.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    opened = fs::open_private(path, checks);
  }
  if (!opened) {
    const auto& code = opened.error().code;
    // A root that cannot be made holds nothing to protect; one that cannot be written at all is
    // written by no worker.
    if (code == std::errc::no_such_file_or_directory ||
        code == std::errc::read_only_file_system) {
      return {};
    }
    return refuse(opened.error().to_string());
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) {
    return refuse(fs::Error::from_errno(errno, "cannot inspect " + path.string()).to_string());
  }
  for (const auto& held : locks.held) {
    if (held.dev == st.st_dev && held.ino == st.st_ino) {
      return {HeldCacheRoot{root, st.st_dev, st.st_ino, held.fd}, std::nullopt};
    }
  }
  auto locked = fs::try_lock_exclusive(opened->get());
  if (!locked) return refuse(locked.error().to_string());
  if (*locked == fs::LockResult::kWouldBlock) {
    const auto pid = read_lock_holder(opened->get());
    return refuse(fmt::format("another worker holds it ({}, lock file {})",
                              pid ? fmt::format("pid {}", *pid) : std::string("pid unknown"),
                              path.string()));
  }
  if (auto recorded = record_node_lock_holder(opened->get());
      !recorded && recorded.error().code != std::errc::permission_denied) {
    // The lock stands; the holder is merely unnamed to a second worker.
    log::warn(kCacheRootLockTarget, "cannot record this worker in the cache's lock file",
              {{"path", path.string()}, {"error", recorded.error().to_string()}});
  }
  return {HeldCacheRoot{root, st.st_dev, st.st_ino,
                        std::make_shared<fs::Fd>(std::move(*opened))},
          std::nullopt};
}

}  // namespace

void enable_cache_root_locks() { cache_root_locks().enabled.store(true); }

std::optional<std::string> cache_root_refusal(const stdfs::path& root) {
  auto& locks = cache_root_locks();
  if (!locks.enabled.load()) return std::nullopt;
  const stdfs::path given = cache_root_normal(root);
  if (given.empty()) return std::nullopt;
  std::lock_guard lock(locks.mutex);
  for (const auto& held : locks.held) {
    if (held.root == given) return std::nullopt;
  }
  CacheLockOutcome outcome = take_cache_root_lock(given, locks);
  const auto warned = locks.warned.find(given);
  if (outcome.refusal) {
    if (warned == locks.warned.end() || warned->second != *outcome.refusal) {
      log::warn(kCacheRootLockTarget, "model cache refused",
                {{"path", given.string()}, {"reason", *outcome.refusal}});
      locks.warned.insert_or_assign(given, *outcome.refusal);
    }
    return outcome.refusal;
  }
  if (outcome.held) {
    if (warned != locks.warned.end()) {
      log::info(kCacheRootLockTarget, "model cache taken over", {{"path", given.string()}});
      locks.warned.erase(warned);
    }
    locks.held.push_back(std::move(*outcome.held));
  }
  return std::nullopt;
}

void release_cache_root_locks_for_tests() {
  auto& locks = cache_root_locks();
  std::lock_guard lock(locks.mutex);
  locks.enabled.store(false);
  locks.held.clear();
  locks.warned.clear();
}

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
