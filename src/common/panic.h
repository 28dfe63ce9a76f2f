// "Panics": exceptions that escape a task or a thread. They are bugs; the process keeps running,
// logs them, and hands them to the handler the agent installs (which files an error report).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace zorv {

// An exception that carries where it was raised; throw it through `panic(...)`.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where = std::source_location::current())
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void panic(std::string message,
                               std::source_location where = std::source_location::current()) {
  throw Panic(std::move(message), where);
}

// A panic that was reported where it was caught (an exception escaping a blocking-pool job) and
// travels on to the code that waited for the job; catching it needs no second report, and the
// task wrappers do not make one.
class PanicReported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PanicInfo {
  std::string message;                  // the exception's text; "panic" for a non-text payload
  std::optional<std::string> location;  // "file.cpp:123" when known
  std::string context;                  // "task" or "thread '<name>'"
};

// Describes the exception currently being handled (call inside a catch block).
PanicInfo describe_current_exception(std::string context);

// Installs the handler called for every panic after it is logged (replaces the previous one).
void set_panic_handler(std::function<void(const PanicInfo&)> handler);
// Logs the panic at error level (target gpu_zorvane_worker::panic) and calls the handler.
void report_panic(const PanicInfo& info);

}  // namespace zorv
