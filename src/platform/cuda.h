// Our own declarations of the few CUDA driver entry points the worker calls, and the two ways it
// loads them from "libcuda.so.1" at run time: a bandwidth table opened afresh for each measurement
// and closed at its end, and the stress table opened once per process and kept. Nothing is linked
// at build time: a host without the NVIDIA driver still runs the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorv::cuda {

// CUresult: 0 is success.
using Result = int;
inline constexpr Result kSuccess = 0;

using Device = int;  // CUdevice
struct ContextOpaque;
using Context = ContextOpaque*;  // CUcontext
struct ModuleOpaque;
using Module = ModuleOpaque*;  // CUmodule
struct FunctionOpaque;
using Function = FunctionOpaque*;  // CUfunction
struct StreamOpaque;
using Stream = StreamOpaque*;          // CUstream; null is the default stream
using DevicePtr = unsigned long long;  // CUdeviceptr

struct Uuid {  // CUuuid
  unsigned char bytes[16];
};

// CUjit_option values passed to cuModuleLoadDataEx.
using JitOption = int;
inline constexpr JitOption kJitErrorLogBuffer = 5;
inline constexpr JitOption kJitErrorLogBufferSizeBytes = 6;
// CUlimit values.
using Limit = int;
inline constexpr Limit kLimitStackSize = 0;
inline constexpr Limit kLimitPrintfFifoSize = 1;
inline constexpr Limit kLimitMallocHeapSize = 2;
// CUdevice_attribute: the multiprocessor count.
inline constexpr int kAttributeMultiprocessorCount = 16;

// Signatures of the entry points, by their exported names.
using cuInit_t = Result (*)(unsigned flags);
using cuDeviceGetCount_t = Result (*)(int* count);
using cuDeviceGet_t = Result (*)(Device* device, int ordinal);
using cuDeviceGetPCIBusId_t = Result (*)(char* bus_id, int len, Device device);
using cuDeviceGetUuid_t = Result (*)(Uuid* uuid, Device device);
using cuDeviceGetAttribute_t = Result (*)(int* value, int attribute, Device device);
using cuGetErrorString_t = Result (*)(Result error, const char** text);
using cuDevicePrimaryCtxRetain_t = Result (*)(Context* ctx, Device device);
using cuDevicePrimaryCtxRelease_t = Result (*)(Device device);
using cuCtxSetCurrent_t = Result (*)(Context ctx);
using cuCtxSynchronize_t = Result (*)();
using cuCtxSetLimit_t = Result (*)(Limit limit, std::size_t value);
using cuMemGetInfo_t = Result (*)(std::size_t* free, std::size_t* total);
using cuMemAlloc_t = Result (*)(DevicePtr* ptr, std::size_t bytes);
using cuMemAllocHost_t = Result (*)(void** ptr, std::size_t bytes);
using cuMemFree_t = Result (*)(DevicePtr ptr);
using cuMemFreeHost_t = Result (*)(void* ptr);
using cuMemsetD32_t = Result (*)(DevicePtr ptr, unsigned value, std::size_t count);
using cuMemcpyHtoD_t = Result (*)(DevicePtr dst, const void* src, std::size_t bytes);
using cuMemcpyDtoH_t = Result (*)(void* dst, DevicePtr src, std::size_t bytes);
using cuModuleLoadDataEx_t = Result (*)(Module* module, const void* image, unsigned num_options,
                                        JitOption* options, void** option_values);
using cuModuleUnload_t = Result (*)(Module module);
using cuModuleGetFunction_t = Result (*)(Function* fn, Module module, const char* name);
using cuLaunchKernel_t = Result (*)(Function fn, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                                    unsigned block_x, unsigned block_y, unsigned block_z,
                                    unsigned shared_bytes, Stream stream, void** params,
                                    void** extra);

// The library file the worker opens.
inline constexpr const char* kLibraryName = "libcuda.so.1";

// An open driver library; closed on destruction.
class DriverLibrary {
 public:
  // Fails with "CUDA driver library (libcuda.so.1) not available: " and the loader's text.
  static std::expected<std::unique_ptr<DriverLibrary>, std::string> open(const std::string& file);
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;

  // The entry point `name`, or "libcuda missing <name>: <loader's text>".
  std::expected<void*, std::string> symbol(const char* name) const;

 private:
  explicit DriverLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// The bandwidth probe's table: every entry is required.
struct BandwidthApi {
  std::unique_ptr<DriverLibrary> library;
  cuInit_t cuInit = nullptr;
  cuDeviceGetCount_t cuDeviceGetCount = nullptr;
  cuDeviceGet_t cuDeviceGet = nullptr;
  cuDeviceGetPCIBusId_t cuDeviceGetPCIBusId = nullptr;
  cuDevicePrimaryCtxRetain_t cuDevicePrimaryCtxRetain = nullptr;
  cuDevicePrimaryCtxRelease_t cuDevicePrimaryCtxRelease = nullptr;
  cuCtxSetCurrent_t cuCtxSetCurrent = nullptr;
  cuCtxSynchronize_t cuCtxSynchronize = nullptr;
  cuMemAlloc_t cuMemAlloc = nullptr;
  cuMemAllocHost_t cuMemAllocHost = nullptr;
  cuMemFree_t cuMemFree = nullptr;
  cuMemFreeHost_t cuMemFreeHost = nullptr;
  cuMemcpyHtoD_t cuMemcpyHtoD = nullptr;
  cuMemcpyDtoH_t cuMemcpyDtoH = nullptr;
};

// Opens `file` and resolves the fourteen entry points; the library is closed again on failure.
std::expected<BandwidthApi, std::string> load_cuda_bandwidth_api(
    const std::string& file = kLibraryName);

// The stress table, initialised (cuInit(0)) when loaded.
struct CudaTortureApi {
  std::unique_ptr<DriverLibrary> library;
  cuDeviceGetUuid_t cuDeviceGetUuid = nullptr;    // the _v2 entry when the driver has it
  cuGetErrorString_t cuGetErrorString = nullptr;  // optional
  cuInit_t cuInit = nullptr;
  cuDeviceGetCount_t cuDeviceGetCount = nullptr;
  cuDeviceGet_t cuDeviceGet = nullptr;
  cuDeviceGetAttribute_t cuDeviceGetAttribute = nullptr;
  cuDevicePrimaryCtxRetain_t cuDevicePrimaryCtxRetain = nullptr;
  cuDevicePrimaryCtxRelease_t cuDevicePrimaryCtxRelease = nullptr;
  cuCtxSetCurrent_t cuCtxSetCurrent = nullptr;
  cuCtxSynchronize_t cuCtxSynchronize = nullptr;
  cuCtxSetLimit_t cuCtxSetLimit = nullptr;
  cuMemGetInfo_t cuMemGetInfo = nullptr;
  cuMemAlloc_t cuMemAlloc = nullptr;
  cuMemFree_t cuMemFree = nullptr;
  cuMemsetD32_t cuMemsetD32 = nullptr;
  cuMemcpyDtoH_t cuMemcpyDtoH = nullptr;
  cuModuleLoadDataEx_t cuModuleLoadDataEx = nullptr;
  cuModuleUnload_t cuModuleUnload = nullptr;
  cuModuleGetFunction_t cuModuleGetFunction = nullptr;
  cuLaunchKernel_t cuLaunchKernel = nullptr;

  // "<step> failed (CUresult <code>[: <driver's text>])"; a non-success code only.
  std::string check_text(const char* step, Result code) const;
};

// Opens `file`, resolves the stress table and initialises the driver once; the first caller does
// the work, later and concurrent callers share its outcome, a failure included (never retried).
class CudaTortureLoader {
 public:
  explicit CudaTortureLoader(std::string file = kLibraryName) : file_(std::move(file)) {}
  // The instance over "libcuda.so.1" that the worker uses.
  static CudaTortureLoader& process_wide();

  std::expected<const CudaTortureApi*, std::string> get();

 private:
  std::string file_;
  std::once_flag once_;
  std::optional<CudaTortureApi> api_;
  std::string error_;
};

// The bandwidth probe's form: "<step> failed (CUresult <code>)".
std::string bandwidth_check_text(const char* step, Result code);

}  // namespace zorv::cuda
