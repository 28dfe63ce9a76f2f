// Reading the launch recipe payload: both record forms, defaults and absent values, the error
// texts of each way a payload is wrong, and the second pass over argsMap and healthCheck.
#include "staging/launch_recipe_payload.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zorv::staging {
namespace {

namespace bj = boost::json;

// Holds only what the reader insists on, so a test can add or spoil one field and know that the
// result comes from that change. `vram`, `recipeParams` and `engineActions` are left out on
// purpose to exercise their defaults.
bj::object minimal_payload() {
  return bj::parse(R"({"name":"r1","gpuIds":[0,1],
    "engine":{"dockerImage":"vllm/vllm-openai:v0.8.5"},
    "model":{"hfRepo":"org/m","source":"hf","downloadable":true}})")
      .as_object();
}

// Each call changes a fresh payload, so no case can see what an earlier one did. An error is
// handed back in the result for the caller to inspect.
json::Result<LaunchRecipePayload> read_with(std::function<void(bj::object&)> change) {
  bj::object p = minimal_payload();
  change(p);
  return read_launch_recipe_payload(p);
}

TEST(LaunchRecipePayloadTest, DefaultsAndBothForms) {
  // For `vram`, null means the same as absent. That is not the general rule: ErrorTexts expects
  // null to be refused for `recipeParams` and `engineActions`, which also have defaults.
  auto read = read_with([](bj::object& p) { p["vram"] = nullptr; });
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->name, "r1");
  EXPECT_EQ(read->gpu_ids, (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(read->recipe_params.empty());
  EXPECT_TRUE(read->engine_actions.empty());
  EXPECT_TRUE(read->engine.failure_patterns.empty());
  EXPECT_FALSE(read->vram.has_value());

  // Everything in array form, the failure pattern as (id, failure_class, pattern) and the action
  // as its type followed by its fields, names given by index.
  auto arrays = read_launch_recipe_payload(bj::parse(R"(["r2",[-1],
    ["vllm","img",null,"engine serve",null,[["p1","oom","CUDA out of memory"]]],
    ["org/m","hf",null,false],
    {"max_len":4096},"--a 1",[["cuda_device_order",0,["*"],[1,"docker"]]],[24,1.5]])"));
  // The model array stops after four of its six elements and still reads, so the last two may be
  // left out. ErrorTexts shows that two elements are too few.
  ASSERT_TRUE(arrays.has_value()) << arrays.error().message;
  // Ids are read as signed numbers and -1 passes, so this reader sets no lower bound on them.
  EXPECT_EQ(arrays->gpu_ids, (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(arrays->engine.process_command, "engine serve");
  EXPECT_EQ(arrays->engine.failure_patterns,
            (std::vector<FailurePattern>{{"p1", EngineFailureClass::kOom, "CUDA out of memory"}}));
  EXPECT_EQ(arrays->recipe_params.at("max_len"), 4096);
  // Enum values may be given by index or by name, even mixed in one list: index 0 gives kPciBusId,
  // and `[1,"docker"]` gives kProcess, then kDocker.
  EXPECT_EQ(arrays->engine_actions,
            (std::vector<EnginePolicyAction>{
                {{CudaDeviceOrderValue::kPciBusId,
                  {"*"},
                  {EngineRuntimeKind::kProcess, EngineRuntimeKind::kDocker}}}}));
  ASSERT_TRUE(arrays->vram.has_value());
  EXPECT_EQ(arrays->vram->physical_per_gpu_gb, 24.0);
  EXPECT_EQ(arrays->vram->reserved_per_gpu_gb, 1.5);

  // The object form of the action finds its type under a `type` key, and its value is written as
  // an object with the variant as its single key and null as content.
  auto tagged = read_with([](bj::object& p) {
    p["engineActions"] = bj::parse(
        R"([{"type":"cuda_device_order","value":{"pci_bus_id":null},"engine_families":["vllm"],"runtimes":["process"]}])");
  });
  ASSERT_TRUE(tagged.has_value()) << tagged.error().message;
  EXPECT_EQ(tagged->engine_actions.at(0).cuda_device_order.runtimes,
            (std::vector<EngineRuntimeKind>{EngineRuntimeKind::kProcess}));
}

TEST(LaunchRecipePayloadTest, ErrorTexts) {
  struct Case {
    std::string what;
    std::function<void(bj::object&)> change;
    std::string message;
  };
  // Every entry starts from a payload that reads well and breaks one thing, so the message does
  // not depend on which of several errors is found first. The texts are compared whole.
  const std::vector<Case> cases = {
      {"float for an integer", [](bj::object& p) { p["gpuIds"] = bj::array{1.5}; },
       "invalid type: floating point `1.5`, expected i64"},
      {"lower-case key ignored",
       [](bj::object& p) {
         p["gpuids"] = p["gpuIds"];
         p.erase("gpuIds");
       },
       "missing field `gpuIds`"},
      {"null for a defaulted field", [](bj::object& p) { p["recipeParams"] = nullptr; },
       "invalid type: null, expected a map"},
      {"null for a defaulted list", [](bj::object& p) { p["engineActions"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"argsMap as an object",
       [](bj::object& p) {
         // At this stage `argsMap` is still a string holding JSON. Its content is decoded later by
         // `decode_args_map`, so a ready-made object is a type error here.
         p["engine"].as_object()["argsMap"] = bj::object{{"a", 1}};
       },
       "invalid type: map, expected a string"},
      {"unknown failure class",
       [](bj::object& p) {
         // Variant names are matched with their case: `oom` is accepted in the array test above,
         // `OOM` is not.
         p["engine"].as_object()["failurePatterns"] =
             bj::parse(R"([{"id":"a","failure_class":"OOM","pattern":"x"}])");
       },
       "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, "
       "`model_load`, `image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, "
       "`runtime_timeout`, `no_progress`, `unknown`"},
      {"extra key in the action",
       [](bj::object& p) {
         // Unlike the payload itself, which passes over a key it does not know, an action refuses
         // one. `type` is not in the list of expected fields.
         p["engineActions"] = bj::parse(
             R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[],"runtimes":[],"note":1}])");
       },
       "unknown field `note`, expected one of `value`, `engine_families`, `runtimes`"},
      {"action without runtimes",
       [](bj::object& p) {
         // An empty list has to be written out; leaving `runtimes` away is not read as empty.
         p["engineActions"] = bj::parse(
             R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[]}])");
       },
       "missing field `runtimes`"},
      {"unknown action",
       [](bj::object& p) { p["engineActions"] = bj::parse(R"([{"type":"gpu_clock"}])"); },
       "unknown variant `gpu_clock`, expected `cuda_device_order`"},
      {"runtime index out of range",
       [](bj::object& p) {
         // There are two runtimes, so indexes 0 and 1 are valid and 2 is the first one outside.
         p["engineActions"] = bj::parse(R"([["cuda_device_order","pci_bus_id",[],[2]]])");
       },
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"model array too short", [](bj::object& p) { p["model"] = bj::parse(R"(["org/m","hf"])"); },
       "invalid length 2, expected struct ModelRef with 6 elements"},
      {"vram as a text", [](bj::object& p) { p["vram"] = "24"; },
       "invalid type: string \"24\", expected struct VramClass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_with(c.change);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }

  // A key given twice is refused where the text is read with its places.
  auto twice = json::parse_as<LaunchRecipePayload>(
      R"({"name":"a","name":"b","gpuIds":[],"engine":{"dockerImage":"i"},"model":{"hfRepo":"o/m","source":"s","downloadable":true}})");
  // A `bj::object` holds a key once, so `read_with` cannot build this case and the text itself is
  // parsed.
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().message.starts_with("duplicate field `name`")) << twice.error().message;
}

TEST(LaunchRecipePayloadTest, ArgsMapAndHealthCheckDecodeInASecondPass) {
  auto map = decode_args_map(
      R"({"tp":{"flag":"--tensor-parallel-size","source":"gpu.count"},
          "model":{"flag":"--model","source":{"fixed":null},"value":"m"},
          "odd":{"flag":"--x","source":"recipe.param","value":null},
          "a":{"flag":"env:A","source":"default","value":3,"negative_flag":"--no-a"}})");
  ASSERT_TRUE(map.has_value());
  // Fatal, because the indexed reads below need all four entries.
  ASSERT_EQ(map->size(), 4u);
  EXPECT_EQ((*map)[0].first, "tp");  // the text's key order, not sorted
  EXPECT_EQ((*map)[0].second.source.kind, ArgSourceKind::kGpuCount);
  EXPECT_EQ((*map)[1].second.source.kind, ArgSourceKind::kFixed);
  // A source name that is not known becomes kOther and the map still decodes, while a source of
  // the wrong type, such as the 5 below, fails it.
  EXPECT_EQ((*map)[2].second.source.kind, ArgSourceKind::kOther);
  EXPECT_FALSE((*map)[2].second.value.has_value());
  EXPECT_EQ((*map)[3].second.negative_flag, "--no-a");

  // One bad mapping spoils the whole map.
  EXPECT_FALSE(decode_args_map(R"({"a":{"flag":"--a","source":"fixed"},"b":{"source":"fixed"}})"));
  EXPECT_FALSE(decode_args_map("[]"));
  EXPECT_FALSE(decode_args_map("{not json"));
  EXPECT_FALSE(decode_args_map(R"({"a":{"flag":"--a","source":5}})"));

  // The port is optional and is nullopt when left out; `port_source` is not, and 70000 fails
  // because it is above 65535, the highest port.
  EXPECT_EQ(decode_health_check(R"({"path":"/health","port_source":"runtime.port"})"),
            (HealthCheckConfig{"/health", "runtime.port", std::nullopt}));
  EXPECT_EQ(decode_health_check(R"(["/v1/models","x",8000])"),
            (HealthCheckConfig{"/v1/models", "x", 8000}));
  EXPECT_FALSE(decode_health_check(R"({"path":"/health"})"));
  EXPECT_FALSE(decode_health_check(R"({"path":"/h","port_source":"x","port":70000})"));
}

}  // namespace
}  // namespace zorv::staging
