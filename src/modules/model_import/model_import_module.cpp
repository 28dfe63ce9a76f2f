#include "modules/model_import/model_import_module.h"

#include <atomic>

#include "common/async/runtime.h"
#include "core/manifest.h"
#include "import/source.h"

namespace zorv::model_import {

namespace {

// Raised when the command that owns it is dropped: the probe's walk then stops at its next entry
// instead of reading a tree nobody waits for.
class ProbeAbandonFlag {
 public:
  ProbeAbandonFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~ProbeAbandonFlag() { flag_->store(true); }
  ProbeAbandonFlag(const ProbeAbandonFlag&) = delete;
  ProbeAbandonFlag& operator=(const ProbeAbandonFlag&) = delete;

  ImportCancelCheck check() const {
    return [flag = flag_]() -> std::expected<void, ModuleError> {
      if (flag->load()) return std::unexpected(ModuleError::failed("model folder probe abandoned"));
      return {};
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

ModelImportModule::ModelImportModule(bool process_runtime)
    : process_runtime_(process_runtime),
      operations_(std::make_shared<ImportOperationRegistry>()),
      cleanup_lock_(async::AsyncMutex::create()) {}

ModuleStatus ModelImportModule::status(const ModuleContext&) {
  if (process_runtime_) {
    return {std::string(kName), false, std::string(kModelImportUnavailableDetail)};
  }
  return {std::string(kName), true, std::string(kModelImportAvailableDetail)};
}

boost::asio::awaitable<HandlerResult> ModelImportModule::probe_model_folder(Call call) {
  auto payload = read_import_payload<ProbeModelFolderPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  const ProbeAbandonFlag abandon;
  // The walk reads the whole tree: it runs on the blocking pool and owns what it reads.
  auto job =
      async::blocking([ctx = call.ctx, path = std::move(payload->path), cancel = abandon.check()] {
        auto manifest = parse_node_manifest(ctx->manifest_path);
        const std::optional<Manifest> node_manifest =
            manifest ? std::optional<Manifest>(std::move(*manifest)) : std::nullopt;
        return validate_import_source(node_manifest, path, cancel);
      });
  auto answer = co_await std::move(job);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return to_json(*answer);
}

boost::asio::awaitable<void> ModelImportModule::on_session_end() {
  auto running = operations_->update([](auto& ops) {
    std::vector<ImportOperationPtr> out;
    out.reserve(ops.size());
    for (const auto& [id, op] : ops) out.push_back(op);
    return out;
  });
  // All are cancelled before any is waited for, so they wind down together.
  for (const auto& op : running) cancel_import_operation(*op);
  for (const auto& op : running) {
    auto finished = wait_import_operation_finished(op);
    co_await std::move(finished);
  }
}

}  // namespace zorv::model_import
