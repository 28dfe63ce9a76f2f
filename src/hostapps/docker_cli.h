// Runs the Docker command-line client with fixed arguments (no shell), awaited to completion
// without a time limit. Blocks: the node's application container is replaced on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/captured_run.h"

namespace zorv::hostapps {

// One run: its standard output and error as text (invalid UTF-8 replaced; each kept up to 1 MiB,
// a longer one ends saying how much was cut), and whether it exited with status 0.
struct DockerOutput {
  std::string out;
  std::string err;
  bool success = false;
  std::optional<int> exit_code;  // none when a signal ended the program
};

class DockerCli {
 public:
  // `program`: a name looked up on PATH at each run, or a path.
  // `label` names the program in the start failure ("failed to exec <label>: ...").
  explicit DockerCli(std::filesystem::path program = "docker", std::string label = "docker")
      : program_(std::move(program)), label_(std::move(label)) {}

  // Standard input is /dev/null; the program leads a process group of its own. The error, when
  // the program cannot be started at all, is "failed to exec docker: " and the system error; a
  // requested `stop` kills the group, reaps the program and ends the run with an error too.
  std::expected<DockerOutput, std::string> run(std::span<const std::string> args,
                                               const CaptureStop* stop = nullptr) const;
  std::expected<DockerOutput, std::string> run(std::initializer_list<std::string> args) const {
    return run(std::span<const std::string>(args.begin(), args.size()));
  }

  std::expected<DockerOutput, std::string> operator()(std::span<const std::string> args) const {
    return run(args);
  }

  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path program_;
  std::string label_;
};

// How the replacement runs docker: the real client, or a test's wrapper around it.
using DockerRunner =
    std::function<std::expected<DockerOutput, std::string>(std::span<const std::string> args)>;

}  // namespace zorv::hostapps
