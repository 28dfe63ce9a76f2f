#include "modules/staging/staging_module.h"

#include <system_error>

#include "cache/hub_layout.h"
#include "cache/status.h"
#include "cache/watch.h"
#include "common/fs/tree_dir.h"
#include "core/cache_roots.h"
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
  const auto paths = read_manifest_cache_paths(ctx.manifest_path);
  // Its commands answer with the manifest's error themselves.
  if (!paths) return ModuleStatus{std::string(kName), true, paths.error()};
  // A cache another worker holds is not this one's to touch: every command is refused with why.
  if (auto refused = cache_root_refusal(paths->primary.host_path)) {
    return ModuleStatus{std::string(kName), false, std::move(*refused)};
  }
  const auto hub = cache::hf_hub_subdir(paths->primary.host_path);
  std::string detail;
  // The hub is walked from the cache root: a link an engine put in its place is not followed.
  auto root = fs::TreeDir::open_root(paths->primary.host_path);
  auto listed = root ? root->open_dir(cache::kHubDirName)
                     : fs::Result<fs::TreeDir>(std::unexpected(root.error()));
  if (!listed && listed.error().not_found()) {
    detail = "primary cache dir missing: " + hub.string();
  } else if (!listed) {
    detail = "primary cache dir not readable: " + hub.string();
  } else {
    detail = "cache ready: " + hub.string();
  }
  return ModuleStatus{std::string(kName), true, std::move(detail)};
}

std::optional<boost::json::value> StagingModule::status_report(const ModuleContext&) {
  const auto watch = cache::model_hub_watch_status();
  boost::json::object state;
  state["mode"] = watch.mode;
  state["detail"] = watch.error ? boost::json::value(*watch.error) : boost::json::value(nullptr);
  boost::json::object report;
  report["modelHubWatch"] = std::move(state);
  return boost::json::value(std::move(report));
}

}  // namespace zorv::staging
