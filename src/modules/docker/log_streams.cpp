#include "modules/docker/log_streams.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <utility>

#include "common/async/channel.h"
#include "common/async/timeout.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/event_queue.h"
#include "core/ws_message.h"

namespace zorv::docker_module {
namespace {

namespace asio = boost::asio;

// What the reader hands the stream task: bytes, the log's end, or the error that ended it.
struct LogStreamItem {
  std::string bytes;
  bool end = false;
  std::optional<std::string> error;
};

using LogItems = async::Channel<LogStreamItem>;
// A few frames in flight: the reader waits while the task sends.
constexpr std::size_t kLogItemsInFlight = 16;

asio::awaitable<void> read_log_stream(docker::LogStream stream, std::shared_ptr<LogItems> items) {
  for (;;) {
    auto reading = stream.next();
    auto next = co_await std::move(reading);
    LogStreamItem item;
    if (!next) {
      item.error = next.error().to_string();
    } else if (!*next) {
      item.end = true;
    } else {
      item.bytes = std::move((*next)->bytes);
    }
    const bool last = !next || !*next;
    auto sending = items->send(std::move(item));
    if (co_await std::move(sending) != async::SendResult::kQueued || last) break;
  }
}

// Aborts the reader (and so closes the Docker connection) however the stream task ends.
struct LogReaderGuard {
  async::TaskHandle reader;
  ~LogReaderGuard() { reader.abort(); }
};

}  // namespace

// Removes the task's own entry however it ends, unless a newer start replaced it.
class LogStreamEntryRelease {
 public:
  LogStreamEntryRelease(std::shared_ptr<LogStreamTable> table, std::string stream_id,
                        std::uint64_t token)
      : table_(std::move(table)), stream_id_(std::move(stream_id)), token_(token) {}
  LogStreamEntryRelease(LogStreamEntryRelease&& other) noexcept = default;
  LogStreamEntryRelease& operator=(LogStreamEntryRelease&&) = delete;
  ~LogStreamEntryRelease() {
    if (!table_) return;  // moved from
    const std::lock_guard lock(table_->mutex_);
    auto it = table_->streams_.find(stream_id_);
    if (it != table_->streams_.end() && it->second.token == token_) table_->streams_.erase(it);
  }

 private:
  std::shared_ptr<LogStreamTable> table_;
  std::string stream_id_;
  std::uint64_t token_;
};

namespace {

class LogChunkSender {
 public:
  LogChunkSender(ContextPtr ctx, std::string stream_id)
      : ctx_(std::move(ctx)), stream_id_(std::move(stream_id)) {}

  void flush(std::string& buffer, bool final, const std::optional<std::string>& error = {}) {
    boost::json::object payload;
    payload["nodeId"] = ctx_->worker_id;
    payload["streamId"] = stream_id_;
    payload["seq"] = seq_++;
    payload["data"] = text::lossy_utf8(buffer);
    if (final) payload["eof"] = true;
    if (error) payload["error"] = *error;
    buffer.clear();
    last_flush_ = time::Clock::now();
    try_queue_worker_event(ctx_->events, WsMessage{std::string(kLogChunkMessage), std::nullopt,
                                                   std::move(payload), time::unix_ms()});
  }

  bool session_gone() const { return !ctx_->events || ctx_->events->closed(); }
  time::Clock::time_point last_flush() const { return last_flush_; }

 private:
  ContextPtr ctx_;
  std::string stream_id_;
  std::uint64_t seq_ = 0;
  time::Clock::time_point last_flush_ = time::Clock::now();
};

asio::awaitable<void> run_log_stream(docker::Client client, std::string container_id,
                                     std::uint32_t tail, LogChunkSender sender,
                                     LogStreamTiming timing, LogStreamEntryRelease release) {
  (void)release;  // held for the task's life
  std::string buffer;
  docker::LogsOptions options;
  options.tail = tail;
  options.follow = true;
  auto opening = client.logs(container_id, options);
  auto opened = co_await std::move(opening);
  if (!opened) {
    sender.flush(buffer, true, opened.error().to_string());
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto items = std::make_shared<LogItems>(kLogItemsInFlight);
  LogReaderGuard guard{async::spawn(ex, read_log_stream(std::move(*opened), items), "log-reader")};

  for (;;) {
    time::Clock::duration wait = timing.flush_interval;
    if (!buffer.empty()) {
      const auto due = sender.last_flush() + timing.flush_interval;
      const auto now = time::Clock::now();
      wait = due > now ? due - now : time::Clock::duration::zero();
    }
    // An item taken in the moment the interval ran out is kept: lost, the log's end left the
    // stream open for good.
    auto receiving = async::with_timeout_keeping(items->receive(), wait);
    std::optional<std::optional<LogStreamItem>> received = co_await std::move(receiving);
    if (!received) {
      // The interval passed without output.
      if (!buffer.empty()) sender.flush(buffer, false);
      if (sender.session_gone()) co_return;
      continue;
    }
    if (!*received) co_return;  // the reader is gone without a word: cannot happen
    LogStreamItem item = std::move(**received);
    if (item.error) {
      sender.flush(buffer, true, item.error);
      co_return;
    }
    if (item.end) {
      sender.flush(buffer, true);
      co_return;
    }
    buffer += item.bytes;
    if (time::Clock::now() - sender.last_flush() >= timing.flush_interval ||
        buffer.size() >= timing.flush_threshold) {
      sender.flush(buffer, false);
      if (sender.session_gone()) co_return;
    }
  }
}

}  // namespace

std::expected<void, std::string> LogStreamTable::start(asio::any_io_executor ex,
                                                       docker::Client client,
                                                       std::string container_id,
                                                       std::string stream_id, std::uint32_t tail,
                                                       ContextPtr ctx, LogStreamTiming timing) {
  async::TaskHandle replaced;
  {
    const std::lock_guard lock(mutex_);
    // A restart under a running id replaces that stream: it takes no room of its own.
    if (streams_.size() >= kMaxLogStreams && !streams_.contains(stream_id))
      return std::unexpected(std::string("too many log streams"));
    const std::uint64_t token = ++next_token_;
    LogStreamEntryRelease release{shared_from_this(), stream_id, token};
    LogChunkSender sender(std::move(ctx), stream_id);
    auto task = async::spawn(std::move(ex),
                             run_log_stream(std::move(client), std::move(container_id), tail,
                                            std::move(sender), timing, std::move(release)),
                             "log-stream");
    Entry& entry = streams_[stream_id];
    replaced = std::move(entry.task);
    entry = Entry{token, std::move(task)};
  }
  // A stream restarted under its id replaces the older one: left running, that one would send a
  // second sequence under the same id and no stop could reach it.
  replaced.abort();
  return {};
}

bool LogStreamTable::stop(const std::string& stream_id) {
  async::TaskHandle task;
  {
    const std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return false;
    task = std::move(it->second.task);
    streams_.erase(it);
  }
  task.abort();
  return true;
}

std::size_t LogStreamTable::size() const {
  const std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace zorv::docker_module
