/*
 * Finds one GPU by its UUID, sets it up through the CUDA driver and puts load on it: memory passes
 * that fill and check chunks of video memory, and a compute burn whose launches tune their own
 * length. open_cuda_session stores each resource in the session as soon as it is acquired, so an
 * early return leaves cleanup to the destructor. The two load methods share the loaded kernels and
 * the SM count. They rely on the context made current on the opening thread, so a session has to
 * be used and destroyed on that thread.
 */
#include "gpu/cuda_stress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "common/text/text.h"

namespace zorv::gpu {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kReservedBytes = 512 * kMiB;
// Halving the 1024 MiB limit gives 512, 256, 128 and then exactly 64, which is where the
// allocation loop in open_cuda_session stops retrying.
constexpr std::uint64_t kMinChunkBytes = 64 * kMiB;
constexpr std::uint64_t kMaxChunkBytes = 1024 * kMiB;
constexpr unsigned kStressBlockThreads = 256;
constexpr std::size_t kJitLogBytes = 4096;

constexpr char kStressPtx[] =
#include "gpu/stress_kernels_ptx.inc"
    ;

// The driver's log: the whole buffer as UTF-8 (invalid bytes replaced), trailing NULs removed,
// white space trimmed.
std::string jit_log_text(const char* buffer, std::size_t size) {
  std::string_view raw(buffer, size);
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out;
  std::size_t i = 0;
  // Each step copies one whole sequence or replaces one byte. For E2 82 41, the lead byte asks for
  // three bytes but 41 is no continuation, so E2 becomes U+FFFD; 82 cannot lead and becomes
  // another; 41 is then copied as "A".
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The length test has to come before the loop: it keeps raw[i + k] inside the buffer when the
    // log was cut in the middle of a character.
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      i += 1;
    }
  }
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

// The array ends in a NUL, which the view leaves out.
std::string_view stress_kernels_ptx() { return {kStressPtx, sizeof kStressPtx - 1}; }

std::string format_cuda_uuid(const cuda::Uuid& uuid) {
  std::string out = "GPU-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid.bytes[i]);
  }
  return out;
}

std::expected<void, std::string> TortureSession::check(const char* step, cuda::Result code) const {
  if (code == cuda::kSuccess) return {};
  return std::unexpected(api_.check_text(step, code));
}

// Works on a half-built session, because a zero or null member means the resource was never
// acquired. Memory and module belong to the context, so they go before the context is released.
// The driver's results are dropped, since a destructor has no way to report them.
TortureSession::~TortureSession() {
  for (const auto& [ptr, size] : chunks_) api_.cuMemFree(ptr);
  if (mismatch_counter_ != 0) api_.cuMemFree(mismatch_counter_);
  if (burn_buffer_ != 0) api_.cuMemFree(burn_buffer_);
  if (module_ != nullptr) api_.cuModuleUnload(module_);
  if (context_retained_) api_.cuDevicePrimaryCtxRelease(device_);
}

std::uint64_t TortureSession::tested_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [ptr, size] : chunks_) sum += size;
  return sum;
}

// Queues a fill of all chunks and then a check of all chunks, so a chunk is read back after the
// later ones have been written too. The launches share the default stream, which runs them in
// order; the host waits once at the end.
std::expected<std::uint64_t, std::string> TortureSession::memory_pass(std::uint32_t mode,
                                                                      std::uint32_t pattern) {
  // Clears the 8-byte counter as two 32-bit words. Without this, mismatches of an earlier pass
  // could be counted again.
  if (auto r = check("cuMemsetD32", api_.cuMemsetD32(mismatch_counter_, 0, 2)); !r) {
    return std::unexpected(r.error());
  }
  const unsigned grid = sm_count_ * 16;
  for (cuda::Function kernel : {fill_, check_}) {
    // The base counts 32-bit words and restarts for each kernel, so fill and check get the same
    // position for the same chunk. After a first chunk of 1024 MiB, the second starts at word
    // 268435456.
    std::uint64_t base = 0;
    for (const auto& [ptr, size] : chunks_) {
      cuda::DevicePtr buf = ptr;
      std::uint64_t n = size / 4;
      std::uint64_t chunk_base = base;
      std::uint32_t pat = pattern;
      std::uint32_t md = mode;
      cuda::DevicePtr errors = mismatch_counter_;
      void* params[] = {&buf, &n, &chunk_base, &pat, &md, &errors};
      if (auto r =
              check("cuLaunchKernel", api_.cuLaunchKernel(kernel, grid, 1, 1, kStressBlockThreads,
                                                          1, 1, 0, nullptr, params, nullptr));
          !r) {
        return std::unexpected(r.error());
      }
      base += n;
    }
  }
  // Launches return before the kernels finish, so a fault inside a kernel can first show up here.
  // The counter is final once this succeeds.
  if (auto r = check("cuCtxSynchronize", api_.cuCtxSynchronize()); !r) {
    return std::unexpected(r.error());
  }
  std::uint64_t mismatches = 0;
  if (auto r = check("cuMemcpyDtoH",
                     api_.cuMemcpyDtoH(&mismatches, mismatch_counter_, sizeof mismatches));
      !r) {
    return std::unexpected(r.error());
  }
  return mismatches;
}

// The iteration count lives in the session, so a later call starts from the tuned value. A budget
// of zero launches nothing and succeeds.
std::expected<void, std::string> TortureSession::compute_burn(time::Clock::duration budget) {
  const auto started = time::Clock::now();
  while (time::Clock::now() - started < budget) {
    const auto launch_at = time::Clock::now();
    cuda::DevicePtr out = burn_buffer_;
    std::uint32_t iters = burn_iterations_;
    void* params[] = {&out, &iters};
    if (auto r = check("cuLaunchKernel",
                       api_.cuLaunchKernel(burn_, sm_count_ * 8, 1, 1, kStressBlockThreads, 1, 1, 0,
                                           nullptr, params, nullptr));
        !r) {
      return r;
    }
    if (auto r = check("cuCtxSynchronize", api_.cuCtxSynchronize()); !r) return r;
    const double t = std::chrono::duration<double>(time::Clock::now() - launch_at).count();
    // Scales the next launch by 50 ms over the measured time, at most fourfold either way. With
    // 256 iterations, 10 ms gives a factor of 5, cut to 4, so 1024 follow; 100 ms gives 0.5, so
    // 128 follow. The 1e-6 floor avoids dividing by zero.
    const double factor = std::clamp(0.05 / std::max(t, 1e-6), 0.25, 4.0);
    const double next = std::round(static_cast<double>(burn_iterations_) * factor);
    // The lower bound of 1 matters: a count of 0 would stay 0 whatever the factor.
    burn_iterations_ =
        static_cast<std::uint32_t>(std::clamp(next, 1.0, static_cast<double>(kBurnMaxIterations)));
  }
  return {};
}

std::expected<std::unique_ptr<TortureSession>, std::string> open_cuda_session(
    const std::string& uuid, bool burn_in, cuda::CudaTortureLoader& loader) {
  auto loaded = loader.get();
  if (!loaded) return std::unexpected(loaded.error());
  const cuda::CudaTortureApi& api = **loaded;
  // The session releases whatever it holds when it goes, on every failure below.
  std::unique_ptr<TortureSession> s(new TortureSession(api));

  int count = 0;
  if (auto r = s->check("cuDeviceGetCount", api.cuDeviceGetCount(&count)); !r) {
    return std::unexpected(r.error());
  }
  bool found = false;
  // A device that cannot be opened or has no readable UUID is passed over, so one bad GPU does not
  // block the others.
  for (int ordinal = 0; ordinal < std::max(count, 0) && !found; ++ordinal) {
    cuda::Device device = 0;
    if (api.cuDeviceGet(&device, ordinal) != cuda::kSuccess) continue;
    cuda::Uuid id{};
    if (api.cuDeviceGetUuid(&id, device) != cuda::kSuccess) continue;
    if (text::iequals(format_cuda_uuid(id), uuid)) {
      s->device_ = device;
      found = true;
    }
  }
  if (!found) return std::unexpected("no CUDA device matches " + uuid);

  cuda::Context ctx = nullptr;
  if (auto r = s->check("cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain(&ctx, s->device_));
      !r) {
    return std::unexpected(r.error());
  }
  // Set only after the retain succeeded; otherwise the destructor would release a reference that
  // was not taken.
  s->context_retained_ = true;
  if (auto r = s->check("cuCtxSetCurrent", api.cuCtxSetCurrent(ctx)); !r) {
    return std::unexpected(r.error());
  }
  // The results are ignored, so a refused limit does not fail the opening.
  api.cuCtxSetLimit(cuda::kLimitStackSize, 256);
  api.cuCtxSetLimit(cuda::kLimitPrintfFifoSize, 4096);
  api.cuCtxSetLimit(cuda::kLimitMallocHeapSize, 4096);

  std::vector<char> log(kJitLogBytes, '\0');
  cuda::JitOption options[] = {cuda::kJitErrorLogBuffer, cuda::kJitErrorLogBufferSizeBytes};
  // The driver takes the size as a number carried in the pointer slot, not as the address of one.
  void* values[] = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(kJitLogBytes))};
  if (auto r = s->check("cuModuleLoadDataEx",
                        api.cuModuleLoadDataEx(&s->module_, kStressPtx, 2, options, values));
      !r) {
    // Reset so that the destructor does not unload a module that failed to load.
    s->module_ = nullptr;
    return std::unexpected(r.error() + ": " + jit_log_text(log.data(), log.size()));
  }
  for (auto [fn, name] : {std::pair{&s->fill_, "zorv_fill"}, std::pair{&s->check_, "zorv_check"},
                          std::pair{&s->burn_, "zorv_burn"}}) {
    if (auto r = s->check("cuModuleGetFunction", api.cuModuleGetFunction(fn, s->module_, name));
        !r) {
      return std::unexpected(r.error());
    }
  }
  int sms = 0;
  if (auto r =
          s->check("cuDeviceGetAttribute",
                   api.cuDeviceGetAttribute(&sms, cuda::kAttributeMultiprocessorCount, s->device_));
      !r) {
    return std::unexpected(r.error());
  }
  // At least 1, so that launch grids and the burn buffer are never empty.
  s->sm_count_ = static_cast<std::uint32_t>(std::max(sms, 1));
  // The buffer takes 8 KiB per SM, so this refuses a burn-in from 32768 SMs on, where it would
  // reach 256 MiB.
  if (burn_in && std::uint64_t{s->sm_count_} * 8 >= 262144) {
    return std::unexpected(std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));
  }
  // compute_burn launches 8 blocks of 256 threads per SM, so 1024 bytes a block leave 4 bytes for
  // each thread. Grid and size have to change together.
  const std::size_t burn_bytes = std::size_t{s->sm_count_} * 8 * 1024;
  if (auto r = s->check("cuMemAlloc", api.cuMemAlloc(&s->burn_buffer_, burn_bytes)); !r) {
    s->burn_buffer_ = 0;
    return std::unexpected(r.error());
  }
  if (auto r = s->check("cuMemAlloc", api.cuMemAlloc(&s->mismatch_counter_, 8)); !r) {
    s->mismatch_counter_ = 0;
    return std::unexpected(r.error());
  }
  // A burn-in session has no chunks, so memory_pass on it would launch no kernel and answer 0.
  if (burn_in) return s;

  std::size_t free = 0;
  std::size_t total = 0;
  if (auto r = s->check("cuMemGetInfo", api.cuMemGetInfo(&free, &total)); !r) {
    return std::unexpected(r.error());
  }
  // Comparing first keeps the unsigned subtraction from wrapping. 8000 MiB free gives 7488 to
  // test; 575 MiB gives 63, below the smallest chunk, and fails.
  const std::uint64_t testable =
      free > kReservedBytes ? (std::uint64_t{free} - kReservedBytes) / kMiB * kMiB : 0;
  if (testable < kMinChunkBytes) {
    return std::unexpected(
        fmt::format("only {} MiB of VRAM free — too little to test", std::uint64_t{free} / kMiB));
  }
  std::uint64_t remaining = testable;
  std::uint64_t limit = kMaxChunkBytes;
  std::string last_error;
  // A refused size halves the limit for the rest of the loop and tries again. Unhindered, 2100 MiB
  // becomes two chunks of 1024, and the last 52 MiB stay untested.
  while (remaining >= kMinChunkBytes) {
    const std::uint64_t size = std::min(remaining, limit);
    cuda::DevicePtr ptr = 0;
    if (auto r = s->check("cuMemAlloc", api.cuMemAlloc(&ptr, size)); !r) {
      last_error = r.error();
      if (limit > kMinChunkBytes) {
        limit /= 2;
        continue;
      }
      break;
    }
    s->chunks_.emplace_back(ptr, size);
    remaining -= size;
  }
  // Running out after some chunks is accepted; having none fails with the driver's last message.
  if (s->chunks_.empty()) return std::unexpected(last_error);
  return s;
}

}  // namespace zorv::gpu
