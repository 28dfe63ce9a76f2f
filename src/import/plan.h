// The plan of one hub repository found in an import source: the files of its active snapshot, the
// importable units they form (one per GGUF quantisation, or the whole repository), whether the
// repository folder holds exactly what the plan lists, the modes it allows, and the stable unit
// ids. Also the size arithmetic every probe shares: sizes stay below 2^53.
#pragma once

#include <re2/re2.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/module.h"
#include "import/operation.h"
#include "import/probe_fs.h"
#include "import/probe_response.h"

namespace zorv::model_import {

// Directory levels any walk reads below its root (the root is level 0).
inline constexpr unsigned kMaxWalkDepth = 16;
inline constexpr std::size_t kMaxRepositoryUnits = 2048;

template <class T>
using ProbeResult = std::expected<T, ModuleError>;

// total + size, or "source size overflow" / "source size exceeds the protocol's safe integer
// range" when the sum reaches 2^53.
ProbeResult<std::uint64_t> add_source_size(std::uint64_t total, std::uint64_t size);

// SHA-256 over the 33-byte namespace and the four fields, each behind its 8-byte big-endian
// length; 64 lowercase hexadecimal characters.
std::string import_unit_id(std::string_view kind_word, std::string_view subject,
                           std::string_view revision, std::string_view key);

// The quantisation pattern, compiled once and shared.
const RE2& gguf_quant_regex();
// The label of a GGUF file: the rightmost quantisation token of its stem that starts at a token
// start and ends at the stem's end or before "-", "." or "_"; the stem when there is none.
std::string gguf_quant_label(std::string_view relative_path);

// Classes of snapshot files, by the file name in ASCII lower case.
enum class SnapshotFileClass { kQuantisation, kProjector, kOtherWeights, kShared };
SnapshotFileClass classify_snapshot_file(std::string_view relative_path);
bool is_gguf_file_name(std::string_view relative_path);     // ends with ".gguf"
bool is_mmproj_file_name(std::string_view relative_path);   // a ".gguf" starting with "mmproj"
bool is_weights_file_name(std::string_view relative_path);  // .safetensors, .bin, .pt, .pth

struct SnapshotFile {
  std::string relative_path;  // below the snapshot folder, "/"-separated
  std::string path;           // the file, or for a link its resolved target
  std::uint64_t size = 0;
  bool on_primary_filesystem = false;
  bool operator==(const SnapshotFile&) const = default;
};

// Shared by one snapshot walk.
struct SnapshotLinkState {
  // Resolved link targets; the texts belong to the ProbeFs the walk reads through.
  std::unordered_set<std::string_view> targets;
  bool has_absolute_symlink = false;
  bool links_outside_repository = false;
};

struct GgufQuantGroup {
  std::string group_key;
  std::string label;
  std::vector<std::size_t> files;  // indexes into the snapshot files, sorted by path
  std::uint64_t weight_bytes = 0;
};

// One unit of a plan and the snapshot files it takes (sorted indexes, no repeats).
struct PlannedUnit {
  std::string id;
  std::vector<std::size_t> files;
  bool operator==(const PlannedUnit&) const = default;
};

struct RepositoryPlan {
  std::filesystem::path source_root;  // the canonical selected source folder
  std::filesystem::path repository_folder;
  ProbeRepository repository;
  std::vector<SnapshotFile> files;
  std::vector<ProbeImportUnit> units;   // in unit order
  std::vector<PlannedUnit> unit_files;  // parallel to `units`
  bool operator==(const RepositoryPlan&) const = default;
};

// Everything build_import_plan is given about a repository.
struct PlanInputs {
  std::string hf_repo;
  std::string revision;
  std::filesystem::path repository_folder;
  std::filesystem::path source_root;  // the canonical selected source folder
  dev_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::kExternal;
  std::uint64_t repository_size = 0;         // the folder's total from the source walk
  bool folder_has_absolute_symlink = false;  // from the source walk
};

// Plans one repository. Reads names, metadata and links only, through `fs` (shared with the
// source walk of the same probe, so nothing is read twice).
ProbeResult<RepositoryPlan> build_import_plan(const PlanInputs& in, ProbeFs& fs,
                                              const ImportCancelCheck& cancel);
// The same through a view of its own.
ProbeResult<RepositoryPlan> build_import_plan(const PlanInputs& in,
                                              const ImportCancelCheck& cancel);

// Appends the files below `dir` (a folder of the snapshot `snapshot_root`) at `depth`.
ProbeResult<void> walk_snapshot_files(ProbeFs& fs, const std::string& dir,
                                      const std::string& snapshot_root,
                                      const std::string& repository_folder,
                                      const std::string& source_root, dev_t primary_device,
                                      unsigned depth, SnapshotLinkState& state,
                                      std::vector<SnapshotFile>& files,
                                      const ImportCancelCheck& cancel);

// True when the blobs folder holds something no snapshot link resolves to.
ProbeResult<bool> inspect_repository_blobs(ProbeFs& fs, const std::string& folder,
                                           const std::unordered_set<std::string_view>& link_targets,
                                           unsigned depth, const ImportCancelCheck& cancel);

}  // namespace zorv::model_import
