// The host's processor facts from /proc/cpuinfo and the affinity mask, shared by the registration's
// host facts and the benchmark job file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// Processors available to this process (affinity mask), at least 1.
std::int32_t logical_cpu_count();

// From the text of /proc/cpuinfo: the first non-empty "model name" value (empty when none), and
// the number of distinct (physical id, core id) pairs (0 when there are none).
std::string cpu_model_from_cpuinfo(std::string_view cpuinfo);
std::int32_t physical_cores_from_cpuinfo(std::string_view cpuinfo);

// A small procfs file (or a fixture) as text; none when it cannot be read, is larger than 16 MiB
// or is not UTF-8. Blocking.
std::optional<std::string> read_procfs_text(const std::filesystem::path& path);

struct HostCpuDescription {
  std::optional<std::string> model;  // none when the file cannot be read or names no model
  std::int32_t physical_cores = 1;
  bool operator==(const HostCpuDescription&) const = default;
};

// The CPU model and physical core count; `logical_count` stands in for the cores when the file
// cannot be read or lists no (physical id, core id) pair. Blocking: call it from the blocking pool.
HostCpuDescription host_cpu_description(std::int32_t logical_count,
                                        const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

}  // namespace zorv
