// The executable's digest kept between starts: hashing the whole executable is the longest step
// of a start, and a file whose device, inode, size and change time are those of the last start is
// the file that start hashed (any write, rename, chmod or replacement moves the change time or the
// inode, and the change time cannot be set from user space).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs/fs.h"

namespace zorv {

struct ExecutableStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const ExecutableStamp&) const = default;
};

ExecutableStamp executable_stamp(const struct stat& st);

struct ArtifactRecord {
  ExecutableStamp stamp;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const ArtifactRecord&) const = default;
};

// Nothing for anything but a complete record with a well-formed digest.
std::optional<ArtifactRecord> decode_artifact_record(std::string_view text);
std::string encode_artifact_record(const ArtifactRecord& record);

// "worker-artifact.json" in the runtime directory.
std::filesystem::path artifact_record_path(const std::filesystem::path& runtime_dir);

struct RecordedDigest {
  std::string sha256;
  bool hashed = false;  // the record did not match: the file was read and the record rewritten
  std::optional<fs::Error> record_error;  // the record could not be rewritten
};

// Blocking. The digest of `executable` (opened once; its open or read error is the result's),
// taken from the record at `record_path` when that record is ours (a regular file of mode 0600
// owned by root or this user, not a link) and names the opened file's stamp; otherwise the file
// is hashed and the record replaced atomically (unless the file changed within the current tick of
// the clock that stamps changes, when a further change could keep the stamp).
fs::Result<RecordedDigest> recorded_artifact_digest(const std::filesystem::path& executable,
                                                    const std::filesystem::path& record_path);

}  // namespace zorv
