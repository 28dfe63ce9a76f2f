/*
 * Lifts the soft descriptor limit to the hard one and returns the figures before and after, or the
 * failed call as text.
 */
#include "core/file_limit.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zorv {

std::expected<OpenFileLimit, std::string> raise_open_file_limit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(fmt::format("getrlimit(RLIMIT_NOFILE): {}", std::strerror(errno)));
  }
  OpenFileLimit out{.before = limit.rlim_cur, .after = limit.rlim_cur};
  // Already at the ceiling: success, with both figures equal and no setrlimit call.
  if (limit.rlim_cur >= limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(
        fmt::format("setrlimit(RLIMIT_NOFILE, {}): {}", limit.rlim_max, std::strerror(errno)));
  }
  out.after = limit.rlim_max;
  return out;
}

}  // namespace zorv
