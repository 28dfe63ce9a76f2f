/*
 * Opens the CUDA driver at run time and turns its exported symbols into tables of typed function
 * pointers. DriverLibrary owns the dlopen handle and runs its dl calls under one lock, and
 * resolve_into casts a symbol to the type of its table slot. Both loaders fill a table first and
 * move the library into it last, so a failure on the way closes the library, and the pointers stay
 * valid only as long as the table that owns it. CudaTortureLoader keeps one such outcome for all
 * its callers.
 */
#include "platform/cuda.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace zorv::cuda {

namespace {

// dlerror() keeps one message per thread and any dl call overwrites it: one lock keeps each call
// paired with its own message.
std::mutex& cuda_loader_mutex() {
  // A function-local static is initialised on first use, thread-safely, so the lock works however
  // early a library is opened.
  static std::mutex m;
  return m;
}

// Fn is deduced from the slot, so nothing checks that `name` really has that signature; the caller
// must pair them correctly. On failure `out` is left as it was.
template <class Fn>
std::expected<void, std::string> resolve_into(const DriverLibrary& lib, const char* name, Fn& out) {
  auto sym = lib.symbol(name);
  if (!sym) return std::unexpected(sym.error());
  out = reinterpret_cast<Fn>(*sym);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<DriverLibrary>, std::string> DriverLibrary::open(
    const std::string& file) {
  std::lock_guard lock(cuda_loader_mutex());
  // Discards any older message, so that a later dlerror() speaks of this call.
  dlerror();
  // RTLD_NOW makes unresolved dependencies fail here instead of at a later driver call; RTLD_LOCAL
  // keeps the driver's symbols out of the global scope.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, because reading the message also clears it.
    const char* why = dlerror();
    return std::unexpected(
        fmt::format("CUDA driver library (libcuda.so.1) not available: {}",
                    why != nullptr ? why : fmt::format("{}: cannot open shared object", file)));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<DriverLibrary>(new DriverLibrary(handle));
}

DriverLibrary::~DriverLibrary() {
  std::lock_guard lock(cuda_loader_mutex());
  dlclose(handle_);
}

std::expected<void*, std::string> DriverLibrary::symbol(const char* name) const {
  std::lock_guard lock(cuda_loader_mutex());
  dlerror();
  void* sym = dlsym(handle_, name);
  // A null address counts as missing even without a loader message, since it could not be called;
  // the fallback text covers that case.
  if (sym == nullptr) {
    const char* why = dlerror();
    return std::unexpected(
        fmt::format("libcuda missing {}: {}", name, why != nullptr ? why : "undefined symbol"));
  }
  return sym;
}

// Only resolves the entry points. Unlike load_torture_api it does not call cuInit, which is left
// to the caller.
std::expected<BandwidthApi, std::string> load_cuda_bandwidth_api(const std::string& file) {
  auto lib = DriverLibrary::open(file);
  if (!lib) return std::unexpected(lib.error());
  BandwidthApi api;
  const DriverLibrary& l = **lib;
  // Holds the outcome of the last lookup made. The _v2 names are spelled out because CUDA's own
  // header maps plain names to them by macro, which a lookup by string does not see.
  std::expected<void, std::string> r;
  // Stops at the first missing entry point; `lib` closes the library on the way out.
  (r = resolve_into(l, "cuInit", api.cuInit)) &&
      (r = resolve_into(l, "cuDeviceGetCount", api.cuDeviceGetCount)) &&
      (r = resolve_into(l, "cuDeviceGet", api.cuDeviceGet)) &&
      (r = resolve_into(l, "cuDeviceGetPCIBusId", api.cuDeviceGetPCIBusId)) &&
      (r = resolve_into(l, "cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain)) &&
      (r = resolve_into(l, "cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease)) &&
      (r = resolve_into(l, "cuCtxSetCurrent", api.cuCtxSetCurrent)) &&
      (r = resolve_into(l, "cuCtxSynchronize", api.cuCtxSynchronize)) &&
      (r = resolve_into(l, "cuMemAlloc_v2", api.cuMemAlloc)) &&
      (r = resolve_into(l, "cuMemAllocHost_v2", api.cuMemAllocHost)) &&
      (r = resolve_into(l, "cuMemFree_v2", api.cuMemFree)) &&
      (r = resolve_into(l, "cuMemFreeHost", api.cuMemFreeHost)) &&
      (r = resolve_into(l, "cuMemcpyHtoD_v2", api.cuMemcpyHtoD)) &&
      (r = resolve_into(l, "cuMemcpyDtoH_v2", api.cuMemcpyDtoH));
  if (!r) return std::unexpected(r.error());
  api.library = std::move(*lib);
  return api;
}

std::string bandwidth_check_text(const char* step, Result code) {
  return fmt::format("{} failed (CUresult {})", step, code);
}

// For step "cuMemAlloc" and code 2 this gives "cuMemAlloc failed (CUresult 2: out of memory)", or
// the same without the text when the driver lacks cuGetErrorString or it fails.
std::string CudaTortureApi::check_text(const char* step, Result code) const {
  const char* text = nullptr;
  if (cuGetErrorString != nullptr && cuGetErrorString(code, &text) == kSuccess && text != nullptr) {
    return fmt::format("{} failed (CUresult {}: {})", step, code, text);
  }
  return fmt::format("{} failed (CUresult {})", step, code);
}

namespace {

std::expected<CudaTortureApi, std::string> load_torture_api(const std::string& file) {
  auto lib = DriverLibrary::open(file);
  if (!lib) return std::unexpected(lib.error());
  CudaTortureApi api;
  const DriverLibrary& l = **lib;
  // Both versions share one signature, so either fits the slot; only when both are missing does
  // loading fail.
  if (auto v2 = l.symbol("cuDeviceGetUuid_v2")) {
    api.cuDeviceGetUuid = reinterpret_cast<cuDeviceGetUuid_t>(*v2);
  } else if (auto r = resolve_into(l, "cuDeviceGetUuid", api.cuDeviceGetUuid); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = resolve_into(l, "cuInit", api.cuInit); !r) return std::unexpected(r.error());
  // Runs before cuGetErrorString is resolved, hence the bare number in the message.
  if (Result code = api.cuInit(0); code != kSuccess) {
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", code));
  }
  // Optional: a failed lookup is ignored and leaves the slot null, which check_text tests for.
  if (auto s = l.symbol("cuGetErrorString")) {
    api.cuGetErrorString = reinterpret_cast<cuGetErrorString_t>(*s);
  }
  std::expected<void, std::string> r;
  (r = resolve_into(l, "cuDeviceGetCount", api.cuDeviceGetCount)) &&
      (r = resolve_into(l, "cuDeviceGet", api.cuDeviceGet)) &&
      (r = resolve_into(l, "cuDeviceGetAttribute", api.cuDeviceGetAttribute)) &&
      (r = resolve_into(l, "cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain)) &&
      (r = resolve_into(l, "cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease)) &&
      (r = resolve_into(l, "cuCtxSetCurrent", api.cuCtxSetCurrent)) &&
      (r = resolve_into(l, "cuCtxSynchronize", api.cuCtxSynchronize)) &&
      (r = resolve_into(l, "cuCtxSetLimit", api.cuCtxSetLimit)) &&
      (r = resolve_into(l, "cuMemGetInfo_v2", api.cuMemGetInfo)) &&
      (r = resolve_into(l, "cuMemAlloc_v2", api.cuMemAlloc)) &&
      (r = resolve_into(l, "cuMemFree_v2", api.cuMemFree)) &&
      (r = resolve_into(l, "cuMemsetD32_v2", api.cuMemsetD32)) &&
      (r = resolve_into(l, "cuMemcpyDtoH_v2", api.cuMemcpyDtoH)) &&
      (r = resolve_into(l, "cuModuleLoadDataEx", api.cuModuleLoadDataEx)) &&
      (r = resolve_into(l, "cuModuleUnload", api.cuModuleUnload)) &&
      (r = resolve_into(l, "cuModuleGetFunction", api.cuModuleGetFunction)) &&
      (r = resolve_into(l, "cuLaunchKernel", api.cuLaunchKernel));
  if (!r) return std::unexpected(r.error());
  api.library = std::move(*lib);
  return api;
}

}  // namespace

CudaTortureLoader& CudaTortureLoader::process_wide() {
  // Never destroyed: stress threads may still use the table while the process exits.
  static CudaTortureLoader* loader = new CudaTortureLoader(kLibraryName);
  return *loader;
}

std::expected<const CudaTortureApi*, std::string> CudaTortureLoader::get() {
  // A load failure is stored, not thrown, so the flag is set either way and there is no second
  // attempt. Concurrent callers block here until the first has finished.
  std::call_once(once_, [this] {
    auto api = load_torture_api(file_);
    if (api) {
      api_.emplace(std::move(*api));
    } else {
      error_ = std::move(api.error());
    }
  });
  // No lock is needed: neither member is written again after call_once returns. The pointer handed
  // out stays valid as long as this loader.
  if (!api_) return std::unexpected(error_);
  return &*api_;
}

}  // namespace zorv::cuda
