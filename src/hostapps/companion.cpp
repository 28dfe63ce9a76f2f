/*
 * Serves the requests about companion app containers: it pulls their images, removes their
 * networks and deletes their data folders. Names and data folders are checked as text before they
 * reach Docker or the disk, and a purge checks the resolved path again, since links can lead a
 * well-formed path elsewhere. Errors are sorted for the caller into bad payload, Docker
 * unavailable and failed. The Docker operations are coroutines, while the purge and the manifest
 * reading block the thread that calls them.
 */
#include "hostapps/companion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/object.hpp>

#include "cache/hub_layout.h"
#include "cache/safe_tree.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "core/manifest.h"
#include "docker/network.h"
#include "engine/image_use.h"
#include "engine/images_event.h"
#include "host/path_policy.h"
#include "staging/image.h"

namespace zorv::hostapps {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// The slash belongs to the prefix, so "apps" alone and "appsx/a" do not match.
constexpr std::string_view kAppsDataPrefix = "apps/";

// For messages only: a path may hold bytes that are not UTF-8, and the replaced text may no longer
// name the file.
std::string shown_path(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

}  // namespace

namespace {

// Spelled out as ASCII ranges because std::isalnum depends on the locale.
bool is_name_lead(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_char(char c) { return is_name_lead(c) || c == '_' || c == '.' || c == '-'; }

// Docker's own name grammar for what follows the prefix. The name goes into an Engine API path,
// where a "/" or ".." would let the daemon's path cleaning name another object.
bool is_app_slug(std::string_view slug) {
  // "chat-1.2" passes; "", "-chat", "a/b" and "a..b" do not. The test for empty comes first
  // because front() needs a character.
  return !slug.empty() && is_name_lead(slug.front()) && std::ranges::all_of(slug, is_name_char) &&
         slug.find("..") == std::string_view::npos;
}

}  // namespace

std::expected<void, ModuleError> check_app_container_name(std::string_view name) {
  // Docker itself reports container names with a leading "/", so the check looks past it. Only
  // this view is shortened, not the caller's string.
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (bare.starts_with(kAppNamePrefix) && is_app_slug(bare.substr(kAppNamePrefix.size())))
    return {};
  return std::unexpected(ModuleError::bad_payload(fmt::format(
      "refusing to launch {:?}: a companion app container must be named zorv-app-<slug>", name)));
}

std::expected<void, ModuleError> check_app_data_subdir(std::string_view subdir) {
  // Comes before the prefix test, which compares text only and would let something like
  // "apps/../x" through.
  if (auto canonical = cache::validate_canonical_relative_path(subdir, "dataSubdir"); !canonical) {
    return std::unexpected(ModuleError::bad_payload(std::move(canonical.error())));
  }
  // The size test refuses "apps/" with nothing behind it, which would mean the folder of all apps.
  if (subdir.starts_with(kAppsDataPrefix) && subdir.size() > kAppsDataPrefix.size()) return {};
  return std::unexpected(ModuleError::bad_payload(
      fmt::format("invalid dataSubdir {:?}: expected a path under apps/", subdir)));
}

// Compares whole path components, so "/data/apps2/x" is not inside "/data/apps" although the text
// begins the same. `path` must already be canonical, as only the root is resolved here. The root
// itself counts as inside, and a root that cannot be resolved contains nothing.
bool is_within_app_root(const stdfs::path& path, const stdfs::path& root) {
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return false;
  auto p = path.begin();
  for (const auto& part : canonical_root) {
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// True only when the inspect succeeded; an error of another kind than "not found" also gives
// false. The name is taken by value so that it lives in the coroutine across the suspension.
boost::asio::awaitable<bool> app_network_exists(const docker::Client& client, std::string name) {
  auto inspecting = docker::inspect_network(client, name);
  auto inspected = co_await std::move(inspecting);
  co_return inspected.has_value();
}

std::expected<stdfs::path, ModuleError> read_data_root(const stdfs::path& manifest_path) {
  auto manifest = parse_node_manifest(manifest_path);
  if (!manifest) return std::unexpected(ModuleError::failed(std::move(manifest.error())));
  // A blank dataRoot comes back as an empty path, not as an error; the caller has to test for it.
  return stdfs::path(std::string(text::trim(manifest->data_root)));
}

boost::asio::awaitable<HandlerResult> pull_app_image(PullPayload payload, ContextPtr ctx) {
  const std::string image(text::trim(payload.image));
  if (image.empty()) co_return std::unexpected(ModuleError::bad_payload("image is required"));
  auto client = docker::docker_connect();
  if (!client) co_return std::unexpected(ModuleError::unavailable(std::move(client.error())));
  auto [repository, tag] = staging::image_pull_reference(image);
  auto pulling = client->pull_image(std::move(repository), std::move(tag));
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    co_return std::unexpected(
        ModuleError::failed(fmt::format("pull {}: {}", image, pulled.error().message)));
  }
  // Touching the marker is disk work, so it runs on the blocking pool and not on the event loop.
  // The lambda holds its own copies of the directory and the image name.
  auto marking = async::blocking(
      [dir = ctx->runtime_dir, image] { engine::touch_image_use_marker(dir, image); });
  co_await std::move(marking);
  auto announcing = send_images_event(ctx->events, ctx->worker_id, *client);
  co_await std::move(announcing);
  bj::object reply;
  reply.emplace("ok", true);
  co_return bj::value(std::move(reply));
}

boost::asio::awaitable<HandlerResult> remove_app_network(NetworkPayload payload) {
  // App networks follow the same naming rule as app containers, which keeps this request away from
  // other networks on the host.
  if (auto named = check_app_container_name(payload.network); !named) {
    co_return std::unexpected(std::move(named.error()));
  }
  auto client = docker::docker_connect();
  if (!client) co_return std::unexpected(ModuleError::unavailable(std::move(client.error())));
  auto removing = docker::remove_network(*client, payload.network);
  auto removed = co_await std::move(removing);
  bj::object reply;
  // A removal that fails, for instance because the network is already gone, is answered with
  // "removed" false rather than an error.
  reply.emplace("removed", removed.has_value());
  co_return bj::value(std::move(reply));
}

HandlerResult purge_app_data(const stdfs::path& manifest_path, std::string_view subdir) {
  if (auto checked = check_app_data_subdir(subdir); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto data_root = read_data_root(manifest_path);
  if (!data_root) return std::unexpected(std::move(data_root.error()));
  // Joined to an empty root, "apps/x" would be a relative path and point below the worker's
  // current directory.
  if (data_root->empty()) {
    return std::unexpected(
        ModuleError::failed("the node manifest declares no dataRoot — nothing to purge"));
  }
  bj::object reply;
  reply.emplace("ok", true);
  std::error_code ec;
  const stdfs::path target = stdfs::canonical(*data_root / std::string(subdir), ec);
  // A folder that does not exist cannot be resolved, so purging twice succeeds and the second
  // reply has "removed" false.
  if (ec) {
    reply.emplace("removed", false);
    return bj::value(std::move(reply));
  }
  const stdfs::path apps_root = *data_root / "apps";
  // The text check cannot see links: if apps/x links to /srv/other, the target resolves to
  // /srv/other and is refused here.
  if (!is_within_app_root(target, apps_root)) {
    return std::unexpected(
        ModuleError::failed(fmt::format("refusing to purge {}: it resolves outside {}",
                                        shown_path(target), shown_path(apps_root))));
  }
  // Against the canonical root: a data root reached through a link must not let a subdir that
  // links to the apps root pass for an application's folder.
  const stdfs::path canonical_root = stdfs::canonical(apps_root, ec);
  if (ec || target == canonical_root) {
    return std::unexpected(ModuleError::failed("refusing to purge the whole apps data root"));
  }
  auto cannot = [&](int err) {
    return std::unexpected(ModuleError::failed(
        fmt::format("cannot purge {}: {}", shown_path(target), host::os_error_text(err))));
  };
  // Walked down from "/" and removed below an open directory without following any link, so a
  // link swapped in after the checks is removed itself, never what it points to.
  fs::Fd root(fs::open_retry("/", O_PATH | O_DIRECTORY));
  if (!root) return cannot(errno);
  // The target is split for the walk: "/data/apps/x" opens "data/apps" below the root descriptor
  // and then removes "x" in it. relative_path drops the leading "/", since an absolute path would
  // ignore the descriptor.
  auto parent = cache::open_dir_beneath(root.get(), target.parent_path().relative_path().string());
  if (!parent) return cannot(parent.error().value());
  // The result is an error code, which tests true when the removal failed.
  if (auto removed = cache::remove_tree_at(parent->get(), target.filename().string())) {
    return cannot(removed.value());
  }
  reply.emplace("removed", true);
  return bj::value(std::move(reply));
}

}  // namespace zorv::hostapps
