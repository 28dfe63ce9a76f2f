#include "docker/types.h"

#include <gtest/gtest.h>

namespace zorv::docker {
namespace {

TEST(DecodeContainerListTest, AsTheDaemonWritesIt) {
  // Null lists and maps, absent optional members and unknown members all occur in real answers.
  constexpr std::string_view body = R"([
    {"Id":"4f1c","Names":["/infer-llama"],"Image":"engine:v1","ImageID":"sha256:1",
     "Command":"/bin/sh","Created":1767000000,"State":"running","Status":"Up 2 minutes",
     "Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":18001,"Type":"tcp"},
              {"PrivatePort":9000,"Type":"udp"}],
     "Labels":{"com.gpu-zorvane.engine-metrics.engine":"vllm"},
     "HostConfig":{"NetworkMode":"default"},"Mounts":[]},
    {"Id":"77aa","Names":null,"Image":"x","State":"exited","Ports":null,"Labels":null}
  ])";
  auto list = decode_container_list(body);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const ContainerSummary& a = (*list)[0];
  EXPECT_EQ(a.id, "4f1c");
  EXPECT_EQ(a.names, std::vector<std::string>{"/infer-llama"});
  EXPECT_EQ(a.image, "engine:v1");
  EXPECT_EQ(a.image_id, "sha256:1");
  EXPECT_EQ(a.state, "running");
  EXPECT_EQ(a.ports, (std::vector<PortSummary>{{"127.0.0.1", 8000, 18001, "tcp"},
                                               {std::nullopt, 9000, std::nullopt, "udp"}}));
  EXPECT_EQ(a.labels.at("com.gpu-zorvane.engine-metrics.engine"), "vllm");
  const ContainerSummary& b = (*list)[1];
  EXPECT_TRUE(b.names.empty());
  EXPECT_TRUE(b.image_id.empty());
  EXPECT_TRUE(b.ports.empty());
  EXPECT_TRUE(b.labels.empty());
  EXPECT_TRUE(decode_container_list("[]")->empty());
}

TEST(DecodeContainerListTest, WrongShapesNameTheMember) {
  struct Case {
    std::string_view body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Id":"x"})", "expected an array"},
      {R"([1])", "[0]: expected an object"},
      {R"([{"Names":[]}])", "[0].Id: missing"},
      {R"([{"Id":5}])", "[0].Id: expected a string"},
      {R"([{"Id":"a"},{"Id":"b","Names":"/x"}])", "[1].Names: expected an array of strings"},
      {R"([{"Id":"a","Labels":{"k":1}}])", "[0].Labels: expected an object of strings"},
      {R"([{"Id":"a","Ports":[{"PrivatePort":70000}]}])",
       "[0].Ports[0].PrivatePort: not a port number"},
      {R"([{"Id":"a","Ports":[{"PublicPort":"80"}]}])",
       "[0].Ports[0].PublicPort: expected an integer"},
  };
  for (const auto& c : cases) {
    auto r = decode_container_list(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  auto not_json = decode_container_list("[{\"Id\":");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_FALSE(not_json.error().empty());
}

TEST(DecodeContainerInspectTest, MembersTheWorkerUses) {
  constexpr std::string_view body = R"({
    "Id":"4f1c9e","Name":"/infer-llama","Image":"sha256:1",
    "State":{"Status":"running","Running":true,"Pid":42},
    "Config":{"Image":"engine:v1","Labels":{"a":"1"},"Env":["X=1"]},
    "HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18001"}]}},
    "NetworkSettings":{"IPAddress":"172.17.0.5",
      "Ports":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18001"},{"HostIp":"::1","HostPort":"18001"}],
               "9000/tcp":null},
      "Networks":{"bridge":{"IPAddress":"172.17.0.5"},"backend":{"IPAddress":""},"gone":null}}
  })";
  auto c = decode_container_inspect(body);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->id, "4f1c9e");
  EXPECT_EQ(c->name, "/infer-llama");
  EXPECT_EQ(c->config_image, "engine:v1");
  EXPECT_EQ(c->labels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(c->running);
  EXPECT_EQ(c->status, "running");
  EXPECT_EQ(c->ip_address, "172.17.0.5");
  EXPECT_EQ(c->network_ip_addresses,
            (std::map<std::string, std::string>{{"backend", ""}, {"bridge", "172.17.0.5"}}));
  EXPECT_EQ(c->ports.at("8000/tcp"),
            (std::vector<PortBinding>{{"127.0.0.1", "18001"}, {"::1", "18001"}}));
  EXPECT_TRUE(c->ports.at("9000/tcp").empty());
  EXPECT_TRUE(c->has_config);
  EXPECT_EQ(c->config_env, (std::vector<std::string>{"X=1"}));
  EXPECT_TRUE(c->config_cmd.empty());

  auto bare = decode_container_inspect(R"({"Id":"x","Config":null,"State":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->running);
  EXPECT_FALSE(bare->has_config);

  // The shell form of Entrypoint is one string; Cmd null is empty.
  auto shell = decode_container_inspect(
      R"({"Id":"x","Config":{"Entrypoint":"/bin/sh -c serve","Cmd":null,"Env":null}})");
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->config_entrypoint, (std::vector<std::string>{"/bin/sh -c serve"}));
  EXPECT_FALSE(decode_container_inspect(R"({"Id":"x","Config":{"Cmd":[1]}})").has_value());

  for (std::string_view bad :
       {R"([])", R"({"Name":"/x"})", R"({"Id":"x","State":{"Running":"yes"}})",
        R"({"Id":"x","NetworkSettings":{"Ports":{"80/tcp":"18001"}}})",
        R"({"Id":"x","Config":[]})"}) {
    EXPECT_FALSE(decode_container_inspect(bad).has_value()) << bad;
  }
}

TEST(DecodeImageListTest, TagsDigestsAndSize) {
  auto images = decode_image_list(R"([
    {"Id":"sha256:1","RepoTags":["engine:v1","engine:latest"],
     "RepoDigests":["engine@sha256:abc"],"Size":123456789012,"Created":1700000000},
    {"Id":"sha256:2","RepoTags":null,"RepoDigests":null,"Size":-1},
    {"Id":"sha256:3","Size":18446744073709551615}
  ])");
  ASSERT_TRUE(images.has_value()) << images.error();
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0],
            (ImageSummary{
                "sha256:1", {"engine:v1", "engine:latest"}, {"engine@sha256:abc"}, 123456789012,
                1700000000}));
  EXPECT_EQ((*images)[1], (ImageSummary{"sha256:2", {}, {}, -1}));
  EXPECT_EQ((*images)[2].size, INT64_MAX);
  EXPECT_FALSE(decode_image_list(R"([{"Id":"x","Size":1.5}])").has_value());
}

TEST(DecodeSystemInfoTest, DriverStatus) {
  using Rows = std::vector<std::vector<std::string>>;
  auto overlay = decode_system_info(R"({"ID":"x","Driver":"overlay2","DriverStatus":
      [["Backing Filesystem","extfs"],["Supports d_type","true"]],"Containers":3})");
  ASSERT_TRUE(overlay.has_value()) << overlay.error();
  EXPECT_EQ(overlay->driver_status,
            (Rows{{"Backing Filesystem", "extfs"}, {"Supports d_type", "true"}}));
  auto snapshotter = decode_system_info(
      R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})");
  ASSERT_TRUE(snapshotter.has_value()) << snapshotter.error();
  EXPECT_EQ(snapshotter->driver_status, (Rows{{"driver-type", "io.containerd.snapshotter.v1"}}));
  EXPECT_EQ(decode_system_info(R"({"DriverStatus":null})")->driver_status, std::nullopt);
  EXPECT_EQ(decode_system_info(R"({"Driver":"vfs"})")->driver_status, std::nullopt);
  EXPECT_EQ(decode_system_info(R"({"DriverStatus":[[],["a"]]})")->driver_status, (Rows{{}, {"a"}}));

  for (std::string_view body : {R"({"DriverStatus":{}})", R"({"DriverStatus":["a","b"]})",
                                R"({"DriverStatus":[["a",1]]})", R"({"DriverStatus":[null]})"}) {
    auto info = decode_system_info(body);
    ASSERT_FALSE(info.has_value()) << body;
    EXPECT_EQ(info.error(), "DriverStatus: expected an array of arrays of strings") << body;
  }
  EXPECT_EQ(decode_system_info("[]").error(), "expected an object");
  EXPECT_FALSE(decode_system_info("{\"DriverStatus\":").has_value());
}

TEST(DecodeErrorMessageTest, MessageMember) {
  EXPECT_EQ(decode_error_message(R"({"message":"No such container: x"})"), "No such container: x");
  EXPECT_EQ(decode_error_message("page not found"), std::nullopt);
  EXPECT_EQ(decode_error_message(R"({"message":5})"), std::nullopt);
}

}  // namespace
}  // namespace zorv::docker
