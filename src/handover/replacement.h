// The replacement's side of a hand-over at start-up: proving that the hand-over it was started
// for is the live one and claiming it before the agent starts, then, beside the agent, taking the
// node lock once the old generation has gone, telling systemd and completing the record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include "core/node_lock.h"
#include "core/startup_error.h"
#include "handover/environment.h"

namespace zorv::handover {

inline constexpr std::chrono::milliseconds kNodeLockPollInterval{100};
// The exit status of a replacement that cannot take the node lock after the old generation left.
inline constexpr int kNodeLockLostExitCode = 70;

// `attempt` is the plain node-lock attempt at `lock_path`. A lock that was free is released again
// (a replacement needs a live old generation); a lock held by another process is what a
// replacement expects: the hand-over record in `runtime_dir` is claimed. Gives a lock whose slot
// holds no descriptor yet. Blocks (the state lock, fsync, hashing the executable).
std::expected<NodeLock, StartupError> claim_handover(const std::filesystem::path& lock_path,
                                                     const HandoverEnvironment& environment,
                                                     std::expected<NodeLock, StartupError> attempt,
                                                     const std::filesystem::path& runtime_dir);

struct ReplacementStartupHooks {
  // Ends the process; async::exit_process by default.
  std::function<void(int)> exit;
};

// Polls the node lock every 100 ms off the runtime threads until the old generation has let go,
// moves it into `lock`, sends systemd this process's MAINPID and moves the record to `complete`.
boost::asio::awaitable<void> handover_replacement_startup(std::filesystem::path lock_path,
                                                          NodeLock lock,
                                                          ReplacementStartupHooks hooks = {});

}  // namespace zorv::handover
