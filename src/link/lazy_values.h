// Values that exist once per process and are created on first use.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/registry.h"
#include "handover/release.h"

namespace zorv {

// "<pid>:<start time in clock ticks since boot>", or "<pid>:<unix nanoseconds>" when
// /proc/self/stat cannot be used; computed once and identical for the life of the process.
const std::string& process_instance_token();

// /proc/<pid>/stat is one line of numbers and a short command name.
inline constexpr std::size_t kProcStatMaxBytes = 64 * 1024;

// The process start time (field 22) from the text of /proc/<pid>/stat. The command name may
// contain ") ", so the fields are counted from the last one.
std::optional<std::string> parse_proc_stat_start_time(std::string_view stat);
// The token for `pid` from the stat text (none when unreadable), falling back to `now`.
std::string make_process_instance_token(long pid, std::optional<std::string_view> stat,
                                        std::chrono::system_clock::time_point now);

// The controller's release base: written by the session router, read by self-update, which owns
// it.
using handover::release_base;
using handover::release_base_registry;
using handover::set_release_base;

// The kernel's boot id from /proc/sys/kernel/random/boot_id, trimmed; none when unreadable or
// empty.
std::optional<std::string> read_boot_id();
std::optional<std::string> read_boot_id_from(const std::filesystem::path& path);

}  // namespace zorv
