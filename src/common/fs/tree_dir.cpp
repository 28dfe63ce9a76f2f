#include "common/fs/tree_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

#include "common/log/log.h"
#include "common/text/text.h"

namespace zorv::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr int kTreeDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Flags open_file passes on to the kernel; everything else a caller gives is dropped.
constexpr int kTreeFilePassed = O_ACCMODE | O_TRUNC | O_APPEND | O_DIRECT;
constexpr unsigned kTreeMaxLinks = 16;
// Entries one removal reads at most (every entry read is removed or descended into, so this is
// far past any real tree): a tree refilled as fast as it is emptied ends the removal with an
// error instead of keeping it going for ever.
constexpr std::uint64_t kTreeRemoveMaxVisits = std::uint64_t{1} << 28;
// Restarts from the top after a folder moved away while it was being emptied.
constexpr unsigned kTreeRemoveMaxRestarts = 64;
// Folders one resolution may enter, on the path asked for and on its links' targets: a snapshot
// file 64 folders down that links into ../../blobs enters 67; an engine's link whose target walks
// a thousand folders down and back up costs this much and no more. (A ".." enters nothing: it
// goes back to a folder still open.)
constexpr unsigned kTreeMaxResolveFolders = 96;
// Folders a LinkResolver keeps open between resolutions: the link's folder, the folders above it
// and the one the links lead into.
constexpr std::size_t kTreeKeptFolders = 8;

class TreeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tree"; }
  std::string message(int v) const override {
    switch (static_cast<TreeErrc>(v)) {
      case TreeErrc::kLinkInPath:
        return "a symbolic link is in the way (links are not followed here)";
      case TreeErrc::kNotRegularFile:
        return "not a regular file";
      case TreeErrc::kOutsideTree:
        return "leads outside its folder";
      case TreeErrc::kNotPlainPath:
        return "not a plain relative path";
      case TreeErrc::kTooManyLinks:
        return "too many symbolic links";
      case TreeErrc::kTooManyEntries:
        return "holds more entries than the limit";
      case TreeErrc::kTooMuchWork:
        return "its links lead through more folders than a resolution may walk";
    }
    return "tree walk error";
  }
};

std::error_code tree_errno(int err) {
  switch (err) {
    case ELOOP:
      return TreeErrc::kLinkInPath;
    case EXDEV:
      return TreeErrc::kOutsideTree;
    case ENXIO:  // a FIFO without a reader, opened for writing without blocking
      return TreeErrc::kNotRegularFile;
    default:
      return {err, std::system_category()};
  }
}

std::error_code last_error() { return tree_errno(errno); }

// The plain names of `rel`; none when one is not plain ("" gives none at all).
std::optional<std::vector<std::string_view>> tree_components(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel.find('/', start);
    const auto piece = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != piece.npos) {
      return std::nullopt;
    }
    out.push_back(piece);
    if (slash == rel.npos) break;
    start = slash + 1;
  }
  return out;
}

// openat2 beneath `dir_fd` with no link followed.
int tree_openat2(int dir_fd, std::string_view rel, int flags, mode_t mode = 0) {
  const std::string z(rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, z.c_str(), &how, sizeof how));
    // EAGAIN: a rename raced the walk; the kernel asks for another try.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && attempt < 8))) continue;
    return fd;
  }
}

// The "/"-separated pieces of a path text, empty ones (repeated, leading or trailing
// separators) left out; "." and ".." are kept for the walk to read.
std::vector<std::string> tree_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto piece = text.substr(start, slash == text.npos ? text.npos : slash - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (slash == text.npos) break;
    start = slash + 1;
  }
  return out;
}

Fd tree_dup(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// One component at a time, for kernels without openat2. `last_flags` opens the final one.
int tree_walk_open(int dir_fd, std::string_view rel, int last_flags, mode_t mode = 0) {
  const auto parts = tree_components(rel);
  if (!parts || parts->empty()) {
    errno = EINVAL;
    return -1;
  }
  Fd cur = tree_dup(dir_fd);
  if (!cur) return -1;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    Fd next(openat_retry(cur.get(), (*parts)[i], kTreeDirFlags));
    if (!next) return -1;
    cur = std::move(next);
  }
  return openat_retry(cur.get(), parts->back(), last_flags | O_NOFOLLOW, mode);
}

// Whether openat2 can be used, decided once per process by opening "/" with it. A kernel before
// 5.6 answers ENOSYS; a seccomp filter that does not know the call (older container runtimes,
// systemd's SystemCallFilter=) answers EPERM or whatever it was told to. Deciding from a
// harmless probe, not from a failure on some path, keeps a real EPERM there a real error.
bool openat2_usable() {
  static const bool usable = [] {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    const int err = errno;
    log::info("gpu_zorvane_worker::fs",
              "openat2 is not available here; folders are walked one name at a time",
              {{"reason", std::error_code(err, std::system_category()).message()}});
    return false;
  }();
  return usable;
}

int tree_open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode = 0) {
  if (openat2_usable()) return tree_openat2(dir_fd, rel, flags, mode);
  return tree_walk_open(dir_fd, rel, flags, mode);
}

// The error of a failed O_DIRECTORY | O_NOFOLLOW open of `name` in `parent`: a link there reads
// as "not a directory" to the kernel, and as a link in the way to the operator.
std::error_code subdir_error(int parent, std::string_view name) {
  const int err = errno;
  struct ::stat st {};
  if (err == ENOTDIR &&
      ::fstatat(parent, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return TreeErrc::kLinkInPath;
  }
  return tree_errno(err);
}

std::error_code clear_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

std::error_code regular_or_refused(const struct ::stat& st) {
  if (S_ISLNK(st.st_mode)) return TreeErrc::kLinkInPath;
  if (!S_ISREG(st.st_mode)) return TreeErrc::kNotRegularFile;
  return {};
}

// A new file: regular by construction, nothing planted at the name is opened.
std::expected<Fd, std::error_code> create_new_below(int dir_fd, std::string_view rel, int flags,
                                                    mode_t mode) {
  const auto [dir, name] = split_rel(rel);
  auto parent = open_dir_below(dir_fd, dir);
  if (!parent) return std::unexpected(parent.error());
  Fd fd(openat_retry(
      parent->get(), name,
      (flags & kTreeFilePassed) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
      mode));
  if (!fd) return std::unexpected(last_error());
  if (auto ec = clear_nonblocking(fd.get())) return std::unexpected(ec);
  return fd;
}

// Opens an existing file: first as a path only (O_PATH opens nothing for I/O, so a device's open
// routine never runs), checked with fstat, then opened for I/O through /proc/self/fd, which gives
// that same inode whatever has been renamed into its place since.
std::expected<Fd, std::error_code> open_existing_below(int dir_fd, std::string_view rel,
                                                       int flags) {
  Fd path_fd(tree_open_beneath(dir_fd, rel, O_PATH | O_CLOEXEC));
  if (!path_fd) return std::unexpected(last_error());
  struct ::stat st {};
  if (::fstat(path_fd.get(), &st) != 0) return std::unexpected(last_error());
  if (auto ec = regular_or_refused(st)) return std::unexpected(ec);
  const int io_flags = (flags & kTreeFilePassed) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const std::string proc = fmt::format("/proc/self/fd/{}", path_fd.get());
  Fd fd;
  do {
    fd.reset(::open(proc.c_str(), io_flags));
  } while (!fd && errno == EINTR);
  if (!fd && errno == ENOENT) {
    // No /proc: the name is opened once more, still without a link and without blocking.
    fd.reset(tree_open_beneath(dir_fd, rel, io_flags | O_NOFOLLOW));
  }
  if (!fd) return std::unexpected(last_error());
  struct ::stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(last_error());
  if (auto ec = regular_or_refused(opened)) return std::unexpected(ec);
  if (auto ec = clear_nonblocking(fd.get())) return std::unexpected(ec);
  return fd;
}

// is_plain_relative without building the list of components: a resolver is asked once per link.
bool resolver_plain(std::string_view rel) {
  if (rel.empty()) return true;
  if (rel.find('\0') != rel.npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel.find('/', start);
    const auto piece = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == rel.npos) return true;
    start = slash + 1;
  }
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kTreeHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kTreeHex[c >> 4];
    out += kTreeHex[c & 15];
  }
  return out;
}

}  // namespace

const std::error_category& tree_category() noexcept {
  static const TreeCategory category;
  return category;
}

std::error_code make_error_code(TreeErrc e) noexcept {
  return {static_cast<int>(e), tree_category()};
}

bool is_plain_relative(std::string_view rel) { return tree_components(rel).has_value(); }

namespace {
// write_durably's temporaries: the file's name shortened to this many bytes, this many random
// bytes written as hexadecimal digits.
constexpr std::size_t kDurableTempNameKept = 200;
constexpr std::size_t kDurableTempRandomBytes = 12;
constexpr std::string_view kDurableTempSuffix = ".tmp";
}  // namespace

std::string durable_temp_name(std::string_view name) {
  return fmt::format(".{}.{}{}", text::truncate_utf8(name, kDurableTempNameKept),
                     random_hex(kDurableTempRandomBytes), kDurableTempSuffix);
}

std::optional<std::string_view> durable_temp_target(std::string_view name) {
  constexpr std::size_t kDigits = 2 * kDurableTempRandomBytes;
  // "." + at least one byte of the name + "." + the digits + ".tmp".
  if (name.size() < 3 + kDigits + kDurableTempSuffix.size() || name.front() != '.' ||
      !name.ends_with(kDurableTempSuffix)) {
    return std::nullopt;
  }
  name.remove_suffix(kDurableTempSuffix.size());
  const std::string_view digits = name.substr(name.size() - kDigits);
  const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  name.remove_suffix(kDigits);
  if (!hex || name.back() != '.') return std::nullopt;
  return name.substr(1, name.size() - 2);
}

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct ::stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(from_dir, from, to_dir, to);
}

std::expected<DirReader, std::error_code> DirReader::open(int dir_fd) {
  // A new open description, not a dup: a dup shares the read offset with `dir_fd`, so two readers
  // of one folder would each see part of it.
  Fd fd(openat_retry(dir_fd, ".", kTreeDirFlags | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  return adopt(std::move(fd));
}

std::expected<DirReader, std::error_code> DirReader::open_child(int dir_fd, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  Fd fd(openat_retry(dir_fd, name, kTreeDirFlags | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  return adopt(std::move(fd));
}

std::expected<DirReader, std::error_code> DirReader::adopt(Fd dir) {
  struct ::stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return std::unexpected(last_error());
  dir.release();
  return DirReader(d);
}

DirReader::DirReader(DirReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

int DirReader::fd() const { return ::dirfd(static_cast<DIR*>(dir_)); }

std::expected<std::optional<DirReader::Name>, std::error_code> DirReader::next_name() {
  auto* d = static_cast<DIR*>(dir_);
  while (true) {
    errno = 0;
    const auto* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(tree_errno(errno));
      return std::optional<Name>{};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<Name>{Name{name, e->d_type}};
  }
}

std::expected<std::optional<TreeEntry>, std::error_code> DirReader::next() {
  while (true) {
    auto name = next_name();
    if (!name) return std::unexpected(name.error());
    if (!*name) return std::optional<TreeEntry>{};
    TreeEntry entry{std::string((*name)->name), {}};
    if (::fstatat(fd(), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the batch was read
      return std::unexpected(last_error());
    }
    return std::optional<TreeEntry>{std::move(entry)};
  }
}

std::expected<std::vector<TreeEntry>, std::error_code> list_entries(int dir_fd,
                                                                    std::size_t max_entries) {
  auto reader = DirReader::open(dir_fd);
  if (!reader) return std::unexpected(reader.error());
  std::vector<TreeEntry> out;
  while (true) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return out;
    if (out.size() >= max_entries) return std::unexpected(TreeErrc::kTooManyEntries);
    out.push_back(std::move(**entry));
  }
}

std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == rel.npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

int openat_retry(int dir_fd, std::string_view name, int flags, mode_t mode) {
  const std::string z(name);
  int fd;
  do {
    fd = ::openat(dir_fd, z.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

struct TreeNodeId {
  dev_t dev;
  ino_t ino;
  bool operator==(const TreeNodeId&) const = default;
};

std::expected<TreeNodeId, std::error_code> node_id(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return TreeNodeId{st.st_dev, st.st_ino};
}

// What became of one entry a removal met.
enum class EntryRemoval { kGone, kNotEmpty };

// Removes `name` in `dir_fd` when it is not a folder or is an empty one (a link is removed
// itself); kNotEmpty for a folder with entries. `type` is readdir's guess, only used to try the
// likely call first.
std::expected<EntryRemoval, std::error_code> remove_entry(int dir_fd, const char* name,
                                                          unsigned char type) {
  if (type != DT_DIR) {
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return EntryRemoval::kGone;
    // EISDIR from Linux for a folder; POSIX allows EPERM.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
  }
  const int unlink_err = type == DT_DIR ? 0 : errno;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return EntryRemoval::kGone;
  if (errno == ENOTEMPTY || errno == EEXIST) return EntryRemoval::kNotEmpty;
  if (errno != ENOTDIR) return std::unexpected(last_error());
  // Not a folder after all (or replaced by a non-folder meanwhile).
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return EntryRemoval::kGone;
  return std::unexpected(tree_errno(unlink_err == EPERM ? EPERM : errno));
}

// Empties the open folder `top`, whatever its depth. One folder is open at a time: it is read
// from its start, each entry removed; at a folder with entries the walk goes down into it and
// starts reading there. An emptied folder is left by opening its ".." and checking that this is
// the folder the walk came from (a folder moved meanwhile could lead anywhere, also outside the
// tree: then the walk starts over from `top`). Going down opens with O_NOFOLLOW, so no link is
// ever followed. Every entry read is removed or gone into, so reading from the start again
// after a climb only meets what is left.
std::error_code empty_tree(int top) {
  auto top_id = node_id(top);
  if (!top_id) return top_id.error();
  std::vector<TreeNodeId> path{*top_id};  // the folders from `top` down to the current one
  Fd cur = tree_dup(top);
  if (!cur) return last_error();
  std::uint64_t visits = 0;
  unsigned restarts = 0;
  while (true) {
    auto reader = DirReader::open(cur.get());
    if (!reader) return reader.error();
    std::optional<Fd> down;
    while (!down) {
      auto entry = reader->next_name();
      if (!entry) return entry.error();
      if (!*entry) break;
      if (++visits > kTreeRemoveMaxVisits) return TreeErrc::kTooManyEntries;
      const std::string name((*entry)->name);
      auto removed = remove_entry(cur.get(), name.c_str(), (*entry)->type);
      if (!removed) return removed.error();
      if (*removed == EntryRemoval::kGone) continue;
      Fd sub(openat_retry(cur.get(), name, kTreeDirFlags));
      if (!sub) {
        // Gone, or replaced by something else, since: the next pass over this folder sees it.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        return last_error();
      }
      auto id = node_id(sub.get());
      if (!id) return id.error();
      path.push_back(*id);
      down.emplace(std::move(sub));
    }
    if (down) {
      cur = std::move(*down);
      continue;
    }
    if (path.size() == 1) return {};  // `top` is empty
    // The current folder is empty: climb to its parent, whose next pass removes it.
    path.pop_back();
    Fd up(openat_retry(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return last_error();
    auto up_id = node_id(up.get());
    if (!up_id) return up_id.error();
    if (*up_id == path.back()) {
      cur = std::move(up);
      continue;
    }
    // Moved away while it was emptied: start over from the top.
    if (++restarts > kTreeRemoveMaxRestarts) return TreeErrc::kOutsideTree;
    path.resize(1);
    cur = tree_dup(top);
    if (!cur) return last_error();
  }
}

}  // namespace

std::error_code remove_tree_below(int dir_fd, std::string_view name) {
  if (name.empty() || !is_plain_relative(name) || name.find('/') != name.npos) {
    return TreeErrc::kNotPlainPath;
  }
  const std::string z(name);
  for (unsigned attempt = 0;; ++attempt) {
    auto removed = remove_entry(dir_fd, z.c_str(), DT_UNKNOWN);
    if (!removed) return removed.error();
    if (*removed == EntryRemoval::kGone) return {};
    // Something refills the tree as fast as it is emptied.
    if (attempt == kTreeRemoveMaxRestarts)
      return std::make_error_code(std::errc::directory_not_empty);
    Fd top(openat_retry(dir_fd, z, kTreeDirFlags));
    if (!top) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return last_error();
    }
    if (auto ec = empty_tree(top.get())) return ec;
  }
}

std::expected<Fd, std::error_code> open_dir_below(int dir_fd, std::string_view rel) {
  if (!is_plain_relative(rel)) return std::unexpected(TreeErrc::kNotPlainPath);
  if (rel.empty()) {
    Fd fd = tree_dup(dir_fd);
    if (!fd) return std::unexpected(last_error());
    return fd;
  }
  Fd fd(tree_open_beneath(dir_fd, rel, kTreeDirFlags));
  if (!fd) {
    const int err = errno;
    // O_DIRECTORY meets a link at the end as "not a directory": say what is there.
    if (err == ENOTDIR) {
      Fd there(tree_open_beneath(dir_fd, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct ::stat st {};
      if (there && ::fstat(there.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(TreeErrc::kLinkInPath);
      }
    }
    return std::unexpected(tree_errno(err));
  }
  return fd;
}

std::expected<Fd, std::error_code> open_regular_below(int dir_fd, std::string_view rel, int flags,
                                                      mode_t mode) {
  if (rel.empty() || !is_plain_relative(rel)) return std::unexpected(TreeErrc::kNotPlainPath);
  const bool create = (flags & O_CREAT) != 0;
  if (create && (flags & O_EXCL)) return create_new_below(dir_fd, rel, flags, mode);
  for (int attempt = 0;; ++attempt) {
    auto opened = open_existing_below(dir_fd, rel, flags);
    if (opened || !create || opened.error() != std::errc::no_such_file_or_directory) {
      return opened;
    }
    auto made = create_new_below(dir_fd, rel, flags, mode);
    // Made by someone else in between: open what is there now, checked as above.
    if (made || made.error() != std::errc::file_exists || attempt >= 2) return made;
  }
}

Result<TreeDir> TreeDir::open_root(const stdfs::path& root) {
  Fd fd(open_retry(root.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd) return std::unexpected(Error::from_errno(errno, fmt::format("open {}", root.string())));
  return TreeDir(std::move(fd), root);
}

Result<TreeDir> TreeDir::adopt(Fd fd, stdfs::path path) {
  if (!fd) return std::unexpected(Error::invalid_input(fmt::format("{}: not open", path.string())));
  return TreeDir(std::move(fd), std::move(path));
}

std::string TreeDir::shown(std::string_view rel) const {
  std::string out;
  const std::string full = rel.empty() ? path_.string() : (path_ / std::string(rel)).string();
  text::append_escaped(out, text::truncate_utf8(full, 512), text::kSafeText);
  return out;
}

Error TreeDir::fail(std::error_code code, std::string_view what, std::string_view rel) const {
  return Error{code, fmt::format("{} {}: {}", what, shown(rel), code.message())};
}

Result<std::string> TreeDir::rel_of(const stdfs::path& abs) const {
  const stdfs::path root = path_.lexically_normal();
  const stdfs::path full = abs.lexically_normal();
  auto r = root.begin();
  auto a = full.begin();
  for (; r != root.end() && !r->empty(); ++r, ++a) {
    if (a == full.end() || *a != *r)
      return std::unexpected(fail(TreeErrc::kOutsideTree, "walk", abs.string()));
  }
  std::string out;
  for (; a != full.end(); ++a) {
    const std::string part = a->string();
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") {
      return std::unexpected(fail(TreeErrc::kNotPlainPath, "walk", abs.string()));
    }
    out = join_rel(out, part);
  }
  return out;
}

Result<TreeDir> TreeDir::open_dir(std::string_view rel) const {
  auto fd = open_dir_below(fd_.get(), rel);
  if (!fd) return std::unexpected(fail(fd.error(), "open folder", rel));
  return TreeDir(std::move(*fd), rel.empty() ? path_ : path_ / std::string(rel));
}

Result<Fd> TreeDir::open_file(std::string_view rel, int flags, mode_t mode) const {
  auto fd = open_regular_below(fd_.get(), rel, flags, mode);
  if (!fd) return std::unexpected(fail(fd.error(), "open", rel));
  return std::move(*fd);
}

Result<std::optional<struct ::stat>> TreeDir::stat(std::string_view rel) const {
  using Out = std::optional<struct ::stat>;
  struct ::stat st {};
  if (rel.empty()) {
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(fail(last_error(), "stat", rel));
    return Out{st};
  }
  if (!is_plain_relative(rel)) return std::unexpected(fail(TreeErrc::kNotPlainPath, "stat", rel));
  const auto [dir, name] = split_rel(rel);
  auto parent = open_dir_below(fd_.get(), dir);
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return Out{};
    return std::unexpected(fail(parent.error(), "stat", rel));
  }
  if (::fstatat(parent->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Out{};
    return std::unexpected(fail(last_error(), "stat", rel));
  }
  return Out{st};
}

Result<std::vector<TreeEntry>> TreeDir::list(std::string_view rel, std::size_t max_entries) const {
  auto dir = open_dir_below(fd_.get(), rel);
  if (!dir) return std::unexpected(fail(dir.error(), "list", rel));
  auto entries = list_entries(dir->get(), max_entries);
  if (!entries) return std::unexpected(fail(entries.error(), "list", rel));
  return std::move(*entries);
}

Result<void> TreeDir::make_dirs(std::string_view rel, mode_t mode) const {
  const auto parts = tree_components(rel);
  if (!parts) return std::unexpected(fail(TreeErrc::kNotPlainPath, "create folder", rel));
  Fd cur = tree_dup(fd_.get());
  if (!cur) return std::unexpected(fail(last_error(), "create folder", rel));
  std::string done;
  for (const auto part : *parts) {
    done = join_rel(done, part);
    Fd next(openat_retry(cur.get(), part, kTreeDirFlags));
    if (!next && errno == ENOENT) {
      if (::mkdirat(cur.get(), std::string(part).c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(fail(last_error(), "create folder", done));
      }
      next.reset(openat_retry(cur.get(), part, kTreeDirFlags));
    }
    if (!next) return std::unexpected(fail(subdir_error(cur.get(), part), "open folder", done));
    cur = std::move(next);
  }
  return {};
}

Result<void> TreeDir::rename(std::string_view from, std::string_view to, unsigned flags) const {
  if (from.empty() || to.empty() || !is_plain_relative(from) || !is_plain_relative(to)) {
    return std::unexpected(fail(TreeErrc::kNotPlainPath, "rename", from.empty() ? to : from));
  }
  const auto [from_dir, from_name] = split_rel(from);
  const auto [to_dir, to_name] = split_rel(to);
  auto src = open_dir_below(fd_.get(), from_dir);
  if (!src) return std::unexpected(fail(src.error(), "rename", from));
  auto dst = open_dir_below(fd_.get(), to_dir);
  if (!dst) return std::unexpected(fail(dst.error(), "rename to", to));
  const std::string from_z(from_name);
  const std::string to_z(to_name);
  const int rc =
      flags == RENAME_NOREPLACE
          ? rename_no_replace_at(src->get(), from_z.c_str(), dst->get(), to_z.c_str())
          : ::renameat2(src->get(), from_z.c_str(), dst->get(), to_z.c_str(), flags);
  if (rc != 0) {
    return std::unexpected(Error{last_error(), fmt::format("rename {} to {}: {}", shown(from),
                                                           shown(to), last_error().message())});
  }
  return {};
}

Result<void> TreeDir::unlink(std::string_view rel) const {
  if (rel.empty() || !is_plain_relative(rel)) {
    return std::unexpected(fail(TreeErrc::kNotPlainPath, "remove", rel));
  }
  const auto [dir, name] = split_rel(rel);
  auto parent = open_dir_below(fd_.get(), dir);
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fail(parent.error(), "remove", rel));
  }
  if (::unlinkat(parent->get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(fail(last_error(), "remove", rel));
  }
  return {};
}

Result<void> TreeDir::remove_tree(std::string_view rel) const {
  if (rel.empty() || !is_plain_relative(rel)) {
    return std::unexpected(fail(TreeErrc::kNotPlainPath, "remove", rel));
  }
  const auto [dir, name] = split_rel(rel);
  auto parent = open_dir_below(fd_.get(), dir);
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fail(parent.error(), "remove", rel));
  }
  if (auto ec = remove_tree_below(parent->get(), name)) {
    return std::unexpected(fail(ec, "remove", rel));
  }
  return {};
}

Result<void> TreeDir::write_durably(std::string_view rel, std::string_view bytes,
                                    mode_t mode) const {
  if (rel.empty() || !is_plain_relative(rel)) {
    return std::unexpected(fail(TreeErrc::kNotPlainPath, "write", rel));
  }
  const auto [dir, name] = split_rel(rel);
  auto parent = open_dir_below(fd_.get(), dir);
  if (!parent) return std::unexpected(fail(parent.error(), "write", rel));
  // Nobody can plant the temporary name in advance: it is random and created O_EXCL.
  const std::string temp = durable_temp_name(name);
  const std::string temp_rel = join_rel(dir, temp);
  Fd fd(openat_retry(parent->get(), temp,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                     mode & 07777));
  if (!fd) return std::unexpected(fail(last_error(), "create", temp_rel));
  auto failed = [&](std::string_view what, std::string_view on, int err) {
    fd.reset();
    ::unlinkat(parent->get(), temp.c_str(), 0);
    return std::unexpected(fail(tree_errno(err), what, on));
  };
  if (::fchmod(fd.get(), mode & 07777) != 0) return failed("set the mode of", temp_rel, errno);
  if (const int err = write_all(fd.get(), bytes); err != 0) return failed("write", temp_rel, err);
  if (auto synced = fsync_fd(fd.get(), temp_rel); !synced) {
    return failed("flush", temp_rel, synced.error().code.value());
  }
  fd.reset();
  if (::renameat(parent->get(), temp.c_str(), parent->get(), std::string(name).c_str()) != 0) {
    return failed("publish", rel, errno);
  }
  int rc;
  do {
    rc = ::fsync(parent->get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fail(last_error(), "flush the folder of", rel));
  return {};
}

Result<std::string> TreeDir::read_file(std::string_view rel, std::size_t max_bytes) const {
  auto fd = open_file(rel, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(fail(last_error(), "stat", rel));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(
        Error::invalid_data(fmt::format("read {}: larger than {} bytes", shown(rel), max_bytes)));
  }
  std::string out;
  out.resize(max_bytes < 65536 ? max_bytes + 1 : 65536);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = read_some(fd->get(), out.data() + used, out.size() - used);
    if (n < 0) return std::unexpected(fail(last_error(), "read", rel));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) {
    return std::unexpected(
        Error::invalid_data(fmt::format("read {}: larger than {} bytes", shown(rel), max_bytes)));
  }
  out.resize(used);
  return out;
}

Result<std::string> TreeDir::read_link(std::string_view rel) const {
  if (rel.empty() || !is_plain_relative(rel)) {
    return std::unexpected(fail(TreeErrc::kNotPlainPath, "read link", rel));
  }
  const auto [dir, name] = split_rel(rel);
  auto parent = open_dir_below(fd_.get(), dir);
  if (!parent) return std::unexpected(fail(parent.error(), "read link", rel));
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(parent->get(), std::string(name).c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(fail(last_error(), "read link", rel));
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> TreeDir::resolve_inner_links(std::string_view rel,
                                                 AbsoluteLinks absolute) const {
  auto resolved = LinkResolver(*this, absolute).resolve(rel);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->rel);
}

LinkResolver::LinkResolver(const TreeDir& tree, TreeDir::AbsoluteLinks absolute)
    : tree_(&tree), absolute_(absolute) {}

void LinkResolver::keep(std::string rel, Fd fd) {
  for (auto& k : kept_) {
    if (k.rel == rel) {
      k.fd = std::move(fd);
      k.used = ++uses_;
      return;
    }
  }
  kept_.push_back(Kept{std::move(rel), std::move(fd), ++uses_});
  if (kept_.size() > kTreeKeptFolders) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const Kept& a, const Kept& b) { return a.used < b.used; });
    kept_.erase(oldest);
  }
}

std::optional<std::string_view> LinkResolver::below_tree(std::string_view target) {
  if (!bases_ready_) {
    bases_ready_ = true;
    const stdfs::path& path = tree_->path();
    if (path.is_absolute()) bases_.push_back(tree_pieces(path.lexically_normal().string()));
    // Where the folder really is: the operator's root may be a link, and a tool may have
    // written the links through either spelling.
    char buf[PATH_MAX];
    const std::string proc = fmt::format("/proc/self/fd/{}", tree_->fd());
    const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
    std::string real;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
      real.assign(buf, static_cast<std::size_t>(n));
    } else if (::realpath(path.c_str(), buf) != nullptr) {
      real = buf;
    }
    if (real.starts_with('/')) {
      auto pieces_of_real = tree_pieces(real);
      if (bases_.empty() || bases_.front() != pieces_of_real) {
        bases_.push_back(std::move(pieces_of_real));
      }
    }
  }
  for (const auto& base : bases_) {
    std::string_view rest = target;
    bool same = true;
    for (const auto& want : base) {
      while (rest.starts_with('/')) rest.remove_prefix(1);
      const auto slash = rest.find('/');
      if (rest.substr(0, slash) != want) {
        same = false;
        break;
      }
      rest = slash == rest.npos ? std::string_view() : rest.substr(slash);
    }
    if (same) return rest;
  }
  return std::nullopt;
}

Result<LinkResolver::Target> LinkResolver::resolve(std::string_view rel) {
  const TreeDir& tree = *tree_;
  if (!resolver_plain(rel)) {
    return std::unexpected(tree.fail(TreeErrc::kNotPlainPath, "resolve", rel));
  }
  // The folders from the top of the tree down to where the walk is (a kept folder is borrowed);
  // names are views into `rel` and `targets`, and nothing is allocated per component.
  struct Level {
    std::string_view name;
    int fd;
    Fd owned;
    std::size_t len;  // of the path below the top
  };
  std::vector<Level> stack;
  stack.reserve(16);
  stack.push_back(Level{{}, tree.fd(), Fd(), 0});
  std::vector<std::pair<std::string, Fd>> left;  // the latest folders climbed out of
  std::vector<std::string_view> todo{rel};       // paths still to walk, the next at the back
  std::deque<std::string> targets;               // link texts the views point into
  unsigned links = 0;
  unsigned entered = 0;

  auto len_with = [&](std::string_view name) {
    return stack.back().len + (stack.size() > 1 ? 1 : 0) + name.size();
  };
  auto path_with = [&](std::string_view name) {
    std::string out;
    out.reserve(len_with(name));
    for (std::size_t i = 1; i < stack.size(); ++i) {
      out += stack[i].name;
      out += '/';
    }
    if (name.empty() && !out.empty()) out.pop_back();
    out += name;
    return out;
  };
  // Whether `kept` names the folder `name` below the current one.
  auto names_child = [&](std::string_view kept, std::string_view name) {
    if (kept.size() != len_with(name)) return false;
    std::size_t at = 0;
    for (std::size_t i = 1; i < stack.size(); ++i) {
      const auto n = stack[i].name;
      if (kept.compare(at, n.size(), n) != 0 || kept[at + n.size()] != '/') return false;
      at += n.size() + 1;
    }
    return kept.substr(at) == name;
  };
  auto climb = [&](std::size_t to) {
    while (stack.size() > to) {
      if (stack.back().owned) {
        left.emplace_back(path_with({}), std::move(stack.back().owned));
        if (left.size() > kTreeKeptFolders) left.erase(left.begin());
      }
      stack.pop_back();
    }
  };
  // Drops separators and "." components in front of the next one.
  auto trim = [&] {
    while (!todo.empty()) {
      auto& t = todo.back();
      while (true) {
        if (t.starts_with('/')) {
          t.remove_prefix(1);
        } else if (t.starts_with("./")) {
          t.remove_prefix(2);
        } else if (t == ".") {
          t = {};
        } else {
          break;
        }
      }
      if (!t.empty()) return;
      todo.pop_back();
    }
  };
  auto take = [&]() -> std::optional<std::string_view> {
    trim();
    if (todo.empty()) return std::nullopt;
    auto& t = todo.back();
    const auto slash = t.find('/');
    const std::string_view piece = t.substr(0, slash);
    if (slash == t.npos) {
      todo.pop_back();
    } else {
      t.remove_prefix(slash + 1);
    }
    trim();
    return piece;
  };
  // The target of the link `name` (`zname` as a C string) in the folder `dir_fd` goes in front
  // of what is left to walk.
  auto follow = [&](int dir_fd, const char* zname, std::string_view name) -> std::optional<Error> {
    if (++links > kTreeMaxLinks) return tree.fail(TreeErrc::kTooManyLinks, "resolve", rel);
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir_fd, zname, buf, sizeof buf);
    if (n < 0) return tree.fail(last_error(), "resolve", path_with(name));
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target.empty() || target.find('\0') != target.npos ||
        static_cast<std::size_t>(n) == sizeof buf ||
        (target.front() == '/' && absolute_ == TreeDir::AbsoluteLinks::kRefused)) {
      return tree.fail(TreeErrc::kOutsideTree, "resolve", path_with(name));
    }
    const std::string& text = targets.emplace_back(target);
    if (text.front() == '/') {
      // Below the tree's own path, walked from its top; anywhere else leaves the tree.
      auto rest = below_tree(text);
      if (!rest) return tree.fail(TreeErrc::kOutsideTree, "resolve", path_with(name));
      climb(1);
      todo.push_back(*rest);
    } else {
      todo.push_back(text);
    }
    return std::nullopt;
  };

  auto walk = [&]() -> Result<Target> {
    char zname[NAME_MAX + 1];
    while (auto piece = take()) {
      const std::string_view name = *piece;
      const bool last = todo.empty();
      if (name == "..") {
        // Only a link's target brings "..": it climbs within the tree, never above it.
        if (stack.size() == 1) {
          return std::unexpected(tree.fail(TreeErrc::kOutsideTree, "resolve", rel));
        }
        climb(stack.size() - 1);
        continue;
      }
      if (name.size() > NAME_MAX) {
        return std::unexpected(tree.fail(std::make_error_code(std::errc::filename_too_long),
                                         "resolve", path_with(name)));
      }
      name.copy(zname, name.size());
      zname[name.size()] = '\0';
      const int here = stack.back().fd;
      if (!last) {
        // A folder on the way, or a link to one.
        if (++entered > kTreeMaxResolveFolders) {
          return std::unexpected(tree.fail(TreeErrc::kTooMuchWork, "resolve", rel));
        }
        auto kept = std::find_if(kept_.begin(), kept_.end(),
                                 [&](const Kept& k) { return names_child(k.rel, name); });
        if (kept != kept_.end()) {
          kept->used = ++uses_;
          stack.push_back(Level{name, kept->fd.get(), Fd(), len_with(name)});
          continue;
        }
        int fd;
        do {
          fd = ::openat(here, zname, kTreeDirFlags);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
          const std::size_t len = len_with(name);
          stack.push_back(Level{name, fd, Fd(fd), len});
          continue;
        }
        const int err = errno;
        struct ::stat st {};
        if ((err == ENOTDIR || err == ELOOP) &&
            ::fstatat(here, zname, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          if (auto failed = follow(here, zname, name)) return std::unexpected(std::move(*failed));
          continue;
        }
        return std::unexpected(tree.fail(tree_errno(err), "resolve", path_with(name)));
      }
      struct ::stat st {};
      if (::fstatat(here, zname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(tree.fail(last_error(), "resolve", path_with(name)));
      }
      if (!S_ISLNK(st.st_mode)) return Target{path_with(name), st};
      if (auto failed = follow(here, zname, name)) return std::unexpected(std::move(*failed));
    }
    // The walk ended on a folder it climbed to (or on the top).
    struct ::stat st {};
    if (::fstat(stack.back().fd, &st) != 0) {
      return std::unexpected(tree.fail(last_error(), "resolve", path_with({})));
    }
    return Target{path_with({}), st};
  };

  auto result = walk();
  // The folders of a resolution that succeeded are the likeliest next ones (the same snapshot
  // folder, the same blobs); a failed one keeps nothing, so a planted maze displaces nothing.
  if (result) {
    for (auto& [path, fd] : left) keep(std::move(path), std::move(fd));
    for (std::size_t i = stack.size(); i-- > 1;) {
      if (!stack[i].owned) continue;
      std::string path;
      for (std::size_t j = 1; j <= i; ++j) path = join_rel(path, stack[j].name);
      keep(std::move(path), std::move(stack[i].owned));
    }
  }
  return result;
}

Result<Fd> TreeDir::open_resolved(std::string_view rel, int flags, AbsoluteLinks absolute) const {
  auto resolved = resolve_inner_links(rel, absolute);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return open_file(*resolved, flags);
}

}  // namespace zorv::fs
