#include "cache/target_lock.h"

#include <map>
#include <mutex>
#include <string>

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
  std::erase_if(r.locks, [](const auto& kv) { return kv.second.expired(); });
  // Keyed by the folder the id maps to: two spellings of one folder share one lock.
  std::string key(to_string(storage));
  key += '\0';
  key += hf_repo_folder_name(repo_id);
  if (auto it = r.locks.find(key); it != r.locks.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto fresh = async::AsyncMutex::create();
  r.locks.insert_or_assign(std::move(key), fresh);
  return fresh;
}

}  // namespace zorv::cache
