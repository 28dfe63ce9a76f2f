// Helpers shared by the unit and integration tests.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::test {

// A fresh private directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Writes `content` to path()/rel (parents created) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with `env` added to (or, with an empty value, removed from) the
// current environment, feeding `input` on standard input; waits for it to end.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& input = "");

// How many processors this process may run on.
inline int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The public half of the test update key (tests/support/update-key), which the test builds embed.
inline std::string test_update_public_key() {
  return read_file(std::string(ZORV_SOURCE_DIR) + "/tests/support/update-key/test-update.pub");
}

// The worker binary built beside the tests.
inline std::string worker_binary() { return ZORV_WORKER_BINARY; }

}  // namespace zorv::test
