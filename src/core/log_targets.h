// The targets the worker logs under, so that a bare word in ZORV_LOG that names none of them
// (a typo of a level, most likely) is told apart from one that selects a subsystem.
#pragma once

#include <span>
#include <string_view>

namespace zorv {

std::span<const std::string_view> worker_log_targets();
// `name` is one of those targets or a whole-segment prefix of one ("gpu_zorvane_worker::modules").
bool is_worker_log_target(std::string_view name);

}  // namespace zorv
