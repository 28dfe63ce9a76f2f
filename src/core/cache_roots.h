// The cache roots this process knows: the folders every walk of a model cache starts from. A path
// below a cache root is opened by path up to the root (the operator's folder, which may be a
// link) and walked without links below it, so the root a path came from has to be known, not
// guessed from the path's text: a root may itself lie below a folder named "hub".
#pragma once

#include <filesystem>
#include <optional>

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

}  // namespace zorv
