/*
 * Reads benchmark request payloads from JSON text and checks what is refused, which defaults apply
 * and what is passed on to the engine launch. Most texts come from one small builder that yields a
 * valid request, so a case shows just the part it changes. The launch test goes one step further
 * and compares the payload made from the request that was read.
 */
#include "bench/run_request.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "bench/engine_session.h"
#include "common/json/json.h"

namespace zorv::bench {
namespace {

namespace bj = boost::json;

constexpr std::string_view kRequestEngine = R"({"dockerImage":"vllm/vllm-openai:v1"})";
constexpr std::string_view kRequestRun = R"({"benchmarkId":3,"resultId":9,"loadProfile":"chat"})";

// extra_members is pasted directly after the model, so it has to begin with a comma or be empty.
// Empty runs select the one default run, which means that a request with no runs at all has to be
// written out by hand. Doubled braces stand for literal ones in the format string.
std::string request(std::string_view extra_members, std::string_view model = R"({"hfRepo":"o/m"})",
                    std::string_view runs = "", std::string_view engine = kRequestEngine) {
  return fmt::format(R"({{"runs":[{}],"recipeId":7,"engine":{},"model":{}{}}})",
                     runs.empty() ? kRequestRun : runs, engine, model, extra_members);
}

// What each payload reads to: "ok" plus a check below, or the start of the reader's error.
struct PayloadCase {
  // Printed with a failure, since the payload texts look much alike.
  std::string name;
  std::string text;
  std::string error;  // empty: read succeeds
};

TEST(BenchRequestRecords, RefusalsAndAcceptances) {
  // Null is accepted for plain optionals but refused for members that have a default; to get the
  // default, the member must be left out. A repeated member is refused even among the free model
  // extras, and 3.0 is no integer. 4294967296 is 2^32, one more than a u32 can hold. In the array
  // form, values are matched by position and trailing optional members may be missing.
  const PayloadCase cases[] = {
      {"repeated top-level member", request(R"(,"recipeId":8)"), "duplicate field `recipeId`"},
      {"repeated model extra", request("", R"({"hfRepo":"o/m","revision":"a","revision":"b"})"),
       "duplicate field `revision`"},
      {"repeated hfRepo", request("", R"({"hfRepo":"o/m","hfRepo":"o/n"})"),
       "duplicate field `hfRepo`"},
      {"null for a defaulted count", request(R"(,"maxParallelRequests":null)"),
       "invalid type: null, expected u32"},
      {"null for defaulted recipeParams", request(R"(,"recipeParams":null)"),
       "invalid type: null, expected a map"},
      {"null for defaulted engineActions", request(R"(,"engineActions":null)"),
       "invalid type: null, expected a sequence"},
      {"null failurePatterns",
       R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i","failurePatterns":null},)"
       R"("model":{"hfRepo":"o/m"}})",
       "invalid type: null, expected a sequence"},
      {"float for an integer",
       request("", R"({"hfRepo":"o/m"})", R"({"benchmarkId":3.0,"resultId":9,"loadProfile":"c"})"),
       "invalid type: floating point `3.0`"},
      {"negative unsigned", request(R"(,"maxParallelRequests":-1)"), "invalid value: integer `-1`"},
      {"u32 overflow", request(R"(,"maxParallelRequests":4294967296)"),
       "invalid value: integer `4294967296`"},
      {"model without hfRepo", request("", R"({"revision":"a"})"), "missing field `hfRepo`"},
      {"missing engine image", R"({"runs":[],"recipeId":1,"engine":{},"model":{"hfRepo":"o/m"}})",
       "missing field `dockerImage`"},
      {"nulls for plain optionals",
       request(R"(,"gpuIds":null,"objective":null,"hfToken":null,"vram":null,"fixedArgs":null)"),
       ""},
      {"array form", R"([[[3,9,"chat"]],7,[null,"img"],["o/m"]])", ""},
  };
  for (const auto& c : cases) {
    auto read = json::parse_as<RunBenchmarkPayload>(c.text);
    if (c.error.empty()) {
      // The message is read only when the read failed, because a successful result holds no error.
      EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read) << c.name;
      // Compares just the beginning, so whatever the reader adds after it does not matter.
      EXPECT_TRUE(read.error().message.starts_with(c.error))
          << c.name << ": " << read.error().message;
    }
  }
}

TEST(BenchRequestRecords, DefaultsNullsAndArrayForm) {
  auto plain = json::parse_as<RunBenchmarkPayload>(
      request(R"(,"gpuIds":null,"objective":null,"hfToken":null)"));
  ASSERT_TRUE(plain) << plain.error().message;
  // Members that the text leaves out get their defaults: four parallel requests and empty
  // collections.
  EXPECT_EQ(plain->max_parallel_requests, 4u);
  EXPECT_TRUE(plain->recipe_params.empty());
  EXPECT_TRUE(plain->engine_actions.empty());
  EXPECT_TRUE(plain->engine.failure_patterns.empty());
  EXPECT_FALSE(plain->gpu_ids);
  // gpu_ids stays empty, so callers can tell that no list was sent, while gpu_list() turns that
  // into GPU 0.
  EXPECT_EQ(plain->gpu_list(), std::vector<std::int64_t>{0});
  EXPECT_FALSE(plain->objective);
  EXPECT_FALSE(plain->hf_token);

  // By position, 3 is the benchmark id and 9 the result id; the engine's null is its optional
  // name, followed by the image.
  auto arrays = json::parse_as<RunBenchmarkPayload>(R"([[[3,9,"chat"]],7,[null,"img"],["o/m"]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->runs.at(0).result_id, 9);
  EXPECT_EQ(arrays->engine.docker_image, "img");
  EXPECT_EQ(arrays->model.hf_repo, "o/m");

  auto cancel = json::parse_as<CancelBenchmarkPayload>(R"({"benchmarkId":0,"resultId":1})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->result_id, 1);
  // The benchmark id has no default, so an empty object is refused.
  EXPECT_FALSE(json::parse_as<CancelBenchmarkSessionPayload>(R"({})"));
}

// The model holds hfRepo between other members, and the runs have two different benchmark ids, so
// the test shows both how extras are ordered and which run names the launch.
TEST(BenchRequestRecords, ModelExtrasKeepTheirOrderIntoTheLaunchPayload) {
  auto read = json::parse_as<RunBenchmarkPayload>(
      request(R"(,"gpuIds":[2,3],"vram":{"physical_per_gpu_gb":80},"engineActions":[)"
              R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],)"
              R"("runtimes":["docker","process"]}])",
              R"({"source":"hf","zeta":1,"hfRepo":"o/m","alpha":[true],"revision":null})",
              R"({"benchmarkId":41,"resultId":9,"loadProfile":"chat"},)"
              R"({"benchmarkId":42,"resultId":10,"loadProfile":"long"})",
              R"({"name":"vllm","dockerImage":"img","failurePatterns":[)"
              R"({"pattern":"CUDA out of memory","failure_class":"oom","id":"cuda-oom"}]})"));
  ASSERT_TRUE(read) << read.error().message;
  // hfRepo is taken out into its own field; the rest keeps the order of the text, and an explicit
  // null such as revision is kept rather than dropped.
  EXPECT_EQ(json::to_compact(read->model.extra),
            R"({"source":"hf","zeta":1,"alpha":[true],"revision":null})");
  // The name joins recipe id 7 with 41, the benchmark id of the first run, not 42 of the second.
  // hfRepo moves to the front of the model and the extras follow in their order. Optional members
  // that were not sent appear as null, and a failure pattern is written in a fixed order, id
  // first, although the request had it last.
  EXPECT_EQ(json::to_compact(bench_launch_payload(*read)),
            R"({"name":"bench-infer-7-41","gpuIds":[2,3],)"
            R"("engine":{"name":"vllm","dockerImage":"img","argsMap":null,"processCommand":null,)"
            R"("healthCheck":null,"failurePatterns":[{"id":"cuda-oom","failure_class":"oom",)"
            R"("pattern":"CUDA out of memory"}],"source":null},)"
            R"("model":{"hfRepo":"o/m","source":"hf","zeta":1,"alpha":[true],"revision":null},)"
            R"("recipeParams":{},"fixedArgs":null,"engineActions":[{"type":"cuda_device_order",)"
            R"("value":"pci_bus_id","engine_families":["vllm"],"runtimes":["docker","process"]}],)"
            R"("vram":{"physical_per_gpu_gb":80},"hfToken":null})");
}

}  // namespace
}  // namespace zorv::bench
