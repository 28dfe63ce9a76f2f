/*
 * Builds the error texts that handlers answer with and supplies the do-nothing defaults of the
 * Module hooks that a module may leave alone.
 */
#include "core/module.h"

namespace zorv {

std::string ModuleError::to_string() const {
  switch (kind_) {
    case Kind::kUnavailable:
      return "capability unavailable: " + text_;
    case Kind::kBadPayload:
      return "bad payload: " + text_;
    case Kind::kFailed:
      break;
  }
  return text_;
}

ModuleError not_implemented_error(std::string_view command) {
  return ModuleError::failed("not implemented: " + std::string(command));
}

ModuleError foreign_command_error(std::string_view module, std::string_view command) {
  return ModuleError::unavailable(std::string(module) + " owns no command " + std::string(command));
}

std::shared_ptr<ModuleContext> module_context_to_arc(const ModuleContext& ctx) {
  // Strings, paths and other plain members become the copy's own, while shared_ptr members still
  // point at the same objects.
  return std::make_shared<ModuleContext>(ctx);
}

std::vector<async::TaskHandle> Module::background_tasks(ContextPtr, boost::asio::any_io_executor) {
  return {};
}

// The co_return makes this a coroutine, so callers get an awaitable even from the default.
boost::asio::awaitable<void> Module::on_session_end() { co_return; }

std::optional<boost::json::value> Module::status_report(const ModuleContext&) {
  return std::nullopt;
}

}  // namespace zorv
