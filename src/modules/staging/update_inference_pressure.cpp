// cmd:update_inference_pressure: the controller's inference-pressure report for the traffic gate.
#include "modules/staging/staging_module.h"
#include "traffic/traffic_gate.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_update_inference_pressure(Call call) {
  auto report = read_payload<traffic::InferencePressure>(call.payload);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return traffic::apply_inference_pressure(*report);
}

}  // namespace zorv::staging
