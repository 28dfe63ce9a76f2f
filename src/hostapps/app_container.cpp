/*
 * Replaces the node's application container through the Docker command line and goes back to the
 * earlier container when the new one does not come up. The replacement checks paths and image
 * first, renames the existing container to "<name>-old", creates the new one with its secrets in a
 * short-lived env file, starts it and polls its health. Progress lives in Docker's container names
 * rather than in memory, so a later run can pick up what a killed run left. Inspect output is
 * parsed into one struct, which steers the rollback, the health rounds and the final reply.
 */
#include "hostapps/app_container.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "host/allowed_path.h"
#include "host/path_policy.h"

namespace zorv::hostapps {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kAppContainerTarget = "gpu_zorvane_worker::hostapps::app_container";
constexpr int kProbeConnectMs = 2000;
constexpr int kProbeIoSeconds = 3;
// One read of this size is enough for the status line; the rest of the reply is not looked at.
constexpr std::size_t kProbeReadBytes = 256;
// Names in a manifest's secrets and app environment, which the app reads.
constexpr std::string_view kClaimCodeSecret = "ZORV_CLAIM_CODE";  // not the worker's environment
constexpr std::string_view kAppPortKey = "ZORV_PORT";             // not the worker's environment

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Null passes through, so lookups can be nested: a missing key or a non-object at some level gives
// null at the end instead of a crash. The result points into the tree of `v` and lives no longer
// than it.
const bj::value* member(const bj::value* v, std::string_view key) {
  const bj::object* o = v != nullptr ? v->if_object() : nullptr;
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// A key that is missing and a value of another type, such as null or a number, both read as
// nullopt.
std::optional<std::string> text_member(const bj::value* v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// ---- the health probe's socket ----

struct ProbeSocket {
  fs::Fd fd;
  // Zero means connected and back in blocking mode. With another value the descriptor may still be
  // open but must not be used.
  int error = 0;
};

// The socket starts non-blocking because a blocking connect would wait as long as the kernel
// likes; here the wait is done by poll, which takes a limit.
ProbeSocket connect_with_timeout(const sockaddr_in& address) {
  ProbeSocket s;
  s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.fd) {
    s.error = errno;
    return s;
  }
  if (::connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS) {
      s.error = errno;
      return s;
    }
    pollfd p{.fd = s.fd.get(), .events = POLLOUT, .revents = 0};
    int ready;
    while ((ready = ::poll(&p, 1, kProbeConnectMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
      // poll returns 0 on a timeout and leaves errno alone, so the timeout gets its error number
      // here.
      s.error = ready == 0 ? ETIMEDOUT : errno;
      return s;
    }
    // POLLOUT is reported for a refused connection as well as for an established one. Only
    // SO_ERROR tells the two apart.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s.fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      s.error = so_error;
      return s;
    }
  }
  // Blocking again for the caller, whose SO_RCVTIMEO and SO_SNDTIMEO limit blocking calls only; a
  // non-blocking recv would return EAGAIN before the app had time to answer.
  const int flags = ::fcntl(s.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) s.error = errno;
  return s;
}

// ---- running docker ----

// The runner with a fixed argument list.
class Docker {
 public:
  explicit Docker(const DockerRunner& runner) : runner_(runner) {}
  // There are two levels of failure: the unexpected value when the command could not be run, and
  // an output with `success` false when docker ran and refused. Callers that depend on the result
  // check both.
  std::expected<DockerOutput, std::string> run(std::initializer_list<std::string> args) const {
    return runner_(std::span<const std::string>(args.begin(), args.size()));
  }
  std::expected<DockerOutput, std::string> run(const std::vector<std::string>& args) const {
    return runner_(std::span<const std::string>(args));
  }

 private:
  // Held by reference, so the runner must outlive this object.
  const DockerRunner& runner_;
};

std::string failure_text(std::string_view prefix, const DockerOutput& out) {
  return std::string(prefix) + trimmed(out.err);
}

// A docker run that reports failure is not an error here: it parses to `exists` false, which is
// how an absent container shows. The unexpected value is left for a command that could not be run.
std::expected<AppContainerInspect, std::string> inspect(const Docker& docker,
                                                        const std::string& container) {
  auto run = docker.run({"inspect", container});
  if (!run) return std::unexpected(std::move(run.error()));
  return parse_app_container_inspect(*run);
}

// The old container back under its name, started again when it was running.
void put_back(const Docker& docker, const AppContainerInspect& current, const std::string& name,
              const std::string& previous) {
  // `current` is the inspection made before the rename. When it found no container, nothing was
  // set aside and there is nothing to bring back.
  if (!current.exists) return;
  (void)docker.run({"rename", previous, name});
  // A container that was stopped beforehand stays stopped. If it is still running because the
  // replacement never stopped it, the start changes nothing. The results are dropped since the
  // caller already has the error to report.
  if (current.running) (void)docker.run({"start", name});
}

// `docker logs` keeps the container's stdout and stderr apart, so the text holds all stdout lines
// first and then the stderr lines, not in order of time.
std::string collect_logs(const Docker& docker, const std::string& name) {
  auto run = docker.run({"logs", "--tail", "40", name});
  if (!run) return "";
  return trimmed(run->out + run->err);
}

// Stops the new container and sets it aside as `failed`; the note tells the operator where.
std::string keep_as_failed(const Docker& docker, const std::string& name,
                           const std::string& failed) {
  (void)docker.run({"stop", name});
  // The name has to be free when this returns, because put_back renames the old container to it.
  // If the rename does not succeed, the new container is removed instead and the note stays empty.
  auto renamed = docker.run({"rename", name, failed});
  if (renamed && renamed->success) {
    return "\nthe failed container is kept, stopped, as " + failed +
           " \u2014 full log: docker logs " + failed +
           " (replaced by the next apply, removed by zorv uninstall --purge)";
  }
  (void)docker.run({"rm", "-f", name});
  return "";
}

// Gives the first matching line with a newline in front, ready to append to an error, or an empty
// string. From "boot\n[controller] FATAL: no disk\nbye" it returns "\n[controller] FATAL: no
// disk".
std::string fatal_line(std::string_view logs) {
  while (!logs.empty()) {
    const auto end = logs.find('\n');
    const std::string_view line = logs.substr(0, end);
    if (line.find("[controller] FATAL:") != std::string_view::npos) {
      return fmt::format("\n{}", trimmed(line));
    }
    if (end == std::string_view::npos) break;
    logs.remove_prefix(end + 1);
  }
  return "";
}

// A replacement that stopped half-way (the worker killed between setting the running container
// aside and putting it back) leaves the only good container as `previous`, which the clean-up of
// leftovers would remove: it goes back under its name first, and runs again unless its restart
// policy says it should not.
void recover_interrupted_replacement(const Docker& docker, const std::string& name,
                                     const std::string& previous) {
  auto current = inspect(docker, name);
  // A container under the real name means there is nothing to restore, and the rename below could
  // not succeed while the name is taken.
  if (!current || current->exists) return;
  auto left = inspect(docker, previous);
  if (!left || !left->exists) return;
  auto renamed = docker.run({"rename", previous, name});
  if (!renamed || !renamed->success) {
    log::warn(
        kAppContainerTarget, "cannot restore the container left by an interrupted replacement",
        {{"container", previous}, {"error", renamed ? trimmed(renamed->err) : renamed.error()}});
    return;
  }
  // Whether it is running now says nothing: the interrupted replacement may itself have stopped it
  // to free its ports. The restart policy survives the stop, so it decides.
  const bool restart = !left->restart_policy.empty() && left->restart_policy != "no";
  if (restart) (void)docker.run({"start", name});
  log::warn(kAppContainerTarget, "restored the container left by an interrupted replacement",
            {{"container", name}, {"started", restart}});
}

// Judged before anything is created: a manifest naming a folder in a system tree creates nothing.
std::expected<void, std::string> create_data_root(const std::string& data_root) {
  const std::string path = trimmed(data_root);
  auto failed = [&](const std::string& error) {
    return std::unexpected("cannot create dataRoot " + data_root + ": " + error);
  };
  if (auto checked = host::check_host_path_syntax(path); !checked) {
    return failed(checked.error().text());
  }
  auto candidate = host::resolve_host_path_ancestor(path);
  if (!candidate) return failed(candidate.error().text());
  auto verdict = host::host_path_browse_verdict(*candidate);
  // The verdict's reason is passed on as it is, without the "cannot create dataRoot" prefix.
  if (verdict.kind != host::HostPathVerdictKind::kSelectable) {
    return std::unexpected(std::move(verdict.reason));
  }
  std::error_code ec;
  // A folder that already exists is no error, so repeated replacements pass through here
  // unchanged.
  stdfs::create_directories(path, ec);
  if (ec) return failed(host::os_error_text(ec.value()));
  return {};
}

// Stops at the first file that cannot be used, so the caller gets either the full set or an error,
// not a partial list.
std::expected<std::vector<AppSecret>, std::string> read_secrets(const Manifest& manifest) {
  std::vector<AppSecret> out;
  for (const auto& [name, path] : manifest.secrets_ref) {
    auto file = fs::read_file(path);
    if (!file) {
      // The claim code is the one secret whose file may be missing; the container is then created
      // without it. Other errors on that file, such as denied access, still fail.
      if (name == kClaimCodeSecret && file.error().not_found()) continue;
      return std::unexpected("cannot read secret files: " + file.error().to_string());
    }
    if (!text::is_valid_utf8(*file)) {
      return std::unexpected("cannot read secret files: " + path +
                             ": stream did not contain valid UTF-8");
    }
    // Trimmed because a secret file often ends in a newline, which would otherwise count as a
    // second line and be refused by check_env_file_line.
    out.push_back({name, trimmed(*file)});
  }
  return out;
}

// What one line of Docker's env file cannot carry: a value on two lines, a name that reads as a
// comment or holds the separator.
std::expected<void, std::string> check_env_file_line(const AppSecret& secret) {
  // The message carries the secret's name and the reason, not its value, because it ends up in
  // front of the operator.
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("cannot pass secret " + secret.name +
                           " to the container: " + std::string(why));
  };
  // The length is given explicitly because the set contains a NUL, where a view built from the
  // plain literal would end.
  if (secret.value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return refuse("its value spans more than one line");
  }
  // An "=" in the name would move the split: name "A=B" with value "c" gives the line "A=B=c",
  // which reads as A with the value "B=c".
  if (secret.name.empty() || secret.name.starts_with('#') ||
      secret.name.find_first_of(std::string_view("= \t\n\r\v\f\0", 9)) != std::string::npos) {
    return refuse("its name is not a valid environment variable name");
  }
  return {};
}

// The secrets as a private file beside the worker's other runtime files, removed once the
// container is created.
class SecretEnvFile {
 public:
  SecretEnvFile() = default;
  // Not copyable: two owners of one path would let the first one destroyed delete the file under
  // the other.
  SecretEnvFile(const SecretEnvFile&) = delete;
  SecretEnvFile& operator=(const SecretEnvFile&) = delete;
  ~SecretEnvFile() {
    // The path is set only after this object has created the file, so a write that failed earlier
    // does not delete somebody else's file.
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  std::expected<void, std::string> write(const stdfs::path& runtime_dir,
                                         const std::vector<AppSecret>& secrets) {
    // The whole text is built and checked before the disk is touched, so a refused secret leaves
    // no file with the others in it.
    std::string body;
    for (const auto& s : secrets) {
      if (auto ok = check_env_file_line(s); !ok) return ok;
      body += s.name + "=" + s.value + "\n";
    }
    std::error_code ec;
    // The error code is not looked at: if the directory is missing after this, the open below
    // fails and reports it.
    stdfs::create_directories(runtime_dir, ec);
    // A worker killed between writing and removing the file leaves it behind; it has the form
    // of a durable write's temporary, so the next run removes it once its writer is gone.
    (void)fs::remove_stale_temporaries(runtime_dir);
    const stdfs::path path = fs::durable_temp_path(runtime_dir / "app-container.env");
    // O_EXCL insists on a new file, so a file or link already at that name makes the open fail
    // instead of receiving the secrets.
    fs::Fd fd(fs::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(failure(path, errno));
    // Recorded before the remaining steps, so that a failing fchmod or a partial write is still
    // cleaned up by the destructor.
    path_ = path;
    // The mode given to open is reduced by the umask: with 0277 the file would come out as 0400.
    // This sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(failure(path, errno));
    if (int err = fs::write_all(fd.get(), body); err != 0) {
      return std::unexpected(failure(path, err));
    }
    return {};
  }

  // Empty until a write has created the file; replace_app_container uses that to leave out the
  // --env-file option.
  const stdfs::path& path() const { return path_; }

 private:
  static std::string failure(const stdfs::path& path, int err) {
    return "cannot write the secrets for docker create to " + path.string() + ": " +
           host::os_error_text(err);
  }
  stdfs::path path_;
};

struct HealthOutcome {
  bool ok = false;
  std::string note;
};

// Each round looks at Docker's state first and then asks the app over HTTP. The first clear answer
// ends the check; without one the rounds go on until the window is over, and the last state seen
// decides.
HealthOutcome health_check(const Manifest& manifest, const Docker& docker, const std::string& name,
                           const ReplaceOptions& options) {
  const std::uint16_t port = app_container_probe_port(manifest);
  const bool host_network = manifest.network_mode == "host";
  std::string note;
  bool seen_restarting = false;
  bool running = false;
  const auto started = time::Clock::now();
  for (;;) {
    // Looked at only between rounds, so a round that is under way may run past the window by its
    // own inspect and probe times.
    if (time::Clock::now() - started >= options.health_window) {
      if (running && !seen_restarting) {
        return {true, "running but health probe inconclusive (" + note + "); accepted as up"};
      }
      // Cut to whole seconds for the message: a window of 1500 ms is reported as 1s.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(options.health_window).count();
      return {false, "timed out after " + std::to_string(seconds) + "s (" + note + ")"};
    }
    auto state = inspect(docker, name);
    // Failing to run docker ends the check at once. A container that has vanished does not: it
    // parses as not running with an empty status, and the check fails when the window ends.
    if (!state) return {false, std::move(state.error())};
    if (state->status == "exited" || state->status == "dead") {
      return {false, "container exited (status: " + state->status + ")"};
    }
    // A crash loop can be "running" at every look; the restart count still gives it away.
    if (state->status == "restarting" || state->restart_count > 0) seen_restarting = true;
    running = state->running;
    // Docker's own healthcheck outranks the probe once it has a verdict. With no healthcheck, or
    // one that is still starting, neither comparison matches and the probe gets its turn.
    if (state->health == "healthy") return {true, "docker healthcheck: healthy"};
    if (state->health == "unhealthy") return {false, "docker healthcheck reports unhealthy"};
    // A container on the host's network has no address of its own and is reached over loopback.
    // Others are asked at the address of this round's inspect, which may appear late or change
    // after a restart.
    const std::optional<std::string> host =
        host_network ? std::optional<std::string>("127.0.0.1") : state->ip_address;
    // Without an address the round is skipped and the note of the last probe stands.
    if (host) {
      auto probe = probe_app_container_health(*host, port);
      if (probe.healthy) return {true, std::move(probe.note)};
      note = std::move(probe.note);
    }
    // The replacement owns a blocking-pool thread for its whole run, as the Docker runs do.
    std::this_thread::sleep_for(options.health_interval);
  }
}

}  // namespace

std::expected<std::string, std::string> validate_app_container_manifest(const Manifest& manifest) {
  if (text::trim(manifest.data_root).empty()) return std::unexpected("manifest.dataRoot is empty");
  const std::string name = trimmed(manifest.container_name);
  if (name.empty()) return std::unexpected("manifest.containerName is empty");
  if (manifest.peer_serve.max_sessions == 0) {
    return std::unexpected("manifest.peerServe.maxSessions must be positive");
  }
  return name;
}

AppContainerInspect parse_app_container_inspect(const DockerOutput& run) {
  AppContainerInspect out;
  if (!run.success) return out;
  // Repeated keys are tolerated here: rejecting them would make an existing container look absent.
  auto parsed = json::parse(run.out, {.reject_duplicates = false});
  if (!parsed || !parsed->is_array() || parsed->get_array().empty()) return out;
  // Inspect prints an array with one element for each name asked, and only one was asked. `c` and
  // the pointers below refer into `parsed`.
  const bj::value& c = parsed->get_array().front();
  // `docker inspect` also answers for an image of that name, which has no State.
  const bj::value* state = member(&c, "State");
  if (state == nullptr || !state->is_object()) return out;
  out.exists = true;
  const bj::value* running = member(state, "Running");
  out.running = running != nullptr && running->is_bool() && running->get_bool();
  out.status = text_member(state, "Status").value_or("");
  out.health = text_member(member(state, "Health"), "Status");
  out.image = text_member(member(&c, "Config"), "Image");
  const bj::value* settings = member(&c, "NetworkSettings");
  if (const bj::value* networks = member(settings, "Networks");
      networks != nullptr && networks->is_object()) {
    for (const auto& network : networks->get_object()) {
      auto address = text_member(&network.value(), "IPAddress");
      // Docker lists a network with an empty address while the container is not running, so an
      // empty string counts as no address and the search goes on.
      if (address && !address->empty()) {
        out.ip_address = std::move(address);
        break;
      }
    }
  }
  if (!out.ip_address) {
    auto address = text_member(settings, "IPAddress");
    if (address && !address->empty()) out.ip_address = std::move(address);
  }
  out.restart_policy =
      text_member(member(member(&c, "HostConfig"), "RestartPolicy"), "Name").value_or("");
  // Boost.JSON stores an integer as int64 whenever it fits, so a normal count passes this test.
  // Without one the value stays 0, which health_check reads as "not restarted".
  if (const bj::value* count = member(&c, "RestartCount"); count != nullptr && count->is_int64()) {
    out.restart_count = count->get_int64();
  }
  return out;
}

bj::value app_container_json(const AppContainerInspect& c) {
  if (!c.exists) return nullptr;
  bj::object o;
  o.emplace("exists", true);
  o.emplace("running", c.running);
  o.emplace("status", c.status);
  // Missing optional values are written as null, so the reply has the same keys for each existing
  // container.
  o.emplace("health", c.health ? bj::value(*c.health) : bj::value(nullptr));
  o.emplace("image", c.image ? bj::value(*c.image) : bj::value(nullptr));
  return o;
}

std::vector<std::string> app_container_create_args(const Manifest& m,
                                                   const stdfs::path& runtime_dir,
                                                   const std::vector<AppSecret>& secrets,
                                                   const std::optional<stdfs::path>& env_file) {
  std::vector<std::string> a = {"create", "--name", m.container_name};
  if (!m.restart_policy.empty() && m.restart_policy != "no") {
    a.insert(a.end(), {"--restart", m.restart_policy});
  }
  a.insert(a.end(), {"--network", m.network_mode});
  // `gpus` holds either a list of device numbers or a word. An empty list and the word "none" both
  // leave the option out, and the container then gets no GPU request at all.
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&m.gpus.value)) {
    if (!list->empty()) {
      std::string devices = "device=";
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) devices += ',';
        devices += std::to_string((*list)[i]);
      }
      a.insert(a.end(), {"--gpus", devices});
    }
  } else if (const auto& gpus = std::get<std::string>(m.gpus.value); gpus != "none") {
    a.insert(a.end(), {"--gpus", gpus});
  }
  a.insert(a.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
  // Mounted at the same path inside and outside. The daemon behind the socket resolves bind
  // sources on the host, so a path the app passes to it has to mean the same folder in both
  // places.
  a.insert(a.end(), {"-v", runtime_dir.string() + ":" + runtime_dir.string()});
  a.insert(a.end(), {"-v", m.data_root + ":" + m.data_root});
  for (const auto& disk : m.cache_disks) {
    // A missing or blank container path mounts the disk where it is on the host: "/mnt/a",
    // read-only and without a target, gives "/mnt/a:/mnt/a:ro".
    const bool has_target = disk.container_path && !text::trim(*disk.container_path).empty();
    a.insert(a.end(),
             {"-v", disk.host_path + ":" + (has_target ? *disk.container_path : disk.host_path) +
                        (disk.read_only ? ":ro" : "")});
  }
  for (const auto& [name, value] : m.env) {
    // Docker lets -e override --env-file, so without this filter the plain entry would replace the
    // secret.
    const bool secret_too = std::any_of(secrets.begin(), secrets.end(),
                                        [&](const AppSecret& s) { return s.name == name; });
    if (!secret_too) a.insert(a.end(), {"-e", name + "=" + value});
  }
  if (env_file) a.insert(a.end(), {"--env-file", env_file->string()});
  // Published ports have no meaning on the host's network, where the app binds host ports
  // directly. The map's key is the container side: key "8080/tcp" with port 18080 gives
  // "18080:8080/tcp".
  if (m.network_mode != "host") {
    for (const auto& [key, port] : m.ports) {
      a.insert(a.end(), {"-p", std::to_string(port) + ":" + key});
    }
  }
  // The image comes after all options, because docker takes whatever follows it as the container's
  // command.
  a.push_back(m.image);
  return a;
}

std::uint16_t app_container_probe_port(const Manifest& m) {
  static constexpr std::string_view kWorkerKeys[] = {"ZORV_WORKER_HEALTH_PORT"};
  static constexpr std::string_view kAppKeys[] = {kAppPortKey, "PORT"};
  const bool worker = m.mode == "worker";
  // The two arrays differ in length and therefore in type; wrapping both as spans gives the
  // conditional a common type.
  const std::span<const std::string_view> keys =
      worker ? std::span<const std::string_view>(kWorkerKeys)
             : std::span<const std::string_view>(kAppKeys);
  for (std::string_view key : keys) {
    const auto it = m.env.find(std::string(key));
    if (it == m.env.end()) continue;
    // A value that is not a port is passed over like a missing one: with ZORV_PORT "abc" and PORT
    // "9000" the result is 9000.
    if (auto port = text::parse_port(it->second)) return *port;
  }
  return worker ? 8001 : 8080;
}

HealthProbe probe_app_container_health(std::string_view host, std::uint16_t port) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only a dotted IPv4 address is accepted. Host names are not looked up, so the probe cannot hang
  // on DNS.
  if (host.find(':') != std::string_view::npos ||
      ::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
    return {false, "bad address " + where + ": invalid socket address syntax"};
  }
  ProbeSocket s = connect_with_timeout(address);
  if (s.error != 0) return {false, "connect " + where + ": " + host::os_error_text(s.error)};
  // An app that accepts the connection and then stays silent would otherwise block the probe.
  // After the limit the call fails with EAGAIN, which ends up in the note.
  const timeval io_timeout{.tv_sec = kProbeIoSeconds, .tv_usec = 0};
  (void)::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof io_timeout);
  (void)::setsockopt(s.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout);
  const std::string request =
      "GET /health HTTP/1.0\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
  std::string_view pending = request;
  while (!pending.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the app into an EPIPE error; the SIGPIPE raised
    // otherwise would by default end the whole process.
    const ssize_t n = ::send(s.fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, "write: " + host::os_error_text(errno)};
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  char buf[kProbeReadBytes];
  ssize_t got;
  while ((got = ::recv(s.fd.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return {false, "read: " + host::os_error_text(errno)};
  // A peer that closes without answering gives 0 bytes and an empty reply, reported as an
  // unparsable status line.
  std::string_view reply(buf, static_cast<std::size_t>(got));
  const std::string_view line = reply.substr(0, reply.find('\n'));
  std::optional<std::uint16_t> status;
  {
    // The status is the second field between blanks: in "HTTP/1.1 503 Busy" the first is
    // "HTTP/1.1" and the second reads as 503. parse_port serves only as a number reader, and a
    // second field it rejects ends the search.
    std::size_t field = 0;
    std::size_t i = 0;
    while (i < line.size() && !status) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t begin = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (begin == i) break;
      if (++field == 2) {
        status = text::parse_port(line.substr(begin, i - begin));
        if (!status) break;
      }
    }
  }
  if (!status) return {false, "could not parse HTTP status line"};
  std::string note = "HTTP " + std::to_string(*status) + " on " + where + "/health";
  // Only 200 counts as healthy; a 204 or a redirect does not, though the note still shows it.
  return {*status == 200, std::move(note)};
}

// Up to the rename of the old container, a failure returns without having taken the running
// container out of service. After it, each failing path has to put the old container back before
// returning.
std::expected<bj::object, std::string> replace_app_container(const Manifest& m,
                                                             const stdfs::path& runtime_dir,
                                                             const ReplaceOptions& options) {
  if (auto valid = validate_app_container_manifest(m); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (text::trim(m.image).empty()) return std::unexpected("manifest has no app container image");
  const Docker docker(options.docker);
  const std::string& name = m.container_name;
  const std::string previous = name + "-old";
  const std::string failed = name + "-failed";

  recover_interrupted_replacement(docker, name, previous);

  if (auto created = create_data_root(m.data_root); !created) {
    return std::unexpected(std::move(created.error()));
  }
  if (auto allowed = host::resolve_allowed_host_path(m.data_root); !allowed) {
    return std::unexpected(allowed.error().to_string());
  }
  for (const auto& disk : m.cache_disks) {
    std::error_code ec;
    // A missing disk is refused rather than created: Docker makes a missing -v source as an empty
    // folder, and the cache would then fill the disk below the mount point.
    if (!stdfs::exists(disk.host_path, ec)) {
      return std::unexpected("cache disk path does not exist: " + disk.host_path +
                             " (is the disk mounted?)");
    }
    if (auto allowed = host::resolve_allowed_host_path(disk.host_path); !allowed) {
      return std::unexpected(allowed.error().to_string());
    }
  }

  // An image that is already present is used as it is, without asking the registry for a newer
  // one; update_app_container pulls first for that reason.
  auto image = docker.run({"image", "inspect", m.image});
  if (!image) return std::unexpected(std::move(image.error()));
  if (!image->success) {
    auto pulled = docker.run({"pull", m.image});
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    if (!pulled->success) return std::unexpected(failure_text("docker pull failed: ", *pulled));
  }

  (void)docker.run({"rm", "-f", previous});
  (void)docker.run({"rm", "-f", failed});

  auto current = inspect(docker, name);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->exists) {
    // The leftovers had to be removed first, since a rename fails when its target name is taken.
    // The old container keeps running under its new name, so service goes on while the new one is
    // being created.
    auto renamed = docker.run({"rename", name, previous});
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    if (!renamed->success) {
      return std::unexpected(failure_text("docker rename failed: ", *renamed));
    }
  }

  auto secrets = read_secrets(m);
  if (!secrets) {
    put_back(docker, *current, name, previous);
    return std::unexpected(std::move(secrets.error()));
  }
  {
    // The block bounds the life of the secrets file: it must exist while docker create reads it,
    // and is deleted on leaving the block, whether the create worked or not. By then Docker has
    // the values in the container's configuration.
    SecretEnvFile env_file;
    if (!secrets->empty()) {
      if (auto written = env_file.write(runtime_dir, *secrets); !written) {
        put_back(docker, *current, name, previous);
        return std::unexpected(std::move(written.error()));
      }
    }
    std::optional<stdfs::path> env_path;
    if (!env_file.path().empty()) env_path = env_file.path();
    auto created = docker.run(app_container_create_args(m, runtime_dir, *secrets, env_path));
    // A docker that cannot be started leaves the old container set aside just the same: it goes
    // back as for a create that ran and failed.
    if (!created || !created->success) {
      put_back(docker, *current, name, previous);
      return std::unexpected(created ? failure_text("docker create failed: ", *created)
                                     : std::move(created.error()));
    }
  }

  // Two containers cannot hold the same host ports, so the old one stops before the new one
  // starts. With no published ports and a network of its own, it keeps running until the new one
  // has passed its health check.
  if (current->exists && (m.network_mode == "host" || !m.ports.empty())) {
    (void)docker.run({"stop", previous});
  }

  auto started = docker.run({"start", name});
  if (!started || !started->success) {
    // The order matters: the logs are fetched while the container still has its name,
    // keep_as_failed then frees that name, and only then can put_back give it to the old
    // container.
    std::string logs = collect_logs(docker, name);
    std::string keep = keep_as_failed(docker, name, failed);
    put_back(docker, *current, name, previous);
    std::string why =
        started ? failure_text("docker start failed: ", *started) : std::move(started.error());
    return std::unexpected(why + keep + "\n" + logs);
  }

  HealthOutcome health = health_check(m, docker, name, options);
  if (!health.ok) {
    // Same order as after a failed start. The controller's fatal line is placed ahead of the log
    // tail, so the cause is not buried under up to 40 lines.
    std::string logs = collect_logs(docker, name);
    std::string keep = keep_as_failed(docker, name, failed);
    put_back(docker, *current, name, previous);
    return std::unexpected("new container failed health check: " + health.note + fatal_line(logs) +
                           keep + "\n--- last lines of the container ---\n" + logs);
  }

  // The point of no return: until here the old container was kept for put_back.
  if (current->exists) (void)docker.run({"rm", "-f", previous});
  // The replacement has already succeeded, so a failing inspect only makes "container" null in the
  // reply.
  auto final_state = inspect(docker, name);
  log::info(kAppContainerTarget, "app container replaced",
            {{"container", name}, {"image", m.image}, {"note", health.note}});
  bj::object out;
  out.emplace("ok", true);
  // Moved out only after the log entry above has used it.
  out.emplace("note", std::move(health.note));
  out.emplace("container", final_state ? app_container_json(*final_state) : bj::value(nullptr));
  return out;
}

std::expected<bj::object, std::string> update_app_container(const Manifest& m,
                                                            const stdfs::path& runtime_dir,
                                                            const ReplaceOptions& options) {
  // Pulled even when the image is present locally, to pick up a tag that has moved. A failed pull
  // returns before the running container is touched.
  auto pulled = Docker(options.docker).run({"pull", m.image});
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  if (!pulled->success) return std::unexpected(failure_text("docker pull failed: ", *pulled));
  return replace_app_container(m, runtime_dir, options);
}

}  // namespace zorv::hostapps
