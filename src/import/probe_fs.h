// A read-only view of the file system for one probe. A probe looks at each entry several times
// (the source walk, the snapshot walk, the blob listing, the root listing) and resolves every
// snapshot link through the same few folders; this view lists each folder once, keeps every
// entry's metadata (not followed), and resolves links from folders it has already resolved, so
// a probe costs about one system call per entry. Not thread-safe: one probe, one view.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
 public:
  // One entry of a listing: its name and what lstat said about it.
  struct Entry {
    std::string name;
    FileMeta meta;
    Errno error = 0;  // lstat's failure (the entry vanished, ...)
  };

  ProbeFs();
  ~ProbeFs();
  ProbeFs(const ProbeFs&) = delete;
  ProbeFs& operator=(const ProbeFs&) = delete;

  // The entries of the directory at `dir` (an absolute path; a final link is followed, as
  // opendir does), sorted bytewise by name, "." and ".." left out. The first call reads the
  // directory; later ones return the same listing.
  std::expected<const std::vector<Entry>*, Errno> list(const std::string& dir);
  // Whether a failed list() of `dir` opened the directory and failed on an entry.
  bool failed_on_entry(const std::string& dir) const;

  // lstat of an absolute path.
  std::expected<FileMeta, Errno> lstat(const std::string& path);
  // The stored target of a symlink.
  std::expected<std::string, Errno> readlink(const std::string& path);

  // The absolute path with every symlink resolved, as realpath(3) gives it, and the metadata of
  // what it names.
  struct Resolved {
    std::string path;
    FileMeta meta;
  };
  std::expected<Resolved, Errno> resolve(const std::string& path);
  // stat(2): the metadata with links followed.
  std::expected<FileMeta, Errno> stat(const std::string& path);

 private:
  struct Node;
  struct Dir;
  Node* node(const std::string& path);
  std::expected<Resolved, Errno> resolve_node(const std::string& path, Node* n, int& links);

  std::unordered_map<std::string, std::unique_ptr<Dir>> dirs_;
  std::unordered_map<std::string, std::unique_ptr<Node>> singles_;
};

// "<strerror> (os error N)", the form every system error takes in import messages.
std::string os_error_text(Errno err);

// Joins an absolute directory path and a name ("/" + name at the root).
std::string join_path(std::string_view dir, std::string_view name);
// The parent of an absolute path ("/" for "/x" and for "/").
std::string_view parent_path(std::string_view path);
// The last component of a path.
std::string_view base_name(std::string_view path);
// `path` equals `base` or lies below it; both absolute and canonical (no ".", "..", repeated or
// trailing separators), so comparing the text at a separator is comparing components.
bool path_text_within(std::string_view path, std::string_view base);

}  // namespace zorv::model_import
