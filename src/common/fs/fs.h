// File helpers: durable publication, private-file checks, advisory locks, path comparison.
// Every descriptor opened here is O_CLOEXEC.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorv::fs {

// An I/O failure: the errno-style code plus an operator-readable text (what failed, on what path).
// `to_string()` is the text alone, as it reaches logs and the controller.
struct Error {
  std::error_code code;
  std::string message;

  static Error from_errno(int err, std::string what);  // message = what + ": " + strerror(err)
  static Error invalid_data(std::string message);      // code = EINVAL-ish "invalid data" kind
  static Error invalid_input(std::string message);
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Unique file descriptor (closed on destruction).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct DurableWriteOptions {
  mode_t mode = 0600;  // applied with fchmod, whatever the umask
  // Create missing parent directories (0777 before umask) first.
  bool create_parents = false;
  // Flush the directory after the rename; when false a failure to flush it is ignored.
  bool directory_sync_required = true;
};

// Publishes `bytes` at `path`: a unique temp sibling "." + name + "." + pid + "." + seq + ".tmp"
// (created O_EXCL|O_NOFOLLOW), write, fsync, rename over `path`, fsync the directory. On a failure
// before the rename the temp file is removed and `path` keeps its previous content.
Result<void> write_durably(const std::filesystem::path& path, std::string_view bytes,
                           const DurableWriteOptions& options = {});

// The temp name write_durably would use next for `path` (exposed for tests).
std::filesystem::path durable_temp_path(const std::filesystem::path& path);

// The writer's pid when `name` is exactly a write_durably temp name (".<file>.<pid>.<seq>.tmp").
std::optional<pid_t> durable_temp_writer(std::string_view name);

// Removes, in `dir` only (not below it), write_durably temp files whose writing process no longer
// exists: a SIGKILLed writer leaves one behind, often a copy of a secret. A live pid's file is
// kept (it may be mid-write). Returns the paths removed; failures are skipped (the next start
// tries again).
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

// A cap for files whose format sets no tighter bound; callers that know their format pass theirs.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{16} << 20;

struct FileText {
  std::string bytes;
  mode_t mode = 0;  // st_mode of the file read
  uid_t owner = 0;
};

// Reads a whole regular file of at most `max_bytes` bytes. The open never blocks (O_NONBLOCK:
// a FIFO), a symbolic link is followed, and the opened inode must be a regular file, else
// "<path>: not a regular file"; a file larger than the cap fails with "<path>: larger than N
// bytes" before anything is read. Not-found is reported through Error::not_found().
Result<FileText> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = kDefaultReadLimit);

// A private key or secret read with read_regular_file: a file owned by another user (neither
// root nor this process's euid) is refused, as the node-id file is; one that group or others may
// access is used with a warning naming the path, its mode and owner (once for each mode and owner
// the path is seen with).
Result<void> check_secret_file(const std::filesystem::path& path, const FileText& file);

// read(2) resumed after EINTR: the byte count, 0 at end of file, or -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t size);
// Writes all of `bytes`, resuming after short writes and EINTR: 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);
// open(2) resumed after EINTR; O_CLOEXEC is always added.
int open_retry(const char* path, int flags, mode_t mode = 0);

struct PrivateFileChecks {
  int flags = O_RDONLY;        // open flags; O_NOFOLLOW|O_CLOEXEC are always added
  mode_t create_mode = 0600;   // when flags has O_CREAT
  bool regular = true;         // must be a regular file
  bool single_link = true;     // st_nlink == 1
  std::optional<mode_t> mode;  // exact permission bits required
  bool owner_root_or_euid = true;
};

// Opens a lock, record or state file without following a symbolic link and checks the inode
// through fstat. The error names the path and the failed check.
Result<Fd> open_private(const std::filesystem::path& path, const PrivateFileChecks& checks);

enum class LockResult { kLocked, kWouldBlock };
// flock(LOCK_EX | LOCK_NB); other failures are errors.
Result<LockResult> try_lock_exclusive(int fd);
// Blocking flock(LOCK_EX), restarted on EINTR. Call from the blocking pool only.
Result<void> lock_exclusive(int fd);

// fsync restarted on EINTR.
Result<void> fsync_fd(int fd, const std::filesystem::path& what);
// Opens `dir` read-only and fsyncs it.
Result<void> fsync_directory(const std::filesystem::path& dir);

// The directory part of `path`, or "." when there is none.
std::filesystem::path parent_or_dot(const std::filesystem::path& path);

// True when both paths resolve (symlinks followed) to the same canonical path; when either cannot
// be resolved, the paths are compared component by component ("." and repeated separators
// ignored, ".." kept).
bool paths_name_same_location(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zorv::fs
