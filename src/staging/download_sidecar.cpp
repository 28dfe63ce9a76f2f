// The partial file of a download and its resume sidecar: which byte ranges have arrived.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "staging/chunked.h"

namespace zorv::staging {
namespace {

namespace stdfs = std::filesystem;

std::string partial_errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

boost::json::value to_json(const SidecarState& state) {
  boost::json::array parts;
  for (const auto& p : state.parts) {
    boost::json::object o;
    o["start"] = p.start;
    o["end"] = p.end;
    o["done"] = p.done;
    parts.push_back(std::move(o));
  }
  boost::json::object out;
  out["size"] = state.size;
  out["parts"] = std::move(parts);
  return out;
}

// Anything that does not hold up gives nullopt: text that is not JSON, a wrong shape, another
// planned size, an empty part list, or a part claiming more bytes than it has. `end` is exclusive
// here: a part from 100 to 200 may have `done` up to 100, and 101 refuses the whole sidecar.
std::optional<SidecarState> parse_download_sidecar(std::string_view text, std::uint64_t size) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto state = json::read<SidecarState>(*value);
  if (!state || state->size != size || state->parts.empty()) return std::nullopt;
  for (const auto& p : state->parts) {
    // The order of the two tests matters: the offsets are unsigned, so with start 10 and end 4 the
    // subtraction would wrap to a huge length and nearly every `done` would pass.
    if (p.end < p.start || p.done > p.end - p.start) return std::nullopt;
  }
  return std::move(*state);
}

// The name is built beside the destination: "models/a.bin" gives "models/.a.bin.zorv-parts", and a
// path without a file name, such as "models/", gives "models/.file.zorv-parts".
stdfs::path download_sidecar_path(const stdfs::path& destination) {
  std::string name = destination.has_filename() ? text::lossy_utf8(destination.filename().native())
                                                : std::string("file");
  return destination.parent_path() / ("." + name + ".zorv-parts");
}

stdfs::path DownloadTarget::path() const { return root ? root->path() / rel : stdfs::path(rel); }

// The opened root is held by shared_ptr, so copies of the target, such as those captured by
// blocking jobs, keep the same directory open for as long as one of them lives.
fs::Result<DownloadTarget> DownloadTarget::below(const stdfs::path& root, const stdfs::path& file) {
  auto dir = fs::TreeDir::open_root(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto rel = dir->rel_of(file);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // An empty relative path leaves no file to name, so it ends as an error here and does not become
  // a target.
  if (rel->empty()) {
    return std::unexpected(
        fs::Error{fs::TreeErrc::kNotPlainPath,
                  fmt::format("{}: not a file below {}", file.string(), root.string())});
  }
  return DownloadTarget{std::make_shared<const fs::TreeDir>(std::move(*dir)), std::move(*rel)};
}

namespace {

// Built from `rel`, not from path(), because the result is handed to calls on `root`, which take
// names relative to it.
std::string sidecar_rel(const DownloadTarget& destination) {
  return download_sidecar_path(stdfs::path(destination.rel)).string();
}

std::string sidecar_temp_rel(const DownloadTarget& destination) {
  return sidecar_rel(destination) + ".tmp";
}

}  // namespace

std::optional<SidecarState> load_download_sidecar(const DownloadTarget& destination,
                                                  std::uint64_t size) {
  // A link or FIFO at the sidecar's name is refused like a missing sidecar.
  auto text = destination.root->read_file(sidecar_rel(destination), 1u << 20);
  if (!text) return std::nullopt;
  return parse_download_sidecar(*text, size);
}

// A stat that fails counts as present. discard_unresumable_partial then resets the download
// instead of resuming by length a file that may have holes.
bool download_sidecar_present(const DownloadTarget& destination) {
  auto st = destination.root->stat(sidecar_rel(destination));
  return !st || st->has_value();
}

// The counters are loaded one after another, so if they still move during the save, the parts may
// show slightly different moments.
std::expected<void, std::string> save_download_sidecar(
    const DownloadTarget& destination, std::uint64_t size,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
    const std::vector<std::atomic<std::uint64_t>>& done) {
  SidecarState state{size, {}};
  // Ranges and counters are paired by index, and entries without a partner are left out: 4 ranges
  // with 3 counters give 3 parts.
  const std::size_t n = std::min(ranges.size(), done.size());
  for (std::size_t i = 0; i < n; ++i) {
    state.parts.push_back({ranges[i].first, ranges[i].second, done[i].load()});
  }
  const std::string text = json::to_compact(to_json(state));
  const auto& tree = *destination.root;
  const auto temp = sidecar_temp_rel(destination);
  auto fail = [&](std::string what, std::string reason) -> std::expected<void, std::string> {
    (void)tree.unlink(temp);
    return std::unexpected(fmt::format("{}: {}", what, reason));
  };
  {
    // Made anew: whatever a failed save (or anyone else) left at the name is not written through.
    (void)tree.unlink(temp);
    // O_EXCL makes the open fail if the name has come back since the unlink. The descriptor
    // belongs to this block, so it is closed before the rename.
    auto fd = tree.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return fail("write download sidecar", fd.error().message);
    if (const int err = fs::write_all(fd->get(), text); err != 0) {
      return fail("write download sidecar", partial_errno_text(err));
    }
  }
  // The sidecar's own name is touched only here, once the whole text is written, so a save that
  // fails earlier leaves the previous sidecar as it was.
  if (auto renamed = tree.rename(temp, sidecar_rel(destination)); !renamed) {
    return fail("rename download sidecar", renamed.error().message);
  }
  return {};
}

void remove_download_sidecar(const DownloadTarget& destination) {
  (void)destination.root->remove_tree(sidecar_rel(destination));
  (void)destination.root->remove_tree(sidecar_temp_rel(destination));
}

// Failures to remove the sidecar or its temporary are dropped; only a partial file that could not
// be removed is reported.
std::expected<void, std::string> reset_partial_file(const DownloadTarget& destination) {
  remove_download_sidecar(destination);
  if (auto removed = destination.root->remove_tree(destination.rel); !removed) {
    return std::unexpected(fmt::format("reset partial file: {}", removed.error().message));
  }
  return {};
}

// download_single_stream takes this as the resume offset, so 0 stands for a missing file, a failed
// stat and anything but a regular file alike, and the stream then starts from the beginning.
std::uint64_t partial_file_length(const DownloadTarget& destination) {
  auto st = destination.root->stat(destination.rel);
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return 0;
  return static_cast<std::uint64_t>((*st)->st_size);
}

// A missing file is not foreign: the stat succeeds with an empty optional and the result is false,
// so a first download needs no reset.
bool partial_is_foreign(const DownloadTarget& destination) {
  auto st = destination.root->stat(destination.rel);
  if (!st) return true;  // a folder on the way is not one: the reset says what is wrong
  // A second name for the file (a hard link an engine made to another repository's blob) means
  // writing it would change that file too.
  return *st && (!S_ISREG((*st)->st_mode) || (*st)->st_nlink != 1);
}

std::expected<fs::Fd, std::string> open_partial_file(const DownloadTarget& destination, int flags,
                                                     std::string_view what) {
  // Emptied only once it is known to be the worker's own file alone.
  auto fd = destination.root->open_file(destination.rel, flags & ~O_TRUNC, 0666);
  if (!fd) return std::unexpected(fmt::format("{}: {}", what, fd.error().message));
  // The access mode is a field, not a flag, and O_RDONLY is 0 on Linux, so it has to be masked out
  // and compared. Reading changes nothing, so it skips the link check.
  if ((flags & O_ACCMODE) == O_RDONLY) return std::move(*fd);
  // A hard link made at the name since it was checked: nothing is written through it.
  struct ::stat st {};
  // fstat looks at the file that was really opened, whatever the name points to by now. A count of
  // 0, a file unlinked since the open, is refused as well.
  if (::fstat(fd->get(), &st) != 0 || st.st_nlink != 1) {
    return std::unexpected(fmt::format("{}: {} has other names (hard links); it is not written",
                                       what, destination.path().string()));
  }
  if ((flags & O_TRUNC) && ::ftruncate(fd->get(), 0) != 0) {
    return std::unexpected(
        fmt::format("{}: {}", what, std::error_code(errno, std::generic_category()).message()));
  }
  return std::move(*fd);
}

// Opened without O_TRUNC: a missing file is created, and one that already exists keeps its bytes.
std::expected<void, std::string> make_empty_partial(const DownloadTarget& destination) {
  auto fd = open_partial_file(destination, O_WRONLY | O_CREAT, "create empty file");
  if (!fd) return std::unexpected(std::move(fd.error()));
  return {};
}

// Opening through /proc gives the same file a second open description with its own flags, without
// looking up its path again, so a file swapped in at the name is not picked up. A failed open
// comes back as an Fd that tests false, which open_stream_destination reads as no O_DIRECT.
fs::Fd reopen_descriptor(int fd, int flags) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return fs::Fd(fs::open_retry(proc.c_str(), flags | O_CLOEXEC | O_NOCTTY));
}

}  // namespace zorv::staging
