// What every step of a model import shares: the import request, the running operation with its
// cancellation and completion signals, the cancellation check handed to long file work, the
// import's error and how it reaches the controller, and the outcome of an import.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/weights_verify.h"
#include "common/async/mutex.h"
#include "common/async/registry.h"
#include "common/json/read.h"
#include "core/error_report.h"
#include "core/module.h"
#include "import/probe_response.h"

namespace zorv::model_import {

inline constexpr std::string_view kImportCancelledText =
    "Model folder import cancelled by the operator";

// The payload of cmd:import_model_folder. Strict: a key outside the fields is refused.
struct ImportModelFolderPayload {
  std::string operation_id;
  std::string path;
  ImportMode mode = ImportMode::kCopy;
  std::optional<std::string> slug;
  std::optional<std::string> expected_root_sha256;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;

  bool operator==(const ImportModelFolderPayload&) const = default;
};

constexpr auto json_record(json::Tag<ImportModelFolderPayload>) {
  using P = ImportModelFolderPayload;
  return json::record<P>("ImportModelFolderPayload", json::Unknown::kDeny,
                         json::field("operationId", &P::operation_id, json::kRequired),
                         json::field("path", &P::path, json::kRequired),
                         json::field("mode", &P::mode, json::kRequired),
                         json::field("slug", &P::slug),
                         json::field("expectedRootSha256", &P::expected_root_sha256),
                         json::field("expected", &P::expected, json::kRequired),
                         json::field("selectedUnitIds", &P::selected_unit_ids, json::kRequired));
}

// The error of an import operation. display() is what the controller receives.
class ImportError {
 public:
  enum class Kind {
    kRejected,
    kIoFailure,
    kIntegrityFailure,
    kCancelled,
    kSystemError,
    kInternal,
    kSerialize,
    kModule,
    kWeights,
  };

  static ImportError rejected(std::string text) { return {Kind::kRejected, std::move(text)}; }
  static ImportError io_failure(std::string text) { return {Kind::kIoFailure, std::move(text)}; }
  static ImportError integrity_failure(std::string text) {
    return {Kind::kIntegrityFailure, std::move(text)};
  }
  static ImportError cancelled() { return {Kind::kCancelled, std::string(kImportCancelledText)}; }
  // `context`, ": " and the error (a system error's text or a failed task's).
  static ImportError system_error(std::string_view context, std::string_view error) {
    return {Kind::kSystemError, std::string(context) + ": " + std::string(error)};
  }
  static ImportError internal(std::string text) { return {Kind::kInternal, std::move(text)}; }
  static ImportError serialize(std::string_view writer_error) {
    return {Kind::kSerialize, "cannot serialize model import result: " + std::string(writer_error)};
  }
  static ImportError module(ModuleError error);
  static ImportError weights(cache::WeightsError error);

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }
  // The same error (kind and tag) with "; " and `more` added to its text.
  ImportError followed_by(std::string_view more) const {
    ImportError e = *this;
    e.text_ += "; ";
    e.text_ += more;
    return e;
  }
  // The error-report tag of its kind, when it has one.
  std::optional<ErrorReportTag> report_tag() const { return tag_; }
  // Other(text, tag) when the kind has a tag, else Failed(text).
  ModuleError to_module_error() const;

  bool operator==(const ImportError&) const = default;

 private:
  ImportError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
  std::optional<ErrorReportTag> tag_;
};

// The error-report tag of an import error's kind (none for rejections, cancellations and
// serialisation failures).
std::optional<ErrorReportTag> import_error_failure_class(const ImportError& error);

// What long file work asks between entries: go on, or the error that ends it unchanged.
using ImportCancelCheck = std::function<std::expected<void, ModuleError>()>;
// The check of a probe that nobody cancels.
ImportCancelCheck never_cancelled();

using ImportResult = std::expected<boost::json::value, ImportError>;

// One import run, shared by the command that started it, commands that attached to it, the
// import task, cmd:cancel_model_import and the session's end hook.
class ImportOperation {
 public:
  explicit ImportOperation(ImportModelFolderPayload request) : request_(std::move(request)) {}
  ImportOperation(const ImportOperation&) = delete;
  ImportOperation& operator=(const ImportOperation&) = delete;

  const ImportModelFolderPayload& request() const { return request_; }
  bool cancelled() const { return cancelled_.load(std::memory_order_seq_cst); }

 private:
  friend void cancel_import_operation(ImportOperation& op);
  friend boost::asio::awaitable<void> wait_import_cancelled(std::shared_ptr<ImportOperation> op);
  friend void finish_import_operation(ImportOperation& op, ImportResult result);
  friend boost::asio::awaitable<ImportResult> wait_import_operation_finished(
      std::shared_ptr<ImportOperation> op);

  const ImportModelFolderPayload request_;
  async::Broadcast cancel_signal_;
  async::Broadcast finished_signal_;
  std::atomic<bool> cancelled_{false};
  std::mutex result_mutex_;
  std::optional<ImportResult> result_;
};

using ImportOperationPtr = std::shared_ptr<ImportOperation>;

// The operations a module instance started, by operation id.
using ImportOperationRegistry = async::Registry<std::map<std::string, ImportOperationPtr>>;

// Sets the flag, then wakes every waiter of the cancellation. Idempotent.
void cancel_import_operation(ImportOperation& op);
// Completes once the operation is cancelled (at once when it already is).
boost::asio::awaitable<void> wait_import_cancelled(std::shared_ptr<ImportOperation> op);
// Stores the result (the first one stored stays) and wakes every waiter of the completion.
void finish_import_operation(ImportOperation& op, ImportResult result);
// Completes with a copy of the result once it is stored.
boost::asio::awaitable<ImportResult> wait_import_operation_finished(
    std::shared_ptr<ImportOperation> op);
// Goes on until the operation is cancelled, then fails with the cancellation's text.
ImportCancelCheck model_import_cancel_check(std::shared_ptr<ImportOperation> op);

// ---- outcome ----

struct PublishedModel {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  bool already_present = false;
  bool operator==(const PublishedModel&) const = default;
};

struct FailedModel {
  std::string hf_repo;  // the repository id, or the raw model's "zorv/" name
  std::string reason;
  bool operator==(const FailedModel&) const = default;
};

enum class ImportStatus : std::uint8_t { kCompleted = 0, kPartial = 1, kFailed = 2 };
std::string_view to_string(ImportStatus status);  // "completed", "partial", "failed"

struct ImportOutcome {
  std::string source_path;
  std::vector<PublishedModel> published;
  std::vector<FailedModel> failed;
  std::string summary;
  ImportStatus status = ImportStatus::kCompleted;
  bool operator==(const ImportOutcome&) const = default;
};

// The summary joins "<repo>@<revision> — published|already present" for every published model,
// then "<repo> — failed: <reason>" for every failed one, with "; ".
ImportOutcome build_import_outcome(std::string source_path, std::vector<PublishedModel> published,
                                   std::vector<FailedModel> failed);

// The reply of cmd:import_model_folder: operationId, status, published, failed, summary.
boost::json::value import_reply_json(std::string_view operation_id, const ImportOutcome& outcome);

}  // namespace zorv::model_import
