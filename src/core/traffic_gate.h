// The part of the inference-traffic gate that lower layers touch: whether the controller currently
// manages it, and the signal that wakes transfers parked on a paused gate. The session clears the
// managed flag at its end; the workload registry and the relay accounting signal their changes, so
// a transfer paused by a condition that has gone never stays parked.
#pragma once

#include "common/async/mutex.h"

namespace zorv {

bool traffic_gate_controller_managed();
// Wakes parked transfers when the flag changes.
void set_traffic_gate_controller_managed(bool managed);

// Notified whenever something the gate's verdict depends on may have changed.
async::Broadcast& traffic_gate_wakeup();

}  // namespace zorv
