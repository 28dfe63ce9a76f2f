#include "hostapps/app_container.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace stdfs = std::filesystem;

// A manifest that passes validation. Each call returns a fresh one, so a test can spoil a single
// field and know that the refusal comes from it.
Manifest app_manifest() {
  Manifest m;
  m.image = "example/app:1";
  m.container_name = "node-app";
  m.mode = "app";
  m.network_mode = "bridge";
  m.gpus.value = std::string("none");
  m.restart_policy = "unless-stopped";
  m.data_root = "/srv/data";
  return m;
}

TEST(AppContainerTest, ManifestValidation) {
  EXPECT_EQ(validate_app_container_manifest(app_manifest()).value(), "node-app");
  Manifest m = app_manifest();
  // The name comes back trimmed, and it is this returned form that callers should use.
  m.container_name = "  spaced  ";
  EXPECT_EQ(validate_app_container_manifest(m).value(), "spaced");
  // Both fields are blank here, which fixes the order of the checks: the data root is reported
  // before the container name.
  m.data_root = " ";
  m.container_name = "";
  EXPECT_EQ(validate_app_container_manifest(m).error(), "manifest.dataRoot is empty");
  m.data_root = "/srv";
  EXPECT_EQ(validate_app_container_manifest(m).error(), "manifest.containerName is empty");
  m.container_name = "x";
  m.peer_serve.max_sessions = 0;
  EXPECT_EQ(validate_app_container_manifest(m).error(),
            "manifest.peerServe.maxSessions must be positive");
}

TEST(AppContainerTest, CreateArguments) {
  const stdfs::path run = "/run/gpu-zorvane";
  // `change` edits a fresh fixture manifest for its row, and `want` is the complete argument list
  // in order.
  struct Case {
    const char* what;
    std::function<void(Manifest&)> change;
    std::vector<AppSecret> secrets;
    std::vector<std::string> want;
  };
  // Each row carries these three mounts, every one at the same path inside the container as on the
  // host. They sit between the options and the per-row rest, hence the head and tail taken by
  // `with`.
  const std::vector<std::string> mounts = {"-v", "/var/run/docker.sock:/var/run/docker.sock",
                                           "-v", "/run/gpu-zorvane:/run/gpu-zorvane",
                                           "-v", "/srv/data:/srv/data"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), mounts.begin(), mounts.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"defaults of this fixture",
       [](Manifest&) {},
       {},
       with({"create", "--name", "node-app", "--restart", "unless-stopped", "--network", "bridge"},
            {"example/app:1"})},
      {"restart no, gpus list, ports, a read-only disk without a container path",
       [](Manifest& m) {
         // The policy "no" gives no --restart flag at all, and the list {0, 2} becomes the single
         // value "device=0,2".
         m.restart_policy = "no";
         m.gpus.value = std::vector<std::uint32_t>{0, 2};
         // The key is the container side and the number the host side: {"8080/tcp", 18080} turns
         // into "18080:8080/tcp". A key without a protocol is passed on without one.
         m.ports = {{"8080/tcp", 18080}, {"9000", 19000}};
         // A missing or blank container path falls back to the host path, so /mnt/b is mounted at
         // /mnt/b.
         m.cache_disks = {CacheDisk{.host_path = "/mnt/a", .read_only = true},
                          CacheDisk{.host_path = "/mnt/b", .container_path = " "},
                          CacheDisk{.host_path = "/mnt/c", .container_path = "/models"}};
         // A value may itself contain "=": B arrives as "B=x=y".
         m.env = {{"A", "1"}, {"B", "x=y"}};
       },
       {},
       with({"create", "--name", "node-app", "--network", "bridge", "--gpus", "device=0,2"},
            {"-v", "/mnt/a:/mnt/a:ro", "-v", "/mnt/b:/mnt/b", "-v", "/mnt/c:/models", "-e", "A=1",
             "-e", "B=x=y", "-p", "18080:8080/tcp", "-p", "19000:9000", "example/app:1"})},
      {"host network: no ports; empty restart and gpu list give no flags",
       [](Manifest& m) {
         // With the host network the container shares the host's ports, so the mapping set below
         // must produce no -p flag.
         m.network_mode = "host";
         m.restart_policy = "";
         m.gpus.value = std::vector<std::uint32_t>{};
         m.ports = {{"8080", 18080}};
       },
       {},
       with({"create", "--name", "node-app", "--network", "host"}, {"example/app:1"})},
      {"gpus text",
       [](Manifest& m) { m.gpus.value = std::string("all"); },
       {},
       with({"create", "--name", "node-app", "--restart", "unless-stopped", "--network", "bridge",
             "--gpus", "all"},
            {"example/app:1"})},
      {"secrets go to the env file; a secret overrides an env entry of its name",
       [](Manifest& m) {
         // Docker gives -e precedence over --env-file, so a TOKEN=public left among the arguments
         // would hide the secret. The secret's value must not appear in the list either, just the
         // path of the file.
         m.env = {{"TOKEN", "public"}, {"KEEP", "1"}};
       },
       {{"TOKEN", "s3cret"}},
       with({"create", "--name", "node-app", "--restart", "unless-stopped", "--network", "bridge"},
            {"-e", "KEEP=1", "--env-file", "/run/gpu-zorvane/.env", "example/app:1"})},
  };
  for (const auto& c : cases) {
    Manifest m = app_manifest();
    c.change(m);
    std::optional<stdfs::path> env_file;
    if (!c.secrets.empty()) env_file = "/run/gpu-zorvane/.env";
    EXPECT_EQ(app_container_create_args(m, run, c.secrets, env_file), c.want) << c.what;
  }
}

// In "app" mode ZORV_PORT is asked before PORT, and 8080 is the fallback. 99999 is above 65535 and
// is skipped, so PORT's 9000 is used.
TEST(AppContainerTest, ProbePort) {
  Manifest m = app_manifest();
  EXPECT_EQ(app_container_probe_port(m), 8080);
  m.env = {{"PORT", "9000"}};
  EXPECT_EQ(app_container_probe_port(m), 9000);
  m.env = {{"PORT", "9000"}, {"ZORV_PORT", "99999"}};  // not a port: the next candidate
  EXPECT_EQ(app_container_probe_port(m), 9000);
  m.env = {{"PORT", "9000"}, {"ZORV_PORT", "7000"}};
  EXPECT_EQ(app_container_probe_port(m), 7000);
  // PORT and ZORV_PORT are still set at this point; a worker ignores both and falls back to 8001.
  m.mode = "worker";
  EXPECT_EQ(app_container_probe_port(m), 8001);
  m.env = {{"ZORV_WORKER_HEALTH_PORT", "8101"}};
  EXPECT_EQ(app_container_probe_port(m), 8101);
}

TEST(AppContainerTest, InspectParsing) {
  const std::string container = R"([{
    "Id": "abc", "RestartCount": 3,
    "State": {"Status": "running", "Running": true, "Health": {"Status": "starting"}},
    "Config": {"Image": "example/app:1"},
    "HostConfig": {"RestartPolicy": {"Name": "unless-stopped"}},
    "NetworkSettings": {"IPAddress": "172.17.0.9",
      "Networks": {"first": {"IPAddress": ""}, "second": {"IPAddress": "10.1.0.4"}}}}])";
  const AppContainerInspect got =
      parse_app_container_inspect(DockerOutput{.out = container, .success = true});
  EXPECT_EQ(got, (AppContainerInspect{.exists = true,
                                      .running = true,
                                      .status = "running",
                                      .health = "starting",
                                      .image = "example/app:1",
                                      .ip_address = "10.1.0.4",
                                      .restart_policy = "unless-stopped",
                                      .restart_count = 3}));
  // The JSON form leaves out the address, the restart policy and the restart count, though the
  // parsed struct holds them.
  EXPECT_EQ(
      json::to_compact(app_container_json(got)),
      R"({"exists":true,"running":true,"status":"running","health":"starting","image":"example/app:1"})");

  // With no network holding an address the top-level one is used. Running is absent and reads as
  // false, and the missing health and image become null in the JSON.
  const AppContainerInspect top = parse_app_container_inspect(DockerOutput{
      .out = R"([{"State": {"Status": "exited"}, "NetworkSettings": {"IPAddress": "172.17.0.9",
        "Networks": {"bridge": {"IPAddress": ""}}}}])",
      .success = true});
  EXPECT_EQ(top,
            (AppContainerInspect{.exists = true, .status = "exited", .ip_address = "172.17.0.9"}));
  EXPECT_EQ(json::to_compact(app_container_json(top)),
            R"({"exists":true,"running":false,"status":"exited","health":null,"image":null})");

  // Nothing there: a failed run, an empty list, output that is no JSON, an image of that name.
  for (const DockerOutput& out :
       {DockerOutput{.out = container, .success = false},
        DockerOutput{.out = "[]", .success = true}, DockerOutput{.out = "Error", .success = true},
        DockerOutput{.out = R"([{"Id": "sha256:1", "RepoTags": ["node-app:latest"]}])",
        .success = true}}) {
    // The first row reuses the valid container text with a failed run, so the output must be
    // ignored when the command did not succeed. The last row is an image's entry, which has no
    // State.
    EXPECT_EQ(parse_app_container_inspect(out), AppContainerInspect{}) << out.out;
  }
  EXPECT_TRUE(app_container_json(AppContainerInspect{}).is_null());
}

// A loopback server that answers each connection with `reply` and closes it.
class OneShotServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the number back for port(). The
  // socket listens before the constructor returns, so a probe can connect at once without waiting
  // for the thread.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    thread_ = std::thread([this] {
      fs::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Reached without a connection when the destructor shuts the listening socket down.
      if (!conn) return;
      char buf[512];
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
      (void)fs::write_all(conn.get(), reply_);
    });
  }
  // The shutdown wakes a thread still blocked in accept4, without which join would hang when
  // nobody connected. The join must come before the members go away, because the thread uses the
  // socket, the reply and the request.
  ~OneShotServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  fs::Fd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(AppContainerTest, HealthProbe) {
  {
    OneShotServer ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const HealthProbe p = probe_app_container_health("127.0.0.1", ok.port());
    EXPECT_TRUE(p.healthy);
    const std::string where = "127.0.0.1:" + std::to_string(ok.port());
    EXPECT_EQ(p.note, "HTTP 200 on " + where + "/health");
  }
  struct Case {
    std::string reply;
    std::string note;  // "{}" stands for host:port
  };
  // An answer with a readable status other than 200 is reported with its code. A connection closed
  // without a byte is treated like an unreadable status line.
  for (const Case& c : {Case{"HTTP/1.0 503 Service Unavailable\r\n\r\n", "HTTP 503 on {}/health"},
                        Case{"garbage\r\n", "could not parse HTTP status line"},
                        Case{"HTTP/1.0 abc\r\n", "could not parse HTTP status line"},
                        Case{"", "could not parse HTTP status line"}}) {
    OneShotServer server(c.reply);
    const HealthProbe p = probe_app_container_health("127.0.0.1", server.port());
    EXPECT_FALSE(p.healthy);
    std::string note = c.note;
    if (auto at = note.find("{}"); at != std::string::npos) {
      note.replace(at, 2, "127.0.0.1:" + std::to_string(server.port()));
    }
    EXPECT_EQ(p.note, note);
    // Pins the request byte for byte, including the port in the Host header and the empty line
    // that ends the headers.
    EXPECT_EQ(server.request(),
              "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nConnection: close\r\n\r\n");
  }
  // The host must be a numeric IPv4 address as used here: the bare IPv6 form with a port appended
  // and a host name are both refused as bad syntax.
  EXPECT_EQ(probe_app_container_health("fe80::1", 80).note,
            "bad address fe80::1:80: invalid socket address syntax");
  EXPECT_EQ(probe_app_container_health("no-host", 80).note,
            "bad address no-host:80: invalid socket address syntax");
  // A port nobody listens on.
  std::uint16_t closed;
  {
    // The server gives up its port at the end of this block, leaving a number that was valid a
    // moment ago and now has no listener. 111 is ECONNREFUSED on Linux.
    OneShotServer gone("");
    closed = gone.port();
  }
  EXPECT_EQ(probe_app_container_health("127.0.0.1", closed).note,
            "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused (os error 111)");
}

TEST(AppContainerTest, RefusesBeforeTouchingDocker) {
  test::TempDir dir;
  std::vector<std::vector<std::string>> runs;
  // Records each docker call, so the empty list at the end proves that both refusals came before
  // docker was run.
  ReplaceOptions options{
      .docker = [&](std::span<const std::string> args) -> std::expected<DockerOutput, std::string> {
        runs.emplace_back(args.begin(), args.end());
        return DockerOutput{.success = false};
      }};
  Manifest m = app_manifest();
  m.image = " ";
  EXPECT_EQ(replace_app_container(m, dir.path(), options).error(),
            "manifest has no app container image");
  m = app_manifest();
  m.data_root = "";
  EXPECT_EQ(replace_app_container(m, dir.path(), options).error(), "manifest.dataRoot is empty");
  EXPECT_TRUE(runs.empty());
}

// A data root in a system tree is judged before anything is created there.
TEST(AppContainerTest, DataRootIsJudgedBeforeItIsCreated) {
  test::TempDir dir;
  ReplaceOptions options{
      .docker = [](std::span<const std::string>) -> std::expected<DockerOutput, std::string> {
        return DockerOutput{.success = false};  // no container anywhere
      }};
  Manifest m = app_manifest();
  // The data root names a folder in the temporary directory, but the link leads to /etc. The
  // expected message holds the resolved path, which shows that links are followed before the
  // verdict.
  stdfs::create_symlink("/etc", dir / "etc-link");
  m.data_root = (dir / "etc-link" / "zorv-app-data").string();
  EXPECT_EQ(replace_app_container(m, dir.path(), options).error(),
            "\"/etc/zorv-app-data\" is at or under the system directory /etc");
  EXPECT_FALSE(stdfs::exists("/etc/zorv-app-data"));
  m.data_root = "relative/data";
  EXPECT_EQ(replace_app_container(m, dir.path(), options).error(),
            "cannot create dataRoot relative/data: path must be absolute");
  // The data root is valid now, so the replacement gets as far as the cache disks. The data root
  // is created on the way, while a missing disk path is reported and not created, since an
  // unmounted disk would otherwise be replaced by an empty folder.
  m.data_root = (dir / "data").string();
  m.cache_disks = {CacheDisk{.host_path = (dir / "unmounted").string()}};
  EXPECT_EQ(replace_app_container(m, dir.path(), options).error(),
            "cache disk path does not exist: " + (dir / "unmounted").string() +
                " (is the disk mounted?)");
  EXPECT_TRUE(stdfs::is_directory(dir / "data"));
}

}  // namespace
}  // namespace zorv::hostapps
