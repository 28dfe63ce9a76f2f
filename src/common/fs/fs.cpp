/*
 * Wraps POSIX file calls so that failures come back as values and reads, writes, opens, locks and
 * flushes interrupted by a signal are restarted. write_durably fills a temporary beside the target
 * and renames it into place; durable_temp_writer parses such names back, and
 * remove_stale_temporaries uses it to clear those of dead processes. Functions that inspect a file
 * open it first and use fstat on the descriptor, so the checks and later reads concern the same
 * inode, and Fd closes it on early returns.
 */
#include "common/fs/fs.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <set>
#include <vector>

#include "common/log/log.h"

namespace zorv::fs {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Shared by all threads, so two concurrent writers in this process get different names even for
// the same target.
std::atomic<std::uint64_t> temp_seq{0};

// The temporary sits in the target's own directory because rename cannot cross filesystems. For
// /etc/a.json, pid 412 and seq 7 it is /etc/.a.json.412.7.tmp; durable_temp_writer parses this
// layout, so the two must change together.
std::filesystem::path temp_path_for(const std::filesystem::path& path, std::uint64_t seq) {
  auto name = fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), seq);
  return path.parent_path() / name;
}

}  // namespace

Error Error::from_errno(int err, std::string what) {
  Error e;
  // The generic category lets the code compare equal to std::errc values, which not_found()
  // depends on.
  e.code = std::error_code(err, std::generic_category());
  e.message = std::move(what) + ": " + errno_text(err);
  return e;
}

Error Error::invalid_data(std::string message) {
  return Error{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

Error Error::invalid_input(std::string message) {
  return Error{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::filesystem::path durable_temp_path(const std::filesystem::path& path) {
  // Reads the counter without advancing it, so the name is not reserved: the next write_durably
  // call, for whatever path, uses up this number.
  return temp_path_for(path, temp_seq.load());
}

Result<void> write_durably(const std::filesystem::path& path, std::string_view bytes,
                           const DurableWriteOptions& options) {
  if (path.filename().empty()) {
    return std::unexpected(Error::invalid_input(
        fmt::format("cannot write {}: the path names no file", path.string())));
  }
  auto dir = parent_or_dot(path);
  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(
          Error::from_errno(ec.value(), fmt::format("cannot create directory {}", dir.string())));
    }
  }

  // A name left behind by an earlier process with the same pid is skipped, never reused.
  std::filesystem::path temp;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    temp = temp_path_for(path, temp_seq.fetch_add(1));
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     options.mode & 07777);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    int err = errno;
    // A taken name is retried with a fresh number, as fetch_add has already moved on. Attempts 0
    // to 15 may continue on EEXIST, so the one numbered 16 reports it. EINTR has no such limit but
    // also advances the attempt count.
    if (err == EINTR || (err == EEXIST && attempt < 16)) continue;
    return std::unexpected(
        Error::from_errno(err, fmt::format("cannot create temporary file {}", temp.string())));
  }

  // Callers pass the error code in as a value because the close and unlink here may overwrite
  // errno.
  auto fail = [&](int err, std::string what) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(Error::from_errno(err, std::move(what)));
  };

  // The umask has already cut the mode given to open: 0644 under umask 077 creates 0600, and this
  // call restores 0644.
  if (::fchmod(fd.get(), options.mode & 07777) != 0) {
    return fail(errno, fmt::format("cannot set the mode of {}", temp.string()));
  }
  if (int err = write_all(fd.get(), bytes); err != 0) {
    return fail(err, fmt::format("cannot write {}", temp.string()));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at a file with missing content.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(errno, fmt::format("cannot flush {} to disk", temp.string()));
  }
  // Delayed write errors (NFS) surface at close.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return fail(errno, fmt::format("cannot close {}", temp.string()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(errno, fmt::format("cannot rename {} to {}", temp.string(), path.string()));
  }
  // From here on the new content is already visible at `path` and the temporary name is gone, so
  // an error returned now means only that the rename may not survive a crash, not that the old
  // file is still there.
  auto synced = fsync_directory(dir);
  if (!synced && options.directory_sync_required) return synced;
  return {};
}

Result<FileText> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int raw = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (raw < 0) {
    return std::unexpected(Error::from_errno(errno, fmt::format("cannot open {}", path.string())));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        Error::from_errno(errno, fmt::format("cannot inspect {}", path.string())));
  }
  if (!S_ISREG(st.st_mode)) {
    // The code keeps what reading a directory used to report (EISDIR) for callers that show it.
    auto code = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                    : std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(Error{code, fmt::format("{}: not a regular file", path.string())});
  }
  auto too_large = [&] {
    return Error{std::make_error_code(std::errc::file_too_large),
                 fmt::format("{}: larger than {} bytes", path.string(), max_bytes)};
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large());

  FileText out;
  out.mode = st.st_mode;
  out.owner = st.st_uid;
  // st_size is only a hint: /proc files report 0 and a file may grow while it is read.
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read_some(fd.get(), buf, sizeof buf);
    if (n < 0) {
      return std::unexpected(
          Error::from_errno(errno, fmt::format("cannot read {}", path.string())));
    }
    if (n == 0) break;
    // bytes.size() never exceeds max_bytes, so the subtraction cannot wrap, whereas adding n to
    // the size could overflow for a huge cap. With a cap of 100 and 90 bytes held, a read of 20
    // exceeds the remaining 10 and fails. This also catches files whose st_size was too small.
    if (static_cast<std::size_t>(n) > max_bytes - out.bytes.size()) {
      return std::unexpected(too_large());
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = read_regular_file(path, max_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

Result<void> check_secret_file(const std::filesystem::path& path, const FileText& file) {
  if (file.owner != 0 && file.owner != ::geteuid()) {
    return std::unexpected(Error{std::make_error_code(std::errc::permission_denied),
                                 fmt::format("{} is owned by uid {}, expected root or uid {}",
                                             path.string(), file.owner, ::geteuid())});
  }
  // Tests the group and other bits: 0640 & 077 is 040 and warns, while 0600 gives 0 and passes
  // silently.
  if ((file.mode & 077) != 0) {
    // Files read again and again (the gateway's key every pass) warn once per mode and owner.
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
      std::lock_guard lock(mutex);
      // The mode and owner are part of the key, so a file whose permissions change is reported
      // again. The lock ends before the log call.
      if (!warned.insert(fmt::format("{}\n{}\n{}", path.string(), file.mode, file.owner)).second) {
        return {};
      }
    }
    log::warn("gpu_zorvane_worker::fs", "secret file is accessible to other users",
              {{"path", path.string()},
               {"mode", fmt::format("{:04o}", file.mode & 07777)},
               {"owner", static_cast<std::uint64_t>(file.owner)}});
  }
  return {};
}

ssize_t read_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write only shortens the view: after 3 of 10 bytes the next round offers the
    // remaining 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int open_retry(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::optional<pid_t> durable_temp_writer(std::string_view name) {
  // ".<file>.<pid>.<seq>.tmp" with a non-empty file name and decimal pid and seq.
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // Takes numbers off the right end because the file name may itself contain dots: ".a.json.412.7"
  // gives 7, then ".a.json.412" gives 412, leaving ".a.json". Requiring `end` to reach the last
  // digit rejects "7x", and on failure `name` stays unchanged.
  auto take_number = [&name]() -> std::optional<std::uint64_t> {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = name.substr(dot + 1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    name = name.substr(0, dot);
    return value;
  };
  if (!take_number()) return std::nullopt;  // seq
  auto pid = take_number();
  // The pid is later handed to kill, where 0 would address the caller's own process group instead
  // of one process. The upper bound keeps the cast from turning a large number negative, which
  // kill also treats as a group.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  if (name.size() < 2) return std::nullopt;  // "." and at least one character of the file name
  return static_cast<pid_t>(*pid);
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A failed open or increment ends the loop quietly, and the paths removed up to then are still
  // returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto pid = durable_temp_writer(it->path().filename().string());
    if (!pid) continue;
    std::error_code type_ec;
    // Our temporaries are plain files; anything else of that name is not ours to remove.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    // EPERM means a process exists that we may not signal: still alive.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    // Only ESRCH leads here. If the pid has since been reused by another process, the file stays
    // until a later call finds that pid free.
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

Result<Fd> open_private(const std::filesystem::path& path, const PrivateFileChecks& checks) {
  int raw = open_retry(path.c_str(), checks.flags | O_NOFOLLOW, checks.create_mode);
  if (raw < 0) {
    int err = errno;
    // O_NOFOLLOW reports a symbolic link as ELOOP, whose own text misleads.
    std::string what =
        err == ELOOP
            ? fmt::format("cannot open {} (a symbolic link is not followed)", path.string())
            : fmt::format("cannot open {}", path.string());
    return std::unexpected(Error::from_errno(err, std::move(what)));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        Error::from_errno(errno, fmt::format("cannot inspect {}", path.string())));
  }
  if (checks.regular && !S_ISREG(st.st_mode)) {
    return std::unexpected(
        Error::invalid_data(fmt::format("{} is not a regular file", path.string())));
  }
  // A second hard link would let the same inode be reached and changed under another name. A count
  // of 0, when the file was unlinked after the open, is refused too.
  if (checks.single_link && st.st_nlink != 1) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "{} must have exactly one filesystem link (it has {})", path.string(), st.st_nlink)));
  }
  // 07777 covers the setuid, setgid and sticky bits as well, so 04600 does not match a required
  // 0600.
  if (checks.mode && (st.st_mode & 07777) != (*checks.mode & 07777)) {
    return std::unexpected(
        Error::invalid_data(fmt::format("{} has permission bits {:04o}, expected {:04o}",
                                        path.string(), st.st_mode & 07777, *checks.mode & 07777)));
  }
  if (checks.owner_root_or_euid && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "{} is owned by uid {}, expected root or uid {}", path.string(), st.st_uid, ::geteuid())));
  }
  return fd;
}

namespace {

// Names what a bare descriptor refers to, for error texts.
std::string describe_fd(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return fmt::format("file descriptor {}", fd);
  return target.string();
}

}  // namespace

Result<LockResult> try_lock_exclusive(int fd) {
  for (;;) {
    // flock ties the lock to the open file description, so the caller must keep the descriptor
    // open for as long as it needs the lock. A separate open of the same file conflicts even
    // within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return LockResult::kWouldBlock;
    return std::unexpected(Error::from_errno(err, fmt::format("cannot lock {}", describe_fd(fd))));
  }
}

Result<void> lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    return std::unexpected(Error::from_errno(err, fmt::format("cannot lock {}", describe_fd(fd))));
  }
}

Result<void> fsync_fd(int fd, const std::filesystem::path& what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return std::unexpected(
          Error::from_errno(errno, fmt::format("cannot flush {} to disk", what.string())));
    }
  }
  return {};
}

Result<void> fsync_directory(const std::filesystem::path& dir) {
  // A rename changes the directory, not the file, so making the new entry durable takes an fsync
  // on the directory's own descriptor.
  int raw = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (raw < 0) {
    return std::unexpected(
        Error::from_errno(errno, fmt::format("cannot open directory {}", dir.string())));
  }
  Fd fd(raw);
  return fsync_fd(fd.get(), dir);
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // For "state.json" parent_path() is empty, and opening an empty path fails with ENOENT, so
  // fsync_directory needs the ".".
  return parent.empty() ? std::filesystem::path(".") : parent;
}

namespace {

std::vector<std::string> lexical_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    auto s = part.string();
    // A trailing separator yields an empty part, so "a/./b/" and "a/b" both become {a, b}. The
    // root "/" is kept as a part, so absolute and relative paths stay different.
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool paths_name_same_location(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea;
  std::error_code eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  // canonical fails for a path that does not exist, so one missing path is enough to compare both
  // by their text; then "x/y/.." and "x" count as different.
  if (!ea && !eb) return ca == cb;
  // ".." is kept: without resolving symbolic links "a/.." need not name ".".
  return lexical_components(a) == lexical_components(b);
}

}  // namespace zorv::fs
