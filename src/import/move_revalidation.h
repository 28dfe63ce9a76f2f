// Before a move of a hub source takes anything away, the source must still be what the probe
// described, apart from repositories that an earlier attempt of the same move already took.
// Reads only; blocks (run it on the blocking pool).
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "core/manifest.h"
#include "import/operation.h"
#include "import/plan.h"
#include "import/probe_response.h"

namespace zorv::model_import {

// A selected repository an earlier attempt already moved away: verified at its destination.
struct ConsumedRepository {
  ProbeRepository repository;
  bool operator==(const ConsumedRepository&) const = default;
};

// One selected repository: still in the source (re-planned) or consumed.
using MoveWorkItem = std::variant<RepositoryPlan, ConsumedRepository>;

// The selected repositories in the probe's order, or the first rule the source breaks.
ProbeResult<std::vector<MoveWorkItem>> revalidate_move_source(
    const std::optional<Manifest>& manifest, const ImportModelFolderPayload& request,
    const ImportCancelCheck& cancel);

}  // namespace zorv::model_import
