// A read-only view of the file system for one probe. The folders it reads are those of an import
// source, which others may write: every path it is given is walked from "/" without following a
// link (a link is only ever resolved by the view itself, from its text), so a link swapped in for
// a folder on the way fails the read instead of leading elsewhere. A probe looks at each entry
// several times (the source walk, the snapshot walk, the blob listing, the root listing) and
// resolves every snapshot link through the same few folders; this view lists each folder once,
// keeps every entry's metadata (not followed) and link text, and resolves links from folders it has
// already resolved, so a probe costs about one system call per entry and reads nothing twice. Not
// thread-safe: one probe, one view. Everything it hands out (names, link texts, resolved paths)
// lives as long as the view.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/fs/fs.h"

namespace zorv::model_import {

// What a probe reads of an inode.
struct FileMeta {
  mode_t mode = 0;
  std::uint64_t size = 0;
  dev_t device = 0;

  bool is_dir() const { return S_ISDIR(mode); }
  bool is_regular() const { return S_ISREG(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
};

// An errno, 0 for none.
using Errno = int;

class ProbeFs {
  struct Node;

 public:
  // One entry of a listing: its name and what lstat says about it. Of folders and links only
  // the type is certain here (the folder's own listing tells it); lstat() gives all of it.
  struct Entry {
    std::string_view name;
    FileMeta meta;
    Errno error = 0;       // lstat's failure (the entry vanished, ...)
    Node* node = nullptr;  // what the view keeps of it, for the overloads taking an entry
  };

  // An absolute path with every link resolved, as realpath(3) gives it, and what it names.
  struct Resolved {
    std::string path;
    FileMeta meta;
    // Only the type is known yet: a folder met on the way to something else, which needs no
    // more. resolve() and stat() complete it before handing it out.
    bool type_only = false;
  };

  ProbeFs();
  ~ProbeFs();
  ProbeFs(const ProbeFs&) = delete;
  ProbeFs& operator=(const ProbeFs&) = delete;

  // The entries of the directory at `dir` (an absolute path; a final link is followed, as
  // opendir does), sorted bytewise by name, "." and ".." left out. The first call reads the
  // directory (and the text of every link in it); later ones return the same listing.
  std::expected<const std::vector<Entry>*, Errno> list(std::string_view dir);
  // Whether a failed list() of `dir` opened the directory and failed on an entry.
  bool failed_on_entry(std::string_view dir) const;

  // lstat of an absolute path.
  std::expected<FileMeta, Errno> lstat(std::string_view path);
  // The stored target of a symlink.
  std::expected<std::string_view, Errno> readlink(std::string_view path);
  // realpath(3) and the metadata of what the result names.
  std::expected<const Resolved*, Errno> resolve(std::string_view path);
  // The same for `path`, an entry of a listing this view gave (a walk has both at hand), without
  // looking the entry up again.
  std::expected<std::string_view, Errno> readlink(std::string_view path, const Entry& entry);
  std::expected<const Resolved*, Errno> resolve(std::string_view path, const Entry& entry);
  // The type bits (S_IFMT) of lstat, which a listing already knows.
  std::expected<mode_t, Errno> type_of(std::string_view path);
  // realpath(3) alone, without reading more of what the result names.
  std::expected<std::string_view, Errno> real_path(std::string_view path);
  // stat(2): the metadata with links followed.
  std::expected<FileMeta, Errno> stat(std::string_view path);

  // Declares `dir` (absolute, no trailing separator) a folder whose path holds no link, as
  // realpath(3) gives it: resolving anything below it starts there and reads nothing above it.
  // The probe knows this of each repository folder it walks.
  void set_canonical_dir(std::string dir) { canonical_dir_ = std::move(dir); }

 private:
  struct Dir;
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using PathMap = std::unordered_map<std::string, V, PathHash, std::equal_to<>>;

  // One entry as read from the folder, before the listing is sorted.
  struct RawEntry {
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    FileMeta meta;
    Errno error = 0;
    std::size_t link_at = 0;
    std::size_t link_size = 0;
    Errno link_error = 0;
    bool partial = false;  // only the type is known
  };

  Node* node(std::string_view path);
  // The listing of `dir` when it was read without error; the last few are found without hashing,
  // as a walk and its link resolutions go back and forth between a few folders.
  Dir* listed_dir(std::string_view dir);
  std::expected<std::string_view, Errno> readlink_of(std::string_view path, Node* n);
  std::expected<const Resolved*, Errno> resolve_of(std::string_view path, Node* n);
  // The node of `name` in the folder `dir`, without building the joined path when `dir` is listed.
  Node* child_node(std::string_view dir, std::string_view name);
  // The node with its metadata complete (a folder's or link's read when first needed).
  Node* complete(Node* n, std::string_view path);
  std::expected<Resolved*, Errno> resolve_node(std::string_view path, Node* n, int& links);
  std::unique_ptr<Dir> read_dir(std::string_view dir);
  // The folder `dir` (absolute), no component of its path a link: its descriptor, or -1 with the
  // errno of the failure (ELOOP for a link on the way).
  int open_dir_link_free(std::string_view dir, Errno& err) const;
  // lstat(2) and readlink(2) of an absolute path, its folders walked without a link. The folder
  // last walked to is kept: a walk and its link resolutions look at many names of one folder.
  Errno lstat_link_free(std::string_view path, struct ::stat& st);
  std::expected<std::string, Errno> readlink_link_free(std::string_view path);
  // The folder that holds `path`, opened as open_dir_link_free; -1 with `err` on failure.
  int parent_fd(std::string_view path, Errno& err);

  fs::Fd slash_;  // "/", where every walk starts
  std::string parent_of_last_;
  fs::Fd parent_fd_of_last_;

  PathMap<std::unique_ptr<Dir>> dirs_;
  PathMap<std::unique_ptr<Node>> singles_;
  std::string canonical_dir_;
  struct RecentDir {
    std::string_view path;  // the key in dirs_
    Dir* dir = nullptr;
  };
  std::array<RecentDir, 4> recent_dirs_{};
  std::size_t next_recent_ = 0;
  // The folder the last link resolved from sat in, resolved: its neighbours share it.
  std::string last_parent_;
  Resolved* last_parent_resolved_ = nullptr;
  // What nodes point to: kept apart so that a node stays small (a listing holds one per entry).
  std::deque<Resolved> resolutions_;
  std::deque<std::string> owned_links_;
  // Reused by every read_dir(), so that reading a folder allocates only what it keeps.
  std::vector<char> dirents_;
  std::string scratch_text_;
  std::vector<RawEntry> scratch_entries_;
};

// "<strerror> (os error N)", the form every system error takes in import messages.
std::string os_error_text(Errno err);

// realpath(3): the path with every link resolved, or the errno of the failure.
std::expected<std::string, Errno> real_path(const std::string& path);

// Joins an absolute directory path and a name ("/" + name at the root).
std::string join_path(std::string_view dir, std::string_view name);
// The same into `out`, reusing its buffer.
void join_path_into(std::string& out, std::string_view dir, std::string_view name);
// The parent of an absolute path ("/" for "/x" and for "/").
std::string_view parent_path(std::string_view path);
// The last component of a path.
std::string_view base_name(std::string_view path);
// `path` equals `base` or lies below it; both absolute and canonical (no ".", "..", repeated or
// trailing separators), so comparing the text at a separator is comparing components.
bool path_text_within(std::string_view path, std::string_view base);

}  // namespace zorv::model_import
