/*
 * Handles two controller commands as coroutines that end in a JSON reply or a ModuleError. The
 * on/off switch lives in the gateway, not in the module object, so status() asks the gateway for
 * its current value. Turning the registry on and finishing a pull both end by sending an images
 * event on the session's event queue; failures and turning it off send none.
 */
#include "modules/registry/registry_module.h"

#include <boost/json/object.hpp>

#include "common/text/text.h"
#include "docker/client.h"
#include "engine/images_event.h"
#include "gateway/image_store_probe.h"
#include "gateway/registry_v2.h"
#include "staging/image.h"

namespace zorv::registry {

namespace pj = boost::json;

boost::asio::awaitable<HandlerResult> RegistryModule::registry_config(Call call) {
  const pj::value* enabled = nullptr;
  if (const auto* object = call.payload.if_object()) enabled = object->if_contains("enabled");
  // Only a JSON boolean passes: {"enabled": "true"} is refused like a missing key, and the switch
  // stays as it was.
  if (enabled == nullptr || !enabled->is_bool()) {
    co_return std::unexpected(ModuleError::bad_payload("enabled is required"));
  }
  pj::object reply;
  if (!enabled->as_bool()) {
    gateway::set_lan_registry_enabled(false);
    reply["enabled"] = false;
    reply["ready"] = false;
    reply["detail"] = kRegistryDisabledDetail;
    co_return pj::value(std::move(reply));
  }
  auto probing = gateway::probe_containerd_image_store();
  auto probed = co_await std::move(probing);
  // A failed probe returns before the switch is touched, so a registry that was already enabled
  // stays enabled.
  if (!probed) co_return std::unexpected(ModuleError::failed(std::move(probed.error())));
  gateway::set_lan_registry_enabled(true);
  auto announcing = send_images_event(call.ctx->events, call.ctx->worker_id);
  co_await std::move(announcing);
  reply["enabled"] = true;
  reply["ready"] = true;
  reply["detail"] = std::move(*probed);
  co_return pj::value(std::move(reply));
}

boost::asio::awaitable<HandlerResult> RegistryModule::stage_engine_image(Call call) {
  const pj::value* image = nullptr;
  if (const auto* object = call.payload.if_object()) image = object->if_contains("image");
  if (image == nullptr || !image->is_string() || text::trim(image->as_string()).empty()) {
    co_return std::unexpected(ModuleError::bad_payload("image is required"));
  }
  // An own copy, because name and tag are moved into the pull while the failure text still needs
  // the full reference.
  const std::string text(image->as_string());
  auto client =
      docker_ ? docker::Result<docker::Client>(*docker_) : docker::Client::connect_local();
  if (!client)
    co_return std::unexpected(ModuleError::unavailable("docker: " + client.error().message));
  auto [name, tag] = staging::image_pull_reference(text);
  // No credentials: the pull goes to whatever registry the reference names.
  auto pulling = client->pull_image(std::move(name), std::move(tag));
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    co_return std::unexpected(ModuleError::failed("pull " + text + ": " + pulled.error().message));
  }
  auto announcing = send_images_event(call.ctx->events, call.ctx->worker_id, *client);
  co_await std::move(announcing);
  pj::object reply;
  reply["ok"] = true;
  co_return pj::value(std::move(reply));
}

// Available stays true with the LAN registry off, since pulling an image does not depend on that
// switch; only the detail text changes.
ModuleStatus RegistryModule::status(const ModuleContext&) {
  return ModuleStatus{std::string(kName), true,
                      std::string(gateway::lan_registry_enabled() ? kRegistryEnabledDetail
                                                                  : kRegistryDisabledDetail)};
}

}  // namespace zorv::registry
