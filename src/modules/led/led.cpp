#include "modules/led/led.h"

namespace zorv::modules::led {

boost::asio::awaitable<HandlerResult> LedModule::handle(std::string command, boost::json::value,
                                                        const ModuleContext&) {
  co_return std::unexpected(ModuleError::failed("not implemented: " + command));
}

ModuleStatus LedModule::status(const ModuleContext&) {
  return ModuleStatus{.name = std::string(kName), .available = true, .detail = "not implemented"};
}

}  // namespace zorv::modules::led
