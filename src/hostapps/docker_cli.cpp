/*
 * Runs a program once and sorts the result into three outcomes: a start failure as text, a
 * requested stop as a different text, or the captured output of a program that ended, whatever its
 * status. A returned value therefore does not mean that the command worked; callers have to read
 * success or exit_code.
 */
#include "hostapps/docker_cli.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/captured_run.h"
#include "host/path_policy.h"

namespace zorv::hostapps {

namespace {

std::string exec_failure(std::string_view label, int err) {
  return "failed to exec " + std::string(label) + ": " + host::os_error_text(err);
}

}  // namespace

std::expected<DockerOutput, std::string> DockerCli::run(std::span<const std::string> args,
                                                        const CaptureStop* stop) const {
  std::filesystem::path exe = program_;
  // A bare name is searched for again at each run, and a miss reads like an exec failure with
  // ENOENT; "./docker" has a parent path and is used as given.
  if (!program_.has_parent_path()) {
    auto found = find_on_path(program_.string());
    if (!found) return std::unexpected(exec_failure(label_, ENOENT));
    exe = std::move(*found);
  }
  auto ran = run_captured(exe, args, stop);
  if (!ran && ran.error() == ECANCELED) {
    return std::unexpected(std::string(label_) + " was stopped before it ended");
  }
  if (!ran) return std::unexpected(exec_failure(label_, ran.error()));
  const int status = ran->wait_status;
  return DockerOutput{
      .out = captured_text(ran->out, ran->out_dropped),
      .err = captured_text(ran->err, ran->err_dropped),
      .success = WIFEXITED(status) && WEXITSTATUS(status) == 0,
      .exit_code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt};
}

}  // namespace zorv::hostapps
