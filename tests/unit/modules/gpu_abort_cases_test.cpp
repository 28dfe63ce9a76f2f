// The abort cases (abort_cases.h) of the modules that work with the GPUs: hardware control, PCIe,
// monitoring, re-integration, lighting, and the LAN discovery relay. Each runs against the fake
// NVML library; lighting also on a fake lighting host.
#include <memory>

#include "support/fake_i2c_host.h"
#include "support/test_support.h"
#include "unit/gpu/gpu_test_support.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

constexpr const char* kAbortNvmlScenario = R"({"gpus": [{"name": "NVIDIA L40S",
  "uuid": "GPU-abort-0", "pci_bus_id": "00000000:17:00.0",
  "memory": {"total": 48305799168, "used": 0, "free": 48305799168}}]})";

// Commands of one module, each with its case; every run gets the fake NVML.
class GpuAbortCases final : public AbortCases {
 public:
  explicit GpuAbortCases(std::map<std::string, AbortCase, std::less<>> cases)
      : cases_(std::move(cases)) {}

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    auto found = cases_.find(command);
    if (found == cases_.end()) return std::nullopt;
    ctx.gpu = nvml_.load();
    return found->second;
  }

 private:
  FakeNvml nvml_{kAbortNvmlScenario};
  std::map<std::string, AbortCase, std::less<>> cases_;
};

AbortCasesFactory gpu_cases(std::map<std::string, AbortCase, std::less<>> cases) {
  return [cases = std::move(cases)](const std::filesystem::path&) {
    return std::make_unique<GpuAbortCases>(cases);
  };
}

// A payload that takes each hardware-control command past its checks into the NVML calls: a GPU
// that exists, a clock to lock, and throttle caps whose first entry fails before the second is
// applied.
constexpr const char* kAbortHwctlPayload = R"({"gpuIndex": 0, "mhz": 900, "watts": 300,
  "caps": [{"gpuIndex": 9}, {"gpuIndex": 0, "maxMhz": 900}]})";

[[maybe_unused]] const bool kHwctlAbortCases = register_abort_cases(
    "hwctl", gpu_cases({{"cmd:host_nvidia", abort_in_jobs(kAbortHwctlPayload)},
                        {"cmd:apply_throttles", abort_in_jobs(kAbortHwctlPayload)},
                        {"cmd:gpu_details", abort_in_jobs("{}")}}));

[[maybe_unused]] const bool kPcieAbortCases = register_abort_cases(
    "pcie", gpu_cases({{"cmd:pcie_aer", abort_in_jobs("{}")},
                       {"cmd:pcie_bandwidth", abort_in_jobs(R"({"gpuIds": [0]})")}}));

[[maybe_unused]] const bool kMonitorAbortCases = register_abort_cases(
    "monitor",
    gpu_cases({{"cmd:gpu_live_start",
                answers_at_once("{}", "it starts the live statistics task, which the module owns")},
               {"cmd:gpu_live_stop", answers_at_once("{}", "it aborts the live statistics task")},
               {"cmd:gpu_crash_diagnostic", abort_in_jobs(R"({"gpuIds": [0]})")},
               {"cmd:gpu_xid_journal", answers_at_once(R"({"gpuUuids": ["GPU-abort-0"]})",
                                                       "it reads the journal held in memory")}}));

[[maybe_unused]] const bool kGpuReintegrationAbortCases = register_abort_cases(
    "gpu_reintegration",
    gpu_cases(
        {{"cmd:gpu_torture_start",
          abort_in_jobs(R"({"gpuUuid": "GPU-abort-0", "durationSec": 60})")},
         {"cmd:gpu_torture_cancel", answers_at_once(R"({"gpuUuid": "GPU-abort-0"})",
                                                    "it sets the running test's cancel flag")},
         {"cmd:gpu_burn_in",
          answers_at_once(R"({"gpuUuids": ["GPU-abort-0"]})",
                          "it starts a burn-in thread per GPU, which the module owns")}}));

// Lighting runs on a fake host: the GPU's card has an i2c bus with nothing on it, so discovery
// and the effect job go through their steps and touch no real device.
constexpr const char* kAbortLightingHost = R"({
  "cards": [{"pci": "0000:17:00.0", "vendor": 4318, "device": 9860,
             "subsystem_vendor": 4163, "subsystem_device": 34972}],
  "buses": [{"bus": 10, "card": "0000:17:00.0"}]})";

class LedAbortCases final : public AbortCases {
 public:
  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    ctx.gpu = nvml_.load();
    if (command == "cmd:host_led") {
      return abort_in_jobs(
          R"({"gpuIndex":0,"intent":"effect","effect":"static","colors":["00ff00"]})");
    }
    if (command == "cmd:host_led_refresh") return abort_in_jobs("{}");
    return std::nullopt;
  }

 private:
  FakeNvml nvml_{kAbortNvmlScenario};
  FakeI2cHost host_{kAbortLightingHost};
};

[[maybe_unused]] const bool kLedAbortCases = register_abort_cases(
    "led", [](const std::filesystem::path&) { return std::make_unique<LedAbortCases>(); });

// No relay loop runs here, so the command waits for the loop to take its configuration.
[[maybe_unused]] const bool kDiscoveryRelayAbortCases = register_abort_cases(
    "discovery_relay",
    gpu_cases({{"cmd:lan_discovery_config",
                {R"([false, "default", "", false, 8443, "", "approval", null, [], 48799])",
                 "the relay loop to take the configuration", std::nullopt}}}));

}  // namespace
}  // namespace zorv::test
