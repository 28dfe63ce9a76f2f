// One asynchronous lock per model target (storage and repository id), shared by model staging and
// model import so that two runs never write one model folder at the same time. The registry keeps
// only weak handles: a lock lives as long as somebody holds or waits for it. Also what the worker
// holds of a hub right now, the one test that the audit, deletions, eviction and the purge ask.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include <string>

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

// ---- what this worker holds ----

// An operation of this worker holds the hub folder `folder` (models--org--name) now: a stage, an
// import, a seed or a copy marks its repository in use (model_dir_use_acquire) from its start to
// its end, and so does a deletion while it removes one.
bool is_hub_folder_held(std::string_view folder);
// The repository folder whose staging folder `name` would be: "<folder>.staging-tmp" or
// "<folder>.staging-tmp-<revision>" (40 or 64 hexadecimal digits); none for any other name. Such a
// name is also the folder of another repository id (org/a.staging-tmp): the name alone does not
// say which it is.
std::optional<std::string_view> staging_folder_owner(std::string_view name);
// The hub entry `name` is held itself, or is the staging folder of a held repository folder.
bool is_hub_entry_held(std::string_view name);

// The folder `rel` below `tree` (a hub entry whose name is one of the worker's staging folders) is
// a repository of its own to be kept: it has its ownership marker or a claim, or an operation of
// this worker holds it. Its repository id (the folder's name when it maps to none), for the
// operator's message; none when the name is free for the worker to reset. Blocks.
std::optional<std::string> kept_repository_at(const fs::TreeDir& tree, std::string_view rel);
// The refusal of a write of `repo_id` whose staging folder is the kept repository `kept`.
std::string staging_name_refusal(std::string_view repo_id, std::string_view kept);

}  // namespace zorv::cache
