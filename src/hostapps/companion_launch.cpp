/*
 * Turns a launch request from the controller into a running container and answers with its id. The
 * payload is checked first, then the data folder is made and resolved in a blocking job, and the
 * resulting canonical path goes into the JSON body of the create request. A named network is
 * created on demand before the container, because the body already refers to it. A container that
 * is created but does not start is removed again. Folder preparation treats the tree below the
 * apps root as something a container may have altered, so it resolves, judges, creates and then
 * resolves once more.
 */
#include "hostapps/companion_launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "docker/network.h"
#include "host/allowed_path.h"
#include "host/path_policy.h"

namespace zorv::hostapps {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// Compared byte for byte, so "Always" is refused. Only the name is sent to the Engine, which
// leaves "on-failure" without a retry limit.
constexpr std::array<std::string_view, 4> kRestartPolicies = {"no", "always", "unless-stopped",
                                                              "on-failure"};

// For messages only; file-system calls and the bind keep the path's original bytes.
std::string launch_shown(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

ModuleError outside_apps_root(const stdfs::path& folder, const stdfs::path& apps_root) {
  return ModuleError::failed(fmt::format("refusing to bind {}: it resolves outside {}",
                                         launch_shown(folder), launch_shown(apps_root)));
}

// Walks `canonical` down from "/" without following a link, making each missing level (0777
// before the umask), and opens the last one as a directory: the descriptor, or the errno.
std::expected<fs::Fd, int> make_levels_from_root(const stdfs::path& canonical) {
  // O_PATH is enough here, since this descriptor only serves as the base for the first openat or
  // mkdirat.
  fs::Fd dir(fs::open_retry("/", O_PATH | O_DIRECTORY));
  if (!dir) return std::unexpected(errno);
  for (const auto& part : canonical.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // A ".." would climb back above a level already walked, so a path that is not canonical is
    // refused.
    if (name == "..") return std::unexpected(EINVAL);
    // O_NOFOLLOW makes the open fail when this level is a symbolic link, even one put there after
    // the path was resolved. O_RDONLY rather than O_PATH matters for the last level, because
    // fchmod does not work on an O_PATH descriptor.
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone else made the level between the open and this call; the second open
      // then decides whether it is a real directory.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(errno);
      }
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::unexpected(errno);
    // Each level is opened relative to its parent's descriptor, so the parent is let go only now.
    dir.reset(next);
  }
  return dir;
}

}  // namespace

// Optional parts are left out of the body rather than sent as null. With container port 8080 and
// host port 18080, ExposedPorts holds "8080/tcp" and PortBindings maps "8080/tcp" to HostPort
// "18080", a string as the Engine API requires.
std::string app_container_body(const LaunchPayload& p, const stdfs::path& data_folder) {
  bj::object body;
  body.emplace("Image", p.image);
  bj::array env;
  for (const auto& [name, value] : p.env) env.emplace_back(name + "=" + value);
  body.emplace("Env", std::move(env));
  // Without Cmd the container runs the image's own default command.
  if (p.command) {
    bj::array cmd;
    for (const auto& arg : *p.command) cmd.emplace_back(arg);
    body.emplace("Cmd", std::move(cmd));
  }
  const std::string port_key = p.container_port ? fmt::format("{}/tcp", *p.container_port) : "";
  if (p.container_port) body.emplace("ExposedPorts", bj::object{{port_key, bj::object{}}});

  bj::object host;
  host.emplace("Binds", bj::array{data_folder.string() + ":" + p.container_data_path});
  // Publishing needs both ports: a container port alone is merely exposed, and a host port alone
  // has no effect.
  if (p.container_port && p.host_port) {
    bj::object binding{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(*p.host_port)}};
    host.emplace("PortBindings", bj::object{{port_key, bj::array{std::move(binding)}}});
  }
  host.emplace("RestartPolicy", bj::object{{"Name", p.restart_policy}});
  // Caps the log at three files of 10 MB, about 30 MB per container, so a talkative application
  // cannot fill the disk with its output.
  host.emplace("LogConfig",
               bj::object{{"Type", "json-file"},
                          {"Config", bj::object{{"max-size", "10m"}, {"max-file", "3"}}}});
  if (!p.extra_hosts.empty()) {
    bj::array hosts;
    for (const auto& entry : p.extra_hosts) hosts.emplace_back(entry);
    host.emplace("ExtraHosts", std::move(hosts));
  }
  if (p.network) host.emplace("NetworkMode", *p.network);
  body.emplace("HostConfig", std::move(host));

  // The endpoint key has to be the same network as NetworkMode above. An alias given without a
  // network is dropped, since there is no endpoint to carry it.
  if (p.network) {
    bj::object endpoint;
    if (p.network_alias) endpoint.emplace("Aliases", bj::array{bj::string(*p.network_alias)});
    body.emplace("NetworkingConfig",
                 bj::object{{"EndpointsConfig", bj::object{{*p.network, std::move(endpoint)}}}});
  }
  return json::to_compact(body);
}

// The Engine reports a taken port only in its error text, hence the search for two known wordings.
// "port is already allocated" with host port 8080 becomes "host port 8080 is already in use";
// other text is passed on behind the prefix.
std::string start_failure_text(std::string_view error, std::optional<std::uint16_t> host_port) {
  if (error.find("address already in use") != std::string_view::npos ||
      error.find("port is already allocated") != std::string_view::npos) {
    return fmt::format("host port {} is already in use", host_port.value_or(0));
  }
  return "start_container: " + std::string(error);
}

std::string app_network_body(std::string_view network) {
  bj::object body;
  body.emplace("Name", network);
  body.emplace("CheckDuplicate", false);
  body.emplace("Driver", "");
  body.emplace("Internal", false);
  body.emplace("Attachable", false);
  body.emplace("Ingress", false);
  body.emplace("EnableIPv6", false);
  body.emplace("IPAM", bj::object{});
  body.emplace("Options", bj::object{});
  body.emplace("Labels", bj::object{});
  return json::to_compact(body);
}

// The caller must have run check_app_data_subdir on `subdir`: joining an absolute path with "/"
// would discard the data root altogether.
std::expected<stdfs::path, ModuleError> prepare_app_data_folder(const stdfs::path& manifest_path,
                                                                std::string_view subdir) {
  auto data_root = read_data_root(manifest_path);
  if (!data_root) return std::unexpected(std::move(data_root.error()));
  // An empty root would make both paths below relative to the process's working directory.
  if (data_root->empty()) {
    return std::unexpected(ModuleError::failed(
        "the node manifest declares no dataRoot — cannot place the app's data"));
  }
  const stdfs::path folder = *data_root / std::string(subdir);
  const stdfs::path apps_root = *data_root / "apps";
  auto cannot_create = [&](int err) {
    return std::unexpected(ModuleError::failed(
        fmt::format("cannot create {}: {}", launch_shown(folder), host::os_error_text(err))));
  };
  // The apps root is the operator's (named by the manifest); what lies below it may have been
  // shaped by a container through its bind mount, so it is judged before anything is made there.
  std::error_code ec;
  stdfs::create_directories(apps_root, ec);
  if (ec) return cannot_create(ec.value());
  auto candidate = host::resolve_host_path_ancestor(folder);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  auto verdict = host::host_path_browse_verdict(*candidate);
  if (verdict.kind != host::HostPathVerdictKind::kSelectable) {
    return std::unexpected(ModuleError::failed(std::move(verdict.reason)));
  }
  // With a data root of /data, a link /data/apps/web pointing to /srv/x resolves to /srv/x, which
  // is not below /data/apps, so it is refused here at the latest, before any level is made.
  if (!is_within_app_root(*candidate, apps_root)) {
    return std::unexpected(outside_apps_root(*candidate, apps_root));
  }
  // The walk starts from the resolved path, not from `folder`: links accepted above are already
  // replaced by their targets, and one that appears since then stops the walk.
  auto made = make_levels_from_root(*candidate);
  if (!made) return cannot_create(made.error());
  // Also tightens a folder left by an earlier launch. Only the last level gets 0700; levels made
  // above it keep their umask-derived mode.
  if (::fchmod(made->get(), 0700) != 0) {
    return std::unexpected(ModuleError::failed(
        fmt::format("cannot secure {}: {}", launch_shown(folder), host::os_error_text(errno))));
  }
  // The tree may have changed while the folder was being made, so the path is resolved and judged
  // again, and this second result is the one that gets bound.
  auto canonical = host::resolve_allowed_host_path(folder.string());
  if (!canonical) return std::unexpected(ModuleError::failed(canonical.error().to_string()));
  if (!is_within_app_root(*canonical, apps_root)) {
    return std::unexpected(outside_apps_root(*canonical, apps_root));
  }
  return std::move(*canonical);
}

// Checks that need only the payload come first, so a malformed request fails before a folder is
// made or the Engine is contacted.
boost::asio::awaitable<HandlerResult> launch_app(LaunchPayload payload, ContextPtr ctx) {
  if (auto named = check_app_container_name(payload.name); !named) {
    co_return std::unexpected(std::move(named.error()));
  }
  if (auto subdir = check_app_data_subdir(payload.data_subdir); !subdir) {
    co_return std::unexpected(std::move(subdir.error()));
  }
  if (text::trim(payload.container_data_path).empty()) {
    co_return std::unexpected(ModuleError::bad_payload("containerDataPath is required"));
  }
  if (std::ranges::find(kRestartPolicies, payload.restart_policy) == kRestartPolicies.end()) {
    co_return std::unexpected(ModuleError::bad_payload(
        fmt::format("unsupported restartPolicy {:?}", payload.restart_policy)));
  }
  // File-system calls would hold up the coroutine's thread, so they run as a blocking job, which
  // owns copies of the path and the subfolder.
  auto preparing = async::blocking([path = ctx->manifest_path, subdir = payload.data_subdir] {
    return prepare_app_data_folder(path, subdir);
  });
  auto folder = co_await std::move(preparing);
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  const std::string body = app_container_body(payload, *folder);
  auto client = docker::docker_connect();
  if (!client) co_return std::unexpected(ModuleError::unavailable(std::move(client.error())));

  // The network must carry the same prefix as a container, which keeps a launch off networks such
  // as "host" or "bridge".
  if (payload.network) {
    const std::string& network = *payload.network;
    if (auto named = check_app_container_name(network); !named) {
      co_return std::unexpected(std::move(named.error()));
    }
    auto looking = app_network_exists(*client, network);
    // app_network_exists counts a failed lookup as absent, so creation may be tried for a network
    // that is there; the second lookup below settles that case too.
    if (!co_await std::move(looking)) {
      auto creating = docker::create_network(*client, app_network_body(network));
      auto created = co_await std::move(creating);
      if (!created) {
        // Another launch may have made it meanwhile.
        auto again = app_network_exists(*client, network);
        if (!co_await std::move(again)) {
          co_return std::unexpected(ModuleError::failed(
              fmt::format("cannot create the network {}: {}", network, created.error().message)));
        }
      }
    }
  }

  // Docker container names are unique, so a launch under a name still in use fails at this step.
  auto creating = client->create_container(payload.name, body);
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(ModuleError::failed("create_container: " + created.error().message));
  }
  auto starting = client->start_container(*created);
  auto started = co_await std::move(starting);
  if (!started) {
    // The container must not stay behind holding its name; its volumes are kept.
    auto removing = client->remove_container(*created, docker::RemoveOptions{.force = true});
    co_await std::move(removing);
    // The outcome of the removal is ignored, so the caller gets the reason the start failed. A
    // network created above is left in place.
    co_return std::unexpected(
        ModuleError::failed(start_failure_text(started.error().message, payload.host_port)));
  }
  bj::object reply;
  reply.emplace("containerId", *created);
  co_return bj::value(std::move(reply));
}

}  // namespace zorv::hostapps
