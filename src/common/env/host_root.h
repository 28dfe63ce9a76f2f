// The one seam for the worker's fixed host paths (/run/lock, /etc/gpu-zorvane, /var/lib, /tmp
// fallbacks, and for lighting /sys/bus/i2c/devices, /sys/bus/pci/devices and /dev/i2c-N).
// ZORV_TEST_ROOT, when set, is put in front of every such path so that tests never touch the real
// host locations. It is for tests only; production hosts leave it unset.
#pragma once

#include <filesystem>
#include <string_view>

namespace zorv::env {

// `absolute` (beginning with "/") under ZORV_TEST_ROOT when that is set, else unchanged.
std::filesystem::path fixed_path(std::string_view absolute);

}  // namespace zorv::env
