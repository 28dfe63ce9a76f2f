// The part of the inference-traffic gate that the controller link touches: whether the controller
// currently manages it. While no controller is connected the gate falls back to its local rule.
#pragma once

namespace zorv {

bool traffic_gate_controller_managed();
void set_traffic_gate_controller_managed(bool managed);

}  // namespace zorv
