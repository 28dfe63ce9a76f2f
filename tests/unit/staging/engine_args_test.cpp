// Rendering a recipe into engine arguments and environment: sources and emission, value texts,
// fixedArgs, VRAM scaling, engine actions and the Ollama overhead.
#include "staging/engine_args.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zorv::staging {
namespace {

namespace bj = boost::json;

// A map that fails to decode is recorded as a failure and becomes an empty map, so the caller
// never dereferences an empty optional and its later comparisons fail as well.
ArgsMap args_map(std::string_view text) {
  auto map = decode_args_map(text);
  EXPECT_TRUE(map.has_value()) << text;
  return map.value_or(ArgsMap{});
}

TEST(EngineArgsTest, SourcesAndEmission) {
  // The flags are expected in the order these entries are written. The last entry has a source
  // that matches none of the known ones, and it must emit nothing even though it carries a value.
  const ArgsMap map = args_map(R"({
    "model":{"flag":"--model","source":"model.hfRepo"},
    "file":{"flag":"--gguf","source":"model.localFile"},
    "port":{"flag":"--port","source":"runtime.port"},
    "tp":{"flag":"--tensor-parallel-size","source":"gpu.count"},
    "max_len":{"flag":"--max-model-len","source":"recipe.params"},
    "absent":{"flag":"--absent","source":"recipe.params"},
    "eager":{"flag":"--enforce-eager","source":"fixed","value":true},
    "prefix":{"flag":"--prefix-caching","source":"fixed","value":false,"negative_flag":"--no-prefix-caching"},
    "quiet":{"flag":"--quiet","source":"fixed","value":false},
    "dtype":{"flag":"--dtype","source":"default","value":"auto"},
    "trust":{"flag":"env:TRUST","source":"fixed","value":true},
    "list":{"flag":"--list","source":"fixed","value":[0,[1,2]]},
    "obj":{"flag":"--obj","source":"fixed","value":{"a":1}},
    "misspelt":{"flag":"--x","source":"recipe.param","value":1}})");
  // A null counts as no value: dtype falls back to its default "auto", and absent emits no flag.
  // The key extra has no entry in the map and must not reach the command line.
  const bj::object params =
      bj::parse(R"({"max_len":8192,"dtype":null,"absent":null,"extra":1})").as_object();

  auto one_gpu = render_engine_args(map, params, std::nullopt, {"org/m", std::nullopt, 8002, 1});
  // With one GPU and no local file, both --tensor-parallel-size and --gguf are left out. A true
  // value emits the bare flag, a false one emits its negative_flag or, as with --quiet, nothing.
  // The nested array [0,[1,2]] is flattened to 0,1,2.
  EXPECT_EQ(one_gpu.args,
            (std::vector<std::string>{"--model", "org/m", "--port", "8002", "--max-model-len",
                                      "8192", "--enforce-eager", "--no-prefix-caching", "--dtype",
                                      "auto", "--list", "0,1,2", "--obj", "[object Object]"}));
  // The env: prefix moves the entry out of the arguments, and the boolean is then written as text
  // instead of acting as a switch.
  EXPECT_EQ(one_gpu.env, (EnvPairs{{"TRUST", "true"}}));

  auto four_gpus = render_engine_args(map, params, std::nullopt, {"org/m", "/m/f.gguf", 8002, 4});
  // The slice skips "--model", "org/m" and takes the next three flag and value pairs, elements 2
  // to 7.
  EXPECT_EQ(std::vector<std::string>(four_gpus.args.begin() + 2, four_gpus.args.begin() + 8),
            (std::vector<std::string>{"--gguf", "/m/f.gguf", "--port", "8002",
                                      "--tensor-parallel-size", "4"}));

  // Doubles and integers differ in their text: 2.0 keeps its fraction while 8192 has none. Strings
  // come out without quotes, spaces included.
  for (const auto& [value, text] :
       std::vector<std::pair<bj::value, std::string>>{{nullptr, "null"},
                                                      {0.9, "0.9"},
                                                      {2.0, "2.0"},
                                                      {8192, "8192"},
                                                      {-3, "-3"},
                                                      {1e-7, "1e-7"},
                                                      {"s p", "s p"},
                                                      {bj::array{0, 1}, "0,1"},
                                                      {bj::object{}, "[object Object]"}}) {
    EXPECT_EQ(json_value_cli_text(value), text);
  }
}

TEST(EngineArgsTest, FixedArgsAndVramScaling) {
  // The comment line is dropped whole, with the --no inside it. The other lines split on runs of
  // blanks, and the empty line yields no argument.
  auto rendered = render_engine_args(
      {}, {}, "# comment --no\n  --a   b    c \n\n--gpu-memory-utilization 0.9", {});
  EXPECT_EQ(rendered.args,
            (std::vector<std::string>{"--a", "b", "c", "--gpu-memory-utilization", "0.9"}));
  // The factor is (80 - 8) / 80 = 0.9, so 0.9 becomes 0.81.
  apply_vram_scaling(rendered.args, VramClass{80, 8});
  EXPECT_EQ(rendered.args.back(), "0.81");

  // Both spellings, "flag=value" and "flag value", are covered for both flags, next to values that
  // must stay as they are: no number, zero, above one, and a last flag with no value after it.
  std::vector<std::string> args = {
      "--gpu-memory-utilization=0.9", "--mem-fraction-static",    "0.85",
      "--mem-fraction-static=x",      "--gpu-memory-utilization", "0",
      "--mem-fraction-static=1.5",    "--mem-fraction-static"};
  apply_vram_scaling(args, VramClass{16, 1});  // scale 0.9375
  // 0.9 * 0.9375 = 0.84375 is written as 0.844, and 0.85 * 0.9375 = 0.796875 as 0.797, so results
  // are rounded to three decimals.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--gpu-memory-utilization=0.844", "--mem-fraction-static", "0.797",
                      "--mem-fraction-static=x", "--gpu-memory-utilization", "0",
                      "--mem-fraction-static=1.5", "--mem-fraction-static"}));

  // Nothing is scaled without a VRAM class, with a zero reserve, or when the reserve reaches or
  // passes the total, where the factor would be zero or negative.
  const std::vector<std::string> untouched = {"--gpu-memory-utilization=0.9"};
  for (const auto& vram : std::vector<std::optional<VramClass>>{
           std::nullopt, VramClass{80, 0}, VramClass{80, 80}, VramClass{80, 90}}) {
    auto copy = untouched;
    apply_vram_scaling(copy, vram);
    EXPECT_EQ(copy, untouched);
  }
  // One is still a valid fraction, unlike the 1.5 above, and its text gains no decimals.
  EXPECT_EQ(scale_memory_fraction_arg(1.0, "1"), "1");
  EXPECT_EQ(scale_memory_fraction_arg(0.9, "nan"), std::nullopt);

  // The path is taken even though port_source holds a value with no evident meaning. An empty
  // object or no JSON at all gives the default.
  EXPECT_EQ(engine_health_path(EmbeddedJson{R"({"path":"/v1/models","port_source":"x"})"}),
            "/v1/models");
  EXPECT_EQ(engine_health_path(EmbeddedJson{"{}"}), "/health");
  EXPECT_EQ(engine_health_path(std::nullopt), "/health");
  EXPECT_EQ(engine_entrypoint(" vllm  serve "), (std::vector<std::string>{"vllm", "serve"}));
}

TEST(EngineArgsTest, EnvironmentAndEngineActions) {
  EXPECT_TRUE(engine_family_matches("*", "", ""));
  EXPECT_TRUE(engine_family_matches("VLLM", "vllm", "x"));
  // The reference has a registry port, a tag and a digest. The full repository, its last segment
  // and the registry host each match whatever their case, but the tag does not.
  const std::string image = "Registry:5000/vllm/vllm-openai:v0.8@sha256:ab";
  EXPECT_TRUE(engine_family_matches("registry:5000/vllm/vllm-openai", "", image));
  EXPECT_TRUE(engine_family_matches("vllm-openai", "", image));
  EXPECT_TRUE(engine_family_matches("registry:5000", "", image));
  EXPECT_FALSE(engine_family_matches("v0.8", "", image));
  EXPECT_FALSE(engine_family_matches("sglang", "vllm", image));

  LaunchEngine engine;
  engine.name = "ollama";
  engine.docker_image = "ollama/ollama:0.6";
  const EnginePolicyAction both{{CudaDeviceOrderValue::kPciBusId,
                                 {"ollama"},
                                 {EngineRuntimeKind::kDocker, EngineRuntimeKind::kProcess}}};
  const EnginePolicyAction process_only{
      {CudaDeviceOrderValue::kPciBusId, {"*"}, {EngineRuntimeKind::kProcess}}};
  // The mapped CUDA_DEVICE_ORDER conflicts with the action on purpose, to show which of the two
  // wins.
  const EnvPairs mapped = {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}, {"A", "1"}};

  // The action's value replaces the mapped one, and passing the same action twice still leaves a
  // single variable. The overhead is in bytes: 1.5 * 1073741824 = 1610612736.
  EXPECT_EQ(
      build_engine_env("/hf", mapped, engine, {both, both}, VramClass{24, 1.5},
                       EngineRuntimeKind::kDocker),
      (std::vector<std::string>{"HF_HOME=/hf", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "A=1",
                                "CUDA_DEVICE_ORDER=PCI_BUS_ID", "OLLAMA_GPU_OVERHEAD=1610612736"}));
  // The action matches each engine but only the process runtime, so a Docker launch ignores it.
  // Without a VRAM class there is no overhead variable, although the engine is Ollama.
  EXPECT_EQ(
      build_engine_env("/hf", {}, engine, {process_only}, std::nullopt, EngineRuntimeKind::kDocker),
      (std::vector<std::string>{"HF_HOME=/hf", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"}));
}

}  // namespace
}  // namespace zorv::staging
