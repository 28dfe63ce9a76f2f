// One GPU opened through the CUDA driver for stress testing: its primary context current on the
// opening thread, the stress kernels loaded, and (for a torture test) nearly all free video
// memory allocated in chunks. Owned by one thread and dropped there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time/time.h"
#include "platform/cuda.h"

namespace zorv::gpu {

inline constexpr std::uint32_t kBurnStartIterations = 256;
inline constexpr std::uint32_t kBurnMaxIterations = 4194304;

// The PTX of the three stress kernels, as the driver compiles it.
std::string_view stress_kernels_ptx();

// "GPU-" and the 16 bytes in lower-case hex, grouped 8-4-4-4-12.
std::string format_cuda_uuid(const cuda::Uuid& uuid);

class TortureSession {
 public:
  ~TortureSession();
  TortureSession(const TortureSession&) = delete;
  TortureSession& operator=(const TortureSession&) = delete;

  // The sum of the chunk sizes (0 for a burn-in session).
  std::uint64_t tested_bytes() const;
  // Fills every chunk, checks it, and answers the mismatching 32-bit words.
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode, std::uint32_t pattern);
  // Burn launches until `budget` has passed (checked between launches), each steered to 50 ms.
  std::expected<void, std::string> compute_burn(time::Clock::duration budget);

  std::uint32_t sm_count() const { return sm_count_; }
  std::uint32_t burn_iterations() const { return burn_iterations_; }
  const std::vector<std::pair<cuda::DevicePtr, std::uint64_t>>& memory_chunks() const {
    return chunks_;
  }

 private:
  friend std::expected<std::unique_ptr<TortureSession>, std::string> open_cuda_session(
      const std::string& uuid, bool burn_in, cuda::CudaTortureLoader& loader);
  explicit TortureSession(const cuda::CudaTortureApi& api) : api_(api) {}
  std::expected<void, std::string> check(const char* step, cuda::Result code) const;

  const cuda::CudaTortureApi& api_;
  cuda::Device device_ = 0;
  bool context_retained_ = false;
  cuda::Module module_ = nullptr;
  cuda::Function fill_ = nullptr;
  cuda::Function check_ = nullptr;
  cuda::Function burn_ = nullptr;
  std::uint32_t sm_count_ = 1;
  cuda::DevicePtr burn_buffer_ = 0;
  cuda::DevicePtr mismatch_counter_ = 0;
  std::vector<std::pair<cuda::DevicePtr, std::uint64_t>> chunks_;
  std::uint32_t burn_iterations_ = kBurnStartIterations;
};

// Blocking. Finds the device whose UUID matches `uuid` (ignoring letter case), makes its primary
// context current and prepares it; on failure everything acquired is released again.
std::expected<std::unique_ptr<TortureSession>, std::string> open_cuda_session(
    const std::string& uuid, bool burn_in,
    cuda::CudaTortureLoader& loader = cuda::CudaTortureLoader::process_wide());

}  // namespace zorv::gpu
