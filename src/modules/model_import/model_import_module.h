// The model_import module: probes a model folder that already lies on the node
// (cmd:probe_model_folder), imports the units the operator chose into the primary cache, removes
// imported units from the source, and cancels a running import. Unavailable under the process
// engine runtime. Its import operations and its clean-up lock belong to the module object of one
// session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/async/mutex.h"
#include "common/json/read.h"
#include "core/module.h"
#include "import/cleanup.h"
#include "import/operation.h"
#include "import/probe_response.h"

namespace zorv::model_import {

// Payload of cmd:probe_model_folder.
struct ProbeModelFolderPayload {
  std::string path;
  bool operator==(const ProbeModelFolderPayload&) const = default;
};
constexpr auto json_record(json::Tag<ProbeModelFolderPayload>) {
  return json::record<ProbeModelFolderPayload>(
      "ProbeModelFolderPayload", json::Unknown::kDeny,
      json::field("path", &ProbeModelFolderPayload::path, json::kRequired));
}

// Payload of cmd:cancel_model_import.
struct CancelModelImportPayload {
  std::string operation_id;
  bool operator==(const CancelModelImportPayload&) const = default;
};
constexpr auto json_record(json::Tag<CancelModelImportPayload>) {
  return json::record<CancelModelImportPayload>(
      "CancelModelImportPayload", json::Unknown::kDeny,
      json::field("operationId", &CancelModelImportPayload::operation_id, json::kRequired));
}

// Reads a command's payload into its record; a failure is `BadPayload` with the reader's text.
template <class T>
std::expected<T, ModuleError> read_import_payload(const boost::json::value& payload) {
  auto r = json::read<T>(payload);
  if (!r) return std::unexpected(ModuleError::bad_payload(std::move(r.error().message)));
  return std::move(*r);
}

// The checks of cmd:import_model_folder that need nothing but the request, in their order.
std::expected<void, ModuleError> check_import_request(const ImportModelFolderPayload& request);

inline constexpr std::string_view kModelImportUnavailableDetail =
    "local model import unavailable in process runtime";
inline constexpr std::string_view kModelImportAvailableDetail =
    "local model-folder import available";

class ModelImportModule final : public TableModule<ModelImportModule> {
  boost::asio::awaitable<HandlerResult> probe_model_folder(Call call);
  boost::asio::awaitable<HandlerResult> import_model_folder(Call call);
  boost::asio::awaitable<HandlerResult> delete_model_folder_units(Call call);
  boost::asio::awaitable<HandlerResult> cancel_model_import(Call call);

 public:
  static constexpr std::string_view kName = "model_import";
  static constexpr Command kCommands[] = {
      {"cmd:probe_model_folder", &ModelImportModule::probe_model_folder},
      {"cmd:import_model_folder", &ModelImportModule::import_model_folder},
      {"cmd:delete_model_folder_units", &ModelImportModule::delete_model_folder_units},
      {"cmd:cancel_model_import", &ModelImportModule::cancel_model_import},
  };

  explicit ModelImportModule(bool process_runtime = false);

  ModuleStatus status(const ModuleContext& ctx) override;
  // Cancels every operation this session started, then waits for each to finish.
  boost::asio::awaitable<void> on_session_end() override;
  RepeatedKey repeated_payload_key(std::string_view) const override { return RepeatedKey::kRefuse; }

  const std::shared_ptr<ImportOperationRegistry>& operations() const { return operations_; }

 private:
  bool process_runtime_;
  std::shared_ptr<ImportOperationRegistry> operations_;
  // One clean-up at a time within the session.
  std::shared_ptr<async::AsyncMutex> cleanup_lock_;
};

}  // namespace zorv::model_import
