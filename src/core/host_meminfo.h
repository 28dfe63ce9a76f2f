// The host's memory figures from /proc/meminfo, as registration and the GPU timeline report them.
#pragma once

#include <filesystem>
#include <string_view>

namespace zorv {

// GiB with one decimal.
struct HostMeminfo {
  double total_gb = 0;
  double used_gb = 0;
  double free_gb = 0;

  bool operator==(const HostMeminfo&) const = default;
};

// Total, used and free memory from the text of /proc/meminfo, MemAvailable preferred over MemFree.
HostMeminfo meminfo_from_text(std::string_view meminfo);
// All 0 when the file cannot be read.
HostMeminfo read_host_meminfo(const std::filesystem::path& meminfo_file = "/proc/meminfo");

}  // namespace zorv
