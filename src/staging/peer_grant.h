// Transfer grants of LAN peers and their renewal: a peer that answers 401 makes the transfer ask
// the controller for a fresh grant, which then serves every later request to that peer in the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/mutex.h"
#include "common/time/time.h"
#include "core/module.h"

namespace zorv::staging {

inline constexpr std::string_view kGrantRefreshRequestType =
    "worker:transfer_grant_refresh_request";
inline constexpr auto kGrantRefreshTimeout = std::chrono::seconds(15);

// The grant of one peer source, shared by every transfer from it within one run.
struct PeerGrantState {
  PeerGrantState(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                 std::optional<std::string> revision, std::string grant)
      : source_node_id(std::move(source_node_id)),
        kind(std::move(kind)),
        hf_repo(std::move(hf_repo)),
        revision(std::move(revision)),
        current_grant_(std::move(grant)) {}

  const std::string source_node_id;
  const std::string kind;  // "models" or "registry"
  const std::optional<std::string> hf_repo;
  const std::optional<std::string> revision;
  // Held by one refresh from start to end, so that refreshes of one source never overlap.
  const std::shared_ptr<async::AsyncMutex> refresh_lock = async::AsyncMutex::create();

 private:
  friend std::string read_current_grant(const PeerGrantState& state);
  friend void replace_current_grant(PeerGrantState& state, std::string grant);
  // Read before every request, replaced by a refresh; only copied under the lock, which is never
  // held across a wait.
  mutable std::mutex grant_mutex_;
  std::string current_grant_;
};

std::string read_current_grant(const PeerGrantState& state);
void replace_current_grant(PeerGrantState& state, std::string grant);

// The payload of worker:transfer_grant_refresh_request.
boost::json::value grant_refresh_request_payload(const std::string& request_id,
                                                 const PeerGrantState& state);

// The grant to use after `rejected` was refused: another transfer's fresh grant when there is one,
// else the controller's answer; the failure texts are the operator's.
boost::asio::awaitable<std::expected<std::string, std::string>> refresh_transfer_grant(
    ContextPtr ctx, std::shared_ptr<PeerGrantState> state, std::string rejected,
    time::Clock::duration timeout = kGrantRefreshTimeout);

}  // namespace zorv::staging
