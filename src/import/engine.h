// One cmd:import_model_folder operation from start to outcome: the primary hub, the re-probe that
// must equal the approved answer (or, for a move of a hub source, the re-validation that accepts
// repositories an earlier attempt took), then repository by repository or the whole raw folder,
// and the idempotent verification when a retried move finds its source consumed. The detached
// task around it stores the reply, wakes the waiting commands and clears the activity.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/module.h"
#include "import/destination.h"
#include "import/operation.h"

namespace zorv::model_import {

// The engine: the outcome, or the error that ended the operation.
boost::asio::awaitable<ImportResultOf<ImportOutcome>> run_import_engine(ContextPtr ctx,
                                                                        ImportOperationPtr op);

// The detached task: runs the engine, stores the reply or the error in the operation, wakes every
// waiter, clears the operation's activity and leaves the registry (only when the entry there is
// still this operation).
boost::asio::awaitable<void> run_model_import_task(
    std::string operation_id, ContextPtr ctx, ImportOperationPtr op,
    std::shared_ptr<ImportOperationRegistry> registry);

// What a retry finds of a move whose source is gone. Blocking.
struct InterruptedMove {
  bool published = false;           // the staging folder was verified and published
  std::optional<std::string> kept;  // why a staging folder left by that move stays where it is
};
// A staging folder whose move record names `source`, the target's repository and revision holds
// the data of a move that crashed before its publication: when it holds the target's files (a hub
// repository of the probed size; a private model whose files all hash to its manifest) it is
// published as the destination. Nothing is removed when it does not match.
ImportResultOf<InterruptedMove> recover_interrupted_move(const std::filesystem::path& destination,
                                                         const ImportTarget& target, bool raw,
                                                         const std::string& source,
                                                         const std::string& node_id);

}  // namespace zorv::model_import
