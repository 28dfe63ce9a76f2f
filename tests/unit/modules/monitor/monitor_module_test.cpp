#include "modules/monitor/monitor_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "gpu/xid_journal.h"
#include "support/module_context.h"
#include "support/test_support.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::monitor {
namespace {

namespace bj = boost::json;

TEST(MonitorModule, XidJournalCommandValidatesAndReports) {
  test::TempDir dir;
  const auto file = dir.write(
      "xid-journal.json",
      R"({"version":1,"bootId":"b-7","gpus":{"GPU-1":{"events":[{"code":79,"at":1000},)"
      R"({"code":13,"at":2000}],"coverage":[{"from":900,"to":2100}],)"
      R"("losses":[{"from":5,"to":6,"count":1,"reason":"unattributed"}]}}})");
  gpu::restore_xid_journal(file, "b-7");
  auto ctx = test::module_context();
  MonitorModule module;
  async::Runtime rt(1);
  auto call = [&](std::string_view payload) {
    return rt.block_on(module.handle("cmd:gpu_xid_journal", bj::parse(payload), ctx));
  };

  auto ok = call(R"({"gpuUuids": ["  GPU-1 ", "GPU-2", "GPU-1"], "since": 2000})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto& report = ok->as_object();
  EXPECT_GE(report.at("sampledAt").to_number<std::uint64_t>(), 1u);
  report["sampledAt"] = 0;
  EXPECT_EQ(json::to_compact(report),
            R"({"bootId":"b-7","sampledAt":0,"eventsSince":2000,"gpus":[)"
            R"({"uuid":"GPU-1","live":false,"events":[{"code":13,"at":2000}],)"
            R"("coverage":[{"from":900,"to":2100}],)"
            R"("losses":[{"from":5,"to":6,"count":1,"reason":"unattributed"}]},)"
            R"({"uuid":"GPU-2","live":false,"events":[],"coverage":[],"losses":[]}]})");

  std::string many = R"({"since": 0, "gpuUuids": [)";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"G" : "\"G") + std::to_string(i) + "\"";
  many += "]}";
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"since": 1})", "bad payload: gpuUuids must be an array"},
      {R"({"gpuUuids": "GPU-1", "since": 1})", "bad payload: gpuUuids must be an array"},
      {R"({"gpuUuids": ["GPU-1", 3], "since": 1})", "bad payload: gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids": ["   "], "since": 1})", "bad payload: gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids": [")" + std::string(129, 'a') + R"("], "since": 1})",
       "bad payload: gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids": [], "since": 1})", "bad payload: gpuUuids must hold 1..=64 entries"},
      {many, "bad payload: gpuUuids must hold 1..=64 entries"},
      {R"({"gpuUuids": ["GPU-1"]})", "bad payload: since must be a non-negative epoch-ms"},
      {R"({"gpuUuids": ["GPU-1"], "since": 1.5})",
       "bad payload: since must be a non-negative epoch-ms"},
      {R"({"gpuUuids": ["GPU-1"], "since": -1})",
       "bad payload: since must be a non-negative epoch-ms"},
  };
  for (const auto& [payload, error] : refusals) {
    auto r = call(payload);
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error().to_string(), error) << payload;
  }
  gpu::restore_xid_journal(file, std::nullopt, false);
  auto no_boot = call(R"({"gpuUuids": ["GPU-1"], "since": 0})");
  ASSERT_TRUE(no_boot);
  EXPECT_TRUE(no_boot->at("bootId").is_null());
}

TEST(MonitorModule, StatusFromTheDeviceCount) {
  test::FakeNvml fake(R"({"gpus": [{"name": "A"}, {"name": "B"}]})");
  auto ctx = test::module_context();
  MonitorModule module;
  ctx->gpu = fake.load();
  EXPECT_EQ(module.status(*ctx), (ModuleStatus{"monitor", true, "2 GPU(s)"}));
  ctx->gpu = gpu::NvmlGpuBackend::load("/nonexistent/libnvidia-ml.so.1");
  const auto down = module.status(*ctx);
  EXPECT_FALSE(down.available);
  EXPECT_TRUE(down.detail.starts_with("NVML init failed: ")) << down.detail;
}

}  // namespace
}  // namespace zorv::monitor
