#include "common/panic.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "common/log/log.h"

namespace zorv {
namespace {

using HandlerPtr = std::shared_ptr<const std::function<void(const PanicInfo&)>>;

// A plain cell, not an async::Registry: the async primitives report their panics here, so this
// file stays below them.
struct PanicHandlerCell {
  std::mutex mutex;
  HandlerPtr handler;
};

PanicHandlerCell& handler_cell() {
  static auto* cell = new PanicHandlerCell();  // never destroyed: a late task may panic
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
  HandlerPtr next =
      handler ? std::make_shared<const std::function<void(const PanicInfo&)>>(std::move(handler))
              : nullptr;
  auto& cell = handler_cell();
  std::lock_guard lock(cell.mutex);
  cell.handler = std::move(next);
}

void report_panic(const PanicInfo& info) {
  HandlerPtr handler;
  {
    auto& cell = handler_cell();
    std::lock_guard lock(cell.mutex);
    handler = cell.handler;
  }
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
