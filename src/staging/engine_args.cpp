/*
 * Turns an argument map, recipe parameters and facts about the launch into the command line and
 * environment of an inference engine. render_engine_args picks a value for each map entry and
 * sends it either to the argument list or, for "env:" flags, to name/value pairs of the kind
 * build_engine_env joins into its list. apply_vram_scaling edits a finished argument list in
 * place, so it has to run after rendering to see the memory flags. No state is kept between calls,
 * and a value that cannot be used is skipped or left as it was, not reported as an error.
 */
#include "staging/engine_args.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <cctype>
#include <charconv>
#include <cmath>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace zorv::staging {

namespace bj = boost::json;

namespace {

constexpr std::string_view kArgsMapLog = "gpu_zorvane_worker::args_map";
constexpr std::string_view kMemoryFractionFlags[] = {"--gpu-memory-utilization",
                                                     "--mem-fraction-static"};

// Splits on whitespace alone and gives quotes no meaning: --name "a b" becomes the three words
// --name, "a and b", with the quote marks kept. Both fixed arguments and the process command go
// through here.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// A parameter set to null counts as not given, so for kDefault entries it falls back to the
// mapping's own value.
const bj::value* present_param(const bj::object& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// nullopt means that nothing is emitted for the entry, neither flag nor variable. Only
// kRecipeParams and kDefault look at the recipe; a kFixed entry keeps its value even when the
// recipe has a parameter of the same name.
std::optional<bj::value> mapping_value(const std::string& key, const ArgMapping& mapping,
                                       const bj::object& params, const ArgFacts& facts) {
  switch (mapping.source.kind) {
    case ArgSourceKind::kModelHfRepo:
      return bj::value(bj::string(facts.hf_repo));
    case ArgSourceKind::kModelLocalFile:
      if (!facts.local_model_file) return std::nullopt;
      return bj::value(bj::string(*facts.local_model_file));
    case ArgSourceKind::kRuntimePort:
      return bj::value(static_cast<std::uint64_t>(facts.host_port));
    case ArgSourceKind::kGpuCount:
      // With fewer than two GPUs the flag is left out altogether; 2 is the smallest count emitted.
      if (facts.gpu_count < 2) return std::nullopt;
      return bj::value(static_cast<std::uint64_t>(facts.gpu_count));
    case ArgSourceKind::kRecipeParams:
      if (const auto* v = present_param(params, key)) return *v;
      return std::nullopt;
    case ArgSourceKind::kFixed:
      return mapping.value;
    case ArgSourceKind::kDefault:
      if (const auto* v = present_param(params, key)) return *v;
      return mapping.value;
    case ArgSourceKind::kOther:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_memory_fraction_flag(std::string_view arg) {
  for (auto flag : kMemoryFractionFlags) {
    if (arg == flag) return true;
  }
  return false;
}

// The repository of an image reference: before "@", without a tag after the last "/".
std::string image_repository(std::string_view image) {
  // The digest goes first because it holds a colon of its own, as in "@sha256:...", which the tag
  // search below would otherwise find.
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto colon = image.rfind(':');
  const auto slash = image.rfind('/');
  // A colon before the last slash is a registry port, not a tag: "reg:5000/vllm" stays whole,
  // while "reg:5000/vllm:v1" loses only ":v1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    image = image.substr(0, colon);
  }
  return text::to_lower_ascii(image);
}

}  // namespace

// Arrays are joined with commas by recursion, so nesting is flattened: [1,[2,3]] gives "1,2,3".
// Strings come out without quotes, and an object gives a fixed text that carries none of its
// contents.
std::string json_value_cli_text(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::uint64:
      return std::to_string(v.get_uint64());
    case bj::kind::double_:
      return json::to_compact(v);
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        out += json_value_cli_text(e);
      }
      return out;
    }
    case bj::kind::object:
      return "[object Object]";
  }
  return {};
}

RenderedArgs render_engine_args(const ArgsMap& map, const bj::object& recipe_params,
                                const std::optional<std::string>& fixed_args,
                                const ArgFacts& facts) {
  RenderedArgs out;
  for (const auto& [key, mapping] : map) {
    auto value = mapping_value(key, mapping, recipe_params, facts);
    if (!value) continue;
    // Tested before the booleans, so a variable receives its value as text: false with "env:FOO"
    // gives FOO the value "false", where a plain flag would be dropped or replaced by its negative
    // form.
    if (std::string_view(mapping.flag).starts_with("env:")) {
      out.env.emplace_back(mapping.flag.substr(4), json_value_cli_text(*value));
    } else if (value->is_bool() && value->get_bool()) {
      out.args.push_back(mapping.flag);
    } else if (!(value->is_bool() && !value->get_bool())) {
      // Flag and value are pushed as two separate arguments, which is one of the two forms
      // apply_vram_scaling recognises.
      out.args.push_back(mapping.flag);
      out.args.push_back(json_value_cli_text(*value));
    } else if (mapping.negative_flag) {
      out.args.push_back(*mapping.negative_flag);
    }
  }

  bj::array unmapped;
  for (const auto& kv : recipe_params) {
    if (kv.value().is_null()) continue;
    // Only the key is compared, so a parameter whose entry takes its value from elsewhere, such as
    // kFixed, counts as mapped and is not logged.
    const bool mapped = std::any_of(map.begin(), map.end(),
                                    [&](const auto& entry) { return entry.first == kv.key(); });
    if (!mapped) unmapped.emplace_back(kv.key());
  }
  if (!unmapped.empty()) {
    log::warn(kArgsMapLog, "recipe params without an args_map entry were not emitted",
              {{"params", json::to_compact(unmapped)}});
  }

  // Fixed arguments come after all mapped ones. Blank lines and lines starting with # are skipped,
  // but a # further along a line is kept as an ordinary word.
  if (fixed_args) {
    std::string_view rest = *fixed_args;
    for (;;) {
      const auto nl = rest.find('\n');
      const std::string_view line = text::trim(rest.substr(0, nl));
      if (!line.empty() && !line.starts_with('#')) {
        for (auto& word : words_of(line)) out.args.push_back(std::move(word));
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

// The whole text must be a number above 0 and at most 1; "0.9x" or "90" gives nullopt, and the
// caller then leaves the argument untouched.
std::optional<std::string> scale_memory_fraction_arg(double scale, std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts "nan", which would slip through both comparisons, so the finite test
  // is needed.
  if (!std::isfinite(v) || v <= 0 || v > 1) return std::nullopt;
  // Rounded to three decimals: 0.9 at a scale of 0.75 gives 0.675.
  const double r = std::round(v * scale * 1000.0) / 1000.0;  // halves away from zero
  char buf[64];
  auto [out_end, out_ec] = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  if (out_ec != std::errc()) return std::nullopt;
  return std::string(buf, out_end);
}

void apply_vram_scaling(std::vector<std::string>& args, const std::optional<VramClass>& vram) {
  if (!vram) return;
  const double physical = vram->physical_per_gpu_gb;
  const double reserved = vram->reserved_per_gpu_gb;
  if (!std::isfinite(physical) || !std::isfinite(reserved)) return;
  // Keeps the scale strictly between 0 and 1 and the divisor above zero. With 24 GB physical and 6
  // GB reserved the scale is 18 / 24 = 0.75.
  if (!(reserved > 0 && reserved < physical)) return;
  const double scale = (physical - reserved) / physical;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    const auto eq = arg.find('=');
    // Handles the --flag=value form; the text up to and including the equals sign is kept and only
    // the number is replaced.
    if (eq != std::string::npos && eq > 0 && is_memory_fraction_flag(arg.substr(0, eq))) {
      if (auto t = scale_memory_fraction_arg(scale, std::string_view(arg).substr(eq + 1))) {
        args[i] = arg.substr(0, eq + 1) + *t;
      }
      i += 1;
    } else if (is_memory_fraction_flag(arg) && i + 1 < args.size()) {
      if (auto t = scale_memory_fraction_arg(scale, args[i + 1])) args[i + 1] = *t;
      // Steps over the value as well, so it is never examined as a flag itself. A memory flag that
      // is the last argument has no value and falls to the branch below.
      i += 2;
    } else {
      i += 1;
    }
  }
}

// A missing health check and one that does not decode both lead to the default path.
std::string engine_health_path(const std::optional<EmbeddedJson>& health_check) {
  if (health_check) {
    if (auto config = decode_health_check(health_check->text)) return config->path;
  }
  return "/health";
}

std::vector<std::string> engine_entrypoint(const std::optional<std::string>& process_command) {
  if (!process_command) return {};
  return words_of(*process_command);
}

// Case is ignored, and a family matches the engine name, the whole repository or one complete path
// segment. For "reg:5000/vllm/server:v1", "vllm" and "server" match, but "serv" and "vllm/server"
// do not.
bool engine_family_matches(std::string_view family, std::string_view engine_name,
                           std::string_view image) {
  if (family == "*") return true;
  const std::string wanted = text::to_lower_ascii(family);
  if (wanted == text::to_lower_ascii(engine_name)) return true;
  const std::string repository = image_repository(image);
  if (wanted == repository) return true;
  std::string_view rest = repository;
  for (;;) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == wanted) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::vector<std::string> build_engine_env(const std::string& hf_home, const EnvPairs& mapped_env,
                                          const LaunchEngine& engine,
                                          const std::vector<EnginePolicyAction>& actions,
                                          const std::optional<VramClass>& vram,
                                          EngineRuntimeKind runtime) {
  std::vector<std::string> env = {"HF_HOME=" + hf_home, "HF_HUB_OFFLINE=1",
                                  "TRANSFORMERS_OFFLINE=1"};
  for (const auto& [name, value] : mapped_env) env.push_back(name + "=" + value);
  const std::string engine_name = engine.name.value_or("");
  for (const auto& action : actions) {
    const auto& order = action.cuda_device_order;
    const bool runtime_listed =
        std::find(order.runtimes.begin(), order.runtimes.end(), runtime) != order.runtimes.end();
    const bool family_listed = std::any_of(
        order.engine_families.begin(), order.engine_families.end(),
        [&](const auto& f) { return engine_family_matches(f, engine_name, engine.docker_image); });
    // An action applies only when it lists both the runtime and a matching family; an empty list
    // on either side matches nothing.
    if (!runtime_listed || !family_listed) continue;
    // Earlier settings are erased before the new one is added, so the list holds a single
    // CUDA_DEVICE_ORDER even when the mapped environment set one or several actions apply.
    std::erase_if(env, [](const std::string& item) {
      return std::string_view(item).starts_with("CUDA_DEVICE_ORDER=");
    });
    env.emplace_back("CUDA_DEVICE_ORDER=PCI_BUS_ID");
  }
  // This is a substring search over name and image together, looser than engine_family_matches: an
  // image called "my-ollama-build" counts too.
  const std::string signature = text::to_lower_ascii(engine_name + " " + engine.docker_image);
  if (vram && vram->reserved_per_gpu_gb > 0 && signature.find("ollama") != std::string::npos) {
    // The reservation is counted in units of 2^30 bytes: 1.5 becomes 1610612736.
    const double bytes = std::round(vram->reserved_per_gpu_gb * 1073741824.0);
    env.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={}", static_cast<std::uint64_t>(bytes)));
  }
  return env;
}

}  // namespace zorv::staging
