// The host module's abort cases (abort_cases.h): a folder to browse and one to create in it.
#include <filesystem>
#include <memory>

#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

[[maybe_unused]] const bool kHostAbortCases =
    register_abort_cases("host", [](const stdfs::path& dir) {
      const auto browsed = stdfs::canonical(dir);
      const auto made = browsed / "made" / "deeper";
      return std::make_unique<FixedAbortCases>(
          std::map<std::string, AbortCase, std::less<>>{
              {"cmd:host_mkdir", abort_in_jobs(R"({"path":")" + made.string() + R"("})")},
              {"cmd:host_browse", abort_in_jobs(R"({"path":")" + browsed.string() + R"("})")}},
          [browsed](ModuleContext&) {
            std::error_code ignored;
            stdfs::remove_all(browsed / "made", ignored);
          });
    });

}  // namespace
}  // namespace zorv::test
