// The process's limit of open file descriptors.
#pragma once

#include <sys/resource.h>

#include <expected>
#include <string>

namespace zorv {

struct OpenFileLimit {
  rlim_t before = 0;  // the soft limit found
  rlim_t after = 0;   // the soft limit now
};

// Raises the soft RLIMIT_NOFILE to the hard limit. The error names the call and the limit asked for.
std::expected<OpenFileLimit, std::string> raise_open_file_limit();

}  // namespace zorv
