// The docker module's abort cases (abort_cases.h): none of its commands is built yet, so each
// answers at once.
#include <memory>
#include <string>

#include "modules/docker/docker_module.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

[[maybe_unused]] const bool kDockerAbortCases =
    register_abort_cases("docker", [](const std::filesystem::path&) {
      std::map<std::string, AbortCase, std::less<>> cases;
      for (std::string_view command : docker_module::DockerModule::command_names()) {
        cases.emplace(std::string(command), answers_at_once("{}", kNotBuiltYet));
      }
      return std::make_unique<FixedAbortCases>(std::move(cases));
    });

}  // namespace
}  // namespace zorv::test
