// The cache status last published for the controller ({"status", "ready"}) and its digest, which
// the heartbeat carries. Empty until the first publication; each publication replaces both.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

namespace zorv::cache {

struct PublishedCacheStatus {
  boost::json::object value;
  std::string digest;
};

void store_published_cache_status(PublishedCacheStatus status);
std::optional<PublishedCacheStatus> published_cache_status();
// The digest alone; empty before the first publication.
std::string published_cache_status_digest();
void reset_published_cache_status_for_tests();

}  // namespace zorv::cache
