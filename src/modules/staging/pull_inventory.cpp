// cmd:pull_inventory: the published models inventory, container list and cache status.
#include "cache/audit.h"
#include "modules/staging/staging_module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_pull_inventory(Call call) {
  co_return cache::pull_inventory(call.payload);
}

}  // namespace zorv::staging
