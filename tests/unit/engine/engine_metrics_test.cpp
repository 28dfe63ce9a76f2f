/*
 * Checks how an engine's metrics are set up: a profile number is chosen from engine name and image
 * tag, device lists are parsed, and both feed the target built from a container's labels. Targets
 * and samples then live in two process-wide tables keyed by workload id, and replacing or
 * forgetting targets also prunes the samples.
 */
#include "engine/engine_metrics.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(EngineMetricsProfileTest, EngineNameAndTag) {
  struct Case {
    std::string_view engine;
    std::string_view image;
    int profile;
  };
  // The engine name is matched without regard to case, the tag exactly; 255 means no profile. A
  // digest is cut off before the tag is read: "vllm:v0.8.5@sha256:0123" leaves v0.8.5 and gives 1,
  // while "vllm@sha256:v0.8.5" leaves no tag and gives 255.
  const Case cases[] = {
      {"vllm", "vllm/vllm-openai:v0.26.0", 0},
      {"VLLM", "vllm/vllm-openai:v0.26.0", 0},
      {"vllm", "vllm/vllm-openai:v0.8.5", 1},
      {"sglang", "lmsysorg/sglang:v0.5.17-cu129", 2},
      {"SGLang", "lmsysorg/sglang:v0.4.5-cu124", 3},
      {"vllm", "vllm/vllm-openai:v0.26.0-rc1", 255},
      {"vllm", "vllm/vllm-openai:V0.26.0", 255},
      {"vllm", "vllm/vllm-openai", 255},
      {"vllm", "registry:5000/vllm-openai", 255},  // the only ":" is the registry's port
      {"vllm", "registry:5000/vllm-openai:v0.8.5@sha256:abc", 1},
      {"vllm", "vllm:v0.8.5@sha256:0123", 1},
      {"vllm", "vllm@sha256:v0.8.5", 255},
      {"tgi", "ghcr.io/huggingface/tgi:v0.26.0", 255},
      {"", "vllm/vllm-openai:v0.26.0", 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_metrics_profile(c.engine, c.image), c.profile) << c.engine << " " << c.image;
  }
}

TEST(ParseDeviceListTest, SkipsWhatIsNotAnIndex) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(parse_device_list(""), V{});
  EXPECT_EQ(parse_device_list("0"), V{0});
  // Blanks around a number are allowed; "x" and the empty entry are dropped without failing the
  // list.
  EXPECT_EQ(parse_device_list("0, 2 ,x,,3"), (V{0, 2, 3}));
  // 4294967295 is the largest 32-bit value and stays; one more would overflow and is skipped, as
  // are signs and fractions.
  EXPECT_EQ(parse_device_list("-1,4294967295,4294967296,+5,1.5"), (V{4294967295u}));
  EXPECT_EQ(parse_device_list("GPU-3f2b8c1e,1"), V{1});
}

TEST(EngineMetricsTargetTest, FromLabels) {
  const std::map<std::string, std::string> labels = {
      {"com.gpu-zorvane.engine-metrics.engine", "vllm"},
      {"com.gpu-zorvane.engine-metrics.image", "vllm/vllm-openai:v0.8.5"},
      {"com.gpu-zorvane.engine-metrics.port", "18001"},
      {"com.gpu-zorvane.engine-metrics.gpu-ids", "0,1"},
      {"other", "x"},
  };
  EXPECT_EQ(engine_metrics_target_from_labels("infer-a", labels, "172.17.0.5"),
            (EngineMetricsTarget{"infer-a", "172.17.0.5", {0, 1}, 18001, 1}));

  auto without = [&](const std::string& key) {
    auto copy = labels;
    copy.erase(key);
    return copy;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto copy = labels;
    copy[key] = value;
    return copy;
  };
  // A missing label, a port that is no number or above 65535, or a tag without a profile yields no
  // target at all. A missing gpu-ids label is such a case, unlike an empty one.
  for (const auto& bad :
       {without("com.gpu-zorvane.engine-metrics.engine"),
        without("com.gpu-zorvane.engine-metrics.image"),
        without("com.gpu-zorvane.engine-metrics.port"),
        without("com.gpu-zorvane.engine-metrics.gpu-ids"),
        with("com.gpu-zorvane.engine-metrics.port", "port"),
        with("com.gpu-zorvane.engine-metrics.port", "70000"),
        with("com.gpu-zorvane.engine-metrics.image", "vllm/vllm-openai:latest")}) {
    EXPECT_EQ(engine_metrics_target_from_labels("infer-a", bad, "h"), std::nullopt);
  }
  // No GPUs is a valid engine.
  auto target = engine_metrics_target_from_labels(
      "infer-a", with("com.gpu-zorvane.engine-metrics.gpu-ids", ""), "h");
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->gpu_indices.empty());
}

gpu::EngineMetricsSample sample(const std::string& id) {
  gpu::EngineMetricsSample s;
  s.workload_id = id;
  s.ts = 1;
  return s;
}

TEST(EngineMetricsRegistryTest, ReplaceDropsStaleSamplesAndForgetRemovesBoth) {
  // The tables outlive a single test, so both are emptied before anything is counted.
  engine_metrics_replace_targets({});
  engine_metrics_replace_samples({});

  engine_metrics_targets_insert("b", {"b", "h", {1}, 8001, 0});
  engine_metrics_targets_insert("a", {"a", "h", {0}, 8000, 1});
  engine_metrics_targets_insert("a", {"a", "h2", {0}, 8002, 1});  // replaces
  auto targets = engine_metrics_targets_snapshot();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets.begin()->first, "a");
  EXPECT_EQ(targets.at("a").port, 8002);

  engine_metrics_replace_samples({{"a", sample("a")}, {"b", sample("b")}, {"c", sample("c")}});
  // Samples exist for a, b and c, the new targets are b and d. Just b is in both, so its sample
  // alone survives; d gets no sample by becoming a target.
  engine_metrics_replace_targets({{"b", {"b", "h", {1}, 8001, 0}}, {"d", {"d", "h", {}, 8003, 2}}});
  auto samples = engine_metrics_samples_snapshot();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples.begin()->first, "b");
  EXPECT_EQ(engine_metrics_targets_snapshot().size(), 2u);

  engine_metrics_forget_workload("b");
  EXPECT_TRUE(engine_metrics_samples_snapshot().empty());
  EXPECT_EQ(engine_metrics_targets_snapshot().size(), 1u);
  EXPECT_TRUE(engine_metrics_targets_snapshot().contains("d"));
  // Forgetting an id that isn't there changes nothing.
  engine_metrics_forget_workload("unknown");
  EXPECT_EQ(engine_metrics_targets_snapshot().size(), 1u);
}

}  // namespace
}  // namespace zorv
