// Runs a program to its end with its standard input the null device, collecting both outputs.
// The child is started with posix_spawn: a forked copy of this many-threaded process would run
// code between fork and exec (an allocation, a lock another thread held at the fork) and can
// hang there for ever.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/fs/fs.h"

namespace zorv {

struct CapturedRun {
  std::string out;  // raw bytes
  std::string err;
  int wait_status = 0;  // as waitpid gives it
};

// The first executable regular file named `program` in a directory of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// A child without the worker's blocked signals and ignored dispositions (SIGPIPE): its mask is
// emptied and every disposition reset; in a process group of its own when `own_group`.
void set_spawn_signal_defaults(posix_spawnattr_t& attr, bool own_group = false);

struct SpawnOptions {
  bool own_group = false;     // a process group of its own
  bool null_stdin = false;    // standard input the null device (else the worker's)
  bool close_others = false;  // no descriptor above 2 (else only close-on-exec ones are closed)
};
// A started child and the read ends of its standard output and error.
struct SpawnedWithPipes {
  pid_t pid = 0;
  fs::Fd out;
  fs::Fd err;
};
// Starts `exe` (no PATH lookup; `args` follow argv[0]) with both outputs on pipes and the
// worker's environment. Blocking. The error is the errno of what failed.
std::expected<SpawnedWithPipes, int> spawn_with_output_pipes(const std::filesystem::path& exe,
                                                             std::span<const std::string> args,
                                                             const SpawnOptions& options);

// `exe` is a path (no PATH lookup); `args` follow argv[0], which is `exe`. Blocking. The error is
// the errno of the spawn.
std::expected<CapturedRun, int> run_captured(const std::filesystem::path& exe,
                                             std::span<const std::string> args);

}  // namespace zorv
