#include "core/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs/fs.h"
#include "core/config.h"

extern char** environ;

namespace zorv {

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const std::string path = env_exact("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view dirs = path;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

void set_spawn_signal_defaults(posix_spawnattr_t& attr, bool own_group) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    ::posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr, flags);
}

std::expected<SpawnedWithPipes, int> spawn_with_output_pipes(const std::filesystem::path& exe,
                                                             std::span<const std::string> args,
                                                             const SpawnOptions& options) {
  // Close-on-exec ends: a child another thread starts meanwhile must not inherit a write end and
  // hold off the end of our reads. dup2 onto 1 and 2 clears the flag in our child.
  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  fs::Fd out_read(out_fds[0]);
  fs::Fd out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  fs::Fd err_read(err_fds[0]);
  fs::Fd err_write(err_fds[1]);

  std::vector<std::string> items;
  items.reserve(args.size() + 1);
  items.push_back(exe.string());
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (options.null_stdin) {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  if (options.close_others) ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  set_spawn_signal_defaults(attr, options.own_group);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return SpawnedWithPipes{pid, std::move(out_read), std::move(err_read)};
}

std::expected<CapturedRun, int> run_captured(const std::filesystem::path& exe,
                                             std::span<const std::string> args) {
  auto spawned = spawn_with_output_pipes(exe, args, {.null_stdin = true, .close_others = true});
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid;
  fs::Fd out_read = std::move(spawned->out);
  fs::Fd err_read = std::move(spawned->err);

  CapturedRun run;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips a negative descriptor
        --open;
      }
    }
  }
  while (::waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace zorv
