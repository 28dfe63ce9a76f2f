// What an import finds at its destination in the primary hub before it writes: nothing, the same
// model already complete (the import is then idempotent), or something it must not touch.
// Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "import/operation.h"
#include "import/probe_response.h"
#include "import/resumable_copy.h"

namespace zorv::model_import {

// The destination an import writes or verifies: `hf_repo`, `revision` and `size_bytes` are used.
using ImportTarget = ProbeRepository;

struct DestinationAbsent {
  bool operator==(const DestinationAbsent&) const = default;
};
struct DestinationPresent {
  std::uint64_t size_bytes = 0;
  bool operator==(const DestinationPresent&) const = default;
};
struct DestinationConflict {
  std::string text;
  bool operator==(const DestinationConflict&) const = default;
};
using DestinationState = std::variant<DestinationAbsent, DestinationPresent, DestinationConflict>;

// Owned, complete, at the target's revision and of the target's size: Present. A raw (private)
// model also needs coherent metadata and a current verification marker. Only a failure to
// measure a hub destination is an error.
ImportResultOf<DestinationState> inspect_import_destination(
    const std::filesystem::path& destination, const ImportTarget& target, bool raw);

// An import that finds its model in place already finishes the clean-up of the publication that
// put it there, which a kill may have cut short: the records left beside the revision's staging
// folder, once that folder is gone (drop_orphan_staging_records). `state` is passed through.
ImportResultOf<DestinationState> settle_present_destination(
    ImportResultOf<DestinationState> state, const std::filesystem::path& destination,
    std::string_view revision);

// After a move found its model already in place: removes the source folder (nothing when it is
// gone already).
ImportResultOf<void> remove_source_after_idempotent_move(const std::filesystem::path& path,
                                                         const ImportOperation* operation);

}  // namespace zorv::model_import
