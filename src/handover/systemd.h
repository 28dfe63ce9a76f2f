// The worker's conversation with systemd's notification socket, spoken directly on a Unix datagram
// socket: the readiness check for a main-pid move, the acknowledged main-pid notification, and
// one-line status notifications. NOTIFY_SOCKET and INVOCATION_ID are read at every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs/fs.h"
#include "handover/error.h"

namespace zorv::handover {

inline constexpr std::chrono::milliseconds kSystemdBarrierTimeout{5000};

// A datagram socket connected to `address` ("@name" for the abstract namespace, else a path).
HandoverResult<fs::Fd> connect_systemd_notify_socket(std::string_view address);

// Tells systemd that `pid` is the service's main process, then sends a barrier and waits (up to
// 5 s per wait) until systemd closes the pipe end passed with it. Succeeds at once when nothing
// supervises the process. Blocks: call it from the blocking pool.
HandoverResult<void> notify_systemd_main_pid(std::uint32_t pid);

// Sends "STATUS=<text>" when there is a NOTIFY_SOCKET; a text with a line break is refused.
HandoverResult<void> notify_systemd_status(std::string_view text);

struct SystemdHandoverReadiness {
  std::string detail;
  bool required = false;  // systemd supervises the worker: a hand-over must move the main pid
  bool ready = false;     // the move can be made now
  bool operator==(const SystemdHandoverReadiness&) const = default;
};

// Never fails: every problem is a not-ready result. Runs `systemctl` and waits for it: call it from
// the blocking pool.
SystemdHandoverReadiness check_systemd_main_pid_transfer();

// The unit of a /proc/self/cgroup text: the first line whose part after its last "/" ends in
// ".service".
std::optional<std::string> systemd_unit_from_cgroup(std::string_view cgroup);

}  // namespace zorv::handover
