#include "modules/staging/staging_module.h"

#include <system_error>

#include "cache/hub_layout.h"
#include "cache/status.h"
#include "cache/watch.h"
#include "core/node_paths.h"

namespace zorv::staging {

std::vector<async::TaskHandle> StagingModule::background_tasks(ContextPtr ctx,
                                                               boost::asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
  tasks.push_back(async::spawn(ex, cache::run_model_hub_watch(ctx), "model-hub-watch"));
  tasks.push_back(async::spawn(ex, cache::report_storage_status(std::move(ctx)), "storage-status"));
  return tasks;
}

ModuleStatus StagingModule::status(const ModuleContext& ctx) {
  const auto paths = load_manifest_cache_paths(ctx.manifest_path);
  // Its commands answer with the manifest's error themselves.
  if (!paths) return ModuleStatus{std::string(kName), true, paths.error()};
  const auto hub = cache::hf_hub_subdir(paths->primary.host_path);
  std::string detail;
  std::error_code ec;
  if (!std::filesystem::exists(hub, ec)) {
    detail = "primary cache dir missing: " + hub.string();
  } else if (std::filesystem::directory_iterator(hub, ec); ec) {
    detail = "primary cache dir not readable: " + hub.string();
  } else {
    detail = "cache ready: " + hub.string();
  }
  return ModuleStatus{std::string(kName), true, std::move(detail)};
}

}  // namespace zorv::staging
