// cmd:log_stream_start and cmd:log_stream_stop: the session's live log streams.
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "modules/docker/container_payloads.h"
#include "modules/docker/docker_module.h"

namespace zorv::docker_module {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<HandlerResult> DockerModule::log_stream_start(Call call) {
  // The one command that asks for Docker before it reads its payload.
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto payload = read_docker_payload<LogStreamStartPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // The stream task is spawned on this executor and goes on running after the command has replied.
  const auto ex = co_await asio::this_coro::executor;
  auto started = log_streams_->start(ex, std::move(*client), std::move(payload->container_id),
                                     std::move(payload->stream_id), payload->tail, call.ctx);
  if (!started) co_return std::unexpected(ModuleError::failed(std::move(started.error())));
  bj::object reply;
  // Means the stream is registered, not that the log is open: a failure to open it comes later, as
  // a final chunk carrying eof and the error.
  reply["started"] = true;
  co_return reply;
}

asio::awaitable<HandlerResult> DockerModule::log_stream_stop(Call call) {
  auto payload = read_docker_payload<LogStreamStopPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  bj::object reply;
  // An unknown id, or a stream that has already ended and removed its entry, gives false rather
  // than an error. No client is asked for, as stopping just aborts a task held in the table.
  reply["stopped"] = log_streams_->stop(payload->stream_id);
  co_return reply;
}

}  // namespace zorv::docker_module
