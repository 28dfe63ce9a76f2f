/*
 * Runs the staging module's commands the way a session would and checks the exact JSON that comes
 * back, together with the module's status text and its background tasks. A frame is built as text,
 * parsed, dispatched on a test event loop, and its reply is taken from the outbound queue. A few
 * checks skip the dispatcher and call the module directly, to see what it answers for names the
 * dispatcher would not route. Inference pressure, stage operations and the published cache status
 * are process-wide, so the fixture resets them around each test.
 */
#include "modules/staging/staging_module.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "link/dispatcher.h"
#include "modules/registry.h"
#include "cache/published_status.h"
#include "cache/stage_operation.h"
#include "traffic/traffic_gate.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::staging {
namespace {

namespace bj = boost::json;
using async::test_util::run_until;

// Frames go through the envelope reader and the real dispatcher to the module list of a session.
class StagingDispatchTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the channel and the temporary directory already
  // exist here. Manifest and runtime paths point into that directory, which keeps each test's
  // files apart. Pressure is reset here as well as in the destructor, because a test outside this
  // fixture may have left some behind.
  StagingDispatchTest() {
    auto ctx = test::module_context("node-1", channel_.sender);
    ctx->manifest_path = dir_ / "manifest.json";
    ctx->runtime_dir = dir_.path();
    ctx_ = ctx;
    traffic::reset_inference_pressure_for_tests();
  }
  // This body runs before the members are destroyed, so the event loop and the context still exist
  // while the process-wide state is cleared.
  ~StagingDispatchTest() override {
    traffic::reset_inference_pressure_for_tests();
    clear_stage_operations_for_tests();
    // The session's storage-status task may have published before it was aborted: the status is
    // process-wide, and later tests start from none.
    cache::reset_published_cache_status_for_tests();
  }

  // The response payload for one command frame.
  std::string answer(std::string_view frame) {
    auto m = parse_ws_message(frame);
    EXPECT_TRUE(m) << frame;
    // Spawning only schedules the coroutine; nothing runs until the loop is driven below. A frame
    // without a request id is dispatched with an empty one. The repeated-key information travels
    // beside the payload, which is how a duplicate field can still be reported after parsing.
    async::spawn(io_.get_executor(),
                 dispatch_module_command(modules_, ctx_, m->type, m->request_id.value_or(""),
                                         std::move(m->payload), default_nvml_write_blocker,
                                         std::move(m->payload_repeated_key)));
    EXPECT_TRUE(run_until(io_, [&] { return channel_.sender->size() > 0; }));
    // Takes the reply off the queue again. If it stayed there, the wait in the next call would end
    // at once and that call would return the old answer.
    auto out = channel_.receiver.try_receive();
    return out ? json::to_compact(out->payload) : "";
  }

  // The payload is pasted in as raw JSON text, so a test can send an object, an array or an object
  // with a repeated key. The request id is fixed, which is why every expected response starts with
  // "requestId":"r".
  std::string command(std::string_view type, std::string_view payload) {
    return answer(R"({"type":")" + std::string(type) + R"(","requestId":"r","payload":)" +
                  std::string(payload) + R"(,"timestamp":1})");
  }

  // Declared first and therefore destroyed last, after the loop, the channel and the context that
  // may still refer to paths inside it.
  test::TempDir dir_;
  ::zorv::test::TestIo io_;
  // The sender half goes into the context, and the receiver half is what answer() reads from.
  OutboundChannel channel_ = make_outbound_queue();
  std::shared_ptr<const ModuleList> modules_ =
      std::make_shared<const ModuleList>(modules::build_modules());
  ContextPtr ctx_;
};

TEST_F(StagingDispatchTest, ListsItsEighteenCommandsInOrder) {
  // Compared as a whole vector, so a missing, extra, repeated or reordered command fails the test.
  const std::vector<std::string_view> want = {
      "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
      "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
      "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
      "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
      "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
      "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory"};
  // Borrowed from modules_, which keeps the module alive for the whole test.
  const Module* staging = nullptr;
  for (const auto& m : *modules_) {
    if (m->name() == "staging") staging = m.get();
  }
  ASSERT_NE(staging, nullptr);
  // A matching name is not enough: the entry must really be the StagingModule type.
  ASSERT_NE(dynamic_cast<const StagingModule*>(staging), nullptr);
  const auto commands = staging->commands();
  // Copied into a vector so that it can be compared with the wanted list. The three commands sent
  // afterwards are ones whose payload is refused, so the error text shows which handler was
  // reached; an hfRepo of only spaces counts as missing.
  EXPECT_EQ(std::vector<std::string_view>(commands.begin(), commands.end()), want);
  // Each command reaches its handler through the dispatcher.
  EXPECT_EQ(command("cmd:seed_model_to_origin", R"({"hfRepo":"   "})"),
            R"({"requestId":"r","success":false,"error":"hfRepo is required"})");
  EXPECT_EQ(command("cmd:pull_inventory", R"({"kinds":["images"]})"),
            R"({"requestId":"r","success":false,"error":"unknown inventory kind: images"})");
  EXPECT_EQ(command("cmd:launch_recipe", "{}"),
            R"({"requestId":"r","success":false,"error":"bad payload: missing field `name`"})");
}

// A GPU id a claim cannot hold is refused before anything is staged: wrapped or dropped, the
// engine would run on other GPUs than it was given.
TEST_F(StagingDispatchTest, LaunchRefusesGpuIdsOutsideTheIndexRange) {
  // Each pair holds the id list and the id the error must name. In [0,4294967296] the 0 is valid,
  // so the second id is reported. 2147483648 is one past the largest index, and 4294967295 would
  // turn into -1 if it were cut to a signed 32-bit value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[-1]", "-1"},
      {"[0,4294967296]", "4294967296"},
      {"[2147483648]", "2147483648"},
      {"[4294967295,1]", "4294967295"},
  };
  for (const auto& [ids, first] : cases) {
    // Doubled braces come out of fmt as single ones; the lone {} takes the id list. The other
    // recipe fields are filled in so that the refusal is about gpuIds and not about a missing
    // field.
    const std::string payload = fmt::format(
        R"({{"name":"r1","gpuIds":{},"engine":{{"dockerImage":"vllm/vllm-openai:v0.8.5"}},)"
        R"("model":{{"hfRepo":"org/m","source":"hf","downloadable":true}}}})",
        ids);
    const std::string error =
        fmt::format("bad payload: gpuIds: {} is not a GPU index (0 to 2147483647)", first);
    EXPECT_EQ(command("cmd:launch_recipe", payload),
              R"({"requestId":"r","success":false,"error":")" + error + "\"}")
        << ids;
  }
}

// Compares what the module does with a name when called directly with what the dispatcher does
// with the same kind of name.
TEST_F(StagingDispatchTest, UnknownNamesAndTheUnlistedCommand) {
  StagingModule module;
  // An io_context that has stopped returns from its run calls at once; restart clears that state
  // before the direct calls below.
  io_.context().restart();
  // Runs one handle() call to its end on the test loop and returns its result, value or error,
  // without any response envelope. The result may only be taken out once the task is done.
  auto handled = [&](std::string name, bj::value payload) {
    auto [task, out] = async::test_util::start(io_.get_executor(),
                                               module.handle(std::move(name), std::move(payload),
                                                             ctx_));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    return std::move(*out->value);
  };
  // One letter short of cmd:stage_resources, so this also shows that names are matched whole and
  // not by prefix.
  auto unknown = handled("cmd:stage_resource", bj::object{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "staging owns no command cmd:stage_resource");
  // Answered when called directly, but never routed by the dispatcher: it is not listed.
  auto extend = handled("cmd:extend_stage_sources",
                        bj::parse(R"({"operationId":"nope","sources":[{"kind":"origin"}]})"));
  ASSERT_TRUE(extend.has_value()) << extend.error().to_string();
  // An operation id nobody knows is not an error here: the handler succeeds and reports that it
  // added 0 sources.
  EXPECT_EQ(json::to_compact(*extend), R"({"operationId":"nope","added":0})");
  EXPECT_EQ(command("cmd:extend_stage_sources", R"({"operationId":"x","sources":[]})"),
            R"({"requestId":"r","success":false,"error":"not implemented: cmd:extend_stage_sources"})");
}

TEST_F(StagingDispatchTest, PayloadsAsObjectOrArray) {
  struct Case {
    const char* payload;
    const char* response;
  };
  // Array elements are taken by position: active, mode, floor. Unknown keys are ignored, and
  // throttled without a floor comes back as strict with a null floor. That third row follows two
  // rows that set a floor of 1000, so an omitted field is not filled from the previous command.
  // Only active is required; a repeated key or a fourth element refuses the payload.
  const Case cases[] = {
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":1000})",
       R"({"requestId":"r","success":true,"data":{"active":true,"mode":"throttled","floorBytesPerSecond":1000}})"},
      {R"([true,"throttled",1000])",
       R"({"requestId":"r","success":true,"data":{"active":true,"mode":"throttled","floorBytesPerSecond":1000}})"},
      {R"({"mode":"throttled","active":true,"other":1})",
       R"({"requestId":"r","success":true,"data":{"active":true,"mode":"strict","floorBytesPerSecond":null}})"},
      {R"([false])",
       R"({"requestId":"r","success":true,"data":{"active":false,"mode":"strict","floorBytesPerSecond":null}})"},
      {R"({"active":true,"active":false})",
       R"({"requestId":"r","success":false,"error":"duplicate field `active`"})"},
      {R"([true,"throttled",1000,4])",
       R"({"requestId":"r","success":false,"error":"invalid length 4, expected struct InferencePressure with 3 elements"})"},
      {R"({"mode":"strict"})",
       R"({"requestId":"r","success":false,"error":"missing field `active`"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command("cmd:update_inference_pressure", c.payload), c.response) << c.payload;
  }
}

TEST_F(StagingDispatchTest, DeletionCommandsReachTheirHandlers) {
  // Each payload is refused before a deletion can happen. A numeric repoId counts as missing, the
  // next two lack a second required field, and the last is complete but the node has no shared
  // origin.
  const std::pair<const char*, const char*> cases[] = {
      {"cmd:delete_cached_model", R"({"repoId":1})"},
      {"cmd:delete_unowned_model", R"({"repoId":"org/m"})"},
      {"cmd:delete_cached_model_files", R"({"repoId":"org/m"})"},
      {"cmd:delete_origin_model", R"({"repoId":"org/m"})"},
  };
  // Matched to the cases by index, so both lists must keep the same order and length.
  const char* errors[] = {"repoId is required", "path is required", "groupKey is required",
                          "No shared origin is configured on this node."};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(command(cases[i].first, cases[i].second),
              R"({"requestId":"r","success":false,"error":")" + std::string(errors[i]) + R"("})")
        << cases[i].first;
  }
}

TEST_F(StagingDispatchTest, StatusNamesThePrimaryHub) {
  // The primary hub is derived from this variable: with <dir>/cache as its value, the module
  // reports <dir>/cache/hub.
  test::ScopedEnv cache("ZORV_CACHE_HOST_PATH", (dir_ / "cache").string());
  StagingModule module;
  const auto hub = dir_ / "cache" / "hub";
  auto detail = [&] {
    // The module counts as available in both states; only the detail text tells whether the hub
    // exists.
    auto s = module.status(*ctx_);
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.name, "staging");
    return s.detail;
  };
  // Creates the parent but not hub itself, so the first message must come from checking the hub
  // directory and not just the configured path.
  std::filesystem::create_directories(dir_ / "cache");
  EXPECT_EQ(detail(), "primary cache dir missing: " + hub.string());
  std::filesystem::create_directories(hub);
  EXPECT_EQ(detail(), "cache ready: " + hub.string());
}

// The session's background tasks of the module: the model-hub watcher on the primary hub, then
// the storage status report.
TEST_F(StagingDispatchTest, WatchesThePrimaryHubForTheSession) {
  test::ScopedEnv cache("ZORV_CACHE_HOST_PATH", (dir_ / "cache").string());
  // Set up before the tasks start so that the watcher's first line is not missed. Its argument
  // names the log field that each captured line exposes as field.
  test::LogCapture log("path");
  StagingModule module;
  auto tasks = module.background_tasks(ctx_, io_.get_executor());
  // An assertion that stops the test, because the tasks are indexed right below.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name(), "model-hub-watch");
  EXPECT_EQ(tasks[1].name(), "storage-status");
  ASSERT_TRUE(run_until(io_, [&] { return log.count("watching primary model hub") == 1; }));
  for (const auto& line : log.lines()) {
    if (line.message == "watching primary model hub") {
      EXPECT_EQ(line.field, (dir_ / "cache" / "hub").string());
    }
  }
  // Aborting only requests the end. The loop has to run on until both tasks report finished, so
  // that none is still active when the local module and the log capture go out of scope.
  for (auto& task : tasks) task.abort();
  EXPECT_TRUE(run_until(io_, [&] { return tasks[0].finished() && tasks[1].finished(); }));
}

}  // namespace
}  // namespace zorv::staging
