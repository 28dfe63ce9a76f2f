/*
 * Proves that the model files on disk are those a manifest lists, and keeps the proof in a marker
 * so that the next check need not hash them again. Verification first checks the manifest, then
 * accepts a current marker unless forced, and otherwise hashes each file and hands the identities
 * it saw to the marker writer. The writer compares them with the files once more before it
 * publishes the marker. A later match looks only at sizes, times and inodes and reads no weights.
 * Files are reached through their repository folder, with links followed only inside it.
 */
#include "cache/weights_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "cache/hub_layout.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace zorv::cache {

namespace {

// The limit given to the marker read: 256 shifted left by 20 bits is 268,435,456 bytes, or 256
// MiB.
constexpr std::size_t kMarkerReadLimit = std::size_t{256} << 20;
constexpr std::string_view kWeightsCancelledText = "Model transfer cancelled by the operator";

// The files directory of a verification, opened as its repository folder: every file is reached
// beneath it, its links resolved by the worker and only while they stay inside the repository.
struct WeightsFilesPlace {
  fs::TreeDir repo;
  std::string rel;  // the files directory below the repository folder

  // Turns a manifest path, relative to the files directory, into one relative to `repo`, the form
  // the resolver takes.
  std::string file_rel(std::string_view path) const { return join_tree_rel(rel, path); }
};

fs::Result<WeightsFilesPlace> open_weights_files(const std::filesystem::path& files_dir) {
  auto place = open_repo_place(files_dir);
  if (!place) return std::unexpected(std::move(place.error()));
  return WeightsFilesPlace{std::move(place->repo), std::move(place->rel)};
}

// The links of a files directory, resolved beneath its repository folder; absolute ones too when
// they name a place inside it.
fs::LinkResolver weights_links(const WeightsFilesPlace& files) {
  return fs::LinkResolver(files.repo, fs::TreeDir::AbsoluteLinks::kBelowPath);
}

// The status of the regular file `path` of the files directory, a link followed only inside the
// repository; none for anything else (missing, a link out, a FIFO, a folder).
std::optional<struct ::stat> weights_file_status(const WeightsFilesPlace& files,
                                                 fs::LinkResolver& links, std::string_view path) {
  auto resolved = links.resolve(files.file_rel(path));
  if (!resolved || !S_ISREG(resolved->st.st_mode)) return std::nullopt;
  return resolved->st;
}

// The manifest could be proven by a marker at all: a version-1 list of bounded, well-formed,
// distinct, self-consistent entries.
bool manifest_is_provable(const WeightsManifest& m) {
  if (m.version != 1 || m.files.empty() || m.files.size() > kMarkerMaxManifestFiles) return false;
  if (m.total_size > kManifestSizeLimit) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : m.files) {
    if (!validate_canonical_relative_path(f.path, "weights manifest file path")) return false;
    if (f.size > kManifestSizeLimit || !is_sha256_hex(f.sha256)) return false;
    // The views point into the manifest's own strings, which outlive the set. Without this check,
    // one marker entry could answer for a path that is listed twice.
    if (!seen.insert(f.path).second) return false;
  }
  // Last because it is the costliest step: it sorts and hashes the whole list, which by now is
  // known to be bounded.
  return check_weights_manifest_consistency(m);
}

// 1,500 ms become "1.500s". A text longer than the buffer would be cut, not written past its end.
std::string format_elapsed(std::chrono::steady_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", secs);
  return buf;
}

}  // namespace

// None means that the failure gets no report tag: bad input, a refusal or a cancellation is no
// fault of the disk or of the transfer.
std::optional<ErrorReportTag> classify_weights_error(const WeightsError& error) {
  using K = WeightsError::Kind;
  switch (error.kind) {
    case K::kInvalidInput:
    case K::kSerialisation:
    case K::kRefused:
    case K::kCancelled:
      return std::nullopt;
    case K::kUnusable:
    case K::kOther:
    case K::kIo:
      return ErrorReportTag::kStorageDisk;
    case K::kMismatch:
      // A missing or altered file is found on the disk but counts against the transfer that put it
      // there.
      return ErrorReportTag::kModelTransfer;
    case K::kTaskFailure:
      return ErrorReportTag::kUnhandled;
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // later. A value outside the cases ends here.
  return ErrorReportTag::kUnhandled;
}

std::string WeightsError::display() const {
  switch (kind) {
    case Kind::kSerialisation:
      return "serialize manifest verification marker: " + text;
    case Kind::kCancelled:
      return std::string(kWeightsCancelledText);
    case Kind::kTaskFailure:
      return "verification task panicked: " + text;
    case Kind::kIo:
      // Only this kind shows `code`: the text "open x" with a missing-file code reads "open x: No
      // such file or directory".
      return text + ": " + code.message();
    default:
      return text;
  }
}

boost::json::value write_weights_manifest_json(const WeightsManifest& manifest) {
  return json::to_value(manifest);
}

std::string write_verification_marker_text(const VerificationMarker& marker) {
  return json::to_compact(json::to_value(marker));
}

// A text that does not parse gives none, not an error, so a damaged marker counts as no marker and
// the files are hashed again.
std::optional<VerificationMarker> parse_verification_marker(std::string_view text) {
  auto marker = json::parse_as<VerificationMarker>(text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::filesystem::path build_weights_marker_path(const std::filesystem::path& dir) {
  // "a/b/" names b, as "a/b" does.
  const auto named = dir.has_filename() || !dir.has_relative_path() ? dir : dir.parent_path();
  const auto name = named.filename();
  // "/", "." and ".." have no name to extend, so the marker goes inside them under the bare
  // suffix. Otherwise it stands beside the directory: "a/b" gives "a/b" followed by the suffix.
  if (name.empty() || name == "." || name == "..") return named / std::string(kWeightsMarkerSuffix);
  return named.parent_path() / (name.native() + std::string(kWeightsMarkerSuffix));
}

namespace {

// Nanoseconds since 1970, held within the range of a signed 64-bit number: earlier times give 0
// and times too late give the maximum. All such times look alike to the comparisons.
std::uint64_t time_ns_of(const struct ::timespec& t) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (t.tv_sec < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(t.tv_sec);
  // Checked before multiplying, which could wrap: 9,223,372,036 s still fits, 9,223,372,037 s
  // gives kMax.
  if (secs > kMax / 1'000'000'000ULL) return kMax;
  const std::uint64_t ns = secs * 1'000'000'000ULL;
  const auto extra = static_cast<std::uint64_t>(t.tv_nsec);
  // Subtracting on the right keeps the check itself from overflowing. In the last second that
  // fits, up to 854,775,807 ns can still be added.
  return ns > kMax - extra ? kMax : ns + extra;
}

}  // namespace

std::uint64_t mtime_ns_of(const struct ::stat& st) { return time_ns_of(st.st_mtim); }
std::uint64_t ctime_ns_of(const struct ::stat& st) { return time_ns_of(st.st_ctim); }

// Device and inode tell a replaced file apart, size and times one rewritten in place. The ctime
// moves even when a program sets the mtime back to its old value.
FileIdentity file_identity_of(const struct ::stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st), ctime_ns_of(st)};
}

// A marker that cannot be opened, read or parsed gives none in each case, so callers cannot tell a
// missing marker from a damaged one.
std::optional<VerificationMarker> read_verification_marker(
    const std::filesystem::path& marker_dir) {
  auto place = open_cache_place(build_weights_marker_path(marker_dir));
  if (!place) return std::nullopt;
  auto text = place->base.read_file(place->rel, kMarkerReadLimit);
  if (!text) return std::nullopt;
  return parse_verification_marker(*text);
}

// Compares the marker, the manifest and the files' present status without hashing any file. The
// checks that need no file access come first, and one file that differs voids the whole marker.
bool match_verification_marker(const VerificationMarker& marker, const WeightsManifest& manifest,
                               const std::filesystem::path& files_dir) {
  if (marker.version != kVerificationMarkerVersion) return false;
  // The whole manifest is compared, so a new digest voids the marker even when paths and sizes are
  // the same.
  if (!(marker.manifest == manifest)) return false;
  // Equality is not enough: a marker may hold a copy of a manifest that proves nothing. One
  // without files, for example, would pass the loop below without a single check.
  if (!manifest_is_provable(manifest)) return false;
  // The manifest's paths are distinct by now, so equal counts and a hit for each path below mean
  // that the marker has one entry per file and no others.
  if (marker.files.size() != manifest.files.size()) return false;
  const auto files = open_weights_files(files_dir);
  if (!files) return false;
  auto links = weights_links(*files);
  for (const auto& f : manifest.files) {
    const MarkerFile* entry = nullptr;
    for (const auto& m : marker.files) {
      if (m.path == f.path) {
        entry = &m;
        break;
      }
    }
    if (entry == nullptr || entry->size != f.size) return false;
    const auto st = weights_file_status(*files, links, f.path);
    if (!st) return false;
    // Each value must be as it was when the file was hashed. Even a chmod moves the ctime, so it
    // leads to a new hashing although the content is the same.
    if (static_cast<std::uint64_t>(st->st_size) != entry->size ||
        mtime_ns_of(*st) != entry->mtime_ns || ctime_ns_of(*st) != entry->ctime_ns ||
        static_cast<std::uint64_t>(st->st_ino) != entry->inode) {
      return false;
    }
  }
  return true;
}

bool is_weights_marker_current(const std::filesystem::path& marker_dir,
                               const WeightsManifest& manifest,
                               const std::filesystem::path& files_dir) {
  auto marker = read_verification_marker(marker_dir);
  return marker && match_verification_marker(*marker, manifest, files_dir);
}

// Does not hash anything itself: the caller must have matched the content against the manifest,
// and `hashed[i]` must be the identity of `manifest.files[i]` from that reading.
WeightsResult<void> write_weights_marker(const std::filesystem::path& marker_dir,
                                         const std::filesystem::path& files_dir,
                                         const WeightsManifest& manifest, std::string_view node_id,
                                         std::span<const FileIdentity> hashed) {
  // The two lists are paired by position, so their lengths must agree before the loop indexes
  // `hashed`.
  if (hashed.size() != manifest.files.size()) {
    return std::unexpected(WeightsError::invalid_input(
        "verification marker: " + std::to_string(hashed.size()) + " hashed files for " +
        std::to_string(manifest.files.size()) + " manifest entries"));
  }
  VerificationMarker marker;
  marker.manifest = manifest;
  marker.node_id = std::string(node_id);
  marker.files.reserve(manifest.files.size());
  const auto files = open_weights_files(files_dir);
  std::optional<fs::LinkResolver> links;
  // Filled only when the folder could be opened. If it could not, the loop reports the first
  // manifest file as one that cannot be statted.
  if (files) links.emplace(weights_links(*files));
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& f = manifest.files[i];
    if (auto ok = validate_canonical_relative_path(f.path, "weights manifest file path"); !ok) {
      return std::unexpected(WeightsError::invalid_input(ok.error()));
    }
    const auto st = files ? weights_file_status(*files, *links, f.path) : std::nullopt;
    if (!st) {
      return std::unexpected(
          WeightsError::mismatch("cannot stat verified file \"" + f.path + "\""));
    }
    // The identity check below would catch a wrong size too, but this message tells both byte
    // counts.
    if (static_cast<std::uint64_t>(st->st_size) != f.size) {
      return std::unexpected(WeightsError::mismatch("verified file \"" + f.path + "\" has " +
                                                    std::to_string(st->st_size) +
                                                    " bytes, expected " + std::to_string(f.size)));
    }
    // Catches a file replaced or written to between its hashing and now. Without this, the marker
    // would vouch for content that nobody hashed.
    if (file_identity_of(*st) != hashed[i]) {
      return std::unexpected(
          WeightsError::mismatch("verified file \"" + f.path + "\" changed after it was hashed"));
    }
    // The times and inode are those from the hashing, which the check above found unchanged. The
    // device number was compared there but is not stored.
    marker.files.push_back({f.path, f.size, hashed[i].mtime_ns, hashed[i].ctime_ns, hashed[i].ino});
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned, so it is stored as 0.
  marker.verified_at = now.count() < 0
                           ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string text;
  // An exception from building the text becomes an error value, so the caller gets it the same way
  // as the other failures.
  try {
    text = write_verification_marker_text(marker);
  } catch (const std::exception& e) {
    return std::unexpected(WeightsError{WeightsError::Kind::kSerialisation, e.what(), {}});
  }

  const auto target = build_weights_marker_path(marker_dir);
  // Only the marker's own file name is checked here, not the folders above it.
  if (!text::is_valid_utf8(target.filename().native())) {
    return std::unexpected(WeightsError::unusable("verification marker path is not valid UTF-8"));
  }
  // A new file under a random name, then a rename: whatever an engine planted beside the
  // repository (a link, a FIFO under the old fixed temporary name) is never opened.
  auto place = open_cache_place(target);
  if (!place) {
    return std::unexpected(
        WeightsError::io("write manifest verification marker", place.error().code));
  }
  if (auto written = place->base.write_durably(place->rel, text, 0644); !written) {
    // The two failures are told apart by how the message of write_durably begins. If that wording
    // changes, a failed rename is reported as a failed write.
    const bool at_rename = written.error().message.starts_with("publish ");
    return std::unexpected(WeightsError::io(
        at_rename ? "publish manifest verification marker" : "write manifest verification marker",
        written.error().code));
  }
  return {};
}

void write_weights_marker_or_warn(const std::filesystem::path& marker_dir,
                                  const std::filesystem::path& files_dir,
                                  const WeightsManifest& manifest, std::string_view node_id,
                                  std::span<const FileIdentity> hashed) {
  if (auto ok = write_weights_marker(marker_dir, files_dir, manifest, node_id, hashed); !ok) {
    // The caller's result does not depend on the marker: without a current one, the next
    // verification just hashes the files again.
    log::warn(kWeightsLogTarget,
              "could not write the manifest verification marker: " + ok.error().display());
  }
}

// Hashes from the descriptor's current offset to the end of the file, so the caller passes one
// that has not been read from yet. It is neither rewound nor closed here.
WeightsResult<std::string> hash_open_file_with_progress(int fd, const std::string& shown,
                                                        const HashProgress& progress) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; read-ahead helps
  std::vector<std::uint8_t> buffer(kHashBufferBytes);
  crypto::Sha256 sha;
  while (true) {
    // Zero bytes are reported before each read so that the callback can stop the work; the bytes
    // read follow in a second call. An empty file thus gets one call, with 0.
    if (auto ok = progress(0); !ok) return std::unexpected(ok.error());
    const ssize_t n = fs::read_some(fd, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(WeightsError::io_errno("read " + shown, errno));
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (auto ok = progress(static_cast<std::uint64_t>(n)); !ok) return std::unexpected(ok.error());
  }
  const auto digest = sha.finish();
  return crypto::hex(digest);
}

WeightsResult<std::string> hash_file_with_progress(const std::filesystem::path& path,
                                                   const HashProgress& progress) {
  // Asked before the file is opened, so a transfer already cancelled opens nothing.
  if (auto ok = progress(0); !ok) return std::unexpected(ok.error());
  auto place = open_repo_place(path);
  if (!place) return std::unexpected(WeightsError::io("open " + path.string(), place.error().code));
  auto fd = place->repo.open_resolved(place->rel, O_RDONLY, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!fd) return std::unexpected(WeightsError::io("open " + path.string(), fd.error().code));
  return hash_open_file_with_progress(fd->get(), path.string(), progress);
}

// Stops at the first file that fails. No marker is written then, and one already there stays as it
// was.
WeightsResult<void> verify_weights_files(const std::filesystem::path& marker_dir,
                                         const std::filesystem::path& files_dir,
                                         const WeightsManifest& manifest, std::string_view node_id,
                                         bool force, const HashProgress& progress) {
  if (auto ok = check_weights_manifest_paths(manifest); !ok) {
    return std::unexpected(WeightsError::invalid_input(ok.error()));
  }
  if (!check_weights_manifest_consistency(manifest)) {
    return std::unexpected(WeightsError::invalid_input(
        "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model "
        "through Models -> Import"));
  }
  // `force` skips only this shortcut: the manifest checks above still apply and a new marker is
  // still written at the end. When the marker is accepted, `progress` is not called.
  if (!force && is_weights_marker_current(marker_dir, manifest, files_dir)) return {};

  const auto started = std::chrono::steady_clock::now();
  const auto files = open_weights_files(files_dir);
  std::optional<fs::LinkResolver> links;
  if (files) links.emplace(weights_links(*files));
  std::vector<FileIdentity> hashed;
  hashed.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    if (auto ok = validate_canonical_relative_path(f.path, "weights manifest file path"); !ok) {
      return std::unexpected(WeightsError::invalid_input(ok.error()));
    }
    const auto missing = [&] {
      return std::unexpected(WeightsError::mismatch("missing file \"" + f.path + "\""));
    };
    // Asked for each file before it is looked up, so a cancellation takes effect between files
    // too.
    if (auto ok = progress(0); !ok) return std::unexpected(ok.error());
    // Opened once, beneath the repository, never blocking: what is hashed is what was checked.
    if (!files) return missing();
    auto resolved = links->resolve(files->file_rel(f.path));
    if (!resolved) return missing();
    auto fd = files->repo.open_file(resolved->rel, O_RDONLY);
    const std::string shown = (files_dir / f.path).string();
    if (!fd) {
      const auto& code = fd.error().code;
      // These codes count as a missing file, a mismatch that is tagged as a transfer problem. Any
      // other, such as permission denied, is an I/O error and is tagged as a disk problem.
      if (code == std::errc::no_such_file_or_directory || code == fs::TreeErrc::kNotRegularFile ||
          code == fs::TreeErrc::kLinkInPath || code == std::errc::is_a_directory) {
        return missing();
      }
      return std::unexpected(WeightsError::io("open " + shown, code));
    }
    struct ::stat st {};
    // The status comes from the open descriptor, not from the path, so a file renamed over the
    // path later cannot take the place of the one being checked.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
    // Checked before hashing, so a file cut short fails at once instead of after a long read.
    if (static_cast<std::uint64_t>(st.st_size) != f.size) {
      return std::unexpected(
          WeightsError::mismatch("file \"" + f.path + "\" has " + std::to_string(st.st_size) +
                                 " bytes, the manifest declares " + std::to_string(f.size)));
    }
    auto digest = hash_open_file_with_progress(fd->get(), shown, progress);
    if (!digest) return std::unexpected(digest.error());
    // Compared character by character, so a manifest digest in upper-case letters does not match.
    if (*digest != f.sha256) {
      return std::unexpected(
          WeightsError::mismatch("file \"" + f.path + "\" content does not match its sha256"));
    }
    // Written to while it was read: the digest says nothing about what the file holds now.
    struct ::stat after {};
    // `st` was taken before the first read, so the comparison spans the whole hashing.
    if (::fstat(fd->get(), &after) != 0 || file_identity_of(after) != file_identity_of(st)) {
      return std::unexpected(
          WeightsError::mismatch("file \"" + f.path + "\" changed while it was verified"));
    }
    // One identity per manifest entry, in manifest order, as the marker writer pairs them by
    // position.
    hashed.push_back(file_identity_of(st));
  }
  log::info(kWeightsLogTarget, "verified " + std::to_string(manifest.files.size()) + " files (" +
                                   std::to_string(manifest.total_size) +
                                   " bytes) against manifest " +
                                   manifest.root_sha256.substr(0, 12) + " in " +
                                   format_elapsed(std::chrono::steady_clock::now() - started));
  // The files are proven by now, so the verification succeeds even when the marker cannot be
  // written.
  write_weights_marker_or_warn(marker_dir, files_dir, manifest, node_id, hashed);
  return {};
}

}  // namespace zorv::cache
