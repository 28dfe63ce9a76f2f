// Access to trees that others write (the model cache, which engines mount read-write and often
// write as root; staging areas; a shared origin's host path; import sources; host folders): every
// path is walked from a folder descriptor, never by the kernel from a path string, so a link an
// engine plants anywhere on the way is refused instead of followed, and a FIFO, socket or device
// put where a file goes is refused before anything opens it for I/O.
//
// A path below a TreeDir is "/"-separated plain names ("" is the folder itself). Every call
// blocks on the file system: call from the blocking pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs/fs.h"

namespace zorv::fs {

// What the walk refuses, beside the kernel's own errno values (ENOENT for a missing name among
// them).
enum class TreeErrc {
  kLinkInPath = 1,  // a symbolic link stands where a folder or file is walked through
  kNotRegularFile,  // a FIFO, socket, device or folder where a file is wanted
  kOutsideTree,     // a path or link target that leaves the tree's folder
  kNotPlainPath,    // an empty, ".", ".." or absolute component
  kTooManyLinks,    // link resolution inside the tree went round too often
  kTooManyEntries,  // a folder holds more entries than the reader's limit
  kTooMuchWork,     // link resolution entered more folders than its bound
};
const std::error_category& tree_category() noexcept;
std::error_code make_error_code(TreeErrc e) noexcept;

}  // namespace zorv::fs

template <>
struct std::is_error_code_enum<zorv::fs::TreeErrc> : std::true_type {};

namespace zorv::fs {

struct TreeEntry {
  std::string name;
  struct ::stat st {};  // lstat: a link is reported as a link
};

// No limit on the number of entries of a folder.
inline constexpr std::size_t kNoEntryLimit = static_cast<std::size_t>(-1);

// A folder opened without following a link. Copies share nothing: each holds its own descriptor.
class TreeDir {
 public:
  TreeDir() = default;
  TreeDir(TreeDir&&) noexcept = default;
  TreeDir& operator=(TreeDir&&) noexcept = default;

  // The root of a tree: a folder of the operator's or the worker's own (the cache root, a folder
  // named in the manifest), so it is opened by path; a link there is the operator's choice.
  static Result<TreeDir> open_root(const std::filesystem::path& root);
  // Adopts an open folder descriptor; `path` only names it in messages.
  static Result<TreeDir> adopt(Fd fd, std::filesystem::path path);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // `abs` as a path below this folder, found lexically ("" for the folder itself); kOutsideTree
  // when it does not lie below it, kNotPlainPath when a component is "." or "..".
  Result<std::string> rel_of(const std::filesystem::path& abs) const;

  // The folder `rel`, no component a link.
  Result<TreeDir> open_dir(std::string_view rel) const;
  // Opens the regular file `rel`: no component a link; open(2) never blocks (O_NONBLOCK, cleared
  // before the descriptor is returned) and a FIFO, socket or device there is refused before it is
  // opened for I/O. `flags` is O_RDONLY, O_WRONLY or O_RDWR with any of O_CREAT, O_EXCL, O_TRUNC,
  // O_APPEND, O_DIRECT; O_CLOEXEC, O_NOFOLLOW and O_NOCTTY are added. With O_CREAT and without
  // O_EXCL an existing file is opened as it is and a missing one created.
  Result<Fd> open_file(std::string_view rel, int flags, mode_t mode = 0644) const;
  // lstat of `rel` (a link is reported as a link), its folders walked without links; none when
  // the name or a folder on the way is missing.
  Result<std::optional<struct ::stat>> stat(std::string_view rel) const;
  // The entries of the folder `rel`, "." and ".." left out; more than `max_entries` fails with
  // TreeErrc::kTooManyEntries before more than that are held.
  Result<std::vector<TreeEntry>> list(std::string_view rel,
                                      std::size_t max_entries = kNoEntryLimit) const;
  // Makes the folder `rel` and every missing folder on the way (mode before umask); a file or
  // link in the way fails.
  Result<void> make_dirs(std::string_view rel, mode_t mode = 0755) const;
  // renameat2 of `from` to `to` (both below this folder), their folders walked without links;
  // `flags` as renameat2's (RENAME_NOREPLACE, RENAME_EXCHANGE). What stands at `from` is moved
  // as it is: a link is moved, never followed. RENAME_NOREPLACE alone goes through
  // rename_no_replace_at, so it works where the file system cannot say it (FUSE, NFS).
  Result<void> rename(std::string_view from, std::string_view to, unsigned flags = 0) const;
  // Removes the file or link `rel`; a missing one counts as removed.
  Result<void> unlink(std::string_view rel) const;
  // Removes `rel` and, for a folder, everything below it, never following a link (a link is
  // removed itself); a missing one counts as removed.
  Result<void> remove_tree(std::string_view rel) const;
  // Publishes `bytes` at `rel`: a new temporary sibling with a random name (O_EXCL, so nothing
  // planted in advance is written through), write, fsync, rename over `rel`, fsync the folder.
  // Whatever stood at `rel` (a link included) is replaced, never written through. The temporary
  // name is durable_temp_name's; a kill leaves it behind.
  Result<void> write_durably(std::string_view rel, std::string_view bytes, mode_t mode) const;
  // Reads the regular file `rel` whole, at most `max_bytes`.
  Result<std::string> read_file(std::string_view rel, std::size_t max_bytes) const;
  // The link target text of the link `rel`.
  Result<std::string> read_link(std::string_view rel) const;

  // How resolve_inner_links reads a link whose target is absolute.
  enum class AbsoluteLinks {
    kRefused,  // it leaves the tree (kOutsideTree)
    // Read against this folder's path as reached (path(): the operator's root may be a link)
    // and against its real path: one naming a place below either goes there, any other leaves.
    kBelowPath,
  };
  // `rel` with every symbolic link on it resolved by the worker, not the kernel: a link's target
  // must stay inside this folder (a snapshot's link into ../../blobs of its repository), else
  // kOutsideTree; at most 16 links and 96 folders entered (kTooMuchWork). The result names no
  // link (it may be replaced by one before it is opened: open it with open_file, which refuses).
  Result<std::string> resolve_inner_links(std::string_view rel,
                                          AbsoluteLinks absolute = AbsoluteLinks::kRefused) const;
  // open_file of resolve_inner_links(rel).
  Result<Fd> open_resolved(std::string_view rel, int flags,
                           AbsoluteLinks absolute = AbsoluteLinks::kRefused) const;

 private:
  friend class LinkResolver;
  TreeDir(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::string shown(std::string_view rel) const;
  Error fail(std::error_code code, std::string_view what, std::string_view rel) const;

  Fd fd_;
  std::filesystem::path path_;
};

// Resolves the symbolic links below a TreeDir as TreeDir::resolve_inner_links does, for a walk
// that asks about many links. A ".." goes back to the folder it came from, which is still open,
// instead of reopening the path from the top; the few folders a resolution opened last are kept
// for the next one, so the links of a snapshot folder into its repository's blobs cost a stat or
// two each. Every resolution is bounded in links and in folders entered, whatever the tree
// holds. A kept folder is the one that was there when it was opened: for walks that read
// the tree, not for choosing what to write. `tree` must outlive the resolver.
class LinkResolver {
 public:
  LinkResolver(const TreeDir& tree, TreeDir::AbsoluteLinks absolute);
  LinkResolver(LinkResolver&&) noexcept = default;
  LinkResolver& operator=(LinkResolver&&) noexcept = default;

  struct Target {
    std::string rel;      // below the tree ("" for its top), no link on the way
    struct ::stat st {};  // lstat of that place: never a link
  };
  Result<Target> resolve(std::string_view rel);

 private:
  struct Kept {
    std::string rel;
    Fd fd;
    std::uint64_t used = 0;
  };
  void keep(std::string rel, Fd fd);
  // The rest of an absolute link target below the tree's place; none when it lies elsewhere.
  std::optional<std::string_view> below_tree(std::string_view target);

  const TreeDir* tree_;
  TreeDir::AbsoluteLinks absolute_;
  std::vector<Kept> kept_;
  std::uint64_t uses_ = 0;
  // The spellings of the tree's place an absolute target is read against, found at the first
  // absolute target: path() and the real path.
  bool bases_ready_ = false;
  std::vector<std::vector<std::string>> bases_;
};

// The temporary name TreeDir::write_durably gives the file `name`: "." + `name` (its first 200
// bytes, whole UTF-8 characters) + "." + 24 random lower-case hexadecimal digits + ".tmp".
std::string durable_temp_name(std::string_view name);
// The (possibly shortened) file name that `name` is a TreeDir::write_durably temporary of, when
// it has exactly that shape; none for any other name.
std::optional<std::string_view> durable_temp_target(std::string_view name);

// renameat2 with RENAME_NOREPLACE. Where the file system cannot say "no replace" (FUSE, NFS
// answer EINVAL) it checks that nothing stands at `to` and renames: what another program makes
// at `to` between the two is replaced, a window such a file system leaves no way to close (the
// worker's hidden names are fresh, so only a name others know can meet it). 0, or -1 with errno
// (EEXIST when something stands at `to`).
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Opens the folder `rel` below `dir_fd` with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or
// one component at a time with O_NOFOLLOW where the kernel lacks openat2. Errors as TreeErrc or
// errno.
std::expected<Fd, std::error_code> open_dir_below(int dir_fd, std::string_view rel);
// Opens the regular file `rel` below `dir_fd` as TreeDir::open_file does.
std::expected<Fd, std::error_code> open_regular_below(int dir_fd, std::string_view rel, int flags,
                                                      mode_t mode = 0644);
// Reads an open folder one entry at a time: the kernel hands names over in batches of a few
// dozen KiB, so a folder of any width costs the reader one batch of memory. "." and ".." are left
// out, and so is a name removed while it is read.
class DirReader {
 public:
  // Reads a duplicate of `dir_fd` from its first entry; `dir_fd` itself is left as it is.
  static std::expected<DirReader, std::error_code> open(int dir_fd);
  // Reads the folder `name` (one plain name, never followed when a link) in `dir_fd`.
  static std::expected<DirReader, std::error_code> open_child(int dir_fd, std::string_view name);
  // Reads `dir`, a descriptor of a folder (checked), which the reader owns from then on.
  static std::expected<DirReader, std::error_code> adopt(Fd dir);
  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry with its lstat; none at the end of the folder.
  std::expected<std::optional<TreeEntry>, std::error_code> next();
  // The next name and its d_type (DT_UNKNOWN on file systems that do not fill it) without a stat;
  // the view is valid until the next call. None at the end of the folder.
  struct Name {
    std::string_view name;
    unsigned char type;
  };
  std::expected<std::optional<Name>, std::error_code> next_name();
  // The folder being read (owned by the reader).
  int fd() const;

 private:
  explicit DirReader(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

// The entries of the open folder `dir_fd` ("." and ".." left out; a name removed while it is read
// is left out too). A folder with more than `max_entries` fails with TreeErrc::kTooManyEntries as
// soon as the entry past the limit is read, so at most `max_entries` are ever held.
std::expected<std::vector<TreeEntry>, std::error_code> list_entries(
    int dir_fd, std::size_t max_entries = kNoEntryLimit);
// Removes `name` in `dir_fd` and, for a folder, everything below it, never following a link (a
// link is removed itself). A missing name counts as removed.
std::error_code remove_tree_below(int dir_fd, std::string_view name);
// Whether `rel` is "" or "/"-separated plain names.
bool is_plain_relative(std::string_view rel);
// The folder part and the last name of a relative path ("" for a name at the top).
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel);
// `dir`/`name`, or `name` alone when `dir` is "".
std::string join_rel(std::string_view dir, std::string_view name);
// openat retried on EINTR.
int openat_retry(int dir_fd, std::string_view name, int flags, mode_t mode = 0);

}  // namespace zorv::fs
