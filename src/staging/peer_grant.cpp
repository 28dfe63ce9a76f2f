/*
 * Replaces a peer grant that was refused by sending the controller a request event and waiting for
 * the matching reply. Request and reply meet in the pending registry under a request id, while the
 * shared state carries the resulting grant to other transfers. Callers pass the exact grant that
 * was refused, because comparing it with the stored one decides whether a request is needed.
 */
#include "staging/peer_grant.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json/object.hpp>

#include "common/async/oneshot.h"
#include "common/async/timeout.h"
#include "core/event_queue.h"
#include "core/pending_requests.h"
#include "core/ws_message.h"

namespace zorv::staging {

namespace {
// Keeps ids distinct when one worker makes several within the same millisecond; the first suffix
// is 1.
std::atomic<std::uint64_t> grant_refresh_sequence{0};
}  // namespace

std::string read_current_grant(const PeerGrantState& state) {
  std::lock_guard lock(state.grant_mutex_);
  return state.current_grant_;
}

void replace_current_grant(PeerGrantState& state, std::string grant) {
  std::lock_guard lock(state.grant_mutex_);
  state.current_grant_ = std::move(grant);
}

boost::json::value grant_refresh_request_payload(const std::string& request_id,
                                                 const PeerGrantState& state) {
  boost::json::object payload;
  payload["requestId"] = request_id;
  payload["sourceNodeId"] = state.source_node_id;
  payload["kind"] = state.kind;
  // An unset optional leaves its key out instead of sending null.
  if (state.hf_repo) payload["hfRepo"] = *state.hf_repo;
  if (state.revision) payload["revision"] = *state.revision;
  return payload;
}

boost::asio::awaitable<std::expected<std::string, std::string>> refresh_transfer_grant(
    ContextPtr ctx, std::shared_ptr<PeerGrantState> state, std::string rejected,
    time::Clock::duration timeout) {
  auto locking = state->refresh_lock->lock();
  auto held = co_await std::move(locking);

  // Read only once the lock is held: if two transfers were refused with A and the first stored B,
  // the second sees B here and sends nothing.
  std::string current = read_current_grant(*state);
  if (current != rejected) co_return current;  // refreshed by another transfer meanwhile

  auto [sender, receiver] = async::make_oneshot<GrantRefreshReply>();
  const std::string request_id = fmt::format("{}-grant-{}-{}", ctx->worker_id, now_unix_ms(),
                                             grant_refresh_sequence.fetch_add(1) + 1);
  // Registered before the event is queued, so even an immediate reply finds its sender.
  grant_refresh_registry().insert(request_id, std::move(sender));
  try_queue_worker_event(ctx->events, WsMessage{std::string(kGrantRefreshRequestType), std::nullopt,
                                                grant_refresh_request_payload(request_id, *state),
                                                now_unix_ms(), std::nullopt});

  auto receiving = async::with_timeout_keeping(receiver.receive(), timeout);
  auto reply = co_await std::move(receiving);
  if (!reply) {
    (void)grant_refresh_registry().take(request_id);
    co_return std::unexpected(std::string("controller timed out refreshing the peer grant"));
  }
  if (!*reply) {
    co_return std::unexpected(std::string("controller closed the grant refresh response"));
  }
  if (auto* grant = std::get_if<GrantRefreshReply::Grant>(&(*reply)->v)) {
    // Stored while the refresh lock is still held, so the next waiter sees it. The failure paths
    // leave the old grant, and that waiter then asks again.
    replace_current_grant(*state, grant->grant);
    co_return grant->grant;
  }
  co_return std::unexpected(std::get<GrantRefreshReply::Refused>((*reply)->v).error);
}

}  // namespace zorv::staging
