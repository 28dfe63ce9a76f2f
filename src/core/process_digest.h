// For a start-up that found the executable's digest without hashing it: the digest is handed to
// the process-wide cell that build_info() reads, as if build_info() had hashed the file itself.
#pragma once

#include <string>

#include "core/build_info.h"

namespace zorv {

// The record with `digest` as this process's artifact digest, found by the caller for
// /proc/self/exe; a digest the process already holds stays, and is the one used.
BuildInfo build_info_with_digest(std::string digest);

}  // namespace zorv
