// Runs a program to its end with its standard input the null device, collecting both outputs up
// to a bound each (the rest is read and counted, so the program never blocks on a full pipe).
// The child is started with posix_spawn: a forked copy of this many-threaded process would run
// code between fork and exec (an allocation, a lock another thread held at the fork) and can
// hang there for ever.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/fs/fs.h"

namespace zorv {

// What a captured stream keeps: a program that prints without end must not grow the worker.
inline constexpr std::size_t kCapturedStreamKeep = std::size_t{1} << 20;

struct CapturedRun {
  std::string out;  // raw bytes, the first ones up to the bound
  std::string err;
  std::uint64_t out_dropped = 0;  // read past the bound and not kept
  std::uint64_t err_dropped = 0;
  int wait_status = 0;  // as waitpid gives it
};

// A captured stream as text (invalid UTF-8 replaced). When bytes were dropped, the kept part ends
// on a character boundary and the text ends with "[output cut after N bytes; M more bytes
// dropped]".
std::string captured_text(std::string_view kept, std::uint64_t dropped);

// Ends a run from outside it: the program's process group is killed and the program reaped, and
// the run answers ECANCELED. request() never blocks and may come before, during or after the run.
class CaptureStop {
 public:
  CaptureStop();
  CaptureStop(const CaptureStop&) = delete;
  CaptureStop& operator=(const CaptureStop&) = delete;
  void request() noexcept;
  bool requested() const;
  // The descriptor that becomes readable on request; none (and the errno in `error`) when it
  // could not be made.
  int fd() const { return fd_.get(); }
  int error() const { return error_; }

 private:
  fs::Fd fd_;
  int error_ = 0;
};

// Requests the stop when it goes: held in the frame of the task that awaits a run, so that
// aborting the task ends the program instead of leaving it to run on a blocking-pool thread.
struct StopOnExit {
  std::shared_ptr<CaptureStop> stop;
  ~StopOnExit() {
    if (stop) stop->request();
  }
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

// `exe` is a path (no PATH lookup); `args` follow argv[0], which is `exe`. The program leads a
// process group of its own. Blocking, without a time limit. The error is the errno of the spawn,
// or ECANCELED when `stop` was requested (the group is then killed and the program reaped).
std::expected<CapturedRun, int> run_captured(const std::filesystem::path& exe,
                                             std::span<const std::string> args,
                                             const CaptureStop* stop = nullptr,
                                             std::size_t keep = kCapturedStreamKeep);

}  // namespace zorv
