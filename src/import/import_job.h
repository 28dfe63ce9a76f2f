// The blocking jobs of an import. A job that throws is a bug: it is reported as a panic where it
// was caught, and its step then fails with "<context>: <the exception's text>", so the operation
// still ends and everyone waiting for it (the command, a cancel, the session's end) is answered.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/async/runtime.h"
#include "import/resumable_copy.h"

namespace zorv::model_import {

// Contexts of the steps that more than one import path takes.
inline constexpr std::string_view kInspectTaskFailed = "model destination inspection task failed";
inline constexpr std::string_view kRemoveSourceTaskFailed = "model source removal task failed";

// Test seam: run on the pool thread at the start of every job of import_job; an exception it
// throws is that job's. Empty: none.
void set_import_job_hook(std::function<void()> hook);
void run_import_job_hook();

// Runs `fn`, which returns an ImportResultOf<T>, on the blocking pool as one step of an import.
template <class F>
auto import_job(F fn, std::string_view context,
                std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<F&>;
  return async::blocking(
      async::shares::model_import(),
      [fn = std::move(fn)]() mutable -> R {
        run_import_job_hook();
        return fn();
      },
      [context = std::string(context)](std::string text) -> R {
        return R(std::unexpect, ImportError::system_error(context, text));
      },
      where);
}

}  // namespace zorv::model_import
