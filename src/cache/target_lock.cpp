/*
 * Hands out one async lock per storage and hub folder, and tells whether this worker is using a
 * hub entry. A writer first gets the shared lock from the process-wide map, then awaits it in a
 * race against its cancellation. The held and kept tests do not look at these locks: they read the
 * model use registry, strip staging suffixes from names and, for a kept repository, also look for
 * markers on disk.
 */
#include "cache/target_lock.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>

#include "cache/watch.h"
#include "common/fs/tree_dir.h"
#include "common/async/child.h"

namespace zorv::cache {

namespace {

struct TargetLockRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<async::AsyncMutex>> locks;
};

TargetLockRegistry& target_locks() {
  static auto* r = new TargetLockRegistry();  // never destroyed: guards may drop at exit
  return *r;
}

}  // namespace

ModelTargetLock acquire_model_target_lock(CacheStorageKind storage, std::string_view repo_id) {
  auto& r = target_locks();
  std::lock_guard lock(r.mutex);
  // Expired handles are swept on each call, so the map does not grow with every id ever asked for.
  std::erase_if(r.locks, [](const auto& kv) { return kv.second.expired(); });
  // Keyed by the folder the id maps to: two spellings of one folder share one lock.
  std::string key(to_string(storage));
  // The NUL keeps storage and folder apart, so different pairs cannot run together into one key.
  key += '\0';
  key += hf_repo_folder_name(repo_id);
  if (auto it = r.locks.find(key); it != r.locks.end()) {
    // The last holder can let go without taking the registry mutex, so a handle that survived the
    // sweep may still have expired by now.
    if (auto alive = it->second.lock()) return alive;
  }
  auto fresh = async::AsyncMutex::create();
  // Overwrites rather than inserts, because an entry that expired after the sweep may still sit
  // under this key.
  r.locks.insert_or_assign(std::move(key), fresh);
  return fresh;
}

namespace {

namespace tasio = boost::asio;

tasio::awaitable<void> take_target_lock(
    ModelTargetLock lock, std::shared_ptr<std::optional<async::AsyncMutex::Guard>> out) {
  auto guard = co_await lock->lock();
  out->emplace(std::move(guard));
}

}  // namespace

tasio::awaitable<std::optional<async::AsyncMutex::Guard>> lock_model_target_unless(
    ModelTargetLock lock, tasio::awaitable<void> cancelled) {
  auto ex = co_await tasio::this_coro::executor;
  // Shared with the lock branch: a grant that lands after the cancellation won is dropped with it.
  auto granted = std::make_shared<std::optional<async::AsyncMutex::Guard>>();
  auto group = tasio::experimental::make_parallel_group(
      async::co_spawn_child(ex, take_target_lock(std::move(lock), granted)),
      async::co_spawn_child(ex, std::move(cancelled)));
  auto race = group.async_wait(tasio::experimental::wait_for_one(), tasio::use_awaitable);
  // The first completion cancels the other branch; order[0] is the index of the branch that
  // finished first, 0 for the lock and 1 for the cancellation.
  auto [order, lock_error, cancel_error] = co_await std::move(race);
  if (order[0] == 0) {
    if (lock_error) std::rethrow_exception(lock_error);
    co_return std::move(*granted);
  }
  // The cancellation wait only fails when this task itself is being aborted.
  if (cancel_error) std::rethrow_exception(cancel_error);
  granted->reset();
  co_return std::nullopt;
}

bool is_hub_folder_held(std::string_view folder) {
  return model_use_registry().update(
      [&folder](const ModelUseRegistry& r) { return r.in_use.contains(std::string(folder)); });
}

std::optional<std::string_view> staging_folder_owner(std::string_view name) {
  // The last suffix counts: "a.staging-tmp.staging-tmp" belongs to "a.staging-tmp". A name that is
  // only the suffix has no owner.
  const auto at = name.rfind(kStagingTmpSuffix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view rest = name.substr(at + kStagingTmpSuffix.size());
  if (!rest.empty()) {
    const std::string_view revision = rest.substr(1);
    if (rest.front() != '-' || (revision.size() != 40 && revision.size() != 64) ||
        !std::ranges::all_of(revision, [](unsigned char c) { return std::isxdigit(c) != 0; })) {
      return std::nullopt;
    }
  }
  return name.substr(0, at);
}

bool is_hub_entry_held(std::string_view name) {
  if (is_hub_folder_held(name)) return true;
  // Only one suffix is stripped: while "models--org--a" is held, "models--org--a.staging-tmp" is
  // too.
  const auto owner = staging_folder_owner(name);
  return owner && is_hub_folder_held(*owner);
}

std::optional<std::string> kept_repository_at(const fs::TreeDir& tree, std::string_view rel) {
  const std::string name(fs::split_rel(rel).second);
  // The claim lies beside the folder, not in it; a failed stat counts as no claim.
  const auto claim = tree.stat(std::string(rel) + std::string(kOwnershipClaimSuffix));
  if (!has_cache_lock_marker(tree, rel) && !(claim && *claim) && !is_hub_folder_held(name)) {
    return std::nullopt;
  }
  return hub_folder_to_repo_id(name).value_or(name);
}

std::string staging_name_refusal(std::string_view repo_id, std::string_view kept) {
  return fmt::format(
      "the staging folder of \"{}\" is the folder of the repository \"{}\", which is owned or "
      "in use and is kept",
      repo_id, kept);
}

}  // namespace zorv::cache
