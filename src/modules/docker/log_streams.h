// Live container log streams: the session's table of running streams (at most 32) and the task
// that follows one container's log and sends it to the controller as worker:log_chunk messages,
// batched every 500 ms or 64 KiB.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/task.h"
#include "common/time/time.h"
#include "core/module.h"
#include "docker/client.h"

namespace zorv::docker_module {

inline constexpr std::size_t kMaxLogStreams = 32;
inline constexpr std::string_view kLogChunkMessage = "worker:log_chunk";

struct LogStreamTiming {
  time::Clock::duration flush_interval = std::chrono::milliseconds(500);
  std::size_t flush_threshold = 65536;
};

// Stream id -> the task serving it. A task removes its own entry when it ends, and only while
// the entry still names it (a later start under the same id replaces the entry and stops the
// older task).
class LogStreamTable : public std::enable_shared_from_this<LogStreamTable> {
 public:
  // Starts the task on `ex` and records it: "too many log streams" with 32 already running. A
  // task still running under the same id is aborted.
  std::expected<void, std::string> start(boost::asio::any_io_executor ex, docker::Client client,
                                         std::string container_id, std::string stream_id,
                                         std::uint32_t tail, ContextPtr ctx,
                                         LogStreamTiming timing = {});
  // Aborts the stream's task (it sends nothing more); false when no stream has that id.
  bool stop(const std::string& stream_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t token = 0;
    async::TaskHandle task;
  };
  friend class LogStreamEntryRelease;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> streams_;
  std::uint64_t next_token_ = 0;
};

}  // namespace zorv::docker_module
