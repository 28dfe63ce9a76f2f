// The progress sink of one file fetched from one source: bytes and states go to the run's file
// tracker under the source's label, cancellation and blocking work to the stage operation.
#pragma once

#include <memory>
#include <string>

#include "cache/activity.h"
#include "staging/chunked.h"
#include "cache/stage_operation.h"

namespace zorv::staging {

class FileFetchProgress final : public TransferProgressSink {
 public:
  FileFetchProgress(std::shared_ptr<FileActivityTracker> tracker, std::string rel_path,
                    std::string label, StageOperationPtr operation)
      : tracker_(std::move(tracker)),
        rel_path_(std::move(rel_path)),
        label_(std::move(label)),
        operation_(std::move(operation)) {}

  void add_bytes(std::uint64_t n) override;
  void resume_bytes(std::uint64_t n) override;
  void mark_verifying_now() override;
  void mark_verifying() override;
  bool is_cancelled() override;
  std::expected<std::optional<StageWorkGuard>, std::string> begin_blocking_work() override;

 private:
  std::shared_ptr<FileActivityTracker> tracker_;
  std::string rel_path_;
  std::string label_;
  StageOperationPtr operation_;
};

std::shared_ptr<FileFetchProgress> new_file_fetch_progress(
    std::shared_ptr<FileActivityTracker> tracker, std::string rel_path, std::string label,
    StageOperationPtr operation);

}  // namespace zorv::staging
