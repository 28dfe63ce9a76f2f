/*
 * Drives the monitor module the way a command does: a command name and a JSON payload go into
 * handle(), and the reply or the refusal text is compared. The calls are coroutines, run to their
 * end by block_on. GPU readings come from a fake NVML or from a library path that does not exist,
 * which gives the failing backend. The XID journal is process-wide, so the tests that read it
 * restore it first.
 */
#include "modules/monitor/monitor_module.h"

#include <fmt/format.h>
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
  // One event on each side of the since value used below, plus one coverage and one loss range, so
  // that the reply shows which of them since filters.
  const auto file =
      dir.write("xid-journal.json",
                R"({"version":1,"bootId":"b-7","gpus":{"GPU-1":{"events":[{"code":79,"at":1000},)"
                R"({"code":13,"at":2000}],"coverage":[{"from":900,"to":2100}],)"
                R"("losses":[{"from":5,"to":6,"count":1,"reason":"unattributed"}]}}})");
  gpu::restore_xid_journal(file, "b-7");
  auto ctx = test::module_context();
  MonitorModule module;
  async::Runtime rt(1);
  // A refusal comes back as an error value and not as an exception, so this one helper serves good
  // and bad payloads.
  auto call = [&](std::string_view payload) {
    return rt.block_on(module.handle("cmd:gpu_xid_journal", bj::parse(payload), ctx));
  };

  // UUIDs are trimmed and repeats dropped, with the request order kept: three entries become GPU-1
  // and GPU-2. The since bound is inclusive, so the event at 2000 stays and the one at 1000 goes.
  // Coverage and losses are not cut by it; the loss from 5 to 6 is still listed. GPU-2 is not in
  // the journal and still gets an entry with empty lists.
  auto ok = call(R"({"gpuUuids": ["  GPU-1 ", "GPU-2", "GPU-1"], "since": 2000})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto& report = ok->as_object();
  EXPECT_GE(report.at("sampledAt").to_number<std::uint64_t>(), 1u);
  // The time comes from the real clock, so it is checked for being set and then overwritten to let
  // the whole reply be compared as text.
  report["sampledAt"] = 0;
  EXPECT_EQ(json::to_compact(report),
            R"({"bootId":"b-7","sampledAt":0,"eventsSince":2000,"gpus":[)"
            R"({"uuid":"GPU-1","live":false,"events":[{"code":13,"at":2000}],)"
            R"("coverage":[{"from":900,"to":2100}],)"
            R"("losses":[{"from":5,"to":6,"count":1,"reason":"unattributed"}]},)"
            R"({"uuid":"GPU-2","live":false,"events":[],"coverage":[],"losses":[]}]})");

  // 65 different ids, one above the limit. They must differ, since repeats are dropped.
  std::string many = R"({"since": 0, "gpuUuids": [)";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"G" : "\"G") + std::to_string(i) + "\"";
  many += "]}";
  // A single bad entry refuses the whole command, and an id of blanks counts as invalid because
  // trimming leaves nothing. A missing, fractional or negative since gives the same message.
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
  // Restoring again replaces the boot id from before. An unknown one is reported as null, with the
  // key kept.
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
  // The backend is swapped in the context between two calls on the same module, so status has to
  // read it anew each time.
  ctx->gpu = gpu::NvmlGpuBackend::load("/nonexistent/libnvidia-ml.so.1");
  const auto down = module.status(*ctx);
  EXPECT_FALSE(down.available);
  EXPECT_TRUE(down.detail.starts_with("NVML init failed: ")) << down.detail;
}

TEST(MonitorModule, CrashDiagnosticPicksTheRequestedGpus) {
  // Doubled braces are fmt's escape for literal ones. The index fills both the uuid and one digit
  // of the bus id, so this works for single-digit values only.
  auto gpu_entry = [](int i) {
    return fmt::format(R"({{"uuid": "GPU-{}", "name": "G", "temperature": 50,
      "memory": {{"total": 1073741824, "used": 0, "free": 1073741824}},
      "utilization": {{"gpu": 1, "memory": 1}}, "power_usage_mw": 1000,
      "enforced_power_limit_mw": 300000, "throttle_reasons": 0, "pci_bus_id": "00000000:0{}:00.0"}})",
                       i, i);
  };
  test::FakeNvml fake(fmt::format(R"({{"driver_version": "550.54.15", "gpus": [{}, {}, {}, {}]}})",
                                  gpu_entry(0), gpu_entry(1), gpu_entry(2), gpu_entry(3)));
  test::TempDir dir;
  // The file was never written, which gives a journal without events under the boot id b-9 and
  // replaces whatever an earlier test restored.
  gpu::restore_xid_journal(dir / "none.json", "b-9", false);
  auto ctx = test::module_context();
  ctx->gpu = fake.load();
  MonitorModule module;
  async::Runtime rt(1);
  // Entries that are no valid index are skipped here instead of refusing the command: "x" and -2
  // go, 1 and 3 stay.
  auto r = rt.block_on(
      module.handle("cmd:gpu_crash_diagnostic", bj::parse(R"({"gpuIds": [1, "x", -2, 3]})"), ctx));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = r->as_object();
  // The object keeps insertion order, so the collected keys show the order of the reply.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys[0], "sampledAt");
  EXPECT_EQ(keys[1], "gpus");
  EXPECT_EQ(keys[2], "health");
  EXPECT_EQ(keys[3], "xidJournal");
  EXPECT_EQ(keys[4], "driverVersion");
  ASSERT_EQ(o.at("gpus").as_array().size(), 2u);
  EXPECT_EQ(o.at("gpus").as_array()[0].at("index"), 1);
  EXPECT_EQ(o.at("gpus").as_array()[1].at("index"), 3);
  EXPECT_EQ(o.at("gpus").as_array()[1].at("ours"), false);
  EXPECT_TRUE(o.at("gpus").as_array()[1].as_object().contains("throttle_at"));
  const auto& xid = o.at("xidJournal").as_object();
  EXPECT_EQ(xid.at("bootId"), "b-9");
  // The diagnostic looks back 300000 ms, that is five minutes, from its own sampling time: sampled
  // at 1000000 it would ask for events since 700000.
  EXPECT_EQ(xid.at("eventsSince").to_number<std::uint64_t>(),
            o.at("sampledAt").to_number<std::uint64_t>() - 300000);
  ASSERT_EQ(xid.at("gpus").as_array().size(), 2u);
  // The journal part follows the same selection and order as the GPU list, so its second entry is
  // GPU-3.
  EXPECT_EQ(xid.at("gpus").as_array()[1].at("uuid"), "GPU-3");
  EXPECT_EQ(o.at("driverVersion"), "550.54.15");

  // Without gpuIds the reply covers the four GPUs of the fake.
  auto all = rt.block_on(module.handle("cmd:gpu_crash_diagnostic", bj::object{}, ctx));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("gpus").as_array().size(), 4u);

  auto without = test::module_context();
  without->gpu = gpu::NvmlGpuBackend::load("/nonexistent/libnvidia-ml.so.1");
  // With a backend that failed to load the command returns the load error and no partial reply.
  auto failed = rt.block_on(module.handle("cmd:gpu_crash_diagnostic", bj::object{}, without));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("NVML init failed: "));
}

TEST(MonitorModule, LiveStartReplacesAndStopReportsWhetherOneRan) {
  auto ctx = test::module_context();
  // Starting live statistics succeeds even without NVML; the reply tells that the task was
  // started, not that readings work.
  ctx->gpu = gpu::NvmlGpuBackend::load("/nonexistent/libnvidia-ml.so.1");
  MonitorModule module;
  async::Runtime rt(1);
  // value() throws if the command was refused, so a failing stop ends the test here.
  auto stop = [&] { return rt.block_on(module.handle("cmd:gpu_live_stop", nullptr, ctx)).value(); };
  EXPECT_EQ(json::to_compact(stop()), R"({"stopped":false})");
  auto started = rt.block_on(module.handle("cmd:gpu_live_start", nullptr, ctx));
  ASSERT_TRUE(started);
  EXPECT_EQ(json::to_compact(*started), R"({"started":true})");
  // The second start replaces the running task and does not add one: the first stop after it
  // reports true, the next already false.
  ASSERT_TRUE(rt.block_on(module.handle("cmd:gpu_live_start", nullptr, ctx)));
  EXPECT_EQ(json::to_compact(stop()), R"({"stopped":true})");
  EXPECT_EQ(json::to_compact(stop()), R"({"stopped":false})");
}

}  // namespace
}  // namespace zorv::monitor
