// One controller session: connect with the stored identity, take stock of the host, register,
// start the sixteen modules and the writer, read frames until the link ends, then tear down in a
// fixed order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/notify.h"
#include "common/async/task.h"
#include "common/time/time.h"
#include "core/config.h"
#include "core/startup_error.h"
#include "link/connection.h"
#include "link/router.h"
#include "link/session_end.h"
#include "trust/identity.h"

namespace zorv {

namespace gpu {
class GpuBackend;
}

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kKeepAlivePeriod{10};

struct SessionParams {
  time::Clock::duration connect_timeout = kConnectTimeout;
  time::Clock::duration keepalive = kKeepAlivePeriod;
  std::string url;  // "wss://<host>:<port>/ws/worker"
  WorkerIdentity identity;
  WorkerConfig config;
  std::shared_ptr<gpu::GpuBackend> gpu;
};

using SessionResult = std::expected<SessionEnd, StartupError>;

// Runs the session to its end. Errors are those of connecting and of building the registration;
// once the session runs, every ending is a SessionEnd. Dropping the operation (abort) cancels the
// connection and every task the session started.
boost::asio::awaitable<SessionResult> controller_session(SessionParams params);

// Starts the read-only Docker and containerd probes of the first session now, on `ex`, so that
// they run beside the process's start-up and connect. A session starting within 2 s takes them
// over; a later one probes afresh.
void start_first_session_probes(const boost::asio::any_io_executor& ex);

// Reads and routes frames until the session ends: a router verdict, the controller's close or the
// end of the stream, the `reconnect` signal, the end of the `writer` (one last frame is still read
// then), or no frame for three `keepalive` periods. Frames are read and routed on the
// connection's executor.
boost::asio::awaitable<SessionEnd> session_frame_loop(std::shared_ptr<ws::Connection> connection,
                                                      async::TaskHandle writer,
                                                      std::shared_ptr<async::Notify> reconnect,
                                                      const RouterInputs& router,
                                                      time::Clock::duration keepalive);

}  // namespace zorv
