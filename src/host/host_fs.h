// Browsing host folders and creating one, for the operator who picks a folder from the
// controller's browser. Every path shown or created is judged by the fixed host path policy.
// Both block (file-system calls): run them on the blocking pool.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <expected>
#include <string_view>

#include "core/module.h"

namespace zorv::host {

// {"root": "/", "reason": ...}: where browsing starts and why some trees are missing.
boost::json::object host_browse_scope();

// The folders one listing shows: far below a message's limit however long their names and paths.
inline constexpr std::size_t kMaxBrowseDirs = 512;

// The listing of `path` ("/" when blank), or {"error", "scope"} for a refusal or a directory
// that cannot be read: browsing never fails. At most `max_dirs` folders are listed, the first by
// name; when there are more, "truncated": true and "totalDirs" (how many there are) follow "dirs".
// The folder is read an entry at a time and no more than `max_dirs` entries are held.
boost::json::object host_browse(std::string_view path, std::size_t max_dirs = kMaxBrowseDirs);

// Creates `path` and its missing parents (0777 before the umask) when the policy allows the
// place, and answers {"ok": true, "path": <canonical>, "exists": true}. Each level is created and
// entered relative to the one above, without following a link, from the canonical ancestor that
// was judged: a link swapped in after the judgement is refused, not followed.
std::expected<boost::json::object, ModuleError> host_mkdir(std::string_view path);

}  // namespace zorv::host
