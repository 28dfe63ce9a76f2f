/*
 * Checks and runs the commands that probe, import, cancel and clean up model folders. Tree walks
 * run on the blocking pool, while an import runs as a detached task that outlives the command
 * which started it. Running imports are kept in a registry reached only through its update call;
 * commands take a shared pointer out of it and then wait without holding its mutex. A probe
 * supplies the plan that an import or a cleanup must send back as expected, and that plan is
 * checked before work begins. Cleanups take turns through an async mutex.
 */
#include "modules/model_import/model_import_module.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <set>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "core/cache_roots.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "import/cleanup.h"
#include "import/engine.h"
#include "import/request_checks.h"
#include "import/source.h"

namespace zorv::model_import {

namespace {

// Raised when the command that owns it is dropped: the probe's walk then stops at its next entry
// instead of reading a tree nobody waits for.
class ProbeAbandonFlag {
 public:
  ProbeAbandonFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~ProbeAbandonFlag() { flag_->store(true); }
  // Not copyable, because the destructor raises the flag: a copy going away would stop a probe
  // that is still wanted.
  ProbeAbandonFlag(const ProbeAbandonFlag&) = delete;
  ProbeAbandonFlag& operator=(const ProbeAbandonFlag&) = delete;

  // The returned check shares ownership of the flag, so it stays valid on the pool after the
  // command's frame, and this object with it, is gone.
  ImportCancelCheck check() const {
    return [flag = flag_]() -> std::expected<void, ModuleError> {
      if (flag->load()) return std::unexpected(ModuleError::failed("model folder probe abandoned"));
      return {};
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// None without a manifest file; a broken one is the command's error, never read as none.
std::expected<std::optional<Manifest>, ModuleError> read_manifest_or_none(
    const std::filesystem::path& path) {
  auto manifest = read_node_manifest_if_present(path);
  if (!manifest) return std::unexpected(ModuleError::failed(std::move(manifest.error())));
  return std::move(*manifest);
}

boost::json::array id_array(const std::vector<std::string>& ids) {
  boost::json::array out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

// The checks run in order and the first failure is the answer. They cover the fields common to all
// sources first, then the rules that depend on the kind of source.
std::expected<void, ModuleError> check_import_request(const ImportModelFolderPayload& request) {
  if (auto ok = check_operation_id(request.operation_id); !ok) return ok;
  if (auto ok = check_request_path(request.path); !ok) return ok;
  // An exact comparison: if the preflight returned /models/a, a request for /models/a/ is refused,
  // even though both name the same folder.
  if (request.path != request.expected.canonical_path) {
    return std::unexpected(
        ModuleError::bad_payload("path must equal the canonical path returned by the preflight"));
  }
  if (auto ok = validate_expected_repositories(request.expected); !ok) return ok;
  if (auto ok =
          validate_expected_import_plan(request.expected, request.selected_unit_ids, request.mode);
      !ok) {
    return ok;
  }
  if (request.expected.kind == ImportSourceKind::kRawWeights) {
    if (!request.slug) {
      return std::unexpected(ModuleError::bad_payload("slug is required for raw weights"));
    }
    // A slug counts as normalized when the rule maps it to itself; another spelling is refused
    // instead of being changed silently. The length is tested first, so an oversized text never
    // reaches the rule.
    if (request.slug->size() > kMaxSlugBytes ||
        suggest_model_slug(*request.slug) != *request.slug) {
      return std::unexpected(
          ModuleError::bad_payload("slug must already be normalized by the private model rule"));
    }
    // The digest is optional for raw weights, and only its form is checked here, not whether it
    // matches the files.
    if (request.expected_root_sha256 && !is_lowercase_sha256(*request.expected_root_sha256)) {
      return std::unexpected(
          ModuleError::bad_payload("expectedRootSha256 must be a lowercase sha256 digest"));
    }
  } else if (request.slug || request.expected_root_sha256) {
    // Either field alone is enough for refusal, since both belong to raw weights only.
    return std::unexpected(ModuleError::bad_payload(
        "Hugging Face imports require their probed repository plan and no slug"));
  }
  return {};
}

// The registry is held by shared pointer because the detached import task receives it too and can
// run on after the command that started it.
ModelImportModule::ModelImportModule(bool process_runtime)
    : process_runtime_(process_runtime),
      operations_(std::make_shared<ImportOperationRegistry>()),
      cleanup_lock_(async::AsyncMutex::create()) {}

ModuleStatus ModelImportModule::status(const ModuleContext& ctx) {
  if (process_runtime_) {
    return {std::string(kName), false, std::string(kModelImportUnavailableDetail)};
  }
  // Imports write into the primary cache: not into one that another worker holds.
  if (auto paths = read_manifest_cache_paths(ctx.manifest_path); paths) {
    if (auto refused = cache_root_refusal(paths->primary.host_path)) {
      return {std::string(kName), false, std::move(*refused)};
    }
  }
  return {std::string(kName), true, std::string(kModelImportAvailableDetail)};
}

boost::asio::awaitable<HandlerResult> ModelImportModule::probe_model_folder(Call call) {
  auto payload = read_import_payload<ProbeModelFolderPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // Lives in the coroutine's frame, so dropping the command destroys it and raises the flag that
  // the job's check reads. A normal return raises it as well, but by then the walk is over.
  const ProbeAbandonFlag abandon;
  // The walk reads the whole tree: it runs on the blocking pool and owns what it reads.
  auto job = async::blocking(
      async::shares::model_import(),
      [ctx = call.ctx, path = std::move(payload->path), cancel = abandon.check()] {
        // Read inside the job because it is file access. An absent manifest is passed on as an
        // empty optional; only a broken one ends the probe here.
        auto manifest = read_manifest_or_none(ctx->manifest_path);
        if (!manifest) {
          return ProbeResult<ProbeModelFolderResponse>(std::unexpect, std::move(manifest.error()));
        }
        return validate_import_source(*manifest, path, cancel);
      });
  auto answer = co_await std::move(job);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return to_json(*answer);
}

// Repeating a request is allowed: the same operation id with an equal plan joins the running
// import and waits for its result, so a client that lost its connection can ask again without
// starting a second one.
boost::asio::awaitable<HandlerResult> ModelImportModule::import_model_folder(Call call) {
  auto payload = read_import_payload<ImportModelFolderPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto ok = check_import_request(*payload); !ok)
    co_return std::unexpected(std::move(ok.error()));

  // Registration under one hold of the mutex: two imports cannot both register.
  struct Registered {
    ImportOperationPtr op;
    bool started = false;
    std::optional<ImportError> refused;
  };
  // Copied out first, because the payload may be moved into the operation below while the id is
  // still needed as the registry key and for the task.
  const std::string operation_id = payload->operation_id;
  auto registered = operations_->update([&](auto& ops) {
    Registered out;
    if (auto it = ops.find(operation_id); it != ops.end()) {
      // The whole request is compared, not just the id. While A runs, A with the same plan joins
      // it, A with other units selected is refused, and so is any other id B.
      if (it->second->request() == *payload) {
        out.op = it->second;
      } else {
        out.refused = ImportError::rejected("model import operation " + operation_id +
                                            " is already running with a different plan");
      }
      return out;
    }
    // The id was not found, so any entry here is a different import. This keeps the registry at
    // one operation at most.
    if (!ops.empty()) {
      out.refused = ImportError::rejected("model import operation " + ops.begin()->first +
                                          " is already active on this node");
      return out;
    }
    // The only path that moves the payload, reached after the comparisons that read it.
    out.op = std::make_shared<ImportOperation>(std::move(*payload));
    ops.emplace(operation_id, out.op);
    out.started = true;
    return out;
  });
  if (registered.refused) co_return std::unexpected(registered.refused->to_module_error());
  // A joining request has started false and skips this, so each operation gets one task.
  if (registered.started) {
    // Nobody owns the task: the operation runs on when this command is dropped, until it ends or
    // the session's end hook cancels it.
    const auto ex = co_await boost::asio::this_coro::executor;
    async::spawn(async::unstranded(ex),
                 run_model_import_task(operation_id, call.ctx, registered.op, operations_),
                 "model import");
  }
  // The starter and those who joined wait alike; dropping one of them ends only its own wait.
  auto waiting = wait_import_operation_finished(registered.op);
  auto result = co_await std::move(waiting);
  if (!result) co_return std::unexpected(result.error().to_module_error());
  co_return std::move(*result);
}

boost::asio::awaitable<HandlerResult> ModelImportModule::cancel_model_import(Call call) {
  auto payload = read_import_payload<CancelModelImportPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto ok = check_operation_id(payload->operation_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // The lookup copies the shared pointer out, which keeps the operation alive during the wait
  // below even if its registry entry goes away.
  ImportOperationPtr op = operations_->update([&](auto& ops) -> ImportOperationPtr {
    const auto it = ops.find(payload->operation_id);
    return it == ops.end() ? nullptr : it->second;
  });
  boost::json::object reply;
  reply.emplace("operationId", payload->operation_id);
  // An id that is not registered is not an error: the reply says that nothing was stopped.
  if (!op) {
    reply.emplace("stopped", false);
    co_return reply;
  }
  cancel_import_operation(*op);
  auto waiting = wait_import_operation_finished(op);
  (void)co_await std::move(waiting);
  // The operation's own result is discarded. True means that it is over, also when it had
  // completed before the cancellation took effect.
  reply.emplace("stopped", true);
  co_return reply;
}

boost::asio::awaitable<HandlerResult> ModelImportModule::delete_model_folder_units(Call call) {
  auto payload = read_import_payload<DeleteModelFolderUnitsPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto ok = check_request_path(payload->path); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (payload->path != payload->expected.canonical_path) {
    co_return std::unexpected(ModuleError::bad_payload(
        "path must equal the canonical path returned by the cleanup probe"));
  }
  // A referenced source is read-only for this module, so the request is refused before the lock is
  // taken or the tree is touched.
  if (payload->expected.source_ownership == SourceOwnership::kReferenced) {
    co_return std::unexpected(ModuleError::bad_payload(std::string(kReferencedReadOnlyReason)));
  }
  if (auto ok = validate_expected_repositories(payload->expected); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // A cleanup has no import mode, so the plan check gets none.
  if (auto ok = validate_expected_import_plan(payload->expected, payload->selected_unit_ids,
                                              std::nullopt);
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Taken after the request checks, so an invalid request does not wait behind a running cleanup.
  // Waiting suspends the coroutine and occupies no pool thread.
  auto locking = cleanup_lock_->lock();
  auto held = co_await std::move(locking);
  // The walk and the removals read and change the tree: they run on the blocking pool and own
  // what they use; the lock is held until they are over, even when this command is dropped.
  auto request = std::make_shared<const DeleteModelFolderUnitsPayload>(std::move(*payload));
  // The lock is released with the last copy of this pointer. The job captures one, so destroying
  // this frame alone cannot let the next cleanup in.
  auto guard = std::make_shared<async::AsyncMutex::Guard>(std::move(held));
  auto job =
      async::blocking(async::shares::model_import(),
                      [ctx = call.ctx, request, guard]() -> CleanupOutcome<CleanupResult> {
                        const auto read = read_manifest_or_none(ctx->manifest_path);
                        if (!read) return std::unexpected(read.error());
                        const std::optional<Manifest>& manifest = *read;
                        // A set gives the cleanup functions lookup by id and folds repeated ids
                        // into one.
                        const std::set<std::string> selected(request->selected_unit_ids.begin(),
                                                             request->selected_unit_ids.end());
                        if (request->expected.kind == ImportSourceKind::kRawWeights) {
                          return cleanup_raw_model_source(manifest, *request, selected);
                        }
                        return cleanup_model_folder_units(manifest, *request, selected);
                      });
  auto cleaned = co_await std::move(job);
  if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
  boost::json::object reply;
  // Units removed now and units found already gone are listed apart, so repeating a cleanup can be
  // told from the first run.
  reply.emplace("deletedUnitIds", id_array(cleaned->deleted_unit_ids));
  reply.emplace("alreadyAbsentUnitIds", id_array(cleaned->already_absent_unit_ids));
  co_return reply;
}

boost::asio::awaitable<void> ModelImportModule::on_session_end() {
  // The operations are copied out under the mutex because the callback is synchronous and cannot
  // wait. The shared pointers keep them alive while the loops below run.
  auto running = operations_->update([](auto& ops) {
    std::vector<ImportOperationPtr> out;
    out.reserve(ops.size());
    for (const auto& [id, op] : ops) out.push_back(op);
    return out;
  });
  // All are cancelled before any is waited for, so they wind down together.
  for (const auto& op : running) cancel_import_operation(*op);
  // The hook returns only once every copied operation has finished, so these imports do not run on
  // past it. Their results are dropped here; commands still waiting on them get their own.
  for (const auto& op : running) {
    auto finished = wait_import_operation_finished(op);
    co_await std::move(finished);
  }
}

}  // namespace zorv::model_import
