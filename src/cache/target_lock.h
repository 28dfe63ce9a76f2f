// One asynchronous lock per model target (storage and repository id), shared by model staging and
// model import so that two runs never write one model folder at the same time. The registry keeps
// only weak handles: a lock lives as long as somebody holds or waits for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "cache/hub_layout.h"
#include "common/async/mutex.h"

namespace zorv::cache {

using ModelTargetLock = std::shared_ptr<async::AsyncMutex>;

// The lock of the target; the same lock for every caller while one is alive.
ModelTargetLock acquire_model_target_lock(CacheStorageKind storage, std::string_view repo_id);

// Waits for `lock` unless `cancelled` completes first: the guard, or none when the cancellation
// came first (a grant that raced it is released again, never kept). An abort of the calling task
// ends both waits.
boost::asio::awaitable<std::optional<async::AsyncMutex::Guard>> lock_model_target_unless(
    ModelTargetLock lock, boost::asio::awaitable<void> cancelled);

}  // namespace zorv::cache
