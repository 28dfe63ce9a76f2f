// The GPU claims of Docker engines checked against the containers that really exist: claims of
// containers that are gone (or exited, or dead) are released, and running managed engines without
// a claim (after a worker restart) get theirs back from their device requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/time/time.h"
#include "docker/client.h"

namespace zorv {

// The GPU indices of device requests: every device id that is an unsigned 32-bit decimal number
// (an optional "+" allowed), in order; GPU UUIDs and other ids give none.
std::vector<std::int32_t> gpu_indices_of(const std::vector<docker::DeviceRequest>& requests);

// Claims `indices` for `key` (replacing any claim it had); an empty list claims nothing.
// `process_held` claims end only by an explicit release.
void register_gpu_claim(const std::string& key, bool process_held,
                        std::vector<std::int32_t> indices);

// One round against `listing` (every container, taken at `listed_at`): the claims of containers
// that are not listed, or listed as exited or dead, are released (a created container keeps its
// claim until it runs); each running managed container without a claim is inspected and claims
// the GPUs of its device requests. A container whose inspection fails is skipped.
boost::asio::awaitable<void> reconcile_gpu_claims(
    const docker::Client& client, const std::vector<docker::ContainerSummary>& listing,
    time::Clock::time_point listed_at);

}  // namespace zorv
