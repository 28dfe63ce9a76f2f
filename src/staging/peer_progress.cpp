/*
 * Relays one download's progress calls to a tracker and a stage operation, either of which may be
 * null. Without a tracker, byte counts and verifying marks are dropped; without an operation, the
 * transfer is never cancelled and blocking work needs no guard.
 */
#include "staging/peer_progress.h"

namespace zorv::staging {

void FileFetchProgress::add_bytes(std::uint64_t n) {
  if (tracker_) tracker_->record_file_bytes(rel_path_, label_, FileBytesUpdate::kAdd, n);
}

void FileFetchProgress::resume_bytes(std::uint64_t n) {
  if (tracker_) tracker_->record_file_bytes(rel_path_, label_, FileBytesUpdate::kResume, n);
}

void FileFetchProgress::mark_verifying_now() {
  if (tracker_) tracker_->mark_file_verifying(rel_path_, true);
}

void FileFetchProgress::mark_verifying() {
  if (tracker_) tracker_->mark_file_verifying(rel_path_, false);
}

bool FileFetchProgress::is_cancelled() { return operation_ && operation_->abandoned.load(); }

// An empty optional is success with nothing to hold, while an error means the operation refused
// the work. Callers must test the expected before looking at the guard inside.
std::expected<std::optional<StageWorkGuard>, std::string> FileFetchProgress::begin_blocking_work() {
  if (!operation_) return std::optional<StageWorkGuard>{};
  auto guard = begin_stage_work(operation_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::optional<StageWorkGuard>(std::move(*guard));
}

std::shared_ptr<FileFetchProgress> new_file_fetch_progress(
    std::shared_ptr<FileActivityTracker> tracker, std::string rel_path, std::string label,
    StageOperationPtr operation) {
  return std::make_shared<FileFetchProgress>(std::move(tracker), std::move(rel_path),
                                             std::move(label), std::move(operation));
}

}  // namespace zorv::staging
