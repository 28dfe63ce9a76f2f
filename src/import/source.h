// Classification of an import source: whether a host folder may be imported from, what kind of
// folder it is (a hub cache, one hub repository, or raw weights) and who owns it, its walk, the
// plans of its repositories and the modes it allows: the probe answer. Reads only; blocks (run it
// on the blocking pool).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "import/operation.h"
#include "import/plan.h"
#include "import/probe_fs.h"
#include "import/probe_response.h"
#include "import/request_checks.h"

namespace zorv::model_import {

inline constexpr std::size_t kMaxHubRepositories = 512;
inline constexpr std::size_t kMaxSourceUnits = 2048;
inline constexpr std::size_t kMaxSlugBytes = 64;

// The totals of one walk of a folder tree.
struct SourceScanStats {
  std::uint64_t total_bytes = 0;  // below 2^53
  std::uint64_t file_count = 0;   // saturating
  bool on_primary_filesystem = true;
  bool has_absolute_symlink = false;
  bool operator==(const SourceScanStats&) const = default;
};

// One repository folder of a hub source.
struct HubRepositoryDir {
  std::string hf_repo;
  std::string revision;
  std::filesystem::path path;
  bool operator==(const HubRepositoryDir&) const = default;
};

// At most this many repositories of a hub are walked at once: the walks are mostly system calls,
// which on a warm cache scale with the cores, and a few keep a cold disk's queue full.
inline constexpr unsigned kMaxProbeWalkers = 8;
// The number of cores, up to kMaxProbeWalkers.
unsigned default_probe_walkers();

// The probe: request path checks, the canonical folder, the primary cache rules, ownership,
// protected trees, the kind, the walk, the plans and the modes. The first failure ends it.
// The repositories of a hub are walked by up to `walkers` threads at once (this one and jobs on
// the blocking pool), so `cancel` may be called from several threads at once; the answer and its
// failure are the same for any number of walkers. With `plans`, a hub's repository plans (files
// included) are kept there in answer order, for an import that goes on from the answer.
ProbeResult<ProbeModelFolderResponse> validate_import_source(
    const std::optional<Manifest>& manifest, std::string_view path, const ImportCancelCheck& cancel,
    unsigned walkers = default_probe_walkers(), std::vector<RepositoryPlan>* plans = nullptr);

// The model name a folder suggests: its last component lower-cased, runs of other characters
// as one "-", at most 64 bytes; "model" when nothing is left.
std::string suggest_model_slug(std::string_view text);

ProbeResult<bool> dir_has_hub_repositories(ProbeFs& fs, const std::string& folder,
                                           const ImportCancelCheck& cancel);
ProbeResult<HubRepositoryDir> parse_repository_dir(ProbeFs& fs, const std::string& folder);
ProbeResult<HubRepositoryDir> parse_repository_dir(const std::filesystem::path& folder);

// The totals of the tree under `root` (depth 0). A link must resolve to a regular file inside
// `source_root`; its target's size counts only with `count_link_targets`.
ProbeResult<SourceScanStats> scan_import_source(ProbeFs& fs, const std::string& root,
                                                const std::string& source_root,
                                                dev_t primary_device, bool count_link_targets,
                                                const ImportCancelCheck& cancel);
ProbeResult<SourceScanStats> scan_import_source(const std::filesystem::path& root,
                                                const std::filesystem::path& source_root,
                                                dev_t primary_device, bool count_link_targets,
                                                const ImportCancelCheck& cancel);
ProbeResult<void> walk_import_source(ProbeFs& fs, const std::string& dir, const std::string& root,
                                     const std::string& source_root, dev_t primary_device,
                                     bool count_link_targets, unsigned depth,
                                     SourceScanStats& stats, const ImportCancelCheck& cancel);

}  // namespace zorv::model_import
