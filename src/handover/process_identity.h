// Process identity as the hand-over sees it: a pid together with its start time in clock ticks
// since boot, so that a recycled pid never passes for another process. Also the node-lock
// ownership test and the random secrets of a hand-over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handover/error.h"

namespace zorv::handover {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// Field 22 of a /proc/<pid>/stat text: counted after the last ")", since the command name may
// hold parentheses and spaces.
std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat);
// The start ticks of a live process, none when /proc/<pid>/stat cannot be read or parsed.
std::optional<std::uint64_t> start_ticks_of_pid(std::uint32_t pid);
// False for ticks 0; else whether `pid` runs and started at `ticks`.
bool process_identity_matches(std::uint32_t pid, std::uint64_t ticks);
// This process, or State "read current worker process identity from /proc".
HandoverResult<ProcessIdentity> current_process_identity();

// Whether this process holds the node lock: the lock file names this pid and a second open file
// description of it cannot take the exclusive lock.
bool owns_kernel_singleton_lock();

// `bytes` random bytes as lower-case hex: 16 for a generation, 32 for a token.
HandoverResult<std::string> generate_handover_secret(std::size_t bytes);

}  // namespace zorv::handover
