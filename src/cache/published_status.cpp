/*
 * Holds one process-wide status slot that the public functions set, read or reset.
 */
#include "cache/published_status.h"

#include "common/async/registry.h"

namespace zorv::cache {

namespace {

// A function-local static is built on first use, so it exists even for callers that run during
// static initialisation.
async::Registry<std::optional<PublishedCacheStatus>>& published_status_slot() {
  static async::Registry<std::optional<PublishedCacheStatus>> slot;
  return slot;
}

}  // namespace

void store_published_cache_status(PublishedCacheStatus status) {
  published_status_slot().set(std::move(status));
}

std::optional<PublishedCacheStatus> published_cache_status() { return published_status_slot().get(); }

std::string published_cache_status_digest() {
  // Picks out the digest alone, without returning the JSON object.
  return published_status_slot().update([](const std::optional<PublishedCacheStatus>& s) {
    return s ? s->digest : std::string();
  });
}

void reset_published_cache_status_for_tests() { published_status_slot().reset_for_tests(); }

}  // namespace zorv::cache
