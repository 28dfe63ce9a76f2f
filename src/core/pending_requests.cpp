/*
 * Holds the two process-wide registries as function-local statics, whose first-use construction
 * C++ makes thread-safe.
 */
#include "core/pending_requests.h"

namespace zorv {

EvictionAdviceRegistry& eviction_advice_registry() {
  static EvictionAdviceRegistry registry;
  return registry;
}

GrantRefreshRegistry& grant_refresh_registry() {
  static GrantRefreshRegistry registry;
  return registry;
}

}  // namespace zorv
