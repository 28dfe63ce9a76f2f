#include "modules/led/led.h"

namespace zorv::modules::led {

ModuleStatus LedModule::status(const ModuleContext&) {
  return ModuleStatus{.name = std::string(kName), .available = true, .detail = "not implemented"};
}

}  // namespace zorv::modules::led
