#include "common/fs/fs.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zorv::fs {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Writes all of `bytes`, resuming after short writes and signals.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<std::uint64_t> temp_seq{0};

std::filesystem::path temp_path_for(const std::filesystem::path& path, std::uint64_t seq) {
  auto name = fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), seq);
  return path.parent_path() / name;
}

}  // namespace

Error Error::from_errno(int err, std::string what) {
  Error e;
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
    if (err == EINTR || (err == EEXIST && attempt < 16)) continue;
    return std::unexpected(
        Error::from_errno(err, fmt::format("cannot create temporary file {}", temp.string())));
  }

  auto fail = [&](int err, std::string what) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(Error::from_errno(err, std::move(what)));
  };

  if (::fchmod(fd.get(), options.mode & 07777) != 0) {
    return fail(errno, fmt::format("cannot set the mode of {}", temp.string()));
  }
  int err = 0;
  if (!write_all(fd.get(), bytes, err)) {
    return fail(err, fmt::format("cannot write {}", temp.string()));
  }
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
  auto synced = fsync_directory(dir);
  if (!synced && options.directory_sync_required) return synced;
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return std::unexpected(Error::from_errno(errno, fmt::format("cannot open {}", path.string())));
  }
  Fd fd(raw);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          Error::from_errno(errno, fmt::format("cannot read {}", path.string())));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<Fd> open_private(const std::filesystem::path& path, const PrivateFileChecks& checks) {
  int raw;
  do {
    raw = ::open(path.c_str(), checks.flags | O_NOFOLLOW | O_CLOEXEC, checks.create_mode);
  } while (raw < 0 && errno == EINTR);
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
  if (checks.single_link && st.st_nlink != 1) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "{} must have exactly one filesystem link (it has {})", path.string(), st.st_nlink)));
  }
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
  int raw;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return std::unexpected(
        Error::from_errno(errno, fmt::format("cannot open directory {}", dir.string())));
  }
  Fd fd(raw);
  return fsync_fd(fd.get(), dir);
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

namespace {

std::vector<std::string> lexical_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    auto s = part.string();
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
  if (!ea && !eb) return ca == cb;
  // ".." is kept: without resolving symbolic links "a/.." need not name ".".
  return lexical_components(a) == lexical_components(b);
}

}  // namespace zorv::fs
