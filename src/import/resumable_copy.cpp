/*
 * Copies one planned file into a staging folder so that an interrupted attempt can go on where it
 * stopped, and sums the sizes in a finished tree. The length of the regular file found at the
 * target is the only record of progress. A running digest first takes in the kept bytes and then
 * each new chunk, so both halves are checked as one file. Without a digest the kernel may move the
 * bytes itself, with a read and write loop as the fallback. Data is synced first, then the digest
 * is compared, and only then is the file's identity returned. Target entries are reached through
 * an opened parent folder, and failures come back as ImportError values.
 */
#include "import/resumable_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "import/import_tree.h"
#include "import/probe_fs.h"

namespace zorv::model_import {

namespace {

constexpr unsigned kMaxDestinationDepth = 16;

// For messages only: the conversion may lose bytes of a name that is not UTF-8, so the result must
// not be used to open anything.
std::string copy_path_text(const std::filesystem::path& path) {
  return text::lossy_utf8(path.string());
}

ImportError io_error(std::string text) { return ImportError::io_failure(std::move(text)); }

// True only for exactly `size` lowercase hexadecimal digits. A capital letter, an extension or
// another length makes it an ordinary name.
bool is_hex_name(std::string_view name, std::size_t size) {
  return name.size() == size && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What the finished target is checked against.
class CopyDigest {
 public:
  enum class Kind { kNone, kSha256, kGitBlobSha1 };

  // The default object checks nothing: active() is false, update() does nothing and matches()
  // answers true.
  CopyDigest() = default;
  static CopyDigest sha256(std::string expected) {
    CopyDigest d;
    d.kind_ = Kind::kSha256;
    d.expected_ = std::move(expected);
    d.sha256_.emplace();
    return d;
  }
  // A git blob id covers "blob <size>\0" and the content.
  static CopyDigest git_blob(std::string expected, std::uint64_t size) {
    // The size is part of the hashed header, so it must be the length of the whole file, not of
    // the part kept so far. The added 1 takes in the string's terminating NUL: for size 12 the
    // header is the 7 characters "blob 12" and that NUL, 8 bytes in all.
    CopyDigest d;
    d.kind_ = Kind::kGitBlobSha1;
    d.expected_ = std::move(expected);
    d.sha1_.emplace();
    const std::string header = "blob " + std::to_string(size);
    d.sha1_->update(std::string_view(header.data(), header.size() + 1));
    return d;
  }

  bool active() const { return kind_ != Kind::kNone; }
  // Bytes must arrive in file order and without gaps, since the hash runs over one continuous
  // stream.
  void update(std::string_view bytes) {
    if (sha256_) sha256_->update(bytes);
    if (sha1_) sha1_->update(bytes);
  }
  // Finishes the running hash, so it belongs after the last update() and is to be called once.
  bool matches() {
    if (sha256_) return crypto::hex(sha256_->finish()) == expected_;
    if (sha1_) return crypto::hex(sha1_->finish()) == expected_;
    return true;
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string expected_;
  // The factories fill at most one of the two hashers, which is why update() and matches() can
  // simply test for each.
  std::optional<crypto::Sha256> sha256_;
  std::optional<crypto::Sha1> sha1_;
};

// Reads up to `size` bytes at `offset`, retrying on EINTR; -1 with errno on failure.
ssize_t pread_some(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all of `bytes` at `offset`; the errno of a failure.
int pwrite_all(int fd, const char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked. If 600 of 1000 are written, the loop goes on with
    // the remaining 400 at an offset 600 higher.
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Feeds the first `length` bytes of the kept target (`name` in `dir`) to the digest.
ImportResultOf<void> hash_kept_prefix(const fs::TreeDir& dir, const std::string& name,
                                      const std::filesystem::path& target, std::uint64_t length,
                                      CopyDigest& digest, ChunkBuffer& buffer,
                                      const CopyStep& step) {
  // Uses its own read-only descriptor, because the copy opens the target write-only later on.
  auto fd = dir.open_file(name, O_RDONLY);
  if (!fd) {
    return std::unexpected(
        io_error("open resumed copy " + copy_path_text(target) + ": " + fs_error_text(fd.error())));
  }
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint64_t at = 0;
  while (at < length) {
    if (auto go_on = copy_step_check(step, 0); !go_on) return go_on;
    // The last read is cut to what is left of the prefix: with 2.5 MiB kept, the reads ask for at
    // most 1 MiB, 1 MiB and 0.5 MiB. Bytes past `length` never enter the digest.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, length - at));
    const ssize_t n = pread_some(fd->get(), buffer.data, want, at);
    if (n < 0) {
      return std::unexpected(
          io_error("read resumed copy " + copy_path_text(target) + ": " + os_error_text(errno)));
    }
    // The length came from an earlier stat, so an end of file here means the target has shrunk
    // since.
    if (n == 0) {
      return std::unexpected(ImportError::integrity_failure(
          "resumed copy " + copy_path_text(target) + " ended before its recorded size"));
    }
    digest.update(std::string_view(buffer.data, static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// read(2) of up to `size` bytes, retrying on EINTR; -1 with errno on failure.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// copy_file_range of up to `size` bytes from the source's position to `to_at`; none when the
// kernel does not copy (another file system, a pipe, an error): the caller then reads and writes
// itself, which also names the side that failed.
std::optional<std::size_t> copy_range(int from, int to, std::uint64_t to_at, std::size_t size) {
  for (;;) {
    // Set anew on each try, since the call takes the target offset through a pointer. The null
    // source offset makes the kernel use and advance the descriptor's own position instead.
    auto out = static_cast<loff_t>(to_at);
    const ssize_t n = ::copy_file_range(from, nullptr, to, &out, size, 0);
    // Zero is a result of its own, meaning no bytes were left to copy; it does not trigger the
    // fallback as an empty optional does.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace

ImportError planned_digest_mismatch(std::string_view how, const std::filesystem::path& target) {
  return ImportError::integrity_failure(std::string(how) + " file " + copy_path_text(target) +
                                        " does not match its planned sha256");
}

ImportResultOf<void> copy_step_check(const CopyStep& step, std::uint64_t bytes) {
  // Progress is reported before the cancellation is looked at, so bytes already written are
  // counted even when the copy stops here. A call with 0 bytes only checks for cancellation, and a
  // null operation can never cancel.
  if (bytes > 0 && step.activity != nullptr) {
    staging::report_byte_progress(*step.activity, step.phase, bytes, step.total_bytes);
  }
  if (step.operation != nullptr && step.operation->cancelled()) {
    return std::unexpected(ImportError::cancelled());
  }
  return {};
}

ImportResultOf<void> remove_stale_import_entry(const std::filesystem::path& path) {
  auto entry = open_link_free_parent(path);
  if (!entry) {
    // A missing parent folder means the entry cannot exist either, so this counts as done, just
    // like an empty stat result below.
    if (entry.error().not_found()) return {};
    return std::unexpected(io_error("inspect stale import entry: " + fs_error_text(entry.error())));
  }
  auto st = entry->dir.stat(entry->name);
  if (!st)
    return std::unexpected(io_error("inspect stale import entry: " + fs_error_text(st.error())));
  if (!*st) return {};
  if (S_ISDIR((*st)->st_mode)) {
    if (auto removed = entry->dir.remove_tree(entry->name); !removed) {
      return std::unexpected(io_error("remove stale directory: " + fs_error_text(removed.error())));
    }
    return {};
  }
  if (auto removed = entry->dir.unlink(entry->name); !removed) {
    return std::unexpected(io_error("remove stale file: " + fs_error_text(removed.error())));
  }
  return {};
}

// A cancellation, an I/O error or a source that ends early leaves the written bytes at the target,
// so the next call can resume from them; a digest mismatch deletes them. For a planned 2.5 MiB
// with 1 MiB kept and a digest given, the kept 1 MiB is hashed, then up to 1 MiB and 0.5 MiB are
// copied and hashed.
ImportResultOf<cache::FileIdentity> resumable_copy_file(
    const fs::TreeDir& source, std::string_view source_rel, const std::filesystem::path& target,
    std::uint64_t planned_size, const CopyStep& step, cache::DiskReservation& reservation,
    std::optional<std::string_view> expected_sha256) {
  // The target's folder: opened once, so that every later step names the same folder.
  auto at = open_link_free_parent(target);
  if (!at) {
    return std::unexpected(io_error("inspect copy destination: " + fs_error_text(at.error())));
  }
  const fs::TreeDir& dir = at->dir;
  const std::string& name = at->name;

  // What an earlier attempt left at the target.
  std::uint64_t offset = 0;
  auto found = dir.stat(name);
  if (!found) {
    return std::unexpected(io_error("inspect copy destination: " + fs_error_text(found.error())));
  }
  // With a planned size of 100, a file of 40 bytes resumes at 40 and one of 100 counts as whole.
  // One of 101 cannot be a prefix of the planned file and is removed, as is anything that is not a
  // regular file.
  if (*found && S_ISREG((*found)->st_mode) &&
      static_cast<std::uint64_t>((*found)->st_size) <= planned_size) {
    offset = static_cast<std::uint64_t>((*found)->st_size);
  } else if (*found) {
    if (auto removed = remove_stale_import_entry(target); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }

  // The file to read, its links resolved inside the source.
  auto resolved = source.resolve_inner_links(source_rel, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!resolved) {
    return std::unexpected(io_error("open copy source " +
                                    copy_path_text(source.path() / std::string(source_rel)) + ": " +
                                    fs_error_text(resolved.error())));
  }
  const std::filesystem::path source_path = source.path() / *resolved;

  // The check of the finished file. A kept prefix is only trusted when something checks it: the
  // planned digest, or the digest the source blob is named by; otherwise it is copied again.
  CopyDigest digest;
  // A planned digest is used for fresh copies too. Without one, a copy that starts at 0 gets no
  // digest and so no content check.
  if (expected_sha256) {
    digest = CopyDigest::sha256(std::string(*expected_sha256));
  } else if (offset > 0) {
    // The name is taken after the links are resolved: a link "model.bin" that leads to a file
    // named by 64 hexadecimal digits gives those digits as the expected hash.
    const std::string blob = source_path.filename().string();
    if (is_hex_name(blob, 64)) {
      digest = CopyDigest::sha256(blob);
    } else if (is_hex_name(blob, 40)) {
      digest = CopyDigest::git_blob(blob, planned_size);
    } else {
      // The old file stays in place for now; a zero offset makes the open below truncate it.
      offset = 0;
    }
  }
  ChunkBuffer buffer;
  // The prefix has to be hashed before the loop adds new chunks, or the digest would cover the
  // bytes in the wrong order.
  if (digest.active() && offset > 0) {
    if (auto hashed = hash_kept_prefix(dir, name, target, offset, digest, buffer, step); !hashed) {
      return std::unexpected(std::move(hashed.error()));
    }
  }

  fs::Fd out;
  // The test for a zero offset matters for a planned size of 0: the target must still be created,
  // though the loop then copies nothing.
  if (offset < planned_size || offset == 0) {
    auto in = source.open_file(*resolved, O_RDONLY);
    if (!in) {
      return std::unexpected(io_error("open copy source " + copy_path_text(source_path) + ": " +
                                      fs_error_text(in.error())));
    }
    ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Target writes carry an explicit offset, but the source is read from its descriptor's
    // position, so that position must start at the end of the kept prefix.
    if (offset > 0 && ::lseek(in->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return std::unexpected(io_error("seek copy source " + copy_path_text(source_path) + ": " +
                                      os_error_text(errno)));
    }
    // Truncates only when starting over. With a kept prefix, O_TRUNC would destroy the bytes the
    // digest has just covered.
    auto opened = dir.open_file(name, O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0), 0666);
    if (!opened) {
      return std::unexpected(io_error("open copy destination " + copy_path_text(target) + ": " +
                                      fs_error_text(opened.error())));
    }
    out = std::move(*opened);
    // Without a digest the kernel moves the bytes (copy_file_range); with one they pass through
    // the buffer once, hashed on the way.
    bool kernel_copy = !digest.active();
    while (offset < planned_size) {
      if (auto go_on = copy_step_check(step, 0); !go_on) {
        return std::unexpected(std::move(go_on.error()));
      }
      // Asked before each chunk, so the copy stops before writing more once the check fails.
      if (auto floor = cache::check_disk_floor(reservation); !floor) {
        return std::unexpected(io_error(std::move(floor.error())));
      }
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, planned_size - offset));
      std::size_t copied = 0;
      if (kernel_copy) {
        auto n = copy_range(in->get(), out.get(), offset, want);
        if (!n) {
          // The failed call copied nothing, so the same chunk is tried again with read and write.
          // Earlier kernel copies moved the source position along, so the switch can happen in
          // mid-file; it lasts for the rest of this file.
          kernel_copy = false;
          continue;
        }
        copied = *n;
      } else {
        const ssize_t n = read_some(in->get(), buffer.data, want);
        if (n < 0) {
          return std::unexpected(io_error("read copy source " + copy_path_text(source_path) + ": " +
                                          os_error_text(errno)));
        }
        copied = static_cast<std::size_t>(n);
        if (copied > 0) {
          digest.update(std::string_view(buffer.data, copied));
          if (const int err = pwrite_all(out.get(), buffer.data, copied, offset); err != 0) {
            return std::unexpected(io_error("write copy destination: " + os_error_text(err)));
          }
        }
      }
      // Reached only while planned bytes are still missing. A source that has grown is not noticed
      // here, since no request goes beyond the planned size.
      if (copied == 0) {
        return std::unexpected(ImportError::integrity_failure(
            "copy source " + copy_path_text(source_path) + " ended before its planned size"));
      }
      // Only newly written bytes are taken from the reservation and reported as progress; a kept
      // prefix is counted in neither.
      reservation.consume(copied);
      offset += copied;
      if (auto go_on = copy_step_check(step, copied); !go_on) {
        return std::unexpected(std::move(go_on.error()));
      }
    }
  } else {
    // Whole already: an earlier attempt wrote it, maybe without reaching the disk.
    auto opened = dir.open_file(name, O_RDONLY);
    if (!opened) {
      return std::unexpected(io_error("open copy destination " + copy_path_text(target) + ": " +
                                      fs_error_text(opened.error())));
    }
    // A read-only descriptor is enough for the sync and the fstat below, and the whole file's
    // digest was already fed by the prefix pass.
    out = std::move(*opened);
  }
  // Markers and publication come after the copy: its data must be on disk before them.
  if (::fdatasync(out.get()) != 0) {
    return std::unexpected(
        io_error("sync copy destination " + copy_path_text(target) + ": " + os_error_text(errno)));
  }

  // The bad file is unlinked, because its length would otherwise make the next attempt keep it as
  // a prefix.
  if (!digest.matches()) {
    (void)dir.unlink(name);
    return std::unexpected(planned_digest_mismatch("copied", target));
  }
  struct ::stat finished {};
  // Reads the metadata through the descriptor that was just synced, so the identity belongs to
  // that file even if the name has since been given to another.
  if (::fstat(out.get(), &finished) != 0) {
    return std::unexpected(io_error("inspect copy destination " + copy_path_text(target) + ": " +
                                    os_error_text(errno)));
  }
  return cache::file_identity_of(finished);
}

namespace {

ImportResultOf<std::uint64_t> destination_tree_bytes(const fs::TreeDir& folder, unsigned depth) {
  // The starting folder has depth 0, so folders at depth 16 are still listed and one at depth 17
  // fails the whole call. This also bounds the recursion and the number of folders held open.
  if (depth > kMaxDestinationDepth) {
    return std::unexpected(ImportError::rejected("destination tree is too deep to verify"));
  }
  auto entries = folder.list("");
  if (!entries) {
    return std::unexpected(io_error("read import destination: " + fs_error_text(entries.error())));
  }
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    std::uint64_t size = 0;
    if (S_ISREG(entry.st.st_mode)) {
      size = static_cast<std::uint64_t>(entry.st.st_size);
    } else if (S_ISDIR(entry.st.st_mode)) {
      auto inner = folder.open_dir(entry.name);
      if (!inner) {
        return std::unexpected(
            io_error("inspect import destination: " + fs_error_text(inner.error())));
      }
      auto bytes = destination_tree_bytes(*inner, depth + 1);
      if (!bytes) return bytes;
      size = *bytes;
    } else {
      // Entries that are neither regular files nor folders add nothing to the total and are no
      // error.
      continue;
    }
    // Compares with the room left, because the sum itself would wrap around: with room for 5 more,
    // a size of 5 passes and 6 is rejected.
    if (size > UINT64_MAX - total) {
      return std::unexpected(ImportError::rejected("destination size overflow"));
    }
    total += size;
  }
  return total;
}

}  // namespace

// Returns the sum only and compares it with nothing; the caller has to hold it against the size it
// expects.
ImportResultOf<std::uint64_t> verify_destination_tree(const std::filesystem::path& folder) {
  auto dir = open_link_free_dir(folder);
  if (!dir) {
    return std::unexpected(io_error("read import destination: " + fs_error_text(dir.error())));
  }
  return destination_tree_bytes(*dir, 0);
}

}  // namespace zorv::model_import
