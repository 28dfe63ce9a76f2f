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

std::shared_ptr<ModuleContext> module_context_to_arc(const ModuleContext& ctx) {
  return std::make_shared<ModuleContext>(ctx);
}

std::vector<async::TaskHandle> Module::background_tasks(std::shared_ptr<const ModuleContext>,
                                                        boost::asio::any_io_executor) {
  return {};
}

boost::asio::awaitable<void> Module::on_session_end() { co_return; }

std::optional<boost::json::value> Module::status_report(const ModuleContext&) {
  return std::nullopt;
}

}  // namespace zorv
