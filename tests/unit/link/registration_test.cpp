#include "link/registration.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/json/json.h"
#include "common/log/log.h"
#include "gateway/ports.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv {
namespace {

using test::ScopedEnv;
using test::TempDir;

// ---- serialisation: goldens written by hand from the key tables ----

BuildInfo sample_build_info() {
  BuildInfo info;
  info.build_id = "20260112093000-0123456789abcdef0123456789abcdef01234567";
  info.build_profile = BuildProfile::kRelease;
  info.built_at = "2026-01-12T09:30:00Z";
  info.commit = "0123456789abcdef0123456789abcdef01234567";
  info.dirty = false;
  info.artifact_sha256 = std::string(64, 'a');
  info.protocol_revision = std::string(kProtocolRevision);
  return info;
}

constexpr std::string_view kBuildInfoJson =
    R"({"buildId":"20260112093000-0123456789abcdef0123456789abcdef01234567",)"
    R"("buildProfile":"release","builtAt":"2026-01-12T09:30:00Z",)"
    R"("commit":"0123456789abcdef0123456789abcdef01234567","dirty":false,)"
    R"("artifactSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("protocolRevision":"a7dcb51148511fa77372fd9f095f2bc5a70b70ce99c0a6ae52d9a3ff8d9d0bb5"})";

RegistrationRecord minimal_record() {
  RegistrationRecord r;
  r.node_id = "wk-7f3a";
  r.installation_id = "3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c";
  r.hostname = "gpu-node-7";
  r.display_name = "gpu-node-7";
  r.version = "20260112093000-0123456789abcdef0123456789abcdef01234567";
  r.build_info = sample_build_info();
  r.capabilities.model_transfer_port = 8301;
  r.server_info = {"gpu-node-7", "Linux 6.1.0-18-amd64", "x86_64",    "", 16, 32, 62.7, 3.0,
                   59.7,         std::nullopt,           std::nullopt};
  return r;
}

TEST(SerializeRegistrationTest, MinimalRecord) {
  const std::string golden =
      R"({"nodeId":"wk-7f3a","installationId":"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c",)"
      R"("hostname":"gpu-node-7","displayName":"gpu-node-7",)"
      R"("version":"20260112093000-0123456789abcdef0123456789abcdef01234567",)"
      R"("buildInfo":)" +
      std::string(kBuildInfoJson) + "," +
      R"("capabilities":{"docker":false,"gpuCount":0,"modelTransferPort":8301},)"
      R"("serverInfo":{"hostname":"gpu-node-7","os":"Linux 6.1.0-18-amd64","arch":"x86_64",)"
      R"("cpu_model":"","cpu_cores_physical":16,"cpu_cores_logical":32,"ram_total_gb":62.7,)"
      R"("ram_used_gb":3.0,"ram_free_gb":59.7},"labels":{}})";
  EXPECT_EQ(json::to_compact(serialize_registration(minimal_record())), golden);
}

TEST(SerializeRegistrationTest, EveryOptionalKeyInItsPlace) {
  RegistrationRecord r = minimal_record();
  r.display_name = "Rack 4 / Node 7";
  r.capabilities = {true, "docker", "sha256:fat", "sha256:eng", 8, true, 8300, 8301, true};
  r.server_info.cpu_model = "AMD EPYC 7763 64-Core Processor";
  r.server_info.gpu_vendor = "nvidia";
  r.server_info.gpu_driver = "550.54.15";
  r.labels = {{"rack", "r4"}, {"zone", "eu"}};
  r.controller_host = "ctl.example";
  r.controller_port = 8443;
  r.data_host = "10.0.0.7";
  r.data_gateway_csr =
      "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
  r.handover = {"gen1", 8302, 1767000000000ULL, "gen0", 8300};
  const std::string golden =
      R"({"nodeId":"wk-7f3a","installationId":"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c",)"
      R"("hostname":"gpu-node-7","displayName":"Rack 4 / Node 7",)"
      R"("version":"20260112093000-0123456789abcdef0123456789abcdef01234567",)"
      R"("buildInfo":)" +
      std::string(kBuildInfoJson) + "," +
      R"("capabilities":{"docker":true,"engineRuntime":"docker","fatImageDigest":"sha256:fat",)"
      R"("engineImageDigest":"sha256:eng","gpuCount":8,"dataGateway":true,)"
      R"("dataGatewayPort":8300,"modelTransferPort":8301,"containerdImageStore":true},)"
      R"("serverInfo":{"hostname":"gpu-node-7","os":"Linux 6.1.0-18-amd64","arch":"x86_64",)"
      R"("cpu_model":"AMD EPYC 7763 64-Core Processor","cpu_cores_physical":16,)"
      R"("cpu_cores_logical":32,"ram_total_gb":62.7,"ram_used_gb":3.0,"ram_free_gb":59.7,)"
      R"("gpu_vendor":"nvidia","gpu_driver":"550.54.15"},)"
      R"("labels":{"rack":"r4","zone":"eu"},"controllerHost":"ctl.example",)"
      R"("controllerPort":8443,"dataHost":"10.0.0.7",)"
      R"("dataGatewayCsr":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n",)"
      R"("handoverGeneration":"gen1","handoverPreviousGatewayPort":8302,)"
      R"("handoverStartedAtMs":1767000000000,"handoverAbortGeneration":"gen0",)"
      R"("handoverReplacementGatewayPort":8300})";
  const std::string first = json::to_compact(serialize_registration(r));
  EXPECT_EQ(first, golden);
  // Stable: the same record serialises to the same bytes.
  EXPECT_EQ(json::to_compact(serialize_registration(r)), first);
}

TEST(SerializeRegistrationTest, ServerInfoCutsAndVendorRule) {
  RegistrationRecord r = minimal_record();
  const std::string emoji = "\xF0\x9F\x98\x80";
  r.server_info.os = std::string(511, 'o') + emoji;  // 513 units: the emoji goes
  r.server_info.gpu_vendor = "nvidia";               // no driver: no vendor either
  auto server = serialize_registration(r).at("serverInfo").as_object();
  EXPECT_EQ(server.at("os").as_string(), std::string(511, 'o'));
  EXPECT_EQ(server.size(), 9u);
  EXPECT_EQ((server.end() - 1)->key(), "ram_free_gb");
  // Controller port without a host is not written either.
  r.controller_port = 8443;
  EXPECT_FALSE(serialize_registration(r).contains("controllerPort"));
}

TEST(GpuInventoryPayloadTest, NodeIdThenGpus) {
  gpu::GpuInventoryEntry entry;
  entry.index = 0;
  entry.name = "NVIDIA A100-SXM4-80GB";
  entry.vram_gb = 80.0;
  const auto payload = json::to_compact(gpu_inventory_payload("wk-7f3a", std::span(&entry, 1)));
  EXPECT_TRUE(payload.starts_with(R"({"nodeId":"wk-7f3a","gpus":[{"index":0,)")) << payload;
  EXPECT_EQ(json::to_compact(gpu_inventory_payload("wk-7f3a", {})),
            R"({"nodeId":"wk-7f3a","gpus":[]})");
}

// ---- hand-over values ----

TEST(HandoverRegistrationTest, Table) {
  const handover::HandoverEnvironment env{"gen-b", "tok-b", 8302, 4242};
  HandoverRecordFacts record;
  record.generation = "gen-b";
  record.token = "tok-b";
  record.state = "claimed";
  record.old_pid = 100;
  record.old_start_ticks = 5555;
  record.gateway_port = 8302;
  record.old_gateway_port = 8300;
  record.created_at_ms = 1767000000000;
  const ProcessIdentity self{100, 5555};

  struct Case {
    const char* name;
    std::optional<handover::HandoverEnvironment> env;
    std::optional<std::string> active;
    std::optional<HandoverRecordFacts> record;
    ProcessIdentity self;
    HandoverRegistration expected;
  };
  auto with = [&](auto change) {
    HandoverRecordFacts r = record;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"no hand-over at all", std::nullopt, std::nullopt, std::nullopt, self, {}},
      {"replacement, record matches",
       env,
       "gen-b",
       record,
       self,
       {"gen-b", 8300, 1767000000000ULL, std::nullopt, std::nullopt}},
      {"replacement after completion",
       env,
       std::nullopt,
       record,
       self,
       {std::nullopt, 8300, 1767000000000ULL, std::nullopt, std::nullopt}},
      {"replacement, other token",
       env,
       "gen-b",
       with([](auto& r) { r.token = "other"; }),
       self,
       {"gen-b", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"replacement, unreadable record",
       env,
       "gen-b",
       std::nullopt,
       self,
       {"gen-b", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"old generation resumed",
       std::nullopt,
       std::nullopt,
       with([](auto& r) { r.state = "old_resumed"; }),
       self,
       {std::nullopt, std::nullopt, 1767000000000ULL, "gen-b", 8302}},
      {"resumed, but another process",
       std::nullopt,
       std::nullopt,
       with([](auto& r) { r.state = "old_resumed"; }),
       ProcessIdentity{101, 5555},
       {}},
      {"resumed, recycled pid",
       std::nullopt,
       std::nullopt,
       with([](auto& r) { r.state = "old_resumed"; }),
       ProcessIdentity{100, 9999},
       {}},
      {"resumed, start time unknown",
       std::nullopt,
       std::nullopt,
       with([](auto& r) { r.state = "old_resumed"; }),
       ProcessIdentity{100, std::nullopt},
       {}},
      {"old generation, other state", std::nullopt, std::nullopt, record, self, {}},
      {"negative creation time",
       std::nullopt,
       std::nullopt,
       with([](auto& r) {
         r.state = "old_resumed";
         r.created_at_ms = -5;
       }),
       self,
       {std::nullopt, std::nullopt, 0ULL, "gen-b", 8302}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handover_registration(c.env, c.active, c.record, c.self), c.expected);
  }
}

TEST(HandoverRegistrationTest, CurrentProcessIdentity) {
  auto self = current_process_identity();
  EXPECT_EQ(self.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(self.start_ticks.has_value());
}

// ---- data-gateway key and request ----

struct FakeCsr {
  int keygens = 0;
  std::vector<std::string> csr_keys;
  std::optional<std::string> keygen_failure;
  std::optional<std::string> csr_failure;

  KeyGenerator keygen() {
    return [this]() -> std::expected<std::string, std::string> {
      ++keygens;
      if (keygen_failure) return std::unexpected(*keygen_failure);
      return fmt::format("-----BEGIN PRIVATE KEY-----\nkey{}\n-----END PRIVATE KEY-----\n",
                         keygens);
    };
  }
  CsrBuilder csr() {
    return [this](std::string_view key) -> std::expected<std::string, StartupError> {
      csr_keys.emplace_back(key);
      if (csr_failure) return std::unexpected(StartupError::CertificateGeneration{*csr_failure});
      return "CSR for " + std::string(key);
    };
  }
};

TEST(DataGatewayRequestTest, KeyIsMadeOnceAndReused) {
  TempDir dir;
  const auto identity = dir / "identity";
  FakeCsr fake;
  auto first = data_gateway_certificate_request(identity, fake.keygen(), fake.csr());
  auto second = data_gateway_certificate_request(identity, fake.keygen(), fake.csr());
  EXPECT_EQ(fake.keygens, 1);
  const std::string key = "-----BEGIN PRIVATE KEY-----\nkey1\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(test::read_file(identity / "data_gateway_key.pem"), key);
  struct stat st {};
  ASSERT_EQ(::stat((identity / "data_gateway_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first, "CSR for " + key);
  EXPECT_EQ(second, first);
  EXPECT_EQ(fake.csr_keys, (std::vector<std::string>{key, key}));
}

TEST(DataGatewayRequestTest, BlankKeyFileIsReplaced) {
  TempDir dir;
  dir.write("data_gateway_key.pem", "  \n");
  FakeCsr fake;
  auto csr = data_gateway_certificate_request(dir.path(), fake.keygen(), fake.csr());
  EXPECT_EQ(fake.keygens, 1);
  EXPECT_TRUE(csr.has_value());
}

TEST(DataGatewayRequestTest, FailuresAreLoggedAndGiveNoRequest) {
  struct Case {
    const char* name;
    std::function<void(FakeCsr&, TempDir&)> arrange;
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {"keygen", [](FakeCsr& f, TempDir&) { f.keygen_failure = "entropy exhausted"; },
       "data-gateway keygen failed",
       "certificate/key generation: data-gateway keypair: entropy exhausted"},
      {"csr", [](FakeCsr& f, TempDir&) { f.csr_failure = "csr sign: bad key"; },
       "data-gateway CSR build failed", "certificate/key generation: csr sign: bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeCsr fake;
    c.arrange(fake, dir);
    test::LogCapture logs("error");
    EXPECT_EQ(data_gateway_certificate_request(dir.path(), fake.keygen(), fake.csr()),
              std::nullopt);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::kError);
    EXPECT_EQ(lines[0].target, "gpu_zorvane_worker::connection");
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].field, c.error);
  }

  // The key cannot be stored: a file stands where the identity directory should be.
  TempDir dir;
  dir.write("identity", "not a directory");
  FakeCsr fake;
  test::LogCapture logs("error");
  EXPECT_EQ(data_gateway_certificate_request(dir / "identity", fake.keygen(), fake.csr()),
            std::nullopt);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "data-gateway key persist failed");
  EXPECT_TRUE(lines[0].field.starts_with("io: ")) << lines[0].field;
  EXPECT_TRUE(fake.csr_keys.empty());
}

// ---- the whole build ----

class FakeGpu final : public gpu::GpuBackend {
 public:
  std::optional<std::string> driver;
  gpu::Result<std::uint32_t> count = 2u;

  std::string name() const override { return "nvidia"; }
  gpu::Result<std::uint32_t> device_count() override { return count; }
  std::optional<std::string> driver_version() override { return driver; }
  gpu::Result<std::vector<gpu::GpuStats>> stats() override {
    return fail<std::vector<gpu::GpuStats>>();
  }
  gpu::Result<std::vector<gpu::GpuInventoryEntry>> inventory() override {
    return fail<std::vector<gpu::GpuInventoryEntry>>();
  }
  gpu::Result<std::vector<gpu::GpuClockReasons>> clock_reasons(
      std::span<const std::uint32_t>) override {
    return fail<std::vector<gpu::GpuClockReasons>>();
  }
  gpu::Result<std::vector<gpu::GpuHealth>> memory_health(std::span<const std::uint32_t>) override {
    return fail<std::vector<gpu::GpuHealth>>();
  }
  gpu::Result<std::vector<std::uint32_t>> compute_processes(const std::string&) override {
    return fail<std::vector<std::uint32_t>>();
  }
  gpu::Result<gpu::GpuLiveSample> live_sample(const std::string&) override {
    return fail<gpu::GpuLiveSample>();
  }
  gpu::Result<std::vector<gpu::GpuDetails>> details() override {
    return fail<std::vector<gpu::GpuDetails>>();
  }
  std::optional<gpu::GpuClockLimits> clock_limits(std::uint32_t) override { return std::nullopt; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t) override { return std::nullopt; }
  gpu::Result<void> set_persistence_mode(std::uint32_t, std::uint32_t) override {
    return fail<void>();
  }
  gpu::Result<void> set_locked_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return fail<void>();
  }
  gpu::Result<void> reset_locked_clocks(std::uint32_t) override { return fail<void>(); }
  gpu::Result<void> set_power_limit(std::uint32_t, std::uint32_t) override { return fail<void>(); }

 private:
  template <class T>
  static gpu::Result<T> fail() {
    return std::unexpected(std::string("not in this test"));
  }
};

// Every input of a build, set to known values; the environment variables the build reads are
// cleared for the fixture's lifetime.
class BuildRecordTest : public ::testing::Test {
 protected:
  BuildRecordTest() {
    dir_.write("proc/hostname", "gpu-node-7\n");
    dir_.write("proc/osrelease", "6.1.0-18-amd64\n");
    dir_.write("proc/cpuinfo",
               "model name : AMD EPYC 7763 64-Core Processor\n"
               "physical id : 0\ncore id : 0\nphysical id : 0\ncore id : 1\n");
    dir_.write("proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 5242880 kB\n");
    dir_.write("machine-id", "3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c\n");
    identity_.meta.worker_id = "wk-7f3a";
    config_.node_labels = {{"zone", "eu"}, {"rack", "r4"}};
    gpu_.driver = "550.54.15";
    services_.parse_controller_url = [](std::string_view url) -> std::optional<ControllerAddress> {
      if (url == "wss://ctl.example:9443/ws/worker") return ControllerAddress{"ctl.example", 9443};
      return std::nullopt;
    };
    services_.generate_key = fake_.keygen();
    services_.build_csr = fake_.csr();
    services_.build_info = [] { return fs::Result<BuildInfo>(sample_build_info()); };
    services_.identity_dir = dir_ / "identity";
    services_.machine_id_file = dir_ / "machine-id";
    services_.host_sources = {dir_ / "proc/hostname", dir_ / "proc/osrelease",
                              dir_ / "proc/cpuinfo", dir_ / "proc/meminfo"};
    gateway::set_bound_data_port(0);
  }

  std::expected<RegistrationRecord, StartupError> build(bool docker = true,
                                                        bool containerd = false) {
    return build_registration_record(
        {identity_, config_, gpu_, "wss://ctl.example:9443/ws/worker", docker, containerd},
        services_);
  }

  TempDir dir_;
  FakeCsr fake_;
  WorkerIdentity identity_;
  WorkerConfig config_;
  FakeGpu gpu_;
  RegistrationServices services_;
  std::vector<std::unique_ptr<ScopedEnv>> env_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> out;
    for (const char* name :
         {"HOST_HOSTNAME", "ZORV_DATA_GATEWAY", "ZORV_ENGINE_RUNTIME",
          "ZORV_PROCESS_ENGINE_COMMAND", "ZORV_FAT_IMAGE_DIGEST", "ZORV_ENGINE_IMAGE_DIGEST",
          "ZORV_DATA_HOST", "ZORV_DATA_PORT", "ZORV_MODEL_TRANSFER_PORT",
          "ZORV_HANDOVER_GENERATION", "ZORV_HANDOVER_TOKEN", "ZORV_HANDOVER_GATEWAY_PORT",
          "ZORV_HANDOVER_OLD_PID"}) {
      out.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    return out;
  }();
};

TEST_F(BuildRecordTest, PayloadFromEverySource) {
  auto record = build();
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#endif
  const std::string golden =
      R"({"nodeId":"wk-7f3a","installationId":"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c",)"
      R"("hostname":"gpu-node-7","displayName":"gpu-node-7",)"
      R"("version":"20260112093000-0123456789abcdef0123456789abcdef01234567",)"
      R"("buildInfo":)" +
      std::string(kBuildInfoJson) + "," +
      R"("capabilities":{"docker":true,"engineRuntime":"docker","gpuCount":2,)"
      R"("dataGateway":true,"dataGatewayPort":8300,"modelTransferPort":8301},)"
      R"("serverInfo":{"hostname":"gpu-node-7","os":"Linux 6.1.0-18-amd64","arch":")" +
      arch +
      R"(","cpu_model":"AMD EPYC 7763 64-Core Processor","cpu_cores_physical":2,)"
      R"("cpu_cores_logical":)" +
      std::to_string(test::affinity_cpus()) +
      R"(,"ram_total_gb":32.0,"ram_used_gb":27.0,"ram_free_gb":5.0,)"
      R"("gpu_vendor":"nvidia","gpu_driver":"550.54.15"},)"
      R"("labels":{"rack":"r4","zone":"eu"},"controllerHost":"ctl.example",)"
      R"("controllerPort":9443,"dataGatewayCsr":"CSR for -----BEGIN PRIVATE KEY-----\nkey1\n)"
      R"(-----END PRIVATE KEY-----\n"})";
  EXPECT_EQ(json::to_compact(serialize_registration(*record)), golden);
}

TEST_F(BuildRecordTest, DataGatewaySwitchedOff) {
  for (const char* value : {"off", "OFF", "oFf"}) {
    SCOPED_TRACE(value);
    ScopedEnv off("ZORV_DATA_GATEWAY", value);
    auto record = build();
    ASSERT_TRUE(record.has_value());
    auto payload = serialize_registration(*record);
    EXPECT_EQ(json::to_compact(payload.at("capabilities")),
              R"({"docker":true,"engineRuntime":"docker","gpuCount":2,"modelTransferPort":8301})");
    EXPECT_FALSE(payload.contains("dataGatewayCsr"));
  }
  EXPECT_EQ(fake_.keygens, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity" / "data_gateway_key.pem"));

  for (const char* value : {"false", " off", "", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv on("ZORV_DATA_GATEWAY", value);
    auto record = build();
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->capabilities.data_gateway);
    EXPECT_TRUE(record->data_gateway_csr.has_value());
  }
}

TEST_F(BuildRecordTest, DataGatewayPortPrefersTheBoundPort) {
  ScopedEnv port("ZORV_DATA_PORT", "9300");
  auto record = build();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->capabilities.data_gateway_port, 9300);

  gateway::set_bound_data_port(9555);
  record = build();
  gateway::set_bound_data_port(0);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->capabilities.data_gateway_port, 9555);
}

TEST_F(BuildRecordTest, EngineRuntimeAndDigests) {
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> command;
    bool docker;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"docker answered", std::nullopt, std::nullopt, true, "docker"},
      {"docker silent", std::nullopt, std::nullopt, false, std::nullopt},
      {"process with command", "process", "/opt/engine --serve", false, "process"},
      {"process with blank command", "process", "   ", true, std::nullopt},
      {"process without command", "process", std::nullopt, true, std::nullopt},
      {"Process is not process", "Process", "/opt/engine", true, "docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv runtime("ZORV_ENGINE_RUNTIME", c.runtime);
    ScopedEnv command("ZORV_PROCESS_ENGINE_COMMAND", c.command);
    auto record = build(c.docker);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->capabilities.engine_runtime, c.expected);
    EXPECT_EQ(record->capabilities.docker, c.docker);
  }

  ScopedEnv fat("ZORV_FAT_IMAGE_DIGEST", "  ");
  ScopedEnv engine("ZORV_ENGINE_IMAGE_DIGEST", " sha256:abc ");
  ScopedEnv data_host("ZORV_DATA_HOST", "10.1.2.3");
  auto record = build(true, true);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->capabilities.fat_image_digest, std::nullopt);
  EXPECT_EQ(record->capabilities.engine_image_digest, " sha256:abc ");  // untrimmed
  EXPECT_EQ(record->data_host, "10.1.2.3");
  EXPECT_TRUE(record->capabilities.containerd_image_store);
}

TEST_F(BuildRecordTest, NamesAreCutAndDisplayNameFallsBack) {
  dir_.write("proc/hostname", std::string(300, 'h'));
  auto record = build();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->hostname, std::string(253, 'h'));
  EXPECT_EQ(record->display_name, std::string(253, 'h'));
  EXPECT_EQ(record->server_info.hostname, std::string(300, 'h'));

  config_.display_name = std::string(300, 'd');
  record = build();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->display_name, std::string(253, 'd'));
}

TEST_F(BuildRecordTest, GpuFactsWithoutDriverOrDevices) {
  gpu_.driver = std::nullopt;
  gpu_.count = std::unexpected(std::string("NVML init failed: libnvidia-ml.so.1 not found"));
  auto record = build();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->capabilities.gpu_count, 0u);
  auto server = serialize_registration(*record).at("serverInfo").as_object();
  EXPECT_EQ(server.size(), 9u);
  EXPECT_EQ((server.end() - 1)->key(), "ram_free_gb");
}

TEST_F(BuildRecordTest, ControllerAddressAbsentWhenUnparsable) {
  services_.parse_controller_url = [](std::string_view) { return std::nullopt; };
  auto record = build();
  ASSERT_TRUE(record.has_value());
  auto payload = serialize_registration(*record);
  EXPECT_FALSE(payload.contains("controllerHost"));
  EXPECT_FALSE(payload.contains("controllerPort"));
}

TEST_F(BuildRecordTest, HandoverValuesFromTheRecordReader) {
  ScopedEnv g("ZORV_HANDOVER_GENERATION", "gen-b");
  ScopedEnv t("ZORV_HANDOVER_TOKEN", "tok-b");
  ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", "8302");
  ScopedEnv o("ZORV_HANDOVER_OLD_PID", "77");
  services_.active_handover_generation = [] { return std::optional<std::string>("gen-b"); };
  services_.read_handover_record = [] {
    HandoverRecordFacts r;
    r.generation = "gen-b";
    r.token = "tok-b";
    r.state = "claimed";
    r.old_gateway_port = 8300;
    r.created_at_ms = 1767000000000;
    return std::optional<HandoverRecordFacts>(r);
  };
  auto record = build();
  ASSERT_TRUE(record.has_value());
  // In a replacement the data gateway listens on the hand-over's port.
  EXPECT_EQ(record->capabilities.data_gateway_port, 8302);
  auto payload = serialize_registration(*record);
  EXPECT_EQ(payload.at("handoverGeneration").as_string(), "gen-b");
  EXPECT_EQ(payload.at("handoverPreviousGatewayPort").to_number<std::int64_t>(), 8300);
  EXPECT_EQ(payload.at("handoverStartedAtMs").to_number<std::int64_t>(), 1767000000000);
  EXPECT_FALSE(payload.contains("handoverAbortGeneration"));
}

TEST_F(BuildRecordTest, InstallationIdOrBuildInfoFailureFailsTheBuild) {
  dir_.write("machine-id", "3f2b8c1e-9d4a-1b7e-a1c2-0d9e8f7a6b5c\n");
  auto record = build();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().to_string(), "identity store: " + (dir_ / "machine-id").string() +
                                            " does not contain a valid UUIDv4");

  dir_.write("machine-id", "3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c\n");
  services_.build_info = [] {
    return fs::Result<BuildInfo>(
        std::unexpected(fs::Error::from_errno(ENOENT, "cannot open /proc/self/exe")));
  };
  record = build();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().to_string(),
            "io: cannot open /proc/self/exe: No such file or directory");
}

TEST_F(BuildRecordTest, MissingInstallationIdIsCreated) {
  std::filesystem::remove(dir_ / "machine-id");
  auto record = build();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(is_uuid_v4(record->installation_id));
  EXPECT_EQ(test::read_file(dir_ / "machine-id"), record->installation_id + "\n");
}

}  // namespace
}  // namespace zorv
