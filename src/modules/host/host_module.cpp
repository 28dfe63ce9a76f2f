/*
 * Lets the controller browse and create host folders: each command takes the path from its
 * payload, hands the filesystem call to async::blocking and awaits the outcome as its reply.
 */
#include "modules/host/host_module.h"

#include <boost/json/object.hpp>
#include <string>

#include "common/async/runtime.h"
#include "host/host_fs.h"

namespace zorv::modules::host {

namespace {

// The payload's "path"; a missing key or a value that is not text reads as empty.
std::string payload_path(const boost::json::value& payload) {
  // if_object yields null for a payload that is not an object, so that case also ends in the empty
  // path.
  const auto* obj = payload.if_object();
  const auto* path = obj != nullptr ? obj->if_contains("path") : nullptr;
  if (path == nullptr || !path->is_string()) return "";
  return std::string(path->get_string());
}

}  // namespace

boost::asio::awaitable<HandlerResult> HostModule::mkdir(Call call) {
  // The path is extracted before the job is made and is owned by the lambda, so the job does not
  // refer back to call.
  auto job = async::blocking([path = payload_path(call.payload)]() -> HandlerResult {
    auto made = zorv::host::host_mkdir(path);
    if (!made) return std::unexpected(std::move(made.error()));
    return boost::json::value(std::move(*made));
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<HandlerResult> HostModule::browse(Call call) {
  auto job = async::blocking([path = payload_path(call.payload)] {
    // Unlike mkdir there is no error branch: whatever host_browse returns becomes the reply.
    return boost::json::value(zorv::host::host_browse(path));
  });
  co_return HandlerResult(co_await std::move(job));
}

ModuleStatus HostModule::status(const ModuleContext&) {
  if (process_runtime_) {
    return {std::string(kName), false, "host filesystem controls unavailable in process runtime"};
  }
  return {std::string(kName), true, "fixed browse scope /; system paths excluded"};
}

}  // namespace zorv::modules::host
