/*
 * Checks the exact text of the container creation request and the two settings read from the
 * environment, with no daemon involved. The bodies are compared as strings, so the order of
 * members counts as well as their values. Both body tests start from engine_spec() and pass the
 * bind address and network as arguments, which keeps them independent of the environment.
 */
#include "engine/docker_runtime.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorv {
namespace {

// The image to run and engine_image differ on purpose: the first goes into "Image", the second
// into the label.
EngineLaunchSpec engine_spec() {
  EngineLaunchSpec spec;
  spec.name = "recipe-llama";
  spec.engine = "vllm";
  spec.engine_image = "vllm/vllm-openai:v0.8.5";
  spec.image = "registry.local/vllm:v0.8.5";
  spec.env = {"HF_HOME=/models", "X=1"};
  spec.args = {"--port", "8001"};
  spec.bind = "/var/cache/models:/models";
  spec.health_path = "/health";
  spec.host_port = 8001;
  return spec;
}

TEST(DockerEngineCreateBodyTest, ExactlyTheEnginesMembers) {
  // What isn't set is left out rather than sent as null: no entry point, network mode or device
  // request. Port 8001 appears in the exposed ports, the label and both sides of the binding.
  EXPECT_EQ(
      docker_engine_create_body(engine_spec(), "127.0.0.1", std::nullopt),
      R"({"Image":"registry.local/vllm:v0.8.5","Env":["HF_HOME=/models","X=1"],)"
      R"("Cmd":["--port","8001"],"ExposedPorts":{"8001/tcp":{}},"Healthcheck":{"Test":["NONE"]},)"
      R"("Labels":{"com.gpu-zorvane.engine-metrics.engine":"vllm",)"
      R"("com.gpu-zorvane.engine-metrics.image":"vllm/vllm-openai:v0.8.5",)"
      R"("com.gpu-zorvane.engine-metrics.gpu-ids":"","com.gpu-zorvane.engine-metrics.port":"8001"},)"
      R"("HostConfig":{"Binds":["/var/cache/models:/models"],)"
      R"("PortBindings":{"8001/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"}]},)"
      R"("IpcMode":"host","LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}})");
}

TEST(DockerEngineCreateBodyTest, GpusNetworkEntrypointAndNoCommand) {
  EngineLaunchSpec spec = engine_spec();
  spec.gpu_ids = {0, 1};
  spec.args.clear();
  spec.env.clear();
  spec.entrypoint = {"/bin/serve"};
  // Empty lists aren't treated alike: without arguments "Cmd" is missing, but an empty environment
  // is still sent as "Env":[].
  EXPECT_EQ(
      docker_engine_create_body(spec, "0.0.0.0", "backend"),
      R"({"Image":"registry.local/vllm:v0.8.5","Env":[],"Entrypoint":["/bin/serve"],)"
      R"("ExposedPorts":{"8001/tcp":{}},"Healthcheck":{"Test":["NONE"]},)"
      R"("Labels":{"com.gpu-zorvane.engine-metrics.engine":"vllm",)"
      R"("com.gpu-zorvane.engine-metrics.image":"vllm/vllm-openai:v0.8.5",)"
      R"("com.gpu-zorvane.engine-metrics.gpu-ids":"0,1","com.gpu-zorvane.engine-metrics.port":"8001"},)"
      R"("HostConfig":{"Binds":["/var/cache/models:/models"],"NetworkMode":"backend",)"
      R"("PortBindings":{"8001/tcp":[{"HostIp":"0.0.0.0","HostPort":"8001"}]},)"
      R"("DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","1"],"Capabilities":[["gpu"]],"Options":{}}],)"
      R"("IpcMode":"host","LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}})");
}

TEST(DockerEngineSettingsTest, BindAddressAndNetworkFromTheEnvironment) {
  // An empty value counts as unset and gives the loopback address. Other values are passed on
  // untouched, blanks included.
  for (auto [value, bind] :
       std::initializer_list<std::pair<std::optional<std::string>, const char*>>{
           {std::nullopt, "127.0.0.1"},
           {"", "127.0.0.1"},
           {"0.0.0.0", "0.0.0.0"},
           {" 10.0.0.5 ", " 10.0.0.5 "}}) {
    test::ScopedEnv e("ZORV_ENGINE_BIND_IP", value);
    EXPECT_EQ(engine_bind_ip(), bind);
  }
  // There is no default network: unset and empty both give nullopt, which leaves "NetworkMode" out
  // of the body.
  for (auto [value, network] :
       std::initializer_list<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", std::nullopt}, {"backend", "backend"}}) {
    test::ScopedEnv e("BACKEND_DOCKER_NETWORK", value);
    EXPECT_EQ(backend_docker_network(), network);
  }
}

}  // namespace
}  // namespace zorv
