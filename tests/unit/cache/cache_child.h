// Runs this test program again as a child process to do one cache operation (so that it can be
// killed mid-way or traced), and the child's side of that: a test that only acts when the
// environment names an operation.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zorv::cache::test_child {

inline constexpr const char* kCacheChildEnv = "ZORV_CACHE_CHILD";
inline constexpr const char* kCacheChildFilter = "--gtest_filter=CacheChildProcess.Run";

// Starts `prefix` (e.g. strace and its options, may be empty) followed by this program running
// the child test, with `args` as ZORV_CACHE_CHILD. Returns the pid, or -1.
inline pid_t spawn_cache_child(const std::vector<std::string>& prefix, const std::string& args) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv_s = prefix;
  argv_s.push_back(self);
  argv_s.push_back(kCacheChildFilter);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("ASAN_OPTIONS=")) {
      asan_options = std::string(entry) + ":";
    } else {
      env_s.emplace_back(entry);
    }
  }
  // The leak checker cannot run under ptrace: a traced sanitized child would fail at exit.
  if (!prefix.empty()) env_s.push_back(asan_options + "detect_leaks=0");
  else if (asan_options != "ASAN_OPTIONS=") env_s.push_back(asan_options.substr(0, asan_options.size() - 1));
  env_s.push_back(std::string(kCacheChildEnv) + "=" + args);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

inline int wait_cache_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace zorv::cache::test_child
