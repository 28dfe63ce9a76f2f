// Companion applications against the real Docker daemon of the test services, through the apps
// module: launch with every field and what `docker inspect` shows of it, a taken host port, a
// second launch under the same name, network removal, pulls from a registry of the test's own,
// and the preflight on a size-capped tmpfs.
#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "cache/disk_reservation.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "docker/client.h"
#include "docker/network.h"
#include "engine/image_use.h"
#include "modules/apps/apps_module.h"
#include "support/module_context.h"
#include "support/peer_process.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::run_process;
using test::TempDir;

// Absolute paths, so the programs used do not depend on PATH.
const std::string kAppsDocker = "/usr/bin/docker";
const std::string kAppsRegistry = "/usr/bin/docker-registry";

// For commands that must succeed: a failing exit is recorded with docker's error output, and the
// test goes on. Trailing line ends are cut from the result. Where a failure is expected or does
// not matter, the tests call run_process directly.
std::string apps_docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kAppsDocker};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << fmt::format("docker {}: {}", fmt::join(args, " "), result.err);
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A listening socket on 0.0.0.0 that the test holds; its port.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog although nothing here calls accept, so the
    // proxy check can connect to this port.
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Gives each test its own data root, manifest and state folder, and drives the apps module through
// its commands. Docker objects outlive the process, so a test adds their names to the lists below,
// from which TearDown removes them.
class CompanionAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = docker::docker_connect();
    // A fatal failure here keeps the test body from running, so without a daemon each test fails
    // with this hint and not with a later, less clear error.
    ASSERT_TRUE(client.has_value())
        << client.error() << "; start the test services with scripts/test-services start";
    // Process id and eight hex digits, such as 812-0000beef. It keeps the names of parallel or
    // aborted runs apart on a daemon they share.
    suffix_ = fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
    stdfs::create_directories(dir_ / "data");
    write_manifest((dir_ / "data").string());
    ctx_->manifest_path = dir_ / "manifest.json";
    ctx_->runtime_dir = dir_ / "state";
  }

  // Containers go first, as Docker refuses to remove a network that still has a container
  // attached. Exit codes are ignored because a listed name may not have been created or may
  // already be gone.
  void TearDown() override {
    for (const auto& name : containers_) run_process({kAppsDocker, "rm", "-f", name});
    for (const auto& name : networks_) run_process({kAppsDocker, "network", "rm", name});
    for (const auto& name : images_) run_process({kAppsDocker, "image", "rm", "-f", name});
  }

  // Replaces the whole file, which lets a derived fixture point the data root elsewhere after the
  // base setup.
  void write_manifest(const std::string& data_root) {
    std::ofstream(dir_ / "manifest.json", std::ios::trunc)
        << bj::serialize(bj::object{{"image", ""}, {"dataRoot", data_root}});
  }

  // A busybox-static image of the test's own.
  std::string busybox_image() {
    // The image holds one file, a statically linked busybox, so it needs no libraries and no
    // download. The build folder can go at the end of the function because the import copies the
    // archive into the daemon.
    const std::string image = "zorv-itest/apps-busybox:" + suffix_;
    TempDir build;
    stdfs::create_directories(build / "rootfs" / "bin");
    stdfs::copy_file("/bin/busybox", build / "rootfs" / "bin" / "busybox");
    auto tar = run_process({"/bin/tar", "-C", (build / "rootfs").string(), "-cf",
                            (build / "rootfs.tar").string(), "."});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    apps_docker({"import", (build / "rootfs.tar").string(), image});
    // Listed for removal once the import has been attempted, so a test that stops early leaves no
    // image behind.
    images_.push_back(image);
    return image;
  }

  // Runs one command to its end on the test's runtime and returns the module's own result. The
  // payload must be valid JSON, since bj::parse throws on anything else.
  HandlerResult command(std::string_view name, std::string_view payload) {
    return runtime_.block_on(module_.handle(std::string(name), bj::parse(payload), ctx_));
  }
  // The error text of a command that should fail. An unexpected success comes back with its reply
  // behind "succeeded: ", so the comparison in the test fails and shows what was returned.
  std::string failure(std::string_view name, std::string_view payload) {
    auto r = command(name, payload);
    return r ? "succeeded: " + bj::serialize(*r) : r.error().to_string();
  }

  // Docker answers with an array even for one object, hence the at(0) in the callers.
  bj::value inspect(const std::string& what, const std::string& kind = "container") {
    return bj::parse(apps_docker({kind, "inspect", what}));
  }

  async::Runtime runtime_{2};
  modules::apps::AppsModule module_;
  TempDir dir_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("wk-apps");
  std::string suffix_;
  std::vector<std::string> containers_, networks_, images_;
};

TEST_F(CompanionAppsTest, LaunchWithEveryField) {
  const std::string image = busybox_image();
  const std::string name = "zorv-app-web-" + suffix_;
  const std::string network = "zorv-app-net-" + suffix_;
  // Both names are listed before the launch, so they are removed even if a later assertion ends
  // the test.
  containers_.push_back(name);
  networks_.push_back(network);
  const std::uint16_t host_port = test::free_port();
  // Braces are doubled because the text is a format string. The env entries are given as B before
  // A on purpose; the check on the container expects them sorted.
  const std::string payload =
      fmt::format(R"({{"name":{},"image":{},"hostPort":{},"containerPort":80,"network":{},)"
                  R"("networkAlias":"web","dataSubdir":"apps/web","containerDataPath":"/data",)"
                  R"("env":{{"B":"2","A":"1"}},"extraHosts":["gw.test:10.1.2.3"],)"
                  R"("restartPolicy":"unless-stopped","command":["/bin/busybox","sleep","3600"]}})",
                  json::quote(name), json::quote(image), host_port, json::quote(network));
  auto launched = command("cmd:app_launch", payload);
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  const std::string id(launched->at("containerId").as_string());

  const auto c = inspect(name).at(0);
  EXPECT_EQ(c.at("Id").as_string(), id);
  EXPECT_TRUE(c.at("State").at("Running").as_bool());
  const auto& env = c.at("Config").at("Env").as_array();
  // At least two, not exactly two, as the container's environment may hold entries beyond the
  // requested ones.
  ASSERT_GE(env.size(), 2u);
  // Entries follow the order of their keys and not that of the payload, which listed B first.
  EXPECT_EQ(env[0].as_string(), "A=1");
  EXPECT_EQ(env[1].as_string(), "B=2");
  EXPECT_EQ(bj::serialize(c.at("Config").at("ExposedPorts")), R"({"80/tcp":{}})");
  const auto& host = c.at("HostConfig");
  // No host address was asked for, and the port is published on all IPv4 interfaces.
  EXPECT_EQ(bj::serialize(host.at("PortBindings")),
            fmt::format(R"({{"80/tcp":[{{"HostIp":"0.0.0.0","HostPort":"{}"}}]}})", host_port));
  // The bind must name the canonical folder, so the expectation is resolved as well; the temporary
  // directory could be reached through a link.
  const stdfs::path folder = stdfs::canonical(dir_ / "data" / "apps" / "web");
  EXPECT_EQ(bj::serialize(host.at("Binds")), bj::serialize(bj::array{folder.string() + ":/data"}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky. The folder did not
  // exist before the launch and must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(host.at("RestartPolicy").at("Name").as_string(), "unless-stopped");
  // Log rotation is set without being requested: three files of 10m each bound one container's log
  // at about 30 MB.
  EXPECT_EQ(bj::serialize(host.at("LogConfig")),
            R"({"Type":"json-file","Config":{"max-file":"3","max-size":"10m"}})");
  EXPECT_EQ(bj::serialize(host.at("ExtraHosts")), R"(["gw.test:10.1.2.3"])");
  EXPECT_EQ(host.at("NetworkMode").as_string(), network);
  const auto& aliases = c.at("NetworkSettings").at("Networks").at(network).at("Aliases");
  ASSERT_TRUE(aliases.is_array());
  // Searched for rather than compared as a list, because Docker may add aliases of its own, such
  // as the container's short id.
  EXPECT_NE(std::ranges::find(aliases.as_array(), bj::value("web")), aliases.as_array().end());
  // The test does not create this network itself, so finding it shows that the launch did, with
  // the bridge driver.
  EXPECT_EQ(inspect(network, "network").at(0).at("Driver").as_string(), "bridge");

  // The same name again: the Engine refuses it, and the first container runs on.
  const std::string again = failure("cmd:app_launch", payload);
  EXPECT_TRUE(again.starts_with("create_container: ")) << again;
  EXPECT_TRUE(inspect(name).at(0).at("State").at("Running").as_bool());
  // Running under the name would also be true of a replacement; the unchanged id shows that it is
  // still the first container.
  EXPECT_EQ(inspect(name).at(0).at("Id").as_string(), id);
}

TEST_F(CompanionAppsTest, HostPortAloneIsNotPublishedAndATakenPortLeavesNoContainer) {
  const std::string image = busybox_image();
  const std::string quiet = "zorv-app-quiet-" + suffix_;
  containers_.push_back(quiet);
  // The payload has a hostPort but no containerPort, so there is nothing to map the port to. The
  // launch still succeeds.
  auto launched = command(
      "cmd:app_launch",
      fmt::format(R"({{"name":{},"image":{},"hostPort":{},"dataSubdir":"apps/quiet",)"
                  R"("containerDataPath":"/data","env":{{}},"extraHosts":[],"restartPolicy":"no",)"
                  R"("command":["/bin/busybox","sleep","3600"]}})",
                  json::quote(quiet), json::quote(image), test::free_port()));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  const auto c = inspect(quiet).at(0);
  const auto& bindings = c.at("HostConfig").at("PortBindings");
  // Docker may show the absence of bindings as null or as an empty object, and both are accepted.
  EXPECT_TRUE(bindings.is_null() || bindings.as_object().empty()) << bj::serialize(bindings);
  EXPECT_EQ(c.at("Config").if_object()->if_contains("ExposedPorts"), nullptr);

  HeldPort held;
  const std::string busy = "zorv-app-busy-" + suffix_;
  // Listed although no container should remain, so a failed expectation does not leave one on the
  // daemon.
  containers_.push_back(busy);
  // The message must name the port in plain words and not pass on the daemon's own error.
  EXPECT_EQ(failure("cmd:app_launch",
                    fmt::format(R"({{"name":{},"image":{},"hostPort":{},"containerPort":80,)"
                                R"("dataSubdir":"apps/busy","containerDataPath":"/data",)"
                                R"("env":{{}},"extraHosts":[],"restartPolicy":"no",)"
                                R"("command":["/bin/busybox","sleep","3600"]}})",
                                json::quote(busy), json::quote(image), held.port)),
            fmt::format("host port {} is already in use", held.port));
  // Run directly, since a failing inspect is the wanted outcome here. It shows that nothing is
  // left under the name after the refusal, so a later launch could use it.
  auto left = run_process({kAppsDocker, "container", "inspect", busy});
  EXPECT_NE(left.exit_code, 0) << "the container that did not start was left behind";
}

TEST_F(CompanionAppsTest, LaunchRefusalsBeforeDocker) {
  // The fields shared by most rows. It has no outer braces, because name and restartPolicy are put
  // around it.
  const std::string base =
      R"("image":"x","dataSubdir":"apps/r","containerDataPath":"/d","env":{},"extraHosts":[])";
  // Each payload breaks one rule. "Always" fails because the policy is matched with its case,
  // blanks do not count as a data path, and a network name falls under the same naming rule and
  // message as a container name.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"web",)" + base + R"(,"restartPolicy":"no"})",
       "bad payload: refusing to launch \"web\": a companion app container must be named "
       "zorv-app-<slug>"},
      {R"({"name":"zorv-app-r",)" + base + R"(,"restartPolicy":"Always"})",
       "bad payload: unsupported restartPolicy \"Always\""},
      {R"({"name":"zorv-app-r","image":"x","dataSubdir":"apps/r","containerDataPath":"  ",)"
       R"("env":{},"extraHosts":[],"restartPolicy":"no"})",
       "bad payload: containerDataPath is required"},
      {R"({"name":"zorv-app-r",)" + base + R"(,"restartPolicy":"no","network":"bridge"})",
       "bad payload: refusing to launch \"bridge\": a companion app container must be named "
       "zorv-app-<slug>"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(failure("cmd:app_launch", payload), want);

  // A folder planted by a container that leads to /etc: refused, and /etc keeps its mode.
  stdfs::create_directories(dir_ / "data" / "apps" / "x");
  // The text "apps/x/evil" looks like a folder under apps/, so the refusal can come only from
  // resolving the link.
  stdfs::create_directory_symlink("/etc", dir_ / "data" / "apps" / "x" / "evil");
  struct stat before {};
  ASSERT_EQ(::stat("/etc", &before), 0);
  const std::string refused =
      failure("cmd:app_launch",
              R"({"name":"zorv-app-x","image":"x","dataSubdir":"apps/x/evil",)"
              R"("containerDataPath":"/d","env":{},"extraHosts":[],"restartPolicy":"no"})");
  EXPECT_NE(refused.find("/etc"), std::string::npos) << refused;
  struct stat after {};
  ASSERT_EQ(::stat("/etc", &after), 0);
  // A launch gives its data folder mode 0700, as the first test shows. Done through the link, that
  // would lock other users out of /etc, so the mode is compared before and after.
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A folder that resolves outside the apps root.
  stdfs::create_directories(dir_ / "elsewhere");
  // The target lies inside the temporary directory and in no system tree, so here the reason to
  // refuse is that it leaves the apps folder.
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "data" / "apps" / "x" / "out");
  const std::string outside =
      failure("cmd:app_launch",
              R"({"name":"zorv-app-x","image":"x","dataSubdir":"apps/x/out",)"
              R"("containerDataPath":"/d","env":{},"extraHosts":[],"restartPolicy":"no"})");
  // The message names the folder the link leads to, not the link.
  EXPECT_TRUE(
      outside.starts_with("refusing to bind " + stdfs::canonical(dir_ / "elsewhere").string()))
      << outside;
}

TEST_F(CompanionAppsTest, NetworkRemoval) {
  const std::string network = "zorv-app-gone-" + suffix_;
  // Removing a network that does not exist is a success that reports false, so the command can be
  // repeated without harm.
  EXPECT_EQ(bj::serialize(*command("cmd:app_network_remove",
                                   fmt::format(R"({{"network":{}}})", json::quote(network)))),
            R"({"removed":false})");
  apps_docker({"network", "create", network});
  networks_.push_back(network);
  EXPECT_EQ(bj::serialize(*command("cmd:app_network_remove",
                                   fmt::format(R"({{"network":{}}})", json::quote(network)))),
            R"({"removed":true})");
  EXPECT_NE(run_process({kAppsDocker, "network", "inspect", network}).exit_code, 0);
  {
    // Refused before Docker is asked: even without a daemon the answer is the name rule.
    test::ScopedEnv nowhere("DOCKER_HOST", "unix:///nonexistent/zorv-itest.sock");
    EXPECT_EQ(failure("cmd:app_network_remove", R"({"network":"bridge"})"),
              "bad payload: refusing to launch \"bridge\": a companion app container must be "
              "named zorv-app-<slug>");
    // A name that passes the rule gets as far as the socket and fails there. This proves that the
    // environment override works, and so that the refusal above did not need the daemon.
    EXPECT_TRUE(failure("cmd:app_network_remove", R"({"network":"zorv-app-x"})")
                    .starts_with("capability unavailable: docker socket unavailable: "));
  }
  // The docker command line reads DOCKER_HOST as well, so this look has to come after the block
  // that changes it.
  EXPECT_EQ(inspect("bridge", "network").at(0).at("Name").as_string(), "bridge");
}

// The daemon answers a path it cleans with a redirect to another object: never taken for removal.
TEST_F(CompanionAppsTest, NetworkRemovalNeverReachesAnotherNetwork) {
  // Lacks the zorv-app- prefix, so the command has no right to remove it; the second network has
  // the prefix and serves the leading slash case.
  const std::string victim = "zorv-itest-victim-" + suffix_;
  const std::string app = "zorv-app-kept-" + suffix_;
  for (const auto& name : {victim, app}) {
    apps_docker({"network", "create", name});
    networks_.push_back(name);
  }
  const std::string refused =
      "bad payload: refusing to launch {}: a companion app container must be named "
      "zorv-app-<slug>";
  // Put into the request path and cleaned, the first two names would end at /networks/ plus the
  // victim's name, and the third at the collection itself. They begin like permitted names, so a
  // check of the prefix alone would let them through.
  for (const std::string& name :
       std::vector<std::string>{"/zorv-app-x/../" + victim, "zorv-app-x/../../networks/" + victim,
                                "zorv-app-x/..", ""}) {
    // The quoted form is used twice, in the payload and in the expected message, because the
    // refusal quotes the name as JSON does.
    const std::string quoted = json::quote(name);
    // fmt::runtime is needed because the pattern is a std::string and cannot be checked at compile
    // time.
    EXPECT_EQ(failure("cmd:app_network_remove", fmt::format(R"({{"network":{}}})", quoted)),
              fmt::format(fmt::runtime(refused), quoted));
  }
  // A leading "/" passes the name rule; the daemon redirects "//" to the clean path.
  EXPECT_EQ(bj::serialize(*command("cmd:app_network_remove",
                                   fmt::format(R"({{"network":{}}})", json::quote("/" + app)))),
            R"({"removed":false})");
  auto client = docker::docker_connect();
  ASSERT_TRUE(client.has_value());
  // Calls the client directly and so goes around the name rule. The 301 has to surface as an
  // error: following it would reach the victim, and counting it as success would report a removal
  // that did not happen.
  auto redirected = runtime_.block_on(docker::remove_network(*client, "/" + victim));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().status, 301u);
  EXPECT_TRUE(redirected.error().message.ends_with(": redirected to /networks/" + victim +
                                                   " (not followed)"))
      << redirected.error().message;
  // Whatever the answers said, both networks must still be there.
  for (const auto& name : {victim, app}) {
    EXPECT_EQ(run_process({kAppsDocker, "network", "inspect", name}).exit_code, 0) << name;
  }
}

TEST_F(CompanionAppsTest, PullFromARegistryWithoutAuthentication) {
  EXPECT_EQ(failure("cmd:app_pull", R"({"image":"   "})"), "bad payload: image is required");
  // Nothing listens on this port, so the pull fails on connecting. The image is sent with blanks
  // around it, and the error must name it without them.
  const std::uint16_t closed = test::free_port();
  const std::string unreachable = fmt::format("127.0.0.1:{}/zorv-itest/none:1", closed);
  EXPECT_TRUE(failure("cmd:app_pull", fmt::format(R"({{"image":" {} "}})", unreachable))
                  .starts_with("pull " + unreachable + ": "));

  ASSERT_TRUE(stdfs::exists(kAppsRegistry))
      << "docker-registry is missing; run scripts/install-deps";
  TempDir reg;
  const std::uint16_t port = test::free_port();
  std::ofstream(reg / "config.yml") << fmt::format(
      "version: 0.1\nlog: {{ level: warn }}\n"
      "storage: {{ filesystem: {{ rootdirectory: {}/data }} }}\n"
      "http: {{ addr: \"127.0.0.1:{}\", secret: zorv-apps-itest }}\n",
      reg.path().string(), port);
  test::PeerProcess registry({kAppsRegistry, "serve", (reg / "config.yml").string()});
  // Waits up to 100 times 100 ms, about ten seconds, for the registry to accept connections;
  // pushing earlier would fail by chance.
  for (int i = 0; i < 100 && !test::loopback_accepts(port); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::loopback_accepts(port)) << "the test's docker-registry did not start";

  const std::string local = busybox_image();
  const std::string remote = fmt::format("127.0.0.1:{}/zorv-itest/apps:{}", port, suffix_);
  apps_docker({"tag", local, remote});
  images_.push_back(remote);
  apps_docker({"push", remote});
  // Drops the local reference after the push, so the inspect after the pull can succeed only if
  // the pull brought the reference back.
  apps_docker({"image", "rm", remote});

  // Empties the event queue, so that the next event received belongs to the pull and not to
  // something earlier.
  while (ctx_->events->try_receive()) {
  }
  auto pulled = command("cmd:app_pull", fmt::format(R"({{"image":" {} "}})", remote));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().to_string();
  EXPECT_EQ(bj::serialize(*pulled), R"({"ok":true})");
  // Looks the image up by its trimmed reference, though the payload had blanks around it.
  EXPECT_EQ(run_process({kAppsDocker, "image", "inspect", remote}).exit_code, 0);
  auto event = ctx_->events->try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "worker:images_event");
  EXPECT_NE(json::to_compact(event->payload).find(json::quote(remote)), std::string::npos)
      << json::to_compact(event->payload);
  // A pull also leaves a use marker under the runtime directory, whose content is the plain image
  // reference.
  EXPECT_EQ(test::read_file(engine::image_use_marker_path(ctx_->runtime_dir, remote)), remote);
}

// The preflight on a tmpfs of a known size as the data root.
class PreflightTest : public CompanionAppsTest {
 protected:
  // The base setup has to run first, as it creates the folder for the mount point and writes the
  // manifest that is then pointed at the tmpfs. Mounting needs the privilege to do so; without it
  // the test fails here.
  void SetUp() override {
    CompanionAppsTest::SetUp();
    mount_ = dir_ / "tmpfs";
    stdfs::create_directories(mount_);
    ASSERT_EQ(::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=8m"), 0)
        << "cannot mount a tmpfs: " << std::strerror(errno);
    // Set after the mount has succeeded, so that TearDown does not unmount a folder that was not
    // mounted.
    mounted_ = true;
    write_manifest(mount_.string());
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even if something still uses it. This has to
    // happen before the temporary directory is deleted.
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    CompanionAppsTest::TearDown();
  }
  // Runs the preflight and returns its checks keyed by id, which loses their order; the test of
  // the order reads the reply itself. `kernel` is raw JSON added after the last field, so it must
  // start with a comma or be empty.
  bj::object checks(std::uint64_t min_free, std::uint16_t port, const std::string& proxy,
                    const std::string& kernel = "") {
    auto r = command("cmd:app_preflight",
                     fmt::format(R"({{"dataSubdir":"apps/p","hostPort":{},"minFreeBytes":{},)"
                                 R"("minMemoryBytes":1,"proxyBaseUrl":{}{}}})",
                                 port, min_free, json::quote(proxy), kernel));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    bj::object by_id;
    // After a failed command the object stays empty: verdict then answers "absent", while detail
    // would throw on the missing id.
    if (!r) return by_id;
    for (const auto& check : r->at("checks").as_array()) {
      by_id[check.at("id").as_string()] = check;
    }
    return by_id;
  }
  static std::string verdict(const bj::object& checks, std::string_view id) {
    const auto* c = checks.if_contains(id);
    return c ? std::string(c->at("verdict").as_string()) : "absent";
  }
  static std::string detail(const bj::object& checks, std::string_view id) {
    return std::string(checks.at(id).at("detail").as_string());
  }

  stdfs::path mount_;
  bool mounted_ = false;
};

TEST_F(PreflightTest, DiskPortAndMemory) {
  const auto free = cache::usable_disk_bytes(mount_);
  ASSERT_TRUE(free.has_value());
  HeldPort held;
  // Asks for exactly the bytes that are free, which must still pass; one byte more fails below. A
  // port of 0 passes, and an address that cannot be parsed gives "unknown" and not "fail".
  auto at_limit = checks(*free, 0, "nothing-to-parse");
  EXPECT_EQ(verdict(at_limit, "docker"), "pass");
  EXPECT_EQ(verdict(at_limit, "disk"), "pass") << detail(at_limit, "disk");
  EXPECT_EQ(verdict(at_limit, "port"), "pass");
  EXPECT_EQ(verdict(at_limit, "memory"), "pass");
  EXPECT_EQ(verdict(at_limit, "proxy"), "unknown");
  EXPECT_EQ(detail(at_limit, "proxy"), "nothing-to-parse is not an address this check can parse");
  EXPECT_EQ(verdict(at_limit, "kernel"), "absent");

  // Disk and port fail in the same reply, so one failed check does not cut the others short.
  auto over = checks(*free + 1, held.port, "nothing-to-parse");
  EXPECT_EQ(verdict(over, "disk"), "fail");
  // The tmpfs has 8 MiB, about 0.008 GiB, so both the free and the needed amount are printed as
  // 0.0.
  EXPECT_EQ(detail(over, "disk"), "only 0.0 GiB free on " + mount_.string() + ", 0.0 GiB needed");
  EXPECT_EQ(verdict(over, "port"), "fail");
  EXPECT_TRUE(
      detail(over, "port").starts_with(fmt::format("port {} is already in use (", held.port)))
      << detail(over, "port");
  // The order of the checks.
  auto r = command(
      "cmd:app_preflight",
      R"({"dataSubdir":"apps/p","hostPort":0,"minFreeBytes":0,"minMemoryBytes":0,)"
      R"("proxyBaseUrl":"x","kernelIncompatibleFrom":"1.0","kernelIncompatibleReason":"r"})");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> ids;
  // Collected from the array as returned. The kernel check is present here because both of its
  // fields are given.
  for (const auto& c : r->at("checks").as_array()) ids.emplace_back(c.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"docker", "disk", "port", "memory", "proxy", "kernel"}));
}

TEST_F(PreflightTest, ProxyAndHostGateway) {
  HeldPort listener;
  // The path /v1 plays no part in the check, and the detail names just host and port.
  auto open = checks(0, 0, fmt::format("http://127.0.0.1:{}/v1", listener.port));
  EXPECT_EQ(verdict(open, "proxy"), "pass") << detail(open, "proxy");
  EXPECT_EQ(detail(open, "proxy"), fmt::format("the proxy answers at 127.0.0.1:{}", listener.port));
  const std::uint16_t closed = test::free_port();
  auto shut = checks(0, 0, fmt::format("http://127.0.0.1:{}", closed));
  EXPECT_EQ(verdict(shut, "proxy"), "fail");
  EXPECT_EQ(detail(shut, "proxy"),
            fmt::format("the application would not reach the proxy at 127.0.0.1:{}", closed));

  // Looks up the address that host.docker.internal should stand for: the gateway of Docker's
  // default bridge network. An address configuration may lack a gateway, so the first entry that
  // has one is used.
  std::string gateway;
  const bj::value bridge = inspect("bridge", "network");
  for (const auto& config : bridge.at(0).at("IPAM").at("Config").as_array()) {
    if (const auto* g = config.as_object().if_contains("Gateway")) {
      gateway = std::string(g->as_string());
      break;
    }
  }
  ASSERT_FALSE(gateway.empty());
  // The listener is bound to all interfaces, so it answers at the gateway address as well as on
  // loopback. The URL ends in a bare slash, which must not disturb the reading of the port.
  auto via_gateway = checks(0, 0, fmt::format("http://host.docker.internal:{}/", listener.port));
  EXPECT_NE(detail(via_gateway, "proxy")
                .find(fmt::format("host.docker.internal ({}:{})", gateway, listener.port)),
            std::string::npos)
      << detail(via_gateway, "proxy");
  EXPECT_EQ(verdict(via_gateway, "proxy"), "pass") << detail(via_gateway, "proxy");
}

TEST_F(PreflightTest, KernelThresholdsAroundThisMachinesRelease) {
  const std::string release = test::read_file("/proc/sys/kernel/osrelease");
  unsigned major = 0, minor = 0;
  // Reads the first two numbers of the release, for example 6 and 8 from "6.8.0-generic", so the
  // thresholds below fit whatever kernel runs the test.
  ASSERT_EQ(std::sscanf(release.c_str(), "%u.%u", &major, &minor), 2) << release;
  auto kernel = [](const std::string& from) {
    return fmt::format(R"(,"kernelIncompatibleFrom":"{}","kernelIncompatibleReason":"it breaks")",
                       from);
  };
  // The threshold is inclusive: a node running exactly the named release already fails.
  auto at = checks(0, 0, "x", kernel(fmt::format("{}.{}", major, minor)));
  EXPECT_EQ(verdict(at, "kernel"), "fail");
  EXPECT_EQ(detail(at, "kernel"),
            fmt::format("this node runs Linux {}.{}, and it breaks", major, minor));
  // One minor release above the running one is enough to pass.
  auto above = checks(0, 0, "x", kernel(fmt::format("{}.{}", major, minor + 1)));
  EXPECT_EQ(verdict(above, "kernel"), "pass");
  EXPECT_EQ(detail(above, "kernel"),
            fmt::format("Linux {}.{} is below the {}.{} this install refuses", major, minor, major,
                        minor + 1));
  // Without a reason beside the threshold there is no kernel check in the reply, as when neither
  // field is given.
  auto one_field = checks(0, 0, "x", R"(,"kernelIncompatibleFrom":"1.0")");
  EXPECT_EQ(verdict(one_field, "kernel"), "absent");
  // A threshold that is no version leaves the question open and does not count against the node.
  auto unparsable = checks(0, 0, "x", kernel("new"));
  EXPECT_EQ(verdict(unparsable, "kernel"), "unknown");
}

TEST_F(PreflightTest, WithoutDockerEveryOtherCheckStillAnswers) {
  // Set after SetUp, whose own connection needs the real daemon. It ends with the test body,
  // before TearDown runs docker to clean up.
  test::ScopedEnv nowhere("DOCKER_HOST", "unix:///nonexistent/zorv-itest.sock");
  auto r = checks(0, 0, "http://host.docker.internal:80/");
  EXPECT_EQ(verdict(r, "docker"), "fail");
  EXPECT_TRUE(
      detail(r, "docker")
          .starts_with(
              "no Docker socket on this node: capability unavailable: docker socket unavailable: "))
      << detail(r, "docker");
  EXPECT_EQ(verdict(r, "disk"), "pass");
  EXPECT_EQ(verdict(r, "port"), "pass");
  EXPECT_EQ(verdict(r, "memory"), "pass");
  // The name in the URL stands for an address that only Docker can supply here, so the result is
  // open rather than a failure.
  EXPECT_EQ(verdict(r, "proxy"), "unknown");
  EXPECT_TRUE(
      detail(r, "proxy").starts_with("the host gateway could not be resolved without Docker"));
  // What fails the command: the payload, the data folder, the manifest.
  EXPECT_EQ(failure("cmd:app_preflight", R"({"dataSubdir":"data/x","hostPort":0,"minFreeBytes":0,)"
                                         R"("minMemoryBytes":0,"proxyBaseUrl":"x"})"),
            "bad payload: invalid dataSubdir \"data/x\": expected a path under apps/");
  // SetUp wrote this file, and the checks above worked with it. The error after its removal shows
  // that the manifest is read anew for each command.
  stdfs::remove(dir_ / "manifest.json");
  EXPECT_TRUE(failure("cmd:app_preflight",
                      R"({"dataSubdir":"apps/x","hostPort":0,"minFreeBytes":0,)"
                      R"("minMemoryBytes":0,"proxyBaseUrl":"x"})")
                  .starts_with("cannot read manifest: "));
}

}  // namespace
}  // namespace zorv::hostapps
