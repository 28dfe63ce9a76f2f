// The docker module's abort cases (abort_cases.h): a Docker Engine socket and a local HTTP port
// that take connections and requests but never answer, so that every command that talks to one is
// aborted while it waits for the answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "docker/client.h"
#include "modules/docker/docker_module.h"
#include "support/scripted_http_server.h"
#include "unit/docker/scripted_server.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

// A listening socket on 127.0.0.1 that never accepts: a connection completes in the backlog and
// its request is taken into the socket's buffer, unanswered.
class SilentTcpPort {
 public:
  SilentTcpPort() : fd_(listen_on_loopback(SOMAXCONN, port_)) {}
  ~SilentTcpPort() { ::close(fd_); }
  SilentTcpPort(const SilentTcpPort&) = delete;
  SilentTcpPort& operator=(const SilentTcpPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;  // before fd_: set by its initializer
  int fd_;
};

class DockerAbortCases final : public AbortCases {
 public:
  explicit DockerAbortCases(const stdfs::path& dir)
      : socket_(dir / "docker.sock"), engine_fd_(listen_unix(socket_)) {
    // Every run leaves a connection in the backlog: room for all of them.
    ::listen(engine_fd_, SOMAXCONN);
  }
  ~DockerAbortCases() override { ::close(engine_fd_); }

  modules::SessionModuleInputs inputs() override {
    auto client = docker::Client::connect(socket_);
    if (!client) throw std::runtime_error("no Docker client for " + socket_.string());
    return {.docker_status = "docker socket reachable", .docker_client = std::move(*client)};
  }

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext&) override {
    const std::string engine = "the Engine's answer";
    if (command == "cmd:docker_launch") {
      return abort_in_wait(R"({"image":"zorv-abort/engine:1","name":"zorv-abort-engine"})", engine);
    }
    if (command == "cmd:docker_start" || command == "cmd:docker_restart" ||
        command == "cmd:docker_stop" || command == "cmd:docker_remove" ||
        command == "cmd:docker_inspect") {
      return abort_in_wait(R"({"containerId":"c1"})", engine);
    }
    if (command == "cmd:docker_logs") {
      return abort_in_wait(R"({"containerId":"c1","tail":10})", engine);
    }
    if (command == "cmd:docker_wait_exit") {
      return abort_in_wait(R"({"containerId":"c1","timeoutMs":600000})", engine);
    }
    if (command == "cmd:log_stream_start") {
      return answers_at_once(R"({"containerId":"c1","streamId":"s1","tail":0})",
                             "the stream runs as the module's own task");
    }
    if (command == "cmd:log_stream_stop") {
      return answers_at_once(R"({"streamId":"s1"})", "it only stops a stream of the module's");
    }
    const std::string port = std::to_string(http_.port());
    if (command == "cmd:health_check") {
      return abort_in_wait(R"({"port":)" + port + R"(,"path":"/health","timeoutMs":600000})",
                           "the engine's answer to the probe");
    }
    if (command == "cmd:http_forward") {
      return abort_in_wait(R"({"url":"http://127.0.0.1:)" + port + R"(/","method":"GET"})",
                           "the forwarded request's answer");
    }
    return std::nullopt;
  }

 private:
  stdfs::path socket_;
  int engine_fd_;
  SilentTcpPort http_;
};

[[maybe_unused]] const bool kDockerAbortCases = register_abort_cases(
    "docker", [](const stdfs::path& dir) { return std::make_unique<DockerAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
