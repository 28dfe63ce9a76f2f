// The registry module's abort cases (abort_cases.h): a Docker Engine socket that takes the pull
// request and never answers, so that the pull is aborted while it waits for the Engine.
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "docker/client.h"
#include "unit/docker/scripted_server.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

class RegistryAbortCases final : public AbortCases {
 public:
  explicit RegistryAbortCases(const stdfs::path& dir)
      : socket_(dir / "docker.sock"), engine_fd_(listen_unix(socket_)) {
    // Every run leaves a connection in the backlog: room for all of them.
    ::listen(engine_fd_, SOMAXCONN);
  }
  ~RegistryAbortCases() override { ::close(engine_fd_); }
  RegistryAbortCases(const RegistryAbortCases&) = delete;
  RegistryAbortCases& operator=(const RegistryAbortCases&) = delete;

  modules::SessionModuleInputs inputs() override {
    auto client = docker::Client::connect(socket_);
    if (!client) throw std::runtime_error("no Docker client for " + socket_.string());
    return {.docker_status = "docker socket reachable", .docker_client = std::move(*client)};
  }

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext&) override {
    if (command == "cmd:registry_config") {
      // Switching on probes containerd: the module's own test covers that against the daemon.
      return answers_at_once(R"({"enabled":false})", "switching off only clears a flag");
    }
    if (command == "cmd:stage_engine_image") {
      return abort_in_wait(R"({"image":"zorv-abort/engine:1"})", "the Engine's answer to the pull");
    }
    return std::nullopt;
  }

 private:
  stdfs::path socket_;
  int engine_fd_;
};

[[maybe_unused]] const bool kRegistryAbortCases = register_abort_cases(
    "registry", [](const stdfs::path& dir) { return std::make_unique<RegistryAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
