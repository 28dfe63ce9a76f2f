/*
 * Turns panics and exceptions that reach std::terminate into error reports, the second through a
 * terminate handler chained in front of the one set before.
 */
#include "core/logging.h"

#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <mutex>

#include "common/log/log.h"
#include "common/panic.h"
#include "core/error_report.h"

namespace zorv {
namespace {

std::terminate_handler previous_terminate = nullptr;

std::string thread_context() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "thread '<unnamed>'";
  }
  return fmt::format("thread '{}'", name);
}

[[noreturn]] void terminate_with_report() {
  // Building or recording the report may itself throw; swallowing that lets the flush and the
  // earlier handler still run.
  try {
    if (std::current_exception()) report_panic(describe_current_exception(thread_context()));
  } catch (...) {
  }
  // The panic's line, and those before it, before the process ends.
  log::flush();
  if (previous_terminate) previous_terminate();
  // Reached when there is no earlier handler or it returns; a terminate handler must not return.
  std::abort();
}

}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_panic_handler([](const PanicInfo& info) {
      std::vector<std::string> frames;
      if (info.location) frames.push_back(*info.location);
      record_error_report(ErrorReportTag::kUnhandled, "panic", info.message, std::move(frames));
    });
    previous_terminate = std::set_terminate(terminate_with_report);
  });
}

}  // namespace zorv
