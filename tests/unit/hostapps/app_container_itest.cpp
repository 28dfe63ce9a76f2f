// The replacement against the test services' dockerd with the real docker command line: the cases
// that need a shorter health window or a docker that cannot be started for one step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <random>

#include "hostapps/app_container.h"
#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using test::run_process;

constexpr const char* kDockerCli = "/usr/bin/docker";

std::string_view text_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kDockerCli};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << args.front() << ": " << r.err;
  return std::string(text_trim(r.out));
}

// A busybox image whose container runs `script` with busybox's shell.
std::string import_image(const stdfs::path& rootfs_tar, const std::string& tag,
                         const std::string& script) {
  const std::string entrypoint = bj::serialize(bj::array{"/bin/busybox", "sh", "-c", script});
  docker({"import", "-c", "ENTRYPOINT " + entrypoint, rootfs_tar.string(), tag});
  return tag;
}

class AppContainerItest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (run_process({kDockerCli, "version"}).exit_code != 0) return;
    suffix_ = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
    test::TempDir dir;
    stdfs::create_directories(dir / "rootfs" / "bin");
    stdfs::copy_file("/bin/busybox", dir / "rootfs" / "bin" / "busybox");
    auto tar = run_process(
        {"/bin/tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "rootfs.tar").string(), "."});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
    const auto rootfs = dir / "rootfs.tar";
    const std::string repo = "zorv-itest/app-container:";
    healthy_ = import_image(rootfs, repo + "healthy-" + suffix_,
                            "mkdir -p /www && echo ok > /www/health && "
                            "exec /bin/busybox httpd -f -p 8080 -h /www");
    exits_ = import_image(rootfs, repo + "exits-" + suffix_,
                          "echo starting; echo '[controller] FATAL: no database'; exit 3");
    answers_503_ =
        import_image(rootfs, repo + "503-" + suffix_,
                     "while true; do printf 'HTTP/1.0 503 Service Unavailable\\r\\n\\r\\n' | "
                     "/bin/busybox nc -l -p 8080; done");
  }

  static void TearDownTestSuite() {
    if (suffix_.empty()) return;
    run_process({kDockerCli, "rmi", "-f", healthy_, exits_, answers_503_});
  }

  void SetUp() override {
    if (suffix_.empty()) {
      GTEST_FAIL() << "dockerd of the test services is not running; start it with "
                      "scripts/test-services start";
    }
    name_ = "zorv-itest-app-" + suffix_ + "-" + std::to_string(++counter_);
    manifest_.image = healthy_;
    manifest_.container_name = name_;
    manifest_.mode = "app";
    manifest_.network_mode = "bridge";
    manifest_.gpus.value = std::string("none");
    manifest_.restart_policy = "no";
    manifest_.data_root = (dir_ / "data").string();
    options_.health_window = std::chrono::seconds(4);
    options_.health_interval = std::chrono::milliseconds(250);
  }

  void TearDown() override {
    if (!name_.empty())
      run_process({kDockerCli, "rm", "-f", name_, name_ + "-old", name_ + "-failed"});
  }

  // The container's state, or "absent".
  std::string state_of(const std::string& container) {
    auto r = run_process(
        {kDockerCli, "inspect", "-f", "{{.State.Status}} {{.Config.Image}}", container});
    if (r.exit_code != 0) return "absent";
    return std::string(text_trim(r.out));
  }

  // The old container: the healthy image, running under the name.
  void start_old() {
    docker({"run", "-d", "--name", name_, "--restart", "unless-stopped", healthy_});
  }

  static inline std::string suffix_;
  static inline std::string healthy_;
  static inline std::string exits_;
  static inline std::string answers_503_;
  static inline int counter_ = 0;

  test::TempDir dir_;
  std::string name_;
  Manifest manifest_;
  ReplaceOptions options_;
};

TEST_F(AppContainerItest, AContainerThatKeepsAnswering503IsAcceptedAfterTheWindow) {
  manifest_.image = answers_503_;
  auto replaced = replace_app_container(manifest_, dir_ / "run", options_);
  ASSERT_TRUE(replaced) << replaced.error();
  const std::string note((*replaced).at("note").as_string());
  EXPECT_TRUE(note.starts_with("running but health probe inconclusive (HTTP 503 on ")) << note;
  EXPECT_TRUE(note.ends_with(":8080/health); accepted as up")) << note;
  EXPECT_EQ(state_of(name_), "running " + answers_503_);
}

// A container that restarts within the window is no "running", even when every look happens to
// find it running: the window ends in a failure, and with no previous container only the stopped
// failed one is left.
TEST_F(AppContainerItest, AContainerSeenRestartingTimesOut) {
  manifest_.image = exits_;
  manifest_.restart_policy = "always";
  auto replaced = replace_app_container(manifest_, dir_ / "run", options_);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(
      replaced.error().starts_with("new container failed health check: timed out after 4s ("))
      << replaced.error();
  EXPECT_NE(replaced.error().find("\n[controller] FATAL: no database"), std::string::npos);
  EXPECT_EQ(state_of(name_), "absent");
  EXPECT_TRUE(state_of(name_ + "-failed").starts_with("exited ")) << state_of(name_ + "-failed");
}

// A docker that cannot be started for the create or the start step puts the old container back,
// as a run that fails would.
TEST_F(AppContainerItest, ADockerThatCannotStartPutsThePreviousContainerBack) {
  for (const char* step : {"create", "start"}) {
    SCOPED_TRACE(step);
    start_old();
    const DockerCli real;
    bool refused = false;
    options_.docker =
        [&](std::span<const std::string> args) -> std::expected<DockerOutput, std::string> {
      if (!refused && args.front() == step) {
        refused = true;
        return std::unexpected("failed to exec docker: No such file or directory (os error 2)");
      }
      return real.run(args);
    };
    auto replaced = replace_app_container(manifest_, dir_ / "run", options_);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().starts_with("failed to exec docker: ")) << replaced.error();
    EXPECT_EQ(state_of(name_), "running " + healthy_);
    EXPECT_EQ(state_of(name_ + "-old"), "absent");
    // The container created before the start could not run is set aside, stopped.
    EXPECT_EQ(state_of(name_ + "-failed"),
              std::string(step) == "start" ? "created " + healthy_ : "absent");
    run_process({kDockerCli, "rm", "-f", name_, name_ + "-failed"});
  }
}

// Secrets reach the container through a private env file that is gone afterwards; a value the
// file cannot carry is refused and the old container keeps its name.
TEST_F(AppContainerItest, SecretsTravelInAnEnvFile) {
  start_old();
  const auto secret = dir_.write("secret", "  s3cret-value \n");
  manifest_.secrets_ref = {{"APP_TOKEN", secret.string()}};
  manifest_.env = {{"APP_TOKEN", "public"}, {"PLAIN", "1"}};
  const DockerCli real;
  std::vector<std::string> env_file_lines;
  options_.docker =
      [&](std::span<const std::string> args) -> std::expected<DockerOutput, std::string> {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--env-file") {
        struct stat st {};
        EXPECT_EQ(::stat(args[i + 1].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        env_file_lines.push_back(test::read_file(args[i + 1]));
      }
    }
    for (const auto& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
    return real.run(args);
  };
  auto replaced = replace_app_container(manifest_, dir_ / "run", options_);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(env_file_lines, (std::vector<std::string>{"APP_TOKEN=s3cret-value\n"}));
  const std::string env = docker({"inspect", "-f", "{{json .Config.Env}}", name_});
  EXPECT_NE(env.find("\"APP_TOKEN=s3cret-value\""), std::string::npos) << env;
  EXPECT_NE(env.find("\"PLAIN=1\""), std::string::npos) << env;
  EXPECT_TRUE(stdfs::is_empty(dir_ / "run"));

  dir_.write("secret", "line one\nline two");
  auto refused = replace_app_container(manifest_, dir_ / "run", options_);
  EXPECT_EQ(refused.error(),
            "cannot pass secret APP_TOKEN to the container: its value spans more than one line");
  EXPECT_EQ(state_of(name_), "running " + healthy_);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "run"));
}

}  // namespace
}  // namespace zorv::hostapps
