// Symbolic links copied into the cache from an origin: their targets are recreated as text, so a
// target that is absolute or climbs out of the repository would plant a path to anywhere on the
// host inside the model cache, followed by every engine that reads the model.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zorv::cache {

// Whether a link at `link_path` (relative to the repository directory, "/" separated) may point at
// `target`: a relative target whose leading ".." components climb no higher than the repository
// directory and that has no ".." after its first named component (so that the kernel's resolution
// through other links cannot leave the repository either). Fails with
// "refusing symbolic link {link_path} -> {target}: ...".
std::expected<void, std::string> check_link_target(std::string_view link_path,
                                                   std::string_view target);
// The same rule for a link whose directory lies `dir_depth` levels below the repository directory;
// `link_name` only names the link in the refusal.
std::expected<void, std::string> check_link_target_at_depth(std::string_view link_name,
                                                            std::size_t dir_depth,
                                                            std::string_view target);

}  // namespace zorv::cache
