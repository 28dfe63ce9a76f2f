/*
 * Runs a program to its end while collecting a bounded part of what it writes to each output, and
 * lets another thread stop it. run_captured spawns the child through spawn_with_output_pipes,
 * drains both pipes in one poll loop that also watches the stop's descriptor, then waits for the
 * exit and reaps. Each path out of it after a successful spawn reaps the child, and until then its
 * pid cannot be reused, which the kill and the pidfd rely on. captured_text later turns the kept
 * bytes and the dropped count into readable text.
 */
#include "core/captured_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "core/config.h"

extern char** environ;

namespace zorv {

// Takes the first regular file this process may execute, in PATH order. An empty entry means the
// current directory, so "/a::/b" tries /a, then ".", then /b. An absolute `program` replaces the
// directory when joined and is tested as it stands.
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

// A blocked mask and ignored signals survive exec, so without this the child would start with
// whatever this process had set. Group 0 makes the child the leader of a new group whose id is its
// own pid, which is what killpg needs later.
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

  // argv points into these strings, so `items` must be complete before the pointers are taken and
  // must not change until the spawn returns.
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
  // File actions run in the order they were added: closing from 3 upwards before the dup2 calls
  // would take away the write ends they copy.
  if (options.close_others) ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  set_spawn_signal_defaults(attr, options.own_group);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc is passed on and not errno.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  // The write ends are not handed on: a reader sees end of file only once no process holds one.
  return SpawnedWithPipes{pid, std::move(out_read), std::move(err_read)};
}

std::string captured_text(std::string_view kept, std::uint64_t dropped) {
  if (dropped == 0) return text::lossy_utf8(kept);
  // The bound may have split a character: its first bytes go with the dropped ones.
  std::size_t lead = kept.size();
  // Steps back over at most three continuation bytes, as many as a UTF-8 character can have, to
  // find the byte that should lead the last character.
  while (lead > 0 && kept.size() - lead < 3 &&
         (static_cast<unsigned char>(kept[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  std::size_t end = kept.size();
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(kept[lead - 1]);
    // The lead byte's high bits give the character's full length. If "ab" is followed by E2 82 and
    // one byte was dropped, E2 asks for 3 bytes but 2 are there, so end becomes 2 and the note
    // reports 2 bytes kept and 3 dropped. A complete character is left in place.
    const std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (len > end - (lead - 1)) end = lead - 1;
  }
  std::string shown = text::lossy_utf8(kept.substr(0, end));
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  shown += fmt::format("[output cut after {} bytes; {} more bytes dropped]", end,
                       dropped + (kept.size() - end));
  return shown;
}

// A constructor has no result to return, so a failed eventfd is kept in error_, and run_captured
// reports it before it starts anything.
CaptureStop::CaptureStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) error_ = errno;
}

void CaptureStop::request() noexcept {
  if (!fd_) return;
  const std::uint64_t one = 1;
  // Never blocks: a counter that is already set stays readable.
  [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

// Polls without waiting and reads nothing, so the counter stays set: once requested, a stop holds
// for every later check and every run that shares it.
bool CaptureStop::requested() const {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

namespace {

// A signal that interrupts the wait must not leave the child a zombie, so the wait is repeated.
void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// SIGKILL to the program's group (what it started goes too), or to the program alone when the
// group is gone. The program is not reaped yet, so its pid and group are still its own.
void kill_and_reap(pid_t pid) {
  if (::killpg(pid, SIGKILL) != 0) (void)::kill(pid, SIGKILL);
  int status = 0;
  reap(pid, status);
}

}  // namespace

// Errors are errno values, with ECANCELED for a stop. A program that ran and failed is still a
// result: its raw waitpid status is in wait_status for the caller to decode.
std::expected<CapturedRun, int> run_captured(const std::filesystem::path& exe,
                                             std::span<const std::string> args,
                                             const CaptureStop* stop, std::size_t keep) {
  if (stop && stop->fd() < 0) return std::unexpected(stop->error());
  if (stop && stop->requested()) return std::unexpected(ECANCELED);
  auto spawned = spawn_with_output_pipes(
      exe, args, {.own_group = true, .null_stdin = true, .close_others = true});
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid;
  fs::Fd out_read = std::move(spawned->out);
  fs::Fd err_read = std::move(spawned->err);
  const int stop_fd = stop ? stop->fd() : -1;

  CapturedRun run;
  // Without a stop the third descriptor is -1, which poll ignores and gives no events, so the
  // cancel branch is not taken.
  pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  std::uint64_t* dropped[2] = {&run.out_dropped, &run.err_dropped};
  int open = 2;
  std::vector<char> buffer(64 * 1024);
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the outputs, so a program that writes without pause cannot hold off a stop.
    if (fds[2].revents != 0) {
      kill_and_reap(pid);
      return std::unexpected(ECANCELED);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0 and retires the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        // With keep at 100 and 90 bytes held, a read of 30 keeps 10 and counts 20 as dropped.
        // Reading goes on past the bound because the program would otherwise block on a full pipe.
        const std::size_t take = std::min(n, keep - std::min(keep, into[i]->size()));
        into[i]->append(buffer.data(), take);
        *dropped[i] += n - take;
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips a negative descriptor
        --open;
      }
    }
  }
  // A program may close its outputs and go on: a stop still ends it while it has not exited.
  if (stop_fd >= 0) {
    // A pidfd becomes readable when the process exits, so one poll can wait for both the exit and
    // the stop, which waitpid cannot do.
    fs::Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd waits[2] = {{exit_fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (exit_fd) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The exit is checked first: a program that ended just as the stop came counts as finished,
      // and its output is returned.
      if (waits[0].revents != 0) break;
      if (waits[1].revents != 0) {
        kill_and_reap(pid);
        return std::unexpected(ECANCELED);
      }
    }
  }
  reap(pid, run.wait_status);
  return run;
}

}  // namespace zorv
