// The apps module's abort cases (abort_cases.h): a data root with an application's folder, and a
// scripted Docker Engine (the Docker-API proxy answering every request itself, so nothing reaches
// the test services' daemon): pulls succeed, a network removal is never answered, anything else
// is refused.
#include <boost/json/object.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/docker_api_proxy.h"
#include "support/test_support.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

// Builds a rule for a request the proxy answers by itself. The catch-all and the stalled removal
// are written out by hand, as one has no method and the other no response.
boost::json::object scripted_answer(std::string method, std::string path, int status,
                                    boost::json::value body) {
  return {{"method", std::move(method)},
          {"path", std::move(path)},
          {"respond", boost::json::object{{"status", status}, {"body", std::move(body)}}}};
}

class AppsAbortCases final : public AbortCases {
 public:
  // The proxy is built before DOCKER_HOST names its socket, and members are destroyed in reverse,
  // so the variable is dropped before the proxy goes. Both must use the same socket path.
  explicit AppsAbortCases(const stdfs::path& dir)
      : dir_(dir),
        engine_(dir / "docker.sock"),
        docker_host_("DOCKER_HOST", "unix://" + (dir / "docker.sock").string()) {
    // The newest matching answer wins: the refusal of everything comes first.
    engine_.override(
        {{"path", ".*"},
         {"respond",
          boost::json::object{{"status", 503}, {"body", {{"message", "scripted engine"}}}}}});
    // An image pull, for example, matches both ".*" and its own rule, and the later rule gives it
    // 200 instead of 503.
    engine_.override(scripted_answer("GET", "/_ping", 200, "OK"));
    engine_.override(scripted_answer("POST", "/images/create", 200, R"({"status":"pulled"})"));
    engine_.override(scripted_answer("GET", "/images/json", 200, boost::json::array{}));
    // Keeps the request open without an answer, which gives cmd:app_network_remove a wait to be
    // aborted in.
    engine_.override({{"method", "DELETE"}, {"path", "/networks/.*"}, {"stall", true}});
  }

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    // A purge may have removed this folder in an earlier run, so it is made again each time; an
    // existing one is no error.
    stdfs::create_directories(dir_ / "data" / "apps" / "one" / "files");
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // the command starts.
    std::ofstream(dir_ / "data" / "apps" / "one" / "files" / "state.db") << "state";
    std::ofstream(dir_ / "manifest.json", std::ios::trunc)
        << R"({"image": "", "dataRoot": ")" << (dir_ / "data").string() << R"("})";
    ctx.manifest_path = dir_ / "manifest.json";
    ctx.runtime_dir = dir_ / "run";
    if (command == "cmd:app_preflight") {
      return abort_in_jobs(
          R"({"dataSubdir":"apps/one","hostPort":0,"minFreeBytes":1,"minMemoryBytes":1,)"
          R"("proxyBaseUrl":""})");
    }
    if (command == "cmd:app_pull") return abort_in_jobs(R"({"image":"zorv-abort/app:1"})");
    // Uses apps/two, which is not created above, so the launch does not share the folder that the
    // purge and the preflight work on.
    if (command == "cmd:app_launch") {
      return abort_in_jobs(
          R"({"name":"zorv-app-abort","image":"zorv-abort/app:1","dataSubdir":"apps/two",)"
          R"("containerDataPath":"/data","env":{},"extraHosts":[],"restartPolicy":"no"})");
    }
    if (command == "cmd:app_network_remove") {
      return abort_in_wait(R"({"network":"zorv-app-abort"})",
                           "the Engine's answer to the network removal");
    }
    if (command == "cmd:app_purge_data") return abort_in_jobs(R"({"dataSubdir":"apps/one"})");
    // An unlisted command yields no case, which the abort test reports as a failure.
    return std::nullopt;
  }

 private:
  stdfs::path dir_;
  DockerApiProxy engine_;
  ScopedEnv docker_host_;
};

// The initializer runs during static initialization, so the cases are registered before the test
// looks them up; the bool itself is not read.
[[maybe_unused]] const bool kAppsAbortCases = register_abort_cases(
    "apps", [](const stdfs::path& dir) { return std::make_unique<AppsAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
