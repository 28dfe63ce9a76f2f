/*
 * Holds the parts that import operations share: errors that carry a report tag, cancellation, the
 * final result and the reply built from it. Cancelling and finishing both change the state first
 * and notify afterwards. Their waiters read the signal's epoch, then look at the state, and only
 * then sleep, in a loop, so a change in between is not missed. The outcome is built from the
 * published and failed lists, and its JSON form is made from that outcome alone.
 */
#include "import/operation.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zorv::model_import {

namespace pj = boost::json;

// The kind alone picks the tag here. Kinds that reach the default branch get none from this
// switch; module() and weights() set theirs afterwards from the error they wrap.
ImportError::ImportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  switch (kind_) {
    case Kind::kIoFailure:
      tag_ = ErrorReportTag::kStorageDisk;
      break;
    case Kind::kIntegrityFailure:
      tag_ = ErrorReportTag::kModelTransfer;
      break;
    case Kind::kSystemError:
    case Kind::kInternal:
      tag_ = ErrorReportTag::kUnhandled;
      break;
    default:
      break;
  }
}

ImportError ImportError::module(ModuleError error) {
  ImportError e(Kind::kModule, error.to_string());
  e.tag_ = error.tag();
  return e;
}

ImportError ImportError::weights(cache::WeightsError error) {
  ImportError e(Kind::kWeights, error.display());
  e.tag_ = cache::classify_weights_error(error);
  return e;
}

// Without a tag the one-argument form is used, so that no class is made up for the error.
ModuleError ImportError::to_module_error() const {
  if (tag_) return ModuleError::failed(text_, *tag_);
  return ModuleError::failed(text_);
}

std::optional<ErrorReportTag> import_error_failure_class(const ImportError& error) {
  return error.report_tag();
}

ImportCancelCheck never_cancelled() {
  return []() -> std::expected<void, ModuleError> { return {}; };
}

void cancel_import_operation(ImportOperation& op) {
  // The flag is set before the waiters are woken; the other way round, one could wake, find the
  // flag unset and sleep again.
  op.cancelled_.store(true, std::memory_order_seq_cst);
  op.cancel_signal_.notify_all();
}

// The shared pointer is taken by value, so the coroutine keeps the operation alive while it is
// suspended.
boost::asio::awaitable<void> wait_import_cancelled(std::shared_ptr<ImportOperation> op) {
  while (true) {
    // The epoch is read before the flag: a cancellation between the two moves the epoch on.
    const auto seen = op->cancel_signal_.epoch();
    if (op->cancelled()) co_return;
    auto wait = op->cancel_signal_.wait(seen);
    co_await std::move(wait);
  }
}

void finish_import_operation(ImportOperation& op, ImportResult result) {
  {
    std::lock_guard lock(op.result_mutex_);
    // The first result stays: a later call's result is dropped, though waiters are still woken.
    // The lock is released before that, so a woken waiter need not wait for it.
    if (!op.result_) op.result_ = std::move(result);
  }
  op.finished_signal_.notify_all();
}

boost::asio::awaitable<ImportResult> wait_import_operation_finished(
    std::shared_ptr<ImportOperation> op) {
  while (true) {
    const auto seen = op->finished_signal_.epoch();
    {
      std::lock_guard lock(op->result_mutex_);
      // Copied under the lock and left in place, so several waiters can each receive the result,
      // as can one that arrives after the end.
      if (op->result_) co_return *op->result_;
    }
    auto wait = op->finished_signal_.wait(seen);
    co_await std::move(wait);
  }
}

ImportCancelCheck model_import_cancel_check(std::shared_ptr<ImportOperation> op) {
  // The check shares ownership of the operation, so it may outlive the caller's own pointer.
  return [op = std::move(op)]() -> std::expected<void, ModuleError> {
    if (op->cancelled()) return std::unexpected(ImportError::cancelled().to_module_error());
    return {};
  };
}

std::string_view to_string(ImportStatus status) {
  switch (status) {
    case ImportStatus::kCompleted:
      return "completed";
    case ImportStatus::kPartial:
      return "partial";
    case ImportStatus::kFailed:
      break;
  }
  return "failed";
}

ImportOutcome build_import_outcome(std::string source_path, std::vector<PublishedModel> published,
                                   std::vector<FailedModel> failed) {
  ImportOutcome out;
  out.source_path = std::move(source_path);
  // The summary must be built before the lists are moved into the outcome below. One published
  // model and one failed give "a/b@r1 — published; c/d — failed: disk full".
  for (const auto& p : published) {
    if (!out.summary.empty()) out.summary += "; ";
    out.summary += p.hf_repo + "@" + p.revision + " — " +
                   (p.already_present ? "already present" : "published");
  }
  for (const auto& f : failed) {
    if (!out.summary.empty()) out.summary += "; ";
    out.summary += f.hf_repo + " — failed: " + f.reason;
  }
  // No failure means completed, even when nothing was published. With failures, one published
  // model is enough for partial, and none gives failed.
  if (failed.empty()) {
    out.status = ImportStatus::kCompleted;
  } else {
    out.status = published.empty() ? ImportStatus::kFailed : ImportStatus::kPartial;
  }
  out.published = std::move(published);
  out.failed = std::move(failed);
  return out;
}

pj::value import_reply_json(std::string_view operation_id, const ImportOutcome& outcome) {
  pj::object o;
  o.reserve(5);
  o.emplace("operationId", operation_id);
  o.emplace("status", to_string(outcome.status));
  pj::array published;
  for (const auto& p : outcome.published) {
    pj::object e;
    e.reserve(4);
    e.emplace("hfRepo", p.hf_repo);
    e.emplace("revision", p.revision);
    e.emplace("sizeBytes", p.size_bytes);
    // This value has an underscore, while the summary text for the same case says "already
    // present".
    e.emplace("outcome", p.already_present ? "already_present" : "published");
    published.push_back(std::move(e));
  }
  o.emplace("published", std::move(published));
  pj::array failed;
  for (const auto& f : outcome.failed) {
    pj::object e;
    e.reserve(2);
    e.emplace("hfRepo", f.hf_repo);
    e.emplace("reason", f.reason);
    failed.push_back(std::move(e));
  }
  o.emplace("failed", std::move(failed));
  o.emplace("summary", outcome.summary);
  return o;
}

}  // namespace zorv::model_import
