// The fake CUDA driver (tests/fakes/cuda) driven by a scenario file, with its simulated time
// routed into a manual clock and its live state reachable through its control entry points.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/time/time.h"
#include "support/test_support.h"

namespace zorv::test {

inline std::string fake_cuda_path(const std::string& variant = "") {
  std::string dir = ZORV_BINARY_DIR "/tests/fakes/cuda";
  if (!variant.empty()) dir += "/" + variant;
  return dir + "/libcuda.so.1";
}

struct FakeCudaHeld {
  int device_allocations = 0;
  int host_allocations = 0;
  int contexts = 0;
  int modules = 0;
  bool operator==(const FakeCudaHeld&) const = default;
};

class FakeCuda {
 public:
  // `clock`, when given, receives every simulated duration of the fake.
  explicit FakeCuda(const std::string& scenario, time::ManualClock* clock = nullptr,
                    const std::string& variant = "")
      : path_(fake_cuda_path(variant)),
        scenario_env_("ZORV_FAKE_CUDA_SCENARIO", dir_.write("cuda.json", scenario).string()) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ == nullptr) return;
    clock_ = clock;
    auto set_hook = reinterpret_cast<void (*)(void (*)(unsigned long long))>(
        dlsym(handle_, "zorv_fake_cuda_set_clock_hook"));
    set_hook(clock != nullptr ? &FakeCuda::advance : nullptr);
  }
  ~FakeCuda() {
    if (handle_ == nullptr) return;
    auto set_hook = reinterpret_cast<void (*)(void (*)(unsigned long long))>(
        dlsym(handle_, "zorv_fake_cuda_set_clock_hook"));
    set_hook(nullptr);
    clock_ = nullptr;
    dlclose(handle_);
  }
  FakeCuda(const FakeCuda&) = delete;
  FakeCuda& operator=(const FakeCuda&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the scenario; the fake reads it at its next cuInit.
  void rewrite(const std::string& scenario) { dir_.write("cuda.json", scenario); }

  // Merges a JSON object into the running fake's scenario.
  void control(const std::string& patch) {
    reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "zorv_fake_cuda_control"))(
        patch.c_str());
  }

  FakeCudaHeld held() const {
    FakeCudaHeld h;
    reinterpret_cast<void (*)(int*, int*, int*, int*)>(dlsym(handle_, "zorv_fake_cuda_stats"))(
        &h.device_allocations, &h.host_allocations, &h.contexts, &h.modules);
    return h;
  }

 private:
  static void advance(unsigned long long ns) {
    if (clock_ != nullptr) clock_->advance(std::chrono::nanoseconds(ns));
  }

  static inline time::ManualClock* clock_ = nullptr;
  TempDir dir_;
  std::string path_;
  ScopedEnv scenario_env_;
  void* handle_ = nullptr;
};

}  // namespace zorv::test
