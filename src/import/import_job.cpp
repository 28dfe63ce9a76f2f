/*
 * Keeps one process-wide hook behind a mutex. Both objects are allocated once and never destroyed,
 * so pool threads can still reach them during exit.
 */
#include "import/import_job.h"

#include <memory>
#include <mutex>

namespace zorv::model_import {

namespace {

std::mutex& import_job_hook_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<const std::function<void()>>& import_job_hook_slot() {
  static auto* hook = new std::shared_ptr<const std::function<void()>>();
  return *hook;
}

}  // namespace

void set_import_job_hook(std::function<void()> hook) {
  std::lock_guard lock(import_job_hook_mutex());
  import_job_hook_slot() =
      hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void run_import_job_hook() {
  // The hook runs from this copy with the mutex released, so it may itself install another.
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(import_job_hook_mutex());
    hook = import_job_hook_slot();
  }
  if (hook) (*hook)();
}

}  // namespace zorv::model_import
