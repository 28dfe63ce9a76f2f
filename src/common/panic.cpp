#include "common/panic.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "common/async/registry.h"
#include "common/log/log.h"

namespace zorv {
namespace {

using HandlerPtr = std::shared_ptr<const std::function<void(const PanicInfo&)>>;

async::Registry<HandlerPtr>& handler_cell() {
  static auto* cell = new async::Registry<HandlerPtr>();  // never destroyed: a late task may panic
  return *cell;
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

PanicInfo describe_current_exception(std::string context) {
  PanicInfo info{"panic", std::nullopt, std::move(context)};
  auto current = std::current_exception();
  if (!current) return info;
  try {
    std::rethrow_exception(current);
  } catch (const Panic& p) {
    info.message = p.what();
    info.location = fmt::format("{}:{}", file_name(p.where().file_name()), p.where().line());
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (const char* s) {
    if (s) info.message = s;
  } catch (const std::string& s) {
    info.message = s;
  } catch (...) {
    // Not a text payload: keep "panic".
  }
  return info;
}

void set_panic_handler(std::function<void(const PanicInfo&)> handler) {
  handler_cell().set(
      handler ? std::make_shared<const std::function<void(const PanicInfo&)>>(std::move(handler))
              : nullptr);
}

void report_panic(const PanicInfo& info) {
  const HandlerPtr handler = handler_cell().get();
  // The handler files the error report first, so a failure while logging cannot lose it.
  if (handler) {
    try {
      (*handler)(info);
    } catch (...) {
    }
  }
  try {
    // Not "message": that key holds the log line's own text in JSON lines.
    log::Fields fields{{"error", info.message}};
    if (info.location) fields.push_back({"location", *info.location});
    fields.push_back({"context", info.context});
    log::error("gpu_zorvane_worker::panic", "panicked", fields);
  } catch (...) {
  }
}

}  // namespace zorv
