// Shared by the GPU and hardware-control tests: the fake NVML library driven by a scenario, and a
// strict JSON comparison (key order, integer vs float) against hand-written goldens.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "support/test_support.h"

namespace zorv::test {

inline std::string fake_nvml_dir(const std::string& variant = "") {
  std::string dir = ZORV_BINARY_DIR "/tests/fakes/nvml";
  if (!variant.empty()) dir += "/" + variant;
  return dir;
}
inline std::string fake_nvml_path(const std::string& variant = "") {
  return fake_nvml_dir(variant) + "/libnvidia-ml.so.1";
}

// A scenario file and a write log in a temp dir, named to the fake through the environment for
// the fixture's lifetime.
class FakeNvml {
 public:
  explicit FakeNvml(const std::string& scenario)
      : scenario_path_(dir_.write("scenario.json", scenario)),
        writes_path_(dir_ / "writes.jsonl"),
        scenario_env_("ZORV_FAKE_NVML_SCENARIO", scenario_path_.string()),
        writes_env_("ZORV_FAKE_NVML_WRITES", writes_path_.string()) {}

  // Loads the fake through the worker's loader. No second memory handle unless asked for.
  std::shared_ptr<gpu::NvmlGpuBackend> load(const std::string& variant = "",
                                            std::vector<std::string> memory_names = {}) {
    memory_.push_back(std::make_unique<gpu::MemoryInfoHandle>(std::move(memory_names)));
    return gpu::NvmlGpuBackend::load(fake_nvml_path(variant), memory_.back().get());
  }

  // Replaces the scenario; the fake reads it at its next nvmlInit_v2.
  void rewrite(const std::string& scenario) { dir_.write("scenario.json", scenario); }

  // Every write call the fake saw, one parsed JSON object per call.
  boost::json::array writes() const {
    boost::json::array out;
    if (!std::filesystem::exists(writes_path_)) return out;
    std::istringstream in(read_file(writes_path_));
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path scenario_path_;
  std::filesystem::path writes_path_;
  ScopedEnv scenario_env_;
  ScopedEnv writes_env_;
  std::vector<std::unique_ptr<gpu::MemoryInfoHandle>> memory_;  // outlive every loaded backend
};

// Empty when equal; else where and how they differ. Objects compare in key order; integers
// (signed or not) compare by value, floats only with floats.
inline std::string json_diff(const boost::json::value& got, const boost::json::value& want,
                             const std::string& at = "$") {
  namespace json = boost::json;
  auto show = [](const json::value& v) { return json::serialize(v); };
  const bool got_int = got.is_int64() || got.is_uint64();
  const bool want_int = want.is_int64() || want.is_uint64();
  if (got_int && want_int) {
    const bool same =
        got.is_uint64() == want.is_uint64()
            ? got == want
            : (got.is_int64() ? got.get_int64() >= 0 &&
                                    static_cast<std::uint64_t>(got.get_int64()) == want.get_uint64()
                              : want.get_int64() >= 0 && static_cast<std::uint64_t>(
                                                             want.get_int64()) == got.get_uint64());
    return same ? "" : at + ": " + show(got) + " != " + show(want);
  }
  if (got.kind() != want.kind()) return at + ": " + show(got) + " != " + show(want) + " (kind)";
  if (got.is_object()) {
    const auto& g = got.get_object();
    const auto& w = want.get_object();
    auto gi = g.begin();
    auto wi = w.begin();
    for (; gi != g.end() && wi != w.end(); ++gi, ++wi) {
      if (gi->key() != wi->key()) {
        return at + ": key \"" + std::string(gi->key()) + "\" where \"" + std::string(wi->key()) +
               "\" was expected";
      }
      if (auto d = json_diff(gi->value(), wi->value(), at + "." + std::string(gi->key()));
          !d.empty()) {
        return d;
      }
    }
    if (gi != g.end()) return at + ": unexpected key \"" + std::string(gi->key()) + "\"";
    if (wi != w.end()) return at + ": missing key \"" + std::string(wi->key()) + "\"";
    return "";
  }
  if (got.is_array()) {
    const auto& g = got.get_array();
    const auto& w = want.get_array();
    if (g.size() != w.size()) {
      return at + ": " + std::to_string(g.size()) + " elements, expected " +
             std::to_string(w.size());
    }
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (auto d = json_diff(g[i], w[i], at + "[" + std::to_string(i) + "]"); !d.empty()) {
        return d;
      }
    }
    return "";
  }
  return got == want ? "" : at + ": " + show(got) + " != " + show(want);
}

#define EXPECT_JSON_EQ(got, golden) \
  EXPECT_EQ(::zorv::test::json_diff((got), boost::json::parse(golden)), "")

}  // namespace zorv::test
