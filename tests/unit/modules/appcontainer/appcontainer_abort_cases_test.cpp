// The appcontainer module's abort cases (abort_cases.h): a manifest that defines an app container,
// rewritten before every run. The Docker client is pointed at a socket nobody listens on, so a
// replacement whose held job runs on after the abort fails at its first docker call and leaves the
// test services' daemon alone.
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/test_support.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

class AppContainerAbortCases final : public AbortCases {
 public:
  explicit AppContainerAbortCases(const stdfs::path& dir)
      : dir_(dir), no_docker_("DOCKER_HOST", "unix://" + (dir / "no-docker.sock").string()) {}

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    stdfs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc" / "manifest.json", std::ios::trunc)
        << R"({"image": "zorv-abort/app:1", "dataRoot": ")" << (dir_ / "data").string() << R"("})";
    ctx.manifest_path = dir_ / "etc" / "manifest.json";
    ctx.runtime_dir = dir_ / "run";
    if (command == "cmd:host_apply" || command == "cmd:host_update") return abort_in_jobs("{}");
    if (command == "cmd:host_manifest") return abort_in_jobs(R"({"patch": {"cluster": "east"}})");
    return std::nullopt;
  }

 private:
  stdfs::path dir_;
  ScopedEnv no_docker_;
};

[[maybe_unused]] const bool kAppContainerAbortCases = register_abort_cases(
    "appcontainer",
    [](const stdfs::path& dir) { return std::make_unique<AppContainerAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
