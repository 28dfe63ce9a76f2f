// The cache roots this process knows: the folders every walk of a model cache starts from. A path
// below a cache root is opened by path up to the root (the operator's folder, which may be a
// link) and walked without links below it, so the root a path came from has to be known, not
// guessed from the path's text: a root may itself lie below a folder named "hub".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// Remembers `root` (lexically normalised) and, once a minute at most, where it leads (its
// canonical form, which callers that resolve the root use). Resolving the cache paths notes every
// root it names. At most 64 roots are kept, the least recently noted dropped first.
void note_cache_root(const std::filesystem::path& root);

// The longest known root (in the form it was noted or its canonical form) that `path` lies at or
// below, compared component by component after lexical normalisation; none when no known root
// holds it.
std::optional<std::filesystem::path> known_cache_root_of(const std::filesystem::path& path);

// Test seam: forgets every root.
void reset_known_cache_roots_for_tests();

// Each cache root the worker writes is held by one worker process at a time: an exclusive flock on
// this file in the root, which names the holder's pid. Engines mount the cache read-write, so the
// file is opened without following a link and refused unless it is a regular file of ours.
inline constexpr std::string_view kCacheRootLockName = ".gpu-zorvane-worker.lock";

// From now on, every root asked about with cache_root_refusal is locked on first use and held
// until the process ends. The agent's run path turns it on; tools and tests that never do lock
// nothing.
void enable_cache_root_locks();

// None when this process may use `root`: the lock is held (taken now if need be, without waiting,
// the root made when missing), locks are not enabled, or the root cannot be made or written at
// all. Otherwise why
// not, naming the holder (its pid when the file records one); a refused root is tried again on
// the next call, so a root the holder lets go (a hand-over's old generation exiting) is taken
// then. A refusal is warned about once per reason. Blocking (opens and writes the lock file).
std::optional<std::string> cache_root_refusal(const std::filesystem::path& root);

// Test seam: lets go of every held root and turns locking off again.
void release_cache_root_locks_for_tests();

}  // namespace zorv
