// The companion container's description and the data folder's preparation, on real folders with
// links planted where a container could plant them.
#include "hostapps/companion_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "common/json/json.h"
#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// A payload the reader refuses is reported here as a test failure, and the caller then gets a
// default LaunchPayload, so the test runs on instead of reading a value that isn't there.
// Malformed JSON never gets that far, because boost::json::parse throws.
LaunchPayload launch_payload(std::string_view json) {
  auto read = read_app_payload<LaunchPayload>(boost::json::parse(json));
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
  return read.value_or(LaunchPayload{});
}

// Holds object members without the surrounding braces, so each test can add its own fields after a
// comma. `env` is left out on purpose: the payload is refused without it. The trailing space in
// "/data " must come through to the bind unchanged.
constexpr std::string_view kBase =
    R"("name":"zorv-app-web","image":"img:1","dataSubdir":"apps/web","containerDataPath":"/data ",)"
    R"("extraHosts":[],"restartPolicy":"no")";

TEST(AppContainerBody, EveryField) {
  auto p = launch_payload(
      R"({"name":"zorv-app-web","image":"img:1","hostPort":8080,"containerPort":80,)"
      R"("network":"zorv-app-net","networkAlias":"web","dataSubdir":"apps/web",)"
      R"("containerDataPath":"/data ","env":{"B":"2","A":"1","a":"3"},)"
      R"("extraHosts":["host.docker.internal:host-gateway"],"restartPolicy":"unless-stopped",)"
      R"("command":["serve","--port","80"]})");
  // The body is compared as text, so key order counts too. Env is sorted by byte value, which puts
  // upper case first: B, A, a becomes A=1, B=2, a=3. Port 80 turns into the key "80/tcp", and the
  // host port becomes a string.
  EXPECT_EQ(app_container_body(p, "/srv/data/apps/web"),
            R"({"Image":"img:1","Env":["A=1","B=2","a=3"],"Cmd":["serve","--port","80"],)"
            R"("ExposedPorts":{"80/tcp":{}},"HostConfig":{"Binds":["/srv/data/apps/web:/data "],)"
            R"("PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]},)"
            R"("RestartPolicy":{"Name":"unless-stopped"},)"
            R"("LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}},)"
            R"("ExtraHosts":["host.docker.internal:host-gateway"],"NetworkMode":"zorv-app-net"},)"
            R"("NetworkingConfig":{"EndpointsConfig":{"zorv-app-net":{"Aliases":["web"]}}}})");
}

TEST(AppContainerBody, PortsAndNetworkOnlyAsGiven) {
  // A host port with no container port has nothing to map to, so 8080 appears nowhere in the body.
  // An empty env still gives "Env":[], while an empty extraHosts and an absent command leave their
  // keys out.
  const std::string host_only = app_container_body(
      launch_payload("{" + std::string(kBase) + R"(,"env":{},"hostPort":8080})"), "/d");
  EXPECT_EQ(host_only,
            R"({"Image":"img:1","Env":[],"HostConfig":{"Binds":["/d:/data "],)"
            R"("RestartPolicy":{"Name":"no"},)"
            R"("LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}})");
  // The opposite case: the container port is exposed but not published, so ExposedPorts is there
  // without PortBindings.
  const auto container_only = boost::json::parse(app_container_body(
      launch_payload("{" + std::string(kBase) + R"(,"env":{},"containerPort":80})"), "/d"));
  EXPECT_EQ(boost::json::serialize(container_only.at("ExposedPorts")), R"({"80/tcp":{}})");
  EXPECT_FALSE(container_only.at("HostConfig").as_object().contains("PortBindings"));
  // Without an alias the endpoint is an empty object, but the network must still be named as its
  // key.
  const auto no_alias = boost::json::parse(app_container_body(
      launch_payload("{" + std::string(kBase) + R"(,"env":{},"network":"zorv-app-n"})"), "/d"));
  EXPECT_EQ(boost::json::serialize(no_alias.at("NetworkingConfig")),
            R"({"EndpointsConfig":{"zorv-app-n":{}}})");
}

TEST(AppContainerBody, NetworkBody) {
  EXPECT_EQ(app_network_body("zorv-app-n"),
            R"({"Name":"zorv-app-n","CheckDuplicate":false,"Driver":"","Internal":false,)"
            R"("Attachable":false,"Ingress":false,"EnableIPv6":false,"IPAM":{},"Options":{},)"
            R"("Labels":{}})");
}

TEST(AppContainerStart, FailureTexts) {
  // This text matches through "address already in use" and also contains 8080, which shows below
  // that the reported port isn't taken from it.
  const std::string bind_failed =
      "Docker API error 500 for POST /containers/x/start on /var/run/docker.sock: driver failed "
      "programming external connectivity: Error starting userland proxy: listen tcp4 "
      "0.0.0.0:8080: bind: address already in use";
  EXPECT_EQ(start_failure_text(bind_failed, 8080), "host port 8080 is already in use");
  // The port comes from the argument. With none given the message says 0, although the daemon's
  // text names 8080.
  EXPECT_EQ(start_failure_text(bind_failed, std::nullopt), "host port 0 is already in use");
  // Docker words the same conflict in a second way, and both must lead to the same message.
  EXPECT_EQ(start_failure_text("Bind for 0.0.0.0:80 failed: port is already allocated", 80),
            "host port 80 is already in use");
  // Any other failure keeps its own text behind the step's name, even when a host port is given.
  EXPECT_EQ(start_failure_text("exec: no such file", 80), "start_container: exec: no such file");
}

TEST(LaunchPayloadTest, RequiredAndOptionalFields) {
  // `env` is required even when there is nothing to set: an empty object is accepted, a missing
  // field is not.
  const auto missing_env =
      read_app_payload<LaunchPayload>(boost::json::parse("{" + std::string(kBase) + "}"));
  EXPECT_EQ(missing_env.error().to_string(), "bad payload: missing field `env`");
  // 70000 is above 65535, the highest port, and must be refused rather than wrapped to 4464.
  EXPECT_FALSE(read_app_payload<LaunchPayload>(
                   boost::json::parse("{" + std::string(kBase) + R"(,"env":{},"hostPort":70000})"))
                   .has_value());
  // Environment values must be JSON strings; the number 1 is not converted to "1".
  EXPECT_FALSE(read_app_payload<LaunchPayload>(
                   boost::json::parse("{" + std::string(kBase) + R"(,"env":{"A":1}})"))
                   .has_value());
}

// Gives each test its own temporary folder with a manifest beside an existing data root. Tests
// plant links or rewrite the manifest first and then call prepare(), which passes the manifest's
// path, so the data root is taken from the file as it stands at that moment.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(data_);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before prepare() reads it.
    std::ofstream(dir_ / "manifest.json")
        << boost::json::serialize(boost::json::object{{"image", ""}, {"dataRoot", data_.string()}});
  }
  std::expected<stdfs::path, ModuleError> prepare(std::string_view subdir) {
    return prepare_app_data_folder(dir_ / "manifest.json", subdir);
  }
  // stat follows links, so this gives the mode of the target. The mask drops the file type and
  // keeps the permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this
  // path is built from it.
  stdfs::path data_ = dir_ / "data";
};

TEST_F(DataFolderTest, MadeWithItsParentsAndSecured) {
  auto folder = prepare("apps/web/state");
  ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
  // The returned path is canonical, so the expected one is made canonical as well; the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(*folder, stdfs::canonical(data_ / "apps" / "web" / "state"));
  EXPECT_EQ(mode_of(*folder), 0700u);
  // An existing folder is fine and is secured again.
  ::chmod(folder->c_str(), 0755);
  ASSERT_TRUE(prepare("apps/web/state").has_value());
  EXPECT_EQ(mode_of(*folder), 0700u);
}

TEST_F(DataFolderTest, APlantedLinkIsJudgedBeforeAnythingIsMadeOrChanged) {
  // A container's bind mount is apps/x: it can plant links there.
  stdfs::create_directories(data_ / "apps" / "x");
  // The victim gets mode 0755 so that a stray change to 0700 would show at the end of the test.
  stdfs::create_directories(dir_ / "victim");
  ::chmod((dir_ / "victim").c_str(), 0755);
  stdfs::create_directory_symlink(dir_ / "victim", data_ / "apps" / "x" / "evil");
  stdfs::create_directory_symlink("/etc", data_ / "apps" / "x" / "etc");
  // Taken before the call and compared afterwards, so the test doesn't depend on which mode the
  // machine gives /etc.
  const mode_t etc_mode = mode_of("/etc");

  auto to_etc = prepare("apps/x/etc");
  ASSERT_FALSE(to_etc.has_value());
  EXPECT_TRUE(to_etc.error().text().find("/etc") != std::string::npos) << to_etc.error().text();
  EXPECT_EQ(mode_of("/etc"), etc_mode);

  // Here the link is in the middle of the path and "deeper" doesn't exist yet. The existing part
  // is resolved through the link and the missing name is added to it, so the refusal names
  // victim/deeper.
  auto outside = prepare("apps/x/evil/deeper");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string(),
            "refusing to bind " + (stdfs::canonical(dir_ / "victim") / "deeper").string() +
                ": it resolves outside " + (data_ / "apps").string());
  // Creating folders before the check would have followed the link and left "deeper" inside the
  // victim.
  EXPECT_FALSE(stdfs::exists(dir_ / "victim" / "deeper"));
  EXPECT_EQ(mode_of(dir_ / "victim"), 0755u);
}

TEST_F(DataFolderTest, NoDataRoot) {
  // Opening the manifest again truncates the one from SetUp. A dataRoot of spaces counts as not
  // declared.
  std::ofstream(dir_ / "manifest.json")
      << boost::json::serialize(boost::json::object{{"image", ""}, {"dataRoot", "  "}});
  EXPECT_EQ(prepare("apps/web").error().to_string(),
            "the node manifest declares no dataRoot — cannot place the app's data");
}

}  // namespace
}  // namespace zorv::hostapps
