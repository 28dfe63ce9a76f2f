// What every request of one data-gateway serving run shares: the token and identity holders, the
// client that relays to local engines, and the LAN registry's pacing timeline.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/client.h"
#include "common/http/kept_client.h"
#include "common/http/stream.h"
#include "common/time/time.h"
#include "gateway/holder.h"
#include "gateway/pacing.h"

namespace zorv::gateway {

struct GatewayContext {
  std::filesystem::path manifest_path;
  std::shared_ptr<Holder<std::string>> data_token;  // never blank
  std::shared_ptr<Holder<std::optional<std::string>>> metrics_scrape_token;
  // Relays to local engines: no time-out of its own, no redirects, no proxy.
  std::shared_ptr<const http::KeptClient> upstream;
  std::shared_ptr<Holder<std::string>> source_node_id;

  // The LAN registry's pacing timeline, shared by every blob body this gateway streams; starts at
  // the context's creation.
  std::shared_ptr<PacingTimeline> pacing = std::make_shared<PacingTimeline>(time::Clock::now());
};

}  // namespace zorv::gateway
