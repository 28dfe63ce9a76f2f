// Resumable copies of import files into a staging folder, the removal of what an earlier attempt
// left in the way, and the size of a destination tree. Blocking: run on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cache/activity.h"
#include "cache/disk_reservation.h"
#include "cache/weights_verify.h"
#include "common/fs/tree_dir.h"
#include "import/operation.h"

namespace zorv::model_import {

inline constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

// One page-aligned buffer of kCopyChunkBytes, for a copy or a hashing pass.
struct ChunkBuffer {
  ChunkBuffer() : data(static_cast<char*>(std::aligned_alloc(4096, kCopyChunkBytes))) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~ChunkBuffer() { std::free(data); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  char* data;
};

template <class T>
using ImportResultOf = std::expected<T, ImportError>;

// Where a copy reports its bytes and learns that it should stop.
struct CopyStep {
  const ImportOperation* operation = nullptr;         // its cancelled flag stops the copy
  const staging::ActivityRecord* activity = nullptr;  // none: nothing is reported
  std::string phase;                                  // the activity's phase text
  std::uint64_t total_bytes = 0;                      // the phase's total, for the progress cap
};

// A staged file whose bytes are not the ones the plan hashed; `how` says how it was staged
// ("copied", "linked", "moved").
ImportError planned_digest_mismatch(std::string_view how, const std::filesystem::path& target);

// Reports `bytes` (when any) to the activity, then answers Cancelled once the operation is.
ImportResultOf<void> copy_step_check(const CopyStep& step, std::uint64_t bytes);

// Removes whatever is at `path` (a folder with everything below it, a link itself); a missing
// entry is fine. No link on the way to it is followed.
ImportResultOf<void> remove_stale_import_entry(const std::filesystem::path& path);

// Copies the file `source_rel` of the import source `source` to `target` (in a staging folder),
// keeping what an earlier attempt already wrote there. Links on `source_rel` are resolved by the
// worker inside the source folder (an absolute one only when it names a place below it): a link
// that leads out of it, or a FIFO, socket or device where the file was, is refused before anything
// is opened for reading. Whatever stands at `target` other than a regular file (a link, a FIFO) is
// removed, never written through. With `expected_sha256` the whole file is checked against it
// (the kept prefix is read once more); without one, a kept prefix is checked against the source's
// name when that name is a blob digest (SHA-256, or a git blob SHA-1), and copied afresh
// otherwise. Each 1 MiB chunk checks the cancellation and the disk floor, and consumes the
// reservation. The target's data is on stable storage when this returns; the answer is the
// identity the finished target had when its digest was checked.
ImportResultOf<cache::FileIdentity> resumable_copy_file(
    const fs::TreeDir& source, std::string_view source_rel, const std::filesystem::path& target,
    std::uint64_t planned_size, const CopyStep& step, cache::DiskReservation& reservation,
    std::optional<std::string_view> expected_sha256);

// The total length of the regular files below `folder`, at most 16 levels down; links are neither
// counted nor followed.
ImportResultOf<std::uint64_t> verify_destination_tree(const std::filesystem::path& folder);

}  // namespace zorv::model_import
