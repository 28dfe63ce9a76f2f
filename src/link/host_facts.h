// What the worker tells the controller about its host: names, kernel, CPU and memory facts read
// from procfs, the installation id that survives re-enrollment, and the limits put on names and
// labels before they are sent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/host_cpu.h"
#include "core/host_meminfo.h"
#include "core/startup_error.h"

namespace zorv {

// The files the host facts are read from; tests point them at fixtures.
struct HostFactSources {
  std::filesystem::path hostname = "/proc/sys/kernel/hostname";
  std::filesystem::path osrelease = "/proc/sys/kernel/osrelease";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
};

struct HostFacts {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string cpu_model;
  std::int32_t cpu_cores_physical = 1;
  std::int32_t cpu_cores_logical = 1;
  double ram_total_gb = 0;
  double ram_used_gb = 0;
  double ram_free_gb = 0;
  std::optional<std::string> gpu_vendor;  // only together with gpu_driver
  std::optional<std::string> gpu_driver;

  bool operator==(const HostFacts&) const = default;
};

// Limits of texts sent in the registration, in UTF-16 code units.
inline constexpr std::size_t kNameLimit = 253;      // hostname, displayName, label values
inline constexpr std::size_t kHostFactLimit = 512;  // the texts of serverInfo
inline constexpr std::size_t kLabelKeyLimit = 64;   // keys this long or longer are dropped
inline constexpr std::size_t kMaxLabels = 32;

// The host facts; the GPU vendor is kept only when a driver version is given. Never fails: every
// unreadable or malformed source gives its documented fallback. Reads files: call it from the
// blocking pool.
HostFacts host_identity_facts(std::optional<std::string> gpu_vendor,
                              std::optional<std::string> gpu_driver,
                              const HostFactSources& sources = {});

// HOST_HOSTNAME, the hostname file, HOSTNAME: the first that is not blank once trimmed; "unknown".
std::string host_name(const std::filesystem::path& hostname_file);
// "Linux " + the trimmed kernel release, trimmed ("Linux" when the file cannot be read).
std::string host_os(const std::filesystem::path& osrelease_file);
// The processor architecture this binary was built for ("x86_64", "aarch64", ...).
std::string_view host_arch();

// ---- installation id ----

// ZORV_MACHINE_ID_FILE when set, else /etc/gpu-zorvane/machine-id.
std::filesystem::path machine_id_path();

// The installation id kept in `path` (a UUIDv4, returned as written, trimmed); created when
// missing. Two processes that create it at once agree on one id: the file is published with a
// hard link, which never replaces an existing file.
std::expected<std::string, StartupError> read_machine_id_at(const std::filesystem::path& path);
inline std::expected<std::string, StartupError> read_machine_id() {
  return read_machine_id_at(machine_id_path());
}

// A canonical 36-character UUID of version 4 (hex digits in either case).
bool is_uuid_v4(std::string_view text);

namespace machine_id_testing {
// Runs after the temp file is written and before it is linked to its final name (null removes).
void set_before_publish_hook(std::function<void()> hook);
}  // namespace machine_id_testing

// ---- labels ----

// The labels in key order, without empty keys or keys of kLabelKeyLimit UTF-16 units or more,
// values cut to kNameLimit, at most kMaxLabels entries.
std::vector<std::pair<std::string, std::string>> filter_labels(
    const std::map<std::string, std::string>& labels);

}  // namespace zorv
