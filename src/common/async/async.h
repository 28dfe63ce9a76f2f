// The runtime primitives: runtime and blocking pool, tasks and scopes, Notify, Watch, OneShot,
// Channel, Gate, time-outs.
#pragma once

#include "common/async/channel.h"
#include "common/async/gate.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/async/watch.h"
#include "common/time/time.h"
