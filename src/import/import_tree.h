// The folders an import reads and writes (the probed source, the primary hub and the staging
// folders in it) are trees that others write: a source may lie in another cache or in a folder an
// engine writes, and engines write the primary cache. Each is named by a path that holds no link
// (the probe's canonical source, the canonical cache folder joined with "hub"), so each is opened
// here along that path from "/" with no link followed anywhere: a link planted on the way is
// refused, never followed. Below them, everything goes through fs::TreeDir. Blocking.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs/tree_dir.h"

namespace zorv::model_import {

// The folder `dir` (absolute), no component of its path a link.
fs::Result<fs::TreeDir> open_link_free_dir(const std::filesystem::path& dir);
// The same after making every missing folder of `dir` (mode before the umask).
fs::Result<fs::TreeDir> make_link_free_dirs(const std::filesystem::path& dir, mode_t mode = 0777);

// The folder that holds `path` (opened as open_link_free_dir) and the name of `path` in it.
struct LinkFreeEntry {
  fs::TreeDir dir;
  std::string name;
};
fs::Result<LinkFreeEntry> open_link_free_parent(const std::filesystem::path& path);

// lstat of `path`, its folders walked without a link; none when it or a folder on the way is
// missing.
fs::Result<std::optional<struct ::stat>> link_free_stat(const std::filesystem::path& path);

// Renames the real folder `from` to `to` (whose folder must exist and which must not), no folder
// of either path walked through a link. The folder moved is the one found at `from` (a link there
// is refused, never moved), and what arrives at `to` is checked to be that folder: anything
// swapped in between goes back to `from` and the move fails.
fs::Result<void> move_link_free_folder(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Hard-links the regular file `rel` of `source` (its links resolved inside the folder, an absolute
// one only below its path) as `target`, which must not exist: the very file that was checked is
// linked, never a link, FIFO or device swapped in for it. The answer: the file as it was opened
// (before the link, which moves its change time) and as it stands at `target` after it.
struct LinkedFile {
  struct ::stat opened;
  struct ::stat linked;
};
fs::Result<LinkedFile> hard_link_source_file(const fs::TreeDir& source, std::string_view rel,
                                             const std::filesystem::path& target);

// "<strerror> (os error N)" for a system error, the walk's own message for a refusal (a link in
// the way, a FIFO where a file goes), which names the path.
std::string fs_error_text(const fs::Error& error);

}  // namespace zorv::model_import
