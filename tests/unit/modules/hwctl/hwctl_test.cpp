/*
 * Runs the hardware-control handlers against a scripted GPU backend and a temporary file that
 * stands in for the process status file. A test sets the backend's answers or failures, builds a
 * context from both, calls a handler and compares the reply or error text exactly. Writes are
 * logged as short strings in call order, and comparing the whole log also shows that nothing extra
 * was written. The log and the failure table live in the fixture's backend and carry over between
 * calls, so a test that compares the log after several calls clears it in between.
 */
#include "modules/hwctl/hwctl.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "common/json/json.h"
#include "support/stub_gpu_backend.h"
#include "support/test_support.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::hwctl {
namespace {

namespace bj = boost::json;
using gpu::GpuDetails;
using gpu::Result;

// The mask has bits 0 to 40 set, which includes bit 21, CAP_SYS_ADMIN. With four zero ids this is
// the status text under which no blocker is reported.
constexpr const char* kRootWithCap =
    "Name:\tgpu-zorvane-wor\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";
// Fails both the user id and the capability check, yet tests using it expect only the root reason,
// so the id has to be checked first.
constexpr const char* kNotRoot = "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";
constexpr const char* kNoRootReason = "the worker is not running as root";
constexpr const char* kNoCapReason =
    "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";

// A scripted backend: details as given, writes logged, chosen writes failing.
class ScriptedBackend : public test::StubGpuBackend {
 public:
  // Independent of gpu_details: changing one does not change the other, so a test can report zero
  // GPUs or a failed count while the details still list two cards.
  Result<std::uint32_t> count = 2;
  Result<std::vector<GpuDetails>> gpu_details;
  // The key must equal the logged text in full, numbers included. An entry for "lock 0 1200 1200"
  // leaves "lock 0 0 1500" succeeding.
  std::map<std::string, std::string> failures;  // call -> error text
  std::vector<std::string> calls;

  Result<std::uint32_t> device_count() override { return count; }
  Result<std::vector<GpuDetails>> details() override { return gpu_details; }
  Result<void> set_persistence_mode(std::uint32_t i, std::uint32_t mode) override {
    return record(fmt::format("persistence {} {}", i, mode));
  }
  Result<void> set_locked_clocks(std::uint32_t i, std::uint32_t lo, std::uint32_t hi) override {
    return record(fmt::format("lock {} {} {}", i, lo, hi));
  }
  Result<void> reset_locked_clocks(std::uint32_t i) override {
    return record(fmt::format("reset {}", i));
  }
  Result<void> set_power_limit(std::uint32_t i, std::uint32_t w) override {
    return record(fmt::format("power {} {}", i, w));
  }

 private:
  // The call is logged before the failure lookup, so a refused write appears in the log too. Tests
  // rely on this to see where a sequence stopped.
  Result<void> record(std::string call) {
    calls.push_back(call);
    if (auto it = failures.find(call); it != failures.end()) return std::unexpected(it->second);
    return {};
  }
};

// Fields not passed in keep their defaults. Limits of 0 and 0 play a card whose power range is
// unknown.
GpuDetails card(std::uint32_t index, std::string name, double min_w, double max_w) {
  GpuDetails d;
  d.index = index;
  d.name = std::move(name);
  d.power_min_limit = min_w;
  d.power_max_limit = max_w;
  return d;
}

class HwctlTest : public ::testing::Test {
 protected:
  HwctlTest() {
    // Card 0 has a model name with a built-in bench clock and a 100 to 700 W range. Card 1 has
    // neither, so its requests must bring their own numbers. The two entries agree with the
    // backend's default count of 2.
    backend_.gpu_details = std::vector<GpuDetails>{card(0, "NVIDIA H100 80GB HBM3", 100, 700),
                                                   card(1, "Some Future GPU", 0, 0)};
  }
  // Rewrites the same status file on each call, so a context made earlier sees the newest text.
  // The Docker runtime is chosen because the process runtime refuses writes outright.
  HwctlContext ctx(const char* status = kRootWithCap) {
    return HwctlContext{backend_, EngineRuntimeKind::kDocker, dir_.write("status", status)};
  }
  // The payload must be well-formed JSON, since bj::parse throws otherwise. Malformed requests are
  // therefore tested as valid JSON of the wrong shape.
  HandlerResult nvidia(const char* payload, const char* status = kRootWithCap) {
    return host_nvidia(ctx(status), bj::parse(payload));
  }

  test::TempDir dir_;
  ScriptedBackend backend_;
};

TEST_F(HwctlTest, WriteBlocker) {
  struct Case {
    const char* status;
    std::optional<std::string> reason;
  };
  // A nullopt reason means writes are possible. The second Uid number is the effective id and must
  // be exactly "0": a missing one or "00" counts as not root. CapEff must be plain hex of at most
  // 64 bits, so a prefix, a sign or a seventeenth digit counts as no capability. 1fffff sets bits
  // 0 to 20 and just misses the needed bit, while 200000 is that bit alone.
  const Case cases[] = {
      {kRootWithCap, std::nullopt},
      {kNotRoot, kNoRootReason},
      {"Uid:\t0\t1000\t0\t0\nCapEff:\t000001ffffffffff\n", kNoRootReason},  // effective id
      {"Uid:\t0\nCapEff:\t000001ffffffffff\n", kNoRootReason},
      {"CapEff:\t000001ffffffffff\n", kNoRootReason},
      {"Uid:\t0 00 0 0\nCapEff:\t000001ffffffffff\n", kNoRootReason},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n", kNoCapReason},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t00000000001fffff\n", kNoCapReason},  // bit 21 clear
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000200000\n", std::nullopt},  // bit 21 alone
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0x200000\n", kNoCapReason},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t-1\n", kNoCapReason},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t1ffffffffffffffff\n", kNoCapReason},  // over 64 bits
      {"Uid:\t0\t0\t0\t0\n", kNoCapReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(nvml_write_blocker(backend_, dir_.write("status", c.status)), c.reason);
  }
  // An unreadable status file gives the same answer as a non-root user instead of an error of its
  // own.
  EXPECT_EQ(nvml_write_blocker(backend_, dir_ / "missing"), kNoRootReason);

  // The status text passes both checks from here on, so the reason can only come from the device
  // count.
  backend_.count = std::unexpected("NVML init failed: libnvidia-ml.so.1: cannot open");
  EXPECT_EQ(nvml_write_blocker(backend_, dir_.write("status", kRootWithCap)),
            "NVML is unavailable: NVML init failed: libnvidia-ml.so.1: cannot open");
  backend_.count = 0;
  EXPECT_EQ(nvml_write_blocker(backend_, dir_.write("status", kRootWithCap)),
            "no NVML-capable GPU on this node");
}

TEST_F(HwctlTest, StatusField) {
  // Shows three rules at once: the first matching line wins over the later "Uid: 9", outer blanks
  // are trimmed, and inner tabs stay. The effective id here is 2, so the root check below fails.
  auto path = dir_.write("status", "Name:\t x \nUid:\t1\t2\t3\t4  \nUid:\t9\n");
  EXPECT_EQ(read_proc_self_status_field("Uid:", path), "1\t2\t3\t4");
  EXPECT_EQ(read_proc_self_status_field("Name:", path), "x");
  EXPECT_EQ(read_proc_self_status_field("Gid:", path), std::nullopt);
  EXPECT_FALSE(hwctl_running_as_root(path));
  // This process's own file reads (whatever user runs the tests).
  EXPECT_TRUE(read_proc_self_status_field("Uid:"));
}

TEST_F(HwctlTest, HwctlStatus) {
  auto s = hwctl_module_status(ctx());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "2 GPU(s), NVML writes enabled");
  // Lacking write rights only changes the detail text. The module stays available because GPUs can
  // still be read, whereas a count of zero or a failed count makes it unavailable.
  s = hwctl_module_status(ctx(kNotRoot));
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "2 GPU(s), NVML writes unavailable \u2014 the worker is not running as root");
  backend_.count = 0;
  s = hwctl_module_status(ctx());
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "no GPU present");
  backend_.count = std::unexpected("NVML init failed: x");
  s = hwctl_module_status(ctx());
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "NVML init failed: x");
}

TEST_F(HwctlTest, ClampPowerWatts) {
  const GpuDetails ranged = card(0, "x", 100, 700);
  // Limits that are not whole watts must still give a whole number inside the range: asking for 1
  // ends at 100 and asking for 451 ends at 450.
  const GpuDetails fractional = card(0, "x", 99.5, 450.4);
  const GpuDetails unknown = card(0, "x", 0, 0);
  struct Case {
    const GpuDetails* details;
    double requested;
    std::optional<std::uint32_t> watts;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative and non-finite requests give no value, even with a known range. Other requests
  // are rounded to the nearest watt, with 300.5 going up to 301. Without a range nothing is
  // clamped: 0.4 becomes 0, and 1e300 stops at the largest 32-bit value instead of overflowing.
  const Case cases[] = {
      {&ranged, 1000, 700},
      {&ranged, 50, 100},
      {&ranged, 0, std::nullopt},
      {&ranged, -5, std::nullopt},
      {&ranged, inf, std::nullopt},
      {&ranged, NAN, std::nullopt},
      {&ranged, 300.5, 301},
      {&ranged, 300.49, 300},
      {&fractional, 1, 100},
      {&fractional, 451, 450},
      {&unknown, 12345, 12345},
      {nullptr, 0.4, 0},
      {nullptr, 1e300, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_power_watts(c.details, c.requested), c.watts) << c.requested;
  }
}

TEST_F(HwctlTest, HostNvidiaTargets) {
  struct Case {
    const char* payload;
    const char* reply_applied;
    std::vector<std::string> calls;
  };
  // Persistence mode is switched on before a clock lock, but not for a reset or a power limit
  // alone. An explicit mhz beats both the model's bench clock and maxMhz, and a target that is not
  // a string counts as absent. "max" ignores mhz and raises power to the card's upper limit, which
  // card 1 lacks. Index 5 is not in the details, yet unlocking it still reaches the backend.
  const Case cases[] = {
      {R"({"gpuIndex": 0, "target": "bench"})",
       R"({"reset": false, "lockMinMhz": 1200, "lockMaxMhz": 1200, "powerW": null})",
       {"persistence 0 1", "lock 0 1200 1200"}},
      {R"({"gpuIndex": 0, "target": "bench", "mhz": 1410.6, "watts": 1000})",
       R"({"reset": false, "lockMinMhz": 1411, "lockMaxMhz": 1411, "powerW": 700})",
       {"persistence 0 1", "lock 0 1411 1411", "power 0 700"}},
      {R"({"gpuIndex": 0, "target": "bench", "mhz": -3})",
       R"({"reset": false, "lockMinMhz": 0, "lockMaxMhz": 0, "powerW": null})",
       {"persistence 0 1", "lock 0 0 0"}},
      {R"({"gpuIndex": 1, "target": "bench", "watts": 250})",
       R"({"reset": false, "lockMinMhz": null, "lockMaxMhz": null, "powerW": 250})",
       {"power 1 250"}},
      {R"({"gpuIndex": 0, "maxMhz": 1500})",
       R"({"reset": false, "lockMinMhz": 0, "lockMaxMhz": 1500, "powerW": null})",
       {"persistence 0 1", "lock 0 0 1500"}},
      {R"({"gpuIndex": 0, "target": 7, "mhz": 900, "maxMhz": 1500, "watts": 50})",
       R"({"reset": false, "lockMinMhz": 900, "lockMaxMhz": 900, "powerW": 100})",
       {"persistence 0 1", "lock 0 900 900", "power 0 100"}},
      {R"({"gpuIndex": 0, "target": "max", "mhz": 900})",
       R"({"reset": true, "lockMinMhz": null, "lockMaxMhz": null, "powerW": 700})",
       {"reset 0", "power 0 700"}},
      {R"({"gpuIndex": 1, "target": "max"})",
       R"({"reset": true, "lockMinMhz": null, "lockMaxMhz": null, "powerW": null})",
       {"reset 1"}},
      {R"({"gpuIndex": 5, "target": "unlock"})",
       R"({"reset": true, "lockMinMhz": null, "lockMaxMhz": null, "powerW": null})",
       {"reset 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The log is compared whole for each case, so calls left from the previous case would fail it.
    backend_.calls.clear();
    auto r = nvidia(c.payload);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto index = bj::parse(c.payload).at("gpuIndex");
    EXPECT_JSON_EQ(*r, R"({"ok": true, "gpuIndex": )" + bj::serialize(index) + R"(, "applied": )" +
                           c.reply_applied + "}");
    EXPECT_EQ(backend_.calls, c.calls);
  }
}

TEST_F(HwctlTest, HostNvidiaRefusals) {
  struct Case {
    const char* payload;
    std::string error;
  };
  // gpuIndex must be a JSON integer that fits 32 bits: 1.0 is a double and 4294967296 is 2^32, one
  // too many. The last three payloads have a good index but leave nothing to apply. The model's
  // own clock is used only for "bench", the string "1410" is not read as a number, and 0 watts
  // gives no limit.
  const Case cases[] = {
      {R"({})", "bad payload: gpuIndex is required"},
      {R"([])", "bad payload: gpuIndex is required"},
      {R"({"gpuIndex": -1})", "bad payload: gpuIndex is required"},
      {R"({"gpuIndex": 1.0})", "bad payload: gpuIndex is required"},
      {R"({"gpuIndex": "0"})", "bad payload: gpuIndex is required"},
      {R"({"gpuIndex": 4294967296})", "bad payload: gpuIndex is required"},
      {R"({"gpuIndex": 0, "target": "turbo"})", "bad payload: unknown target: turbo"},
      {R"({"gpuIndex": 1, "target": "bench"})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {R"({"gpuIndex": 0})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {R"({"gpuIndex": 1, "target": "bench", "mhz": "1410", "watts": 0})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = nvidia(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // One check covers the whole loop, because the log starts empty and is not cleared: no refused
  // payload got as far as a write.
  EXPECT_TRUE(backend_.calls.empty());

  // The runtime is checked before the payload. The same {"gpuIndex": 0} was a bad payload above
  // but is reported here as an unavailable capability, although the status text grants root.
  // Reading details stays allowed.
  HwctlContext process{backend_, EngineRuntimeKind::kProcess, dir_.write("status", kRootWithCap)};
  EXPECT_EQ(host_nvidia(process, bj::parse(R"({"gpuIndex": 0})")).error().to_string(),
            "capability unavailable: hwctl writes unavailable in process runtime");
  EXPECT_EQ(apply_throttles(process, bj::parse(R"({"caps": []})")).error().to_string(),
            "capability unavailable: hwctl writes unavailable in process runtime");
  EXPECT_TRUE(gpu_details(process));
}

TEST_F(HwctlTest, PartialApplicationTexts) {
  // The context has root and the capability, so the error ends with the backend's own text and no
  // reason is appended.
  backend_.failures["lock 0 1200 1200"] =
      "the current user does not have permission to perform this operation";
  auto r = nvidia(R"({"gpuIndex": 0, "target": "bench", "watts": 300})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::kFailed);
  EXPECT_EQ(r.error().to_string(),
            "could not lock clocks to 1200\u20131200 MHz: the current user does not have "
            "permission to perform this operation");
  // Persistence mode stays enabled; power is never tried.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"persistence 0 1", "lock 0 1200 1200"}));

  backend_.calls.clear();
  backend_.failures["power 0 700"] = "write accepted but the card enforces 650 W, not 700 W";
  // The writes are tried even though the worker is not root. The blocker's reason is added only
  // after one fails.
  r = nvidia(R"({"gpuIndex": 0, "target": "max"})", kNotRoot);
  EXPECT_EQ(r.error().to_string(),
            "could not set power limit to 700 W: write accepted but the card enforces 650 W, not "
            "700 W \u2014 the worker is not running as root");

  // The earlier entries stay in the failure table, but "unlock" issues only the reset, so the
  // power failure cannot interfere. A status text without CapEff makes the capability the appended
  // reason.
  backend_.failures["reset 0"] = "x";
  r = nvidia(R"({"gpuIndex": 0, "target": "unlock"})", "Uid:\t0\t0\t0\t0\n");
  EXPECT_EQ(r.error().to_string(),
            std::string("could not reset locked clocks: x \u2014 ") + kNoCapReason);

  backend_.failures["persistence 1 1"] = "y";
  r = nvidia(R"({"gpuIndex": 1, "mhz": 1000})");
  EXPECT_EQ(r.error().to_string(), "could not enable persistence mode: y");
}

TEST_F(HwctlTest, ApplyThrottles) {
  backend_.failures["reset 3"] = "a supplied argument was invalid";
  // Entries without a usable gpuIndex are skipped and counted nowhere. A missing or non-numeric
  // maxMhz means a reset. GPU 0 is locked and GPU 1 reset, giving 2 applied, and GPU 3 alone is
  // listed as failed. One failed card neither stops the others nor turns the reply into an error.
  auto r = apply_throttles(ctx(kNotRoot), bj::parse(R"({"caps": [
    {"gpuIndex": 0, "maxMhz": 1500}, {"maxMhz": 900}, {"gpuIndex": 1}, "junk",
    {"gpuIndex": -2}, {"gpuIndex": 3, "maxMhz": "fast"}]})"));
  ASSERT_TRUE(r);
  EXPECT_JSON_EQ(*r, R"({"applied": 2, "failed": [{"gpuIndex": 3, "error":
    "could not reset locked clocks: a supplied argument was invalid \u2014 the worker is not running as root"}]})");
  EXPECT_EQ(backend_.calls,
            (std::vector<std::string>{"persistence 0 1", "lock 0 0 1500", "reset 1", "reset 3"}));
  for (const char* bad : {R"({})", R"({"caps": {}})", R"({"caps": null})", R"(3)"}) {
    EXPECT_EQ(apply_throttles(ctx(), bj::parse(bad)).error().to_string(),
              "bad payload: caps must be an array");
  }
}

TEST_F(HwctlTest, GpuDetailsJson) {
  // JSON has no NaN or infinity, so such readings must come out as null. The three bad values sit
  // in different fields to show that each is converted on its own.
  GpuDetails d = card(0, "NVIDIA H100 80GB HBM3", std::numeric_limits<double>::quiet_NaN(), 700);
  d.pci_bus_id = "00000000:18:00.0";
  d.vram_physical_gb = std::numeric_limits<double>::infinity();
  d.power_draw = -std::numeric_limits<double>::infinity();
  d.power_limit = 700;
  d.utilization = 99;
  d.fan_speed = 40;
  d.interconnect_peers = {1, 2};
  // The second entry keeps its defaults, which separates an unset fan speed, written as null, from
  // plain zeros.
  backend_.gpu_details = std::vector<GpuDetails>{d, GpuDetails{.index = 1}};
  auto r = gpu_details(ctx());
  ASSERT_TRUE(r);
  // Compares text instead of parsed values, so the field order and the form of whole doubles,
  // 700.0 and not 700, are fixed as well.
  EXPECT_EQ(zorv::json::to_compact(*r),
            R"([{"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:18:00.0",)"
            R"("serial":"","vram_total":0,"vram_used":0,"vram_free":0,"vram_physical_gb":null,)"
            R"("utilization":99,"temperature":0,"power_draw":null,"power_limit":700.0,)"
            R"("power_max_limit":700.0,"clock_graphics_mhz":0,"clock_graphics_max_mhz":0,)"
            R"("clock_memory_mhz":0,"clock_memory_max_mhz":0,"compute_capability":"",)"
            R"("pcie_gen":"","pcie_gen_max":"","pcie_width":"","pcie_width_max":"",)"
            R"("fan_speed":40,"power_min_limit":null,"interconnect_peers":[1,2]},)"
            R"({"index":1,"name":"","pci_bus_id":"","serial":"","vram_total":0,"vram_used":0,)"
            R"("vram_free":0,"vram_physical_gb":0.0,"utilization":0,"temperature":0,)"
            R"("power_draw":0.0,"power_limit":0.0,"power_max_limit":0.0,"clock_graphics_mhz":0,)"
            R"("clock_graphics_max_mhz":0,"clock_memory_mhz":0,"clock_memory_max_mhz":0,)"
            R"("compute_capability":"","pcie_gen":"","pcie_gen_max":"","pcie_width":"",)"
            R"("pcie_width_max":"","fan_speed":null,"power_min_limit":0.0,)"
            R"("interconnect_peers":[]}])");
  // A backend error passes through unchanged, without the prefix that payload and capability
  // errors carry.
  backend_.gpu_details = std::unexpected("NVIDIA driver is not loaded");
  EXPECT_EQ(gpu_details(ctx()).error().to_string(), "NVIDIA driver is not loaded");
}

}  // namespace
}  // namespace zorv::hwctl
