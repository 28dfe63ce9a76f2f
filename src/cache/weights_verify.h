// Verification of a snapshot against its weights manifest, and the verification marker that lets a
// later check compare sizes and modification times instead of hashing again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cache/weights_manifest.h"
#include "common/json/read.h"
#include "core/error_report.h"

namespace zorv::cache {

inline constexpr std::string_view kWeightsLogTarget = "gpu_zorvane_worker::modules::weights";
// 3 records each file's inode and change time beside its size and modification time; a marker of
// an earlier version proves nothing, so its files are hashed again.
inline constexpr std::uint32_t kVerificationMarkerVersion = 3;
inline constexpr std::size_t kMarkerMaxManifestFiles = 100'000;
inline constexpr std::uint64_t kManifestSizeLimit = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kHashBufferBytes = std::size_t{1} << 20;

// The failure of a weights check; its kinds in the order callers classify them.
struct WeightsError {
  enum class Kind {
    kInvalidInput,
    kUnusable,
    kMismatch,
    kOther,
    kSerialisation,
    kRefused,
    kCancelled,
    kTaskFailure,
    kIo,
  };
  Kind kind = Kind::kOther;
  std::string text;      // the message, the serialiser's or panic text, or the I/O label
  std::error_code code;  // kIo only

  static WeightsError invalid_input(std::string t) {
    return {Kind::kInvalidInput, std::move(t), {}};
  }
  static WeightsError unusable(std::string t) { return {Kind::kUnusable, std::move(t), {}}; }
  static WeightsError mismatch(std::string t) { return {Kind::kMismatch, std::move(t), {}}; }
  static WeightsError cancelled() { return {Kind::kCancelled, {}, {}}; }
  static WeightsError task_failure(std::string t) { return {Kind::kTaskFailure, std::move(t), {}}; }
  static WeightsError io(std::string label, std::error_code ec) {
    return {Kind::kIo, std::move(label), ec};
  }
  static WeightsError io_errno(std::string label, int err) {
    return io(std::move(label), std::error_code(err, std::system_category()));
  }
  std::string display() const;
};

template <class T>
using WeightsResult = std::expected<T, WeightsError>;

// The error-report tag under which a verification failure is filed: none for invalid input,
// serialisation, refusal and cancellation; "model.transfer" for a mismatch; "unhandled" for a
// failed task; "storage.disk" otherwise.
std::optional<ErrorReportTag> classify_weights_error(const WeightsError& error);

// What a file was when its bytes were hashed. A write moves the change time even when the
// modification time is put back afterwards, and a file swapped in has another inode.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity_of(const struct ::stat& st);

// The device is left out of the marker: network and FUSE mounts get a new one at every mount,
// while inode and change time already tell one file from another on the same disk.
struct MarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const MarkerFile&) const = default;
};

constexpr auto json_record(json::Tag<MarkerFile>) {
  return json::record<MarkerFile>("MarkerFile", json::Unknown::kIgnore,
                                  json::field("path", &MarkerFile::path, json::kRequired),
                                  json::field("size", &MarkerFile::size, json::kRequired),
                                  json::field("mtime_ns", &MarkerFile::mtime_ns, json::kRequired),
                                  json::field("ctime_ns", &MarkerFile::ctime_ns, json::kRequired),
                                  json::field("inode", &MarkerFile::inode, json::kRequired));
}

struct VerificationMarker {
  std::uint32_t version = kVerificationMarkerVersion;
  WeightsManifest manifest;
  std::uint64_t verified_at = 0;
  std::string node_id;
  std::vector<MarkerFile> files;
  bool operator==(const VerificationMarker&) const = default;
};

constexpr auto json_record(json::Tag<VerificationMarker>) {
  using V = VerificationMarker;
  return json::record<V>("VerificationMarker", json::Unknown::kIgnore,
                         json::field("version", &V::version, json::kRequired),
                         json::field("manifest", &V::manifest, json::kRequired),
                         json::field("verified_at", &V::verified_at, json::kRequired),
                         json::field("node_id", &V::node_id, json::kRequired),
                         json::field("files", &V::files, json::kRequired));
}

// The manifest as JSON with its keys in wire order.
boost::json::value write_weights_manifest_json(const WeightsManifest& manifest);
// Compact JSON text of a marker.
std::string write_verification_marker_text(const VerificationMarker& marker);
// The marker text parsed; none for anything that is not a marker (fields given twice included).
std::optional<VerificationMarker> parse_verification_marker(std::string_view text);

// `dir` with ".zorv.manifest.ok" appended to its final name, beside it.
std::filesystem::path build_weights_marker_path(const std::filesystem::path& dir);

// Modification time in ns since the epoch, saturated at 2^63-1, 0 before the epoch.
std::uint64_t mtime_ns_of(const struct ::stat& st);
// The same for the change time.
std::uint64_t ctime_ns_of(const struct ::stat& st);

std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& marker_dir);
bool match_verification_marker(const VerificationMarker& marker, const WeightsManifest& manifest,
                               const std::filesystem::path& files_dir);
bool is_weights_marker_current(const std::filesystem::path& marker_dir,
                               const WeightsManifest& manifest,
                               const std::filesystem::path& files_dir);
// Writes the marker for `hashed`, the identity each manifest file had when its bytes were hashed
// (in manifest order): a file that is no longer that file fails the write, so the marker never
// vouches for bytes nobody read.
WeightsResult<void> write_weights_marker(const std::filesystem::path& marker_dir,
                                         const std::filesystem::path& files_dir,
                                         const WeightsManifest& manifest, std::string_view node_id,
                                         std::span<const FileIdentity> hashed);
void write_weights_marker_or_warn(const std::filesystem::path& marker_dir,
                                  const std::filesystem::path& files_dir,
                                  const WeightsManifest& manifest, std::string_view node_id,
                                  std::span<const FileIdentity> hashed);

// Called with 0 before the open and before each read (a cancellation check), and with the byte
// count after each read; an error stops the hashing with it.
using HashProgress = std::function<WeightsResult<void>(std::uint64_t bytes)>;
// The file is opened beneath its repository folder (open_repo_place), a link followed only while
// it stays inside it, and a FIFO, socket or device refused before it is opened for I/O.
WeightsResult<std::string> hash_file_with_progress(const std::filesystem::path& path,
                                                   const HashProgress& progress);
// The same for a file already open, from its current offset; `shown` names it in errors. The
// callback is called as above, except before the open.
WeightsResult<std::string> hash_open_file_with_progress(int fd, const std::string& shown,
                                                        const HashProgress& progress);

// The whole verification, on the calling thread: paths, consistency, the marker (unless forced),
// every file's status and digest, then a fresh marker.
WeightsResult<void> verify_weights_files(const std::filesystem::path& marker_dir,
                                         const std::filesystem::path& files_dir,
                                         const WeightsManifest& manifest, std::string_view node_id,
                                         bool force, const HashProgress& progress);

}  // namespace zorv::cache
