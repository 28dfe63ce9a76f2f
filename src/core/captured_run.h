// Runs a program to its end with its standard input the null device, collecting both outputs.
// The child is started with posix_spawn: a forked copy of this many-threaded process would run
// code between fork and exec (an allocation, a lock another thread held at the fork) and can
// hang there for ever.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv {

struct CapturedRun {
  std::string out;  // raw bytes
  std::string err;
  int wait_status = 0;  // as waitpid gives it
};

// The first executable regular file named `program` in a directory of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// `exe` is a path (no PATH lookup); `args` follow argv[0], which is `exe`. Blocking. The error is
// the errno of the spawn.
std::expected<CapturedRun, int> run_captured(const std::filesystem::path& exe,
                                             std::span<const std::string> args);

}  // namespace zorv
