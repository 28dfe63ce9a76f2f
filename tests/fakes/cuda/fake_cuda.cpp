// A fake libcuda.so.1 for tests. Device memory is host memory; the three stress kernels are run
// on the host with the kernels' own formulas; copies and kernels take simulated time.
//
// Scenario: a JSON file named by ZORV_FAKE_CUDA_SCENARIO, read at every cuInit (every key
// optional):
// {
//   "init_return": 0,
//   "devices": [{"uuid": "GPU-<32 hex digits grouped 8-4-4-4-12>", "pci_bus_id": "0000:17:00.0",
//                "sm_count": 2, "free_mib": 600, "total_mib": 1024}],
//   "fail": {"cuMemcpyHtoD_v2": {"code": 700, "after": 2}},  // fails every call after `after`
//                                                           // successful ones (default 0)
//   "alloc_max_mib": 512,        // device allocations above this fail with 2 (out of memory)
//   "module_return": 218, "module_log": "ptxas fatal: ...",
//   "copy_ns": 25000000,         // simulated time of one copy
//   "kernel_ns": 0,              // simulated time of one fill or check launch
//   "burn_ns_per_iter": 0,       // simulated time of one burn iteration
//   "flip_words": 0              // the next check launch first flips bit 0 of this many words
// }
//
// Simulated time passes through the hook a test installs with zorv_fake_cuda_set_clock_hook (it
// advances the test's manual clock); without a hook the fake sleeps. zorv_fake_cuda_control merges
// a JSON object into the live scenario, and zorv_fake_cuda_stats reports what is allocated.
// Built in variants: ZORV_FAKE_CUDA_NO_UUID_V2 lacks cuDeviceGetUuid_v2,
// ZORV_FAKE_CUDA_NO_ERROR_STRING lacks cuGetErrorString.

#include <sys/mman.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cuda.h"

namespace {

namespace json = boost::json;
using namespace zorv::cuda;

// Codes the fake returns by name, numbered as in CUDA's own error enumeration so that a caller
// reads them as it would a driver's. 700 and 218 appear as plain numbers further down.
constexpr Result kErrorInvalidValue = 1;
constexpr Result kErrorOutOfMemory = 2;
constexpr Result kErrorNotInitialized = 3;
constexpr Result kErrorInvalidDevice = 101;
constexpr Result kErrorNotFound = 500;

// The one record behind the entry points. A typical call locks the mutex, asks `injected` whether
// to fail, checks its arguments against these maps, and then changes them. Calls that take
// simulated time leave the lock first and then go through `pass_time`.
struct State {
  std::mutex mutex;
  // Follows the last cuInit that got as far as reading a scenario: a later one with a non-zero
  // "init_return" clears it again.
  bool initialised = false;
  // Replaced whole by cuInit and patched by zorv_fake_cuda_control, so values are looked up at
  // each use and pointers into it hold only under the lock.
  json::object scenario;
  // Counts calls that got past `injected`, including those that then fail their own argument
  // checks.
  std::map<std::string, std::uint64_t> successes;  // per entry point, since cuInit
  // Start address to requested size. The order matters: the range checks search for the block
  // starting at or before an address. cuInit leaves the entries in place.
  std::map<std::uintptr_t, std::size_t> device_allocations;
  std::map<std::uintptr_t, std::size_t> host_allocations;
  std::map<Device, int> retained;  // primary context references
  int modules_loaded = 0;
  // One value for the whole process, not one per thread; cuMemGetInfo_v2 reads it to choose the
  // device.
  Device current = 0;  // the device of the current context
  // Read under the lock but called without it.
  void (*clock_hook)(unsigned long long) = nullptr;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may call in while the process exits
  return *s;
}

// Reads an integer member. Boost.JSON parses an integer as int64 when it fits and as uint64 above
// that, hence both branches. A missing member, a string or a floating number such as 2.0 gives the
// fallback; a negative integer wraps round to a huge value.
std::uint64_t scenario_u64(const json::object& o, const char* key, std::uint64_t fallback) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return static_cast<std::uint64_t>(v->get_int64());
  return fallback;
}

const json::array* devices(State& s) {
  const json::value* v = s.scenario.if_contains("devices");
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

// A device handle is its index in "devices". Null stands for a negative index, one past the end,
// or an entry that is not an object; callers turn that into an error or a default.
const json::object* device(State& s, Device d) {
  const json::array* list = devices(s);
  if (list == nullptr || d < 0 || static_cast<std::size_t>(d) >= list->size()) return nullptr;
  return (*list)[d].is_object() ? &(*list)[d].get_object() : nullptr;
}

// The injected failure of `name`, counting this call; 0 to go on. Lock held.
Result injected(State& s, const char* name) {
  // Until cuInit has succeeded, a call ends here with 3 and is not counted.
  if (!s.initialised && std::strcmp(name, "cuInit") != 0) return kErrorNotInitialized;
  const json::value* fail = s.scenario.if_contains("fail");
  if (fail != nullptr && fail->is_object()) {
    if (const json::value* f = fail->get_object().if_contains(name);
        f != nullptr && f->is_object()) {
      // With "after": 2 the first two calls see counts 0 and 1 and pass; the third sees 2 and
      // fails. A failed call does not raise the count, so later ones keep failing until the
      // scenario changes or cuInit clears the counts.
      if (s.successes[name] >= scenario_u64(f->get_object(), "after", 0)) {
        // 999 is the result when the entry names no "code".
        return static_cast<Result>(scenario_u64(f->get_object(), "code", 999));
      }
    }
  }
  ++s.successes[name];
  return kSuccess;
}

// Lets simulated time pass, without the lock.
void pass_time(std::uint64_t ns) {
  // A hook is not called for a zero step.
  if (ns == 0) return;
  void (*hook)(unsigned long long) = nullptr;
  {
    // The hook is copied out and the lock dropped before the call, because the mutex is not
    // recursive: a hook that called back into the fake would otherwise deadlock.
    std::lock_guard lock(state().mutex);
    hook = state().clock_hook;
  }
  if (hook != nullptr) {
    hook(ns);
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
}

// True when the bytes lie inside one allocation. `upper_bound` finds the first block starting
// after p, so the block before it is the sole candidate. For a block at 0x1000 of 0x100 bytes, p =
// 0x1080 with 0x80 bytes ends exactly at 0x1100 and passes; 0x81 bytes fail. A range spanning two
// neighbouring blocks fails too.
bool known_device_range(State& s, DevicePtr p, std::size_t bytes) {
  auto it = s.device_allocations.upper_bound(static_cast<std::uintptr_t>(p));
  if (it == s.device_allocations.begin()) return false;
  --it;
  return p >= it->first && p + bytes <= it->first + it->second;
}

// The same search over pinned host memory. Ordinary memory gives false, which cuMemcpyDtoH_v2 uses
// to tell the two kinds of destination apart.
bool known_host_range(State& s, const void* p, std::size_t bytes) {
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = s.host_allocations.upper_bound(addr);
  if (it == s.host_allocations.begin()) return false;
  --it;
  return addr >= it->first && addr + bytes <= it->first + it->second;
}

// The stress kernels' expected word (the same formula as the PTX).
std::uint32_t expected_word(std::uint64_t i, std::uint64_t base, std::uint32_t pattern,
                            std::uint32_t mode) {
  if (mode == 0) return pattern;
  // The word depends on the index plus `base`, so a check has to use the base of its fill. Below
  // 2^32 the high half is zero and the word is g ^ pattern. With i = 5 and base = 2^32, the halves
  // are 5 and 1, giving 5 ^ 0x9E3779B9 = 0x9E3779BC, then ^ pattern.
  const std::uint64_t g = i + base;
  return static_cast<std::uint32_t>(g) ^ (static_cast<std::uint32_t>(g >> 32) * 0x9E3779B9u) ^
         pattern;
}

// A kernel handle is the address of one of the three objects below: cuModuleGetFunction finds it
// by name and cuLaunchKernel compares the address.
struct FakeFunction {
  std::string name;
};
FakeFunction g_fill{"zorv_fill"};
FakeFunction g_check{"zorv_check"};
FakeFunction g_burn{"zorv_burn"};

}  // namespace

extern "C" {

// A null hook brings back real sleeping.
void zorv_fake_cuda_set_clock_hook(void (*hook)(unsigned long long)) {
  std::lock_guard lock(state().mutex);
  state().clock_hook = hook;
}

void zorv_fake_cuda_control(const char* patch) {
  json::value v = json::parse(patch);
  std::lock_guard lock(state().mutex);
  // The merge is one level deep: a patch with "fail" replaces the whole "fail" object. Success
  // counts carry on, so after five good calls a patch with "after": 2 fails the very next one.
  for (const auto& kv : v.as_object()) state().scenario[kv.key()] = kv.value();
}

// What is held right now: device and host allocations, retained contexts and loaded modules.
void zorv_fake_cuda_stats(int* device_allocations, int* host_allocations, int* contexts,
                          int* modules) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  *device_allocations = static_cast<int>(s.device_allocations.size());
  *host_allocations = static_cast<int>(s.host_allocations.size());
  int held = 0;
  // Adds up references, not devices: device 0 retained twice counts as 2.
  for (const auto& [d, n] : s.retained) held += n;
  *contexts = held;
  *modules = s.modules_loaded;
}

Result cuInit(unsigned flags) {
  if (flags != 0) return kErrorInvalidValue;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Cleared first, so that without the variable the scenario is empty: cuInit succeeds and there
  // are no devices.
  s.scenario = {};
  if (const char* path = std::getenv("ZORV_FAKE_CUDA_SCENARIO"); path != nullptr && *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    s.scenario = json::parse(text.str()).as_object();
  }
  // Counts restart here, but allocations, retained contexts, loaded modules and the clock hook
  // survive a repeated cuInit.
  s.successes.clear();
  const auto code = static_cast<Result>(scenario_u64(s.scenario, "init_return", 0));
  s.initialised = code == kSuccess;
  return code;
}

#ifndef ZORV_FAKE_CUDA_NO_ERROR_STRING
// Takes no lock and works before cuInit, since the answer depends on the code alone.
Result cuGetErrorString(Result error, const char** text) {
  switch (error) {
    case kErrorOutOfMemory:
      *text = "out of memory";
      return kSuccess;
    case 700:
      *text = "an illegal memory access was encountered";
      return kSuccess;
    case 218:
      *text = "a PTX JIT compilation failed";
      return kSuccess;
    // Codes without a text here, 101 or 500 for instance, give a null text and an error, so the
    // caller needs its own wording for them.
    default:
      *text = nullptr;
      return kErrorInvalidValue;
  }
}
#endif

Result cuDeviceGetCount(int* count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuDeviceGetCount")) return r;
  const json::array* list = devices(s);
  *count = list != nullptr ? static_cast<int>(list->size()) : 0;
  // Overrides the length of "devices". With two devices and "count_reported": 3, the count is 3
  // while cuDeviceGet(2) returns 101.
  if (const json::value* reported = s.scenario.if_contains("count_reported")) {
    *count = static_cast<int>(reported->to_number<std::int64_t>());
  }
  return kSuccess;
}

// The handle handed out is the ordinal itself, which lets `device` index the scenario with it
// later.
Result cuDeviceGet(Device* d, int ordinal) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuDeviceGet")) return r;
  if (device(s, ordinal) == nullptr) return kErrorInvalidDevice;
  *d = ordinal;
  return kSuccess;
}

Result cuDeviceGetPCIBusId(char* out, int len, Device d) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuDeviceGetPCIBusId")) return r;
  const json::object* dev = device(s, d);
  if (dev == nullptr || len <= 0) return kErrorInvalidValue;
  const json::value* id = dev->if_contains("pci_bus_id");
  // A missing or non-string id becomes an empty text and still succeeds.
  std::string text = id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
  // Byte values given here replace the text, so a scenario can return an id that a JSON string
  // could not hold, such as invalid UTF-8.
  if (const json::value* raw = dev->if_contains("pci_bus_id_bytes"); raw != nullptr) {
    text.clear();
    for (const auto& b : raw->get_array()) text.push_back(static_cast<char>(b.to_number<int>()));
  }
  // Cuts the id to len - 1 characters and ends it with a zero; a zero among the raw bytes ends it
  // early.
  std::snprintf(out, static_cast<std::size_t>(len), "%s", text.c_str());
  return kSuccess;
}

namespace {
// Shared by both UUID entry points. `name` keeps their success counts and injected failures apart.
Result get_uuid(Uuid* uuid, Device d, const char* name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, name)) return r;
  const json::object* dev = device(s, d);
  if (dev == nullptr) return kErrorInvalidDevice;
  const json::value* text = dev->if_contains("uuid");
  if (text == nullptr || !text->is_string()) return kErrorNotFound;
  std::string hex;
  // Skips the four characters of "GPU-" and drops the dashes, which leaves 32 hex digits for 16
  // bytes.
  for (char c : text->get_string().subview().substr(4)) {
    if (c != '-') hex.push_back(c);
  }
  // Two digits make one byte: "0a1b" gives 0x0a, then 0x1b. A text that is too short leaves the
  // remaining bytes of *uuid as they were.
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
    uuid->bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return kSuccess;
}
}  // namespace

Result cuDeviceGetUuid(Uuid* uuid, Device d) { return get_uuid(uuid, d, "cuDeviceGetUuid"); }
#ifndef ZORV_FAKE_CUDA_NO_UUID_V2
Result cuDeviceGetUuid_v2(Uuid* uuid, Device d) { return get_uuid(uuid, d, "cuDeviceGetUuid_v2"); }
#endif

Result cuDeviceGetAttribute(int* value, int attribute, Device d) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuDeviceGetAttribute")) return r;
  const json::object* dev = device(s, d);
  if (dev == nullptr) return kErrorInvalidDevice;
  if (attribute != kAttributeMultiprocessorCount) return kErrorInvalidValue;
  *value = static_cast<int>(scenario_u64(*dev, "sm_count", 1));
  return kSuccess;
}

Result cuDevicePrimaryCtxRetain(Context* ctx, Device d) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuDevicePrimaryCtxRetain")) return r;
  if (device(s, d) == nullptr) return kErrorInvalidDevice;
  // The context handle made below is d + 1, so that device 0 does not get a null context.
  ++s.retained[d];
  *ctx = reinterpret_cast<Context>(static_cast<std::uintptr_t>(d) + 1);
  return kSuccess;
}

Result cuDevicePrimaryCtxRelease_v2(Device d) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuDevicePrimaryCtxRelease_v2")) return r;
  auto it = s.retained.find(d);
  // A release without a matching retain is an error, which exposes unbalanced callers.
  if (it == s.retained.end() || it->second == 0) return kErrorInvalidValue;
  if (--it->second == 0) s.retained.erase(it);
  return kSuccess;
}

Result cuCtxSetCurrent(Context ctx) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuCtxSetCurrent")) return r;
  // Undoes the + 1 of cuDevicePrimaryCtxRetain. A null context succeeds and leaves the current
  // device unchanged.
  if (ctx != nullptr) s.current = static_cast<Device>(reinterpret_cast<std::uintptr_t>(ctx) - 1);
  return kSuccess;
}

// There is nothing to wait for, as copies and launches finish before they return; the call matters
// for its injected failure.
Result cuCtxSynchronize() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return injected(s, "cuCtxSynchronize");
}

// The limit is accepted and ignored.
Result cuCtxSetLimit(Limit, std::size_t) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return injected(s, "cuCtxSetLimit");
}

// Reports the scenario's figures for the current device; allocations do not lower them. The shift
// turns MiB into bytes: 600 becomes 629145600. An unknown device reports 0.
Result cuMemGetInfo_v2(std::size_t* free, std::size_t* total) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuMemGetInfo_v2")) return r;
  const json::object* dev = device(s, s.current);
  *free = scenario_u64(dev != nullptr ? *dev : json::object{}, "free_mib", 0) << 20;
  *total = scenario_u64(dev != nullptr ? *dev : json::object{}, "total_mib", 0) << 20;
  // An exact byte count wins over "free_mib", for sizes that are not whole MiB.
  if (const json::value* bytes = dev != nullptr ? dev->if_contains("free_bytes") : nullptr) {
    *free = bytes->to_number<std::uint64_t>();
  }
  return kSuccess;
}

Result cuMemAlloc_v2(DevicePtr* ptr, std::size_t bytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuMemAlloc_v2")) return r;
  // The limit applies to each request by itself, not to the sum, and a request of exactly the
  // limit passes.
  if (const json::value* max = s.scenario.if_contains("alloc_max_mib");
      max != nullptr && bytes > (max->to_number<std::uint64_t>() << 20)) {
    return kErrorOutOfMemory;
  }
  // Mapped, not allocated: "video memory" of gigabytes costs nothing until a kernel touches it.
  void* p = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return kErrorOutOfMemory;
  // Records the requested size. A zero-byte request maps one byte, because mmap refuses a length
  // of 0, but is kept as 0.
  s.device_allocations[reinterpret_cast<std::uintptr_t>(p)] = bytes;
  *ptr = reinterpret_cast<std::uintptr_t>(p);
  return kSuccess;
}

// Pinned memory is not subject to "alloc_max_mib". Being listed in `host_allocations` is what
// makes memory pinned for the copies.
Result cuMemAllocHost_v2(void** ptr, std::size_t bytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuMemAllocHost_v2")) return r;
  void* p = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return kErrorOutOfMemory;
  s.host_allocations[reinterpret_cast<std::uintptr_t>(p)] = bytes;
  *ptr = p;
  return kSuccess;
}

Result cuMemFree_v2(DevicePtr ptr) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuMemFree_v2")) return r;
  // Needs the exact start address; a pointer into the middle of a block is refused.
  auto it = s.device_allocations.find(static_cast<std::uintptr_t>(ptr));
  if (it == s.device_allocations.end()) return kErrorInvalidValue;
  // Unmaps the length that was mapped, one byte for an empty block. This comes before the erase,
  // which invalidates `it`.
  munmap(reinterpret_cast<void*>(it->first), it->second == 0 ? 1 : it->second);
  s.device_allocations.erase(it);
  return kSuccess;
}

Result cuMemFreeHost(void* ptr) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuMemFreeHost")) return r;
  auto it = s.host_allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.host_allocations.end()) return kErrorInvalidValue;
  munmap(ptr, it->second == 0 ? 1 : it->second);
  s.host_allocations.erase(it);
  return kSuccess;
}

Result cuMemsetD32_v2(DevicePtr ptr, unsigned value, std::size_t count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuMemsetD32_v2")) return r;
  // `count` is in 32-bit words, the range check in bytes.
  if (!known_device_range(s, ptr, count * 4)) return kErrorInvalidValue;
  auto* words = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(ptr));
  for (std::size_t i = 0; i < count; ++i) words[i] = value;
  return kSuccess;
}

// The copies check their ranges but move no bytes: the probe never looks at them, and 46 copies
// of 256 MiB would only cost the tests time.
Result cuMemcpyHtoD_v2(DevicePtr dst, const void* src, std::size_t bytes) {
  // Carried out of the locked block, because `pass_time` takes the same mutex and would deadlock
  // inside it.
  std::uint64_t ns = 0;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Result r = injected(s, "cuMemcpyHtoD_v2")) return r;
    // The source must lie in memory from cuMemAllocHost_v2; an ordinary host pointer is refused.
    if (!known_device_range(s, dst, bytes) || !known_host_range(s, src, bytes)) {
      return kErrorInvalidValue;
    }
    ns = scenario_u64(s.scenario, "copy_ns", 0);
  }
  pass_time(ns);
  return kSuccess;
}

Result cuMemcpyDtoH_v2(void* dst, DevicePtr src, std::size_t bytes) {
  std::uint64_t ns = 0;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Result r = injected(s, "cuMemcpyDtoH_v2")) return r;
    if (!known_device_range(s, src, bytes)) return kErrorInvalidValue;
    // The destination decides: pinned memory gets simulated time but no bytes, other memory gets
    // the bytes and no simulated time.
    if (known_host_range(s, dst, bytes)) {
      ns = scenario_u64(s.scenario, "copy_ns", 0);  // a bandwidth copy into pinned memory
    } else {
      // A small read-back into pageable memory (the mismatch counter): really copied.
      std::memcpy(dst, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src)), bytes);
    }
  }
  pass_time(ns);
  return kSuccess;
}

Result cuModuleLoadDataEx(Module* module, const void* image, unsigned num_options,
                          JitOption* options, void** values) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuModuleLoadDataEx")) return r;
  char* log = nullptr;
  std::size_t log_size = 0;
  // `options` and `values` run in parallel.
  for (unsigned i = 0; i < num_options; ++i) {
    if (options[i] == kJitErrorLogBuffer) log = static_cast<char*>(values[i]);
    if (options[i] == kJitErrorLogBufferSizeBytes) {
      // The size is carried in the pointer value itself, not in memory it points to.
      log_size = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(values[i]));
    }
  }
  // Reads the image as zero-terminated PTX text.
  const std::string ptx = static_cast<const char*>(image);
  bool has_kernels = true;
  for (const char* name : {".entry zorv_fill", ".entry zorv_check", ".entry zorv_burn"}) {
    has_kernels = has_kernels && ptx.find(name) != std::string::npos;
  }
  // "module_return" wins over the kernel search: 0 loads even a text lacking a kernel, and another
  // code fails a complete one. Without it, a missing kernel gives 218.
  auto code = static_cast<Result>(scenario_u64(s.scenario, "module_return", has_kernels ? 0 : 218));
  if (code != kSuccess) {
    const json::value* text = s.scenario.if_contains("module_log");
    std::string msg = text != nullptr && text->is_string() ? std::string(text->get_string())
                      : has_kernels                        ? ""
                                                           : "ptx is missing a stress kernel";
    if (log != nullptr && log_size > 0) std::snprintf(log, log_size, "%s", msg.c_str());
    return code;
  }
  // Loads are just counted. The handle is a non-null placeholder shared by all modules, and later
  // calls ignore it.
  ++s.modules_loaded;
  *module = reinterpret_cast<Module>(&g_fill);
  return kSuccess;
}

Result cuModuleUnload(Module) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuModuleUnload")) return r;
  --s.modules_loaded;
  return kSuccess;
}

Result cuModuleGetFunction(Function* fn, Module, const char* name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Result r = injected(s, "cuModuleGetFunction")) return r;
  for (FakeFunction* f : {&g_fill, &g_check, &g_burn}) {
    if (f->name == name) {
      *fn = reinterpret_cast<Function>(f);
      return kSuccess;
    }
  }
  return kErrorNotFound;
}

// Runs the kernel on the host before returning. Each entry of `params` points to an argument's
// value, in the order the kernel declares them. The lock is held during the work, so other
// threads' calls wait, and is released before the simulated time passes.
Result cuLaunchKernel(Function fn, unsigned grid_x, unsigned, unsigned, unsigned block_x, unsigned,
                      unsigned, unsigned, Stream, void** params, void**) {
  auto* f = reinterpret_cast<FakeFunction*>(fn);
  std::uint64_t ns = 0;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Result r = injected(s, "cuLaunchKernel")) return r;
    auto arg = [&](int i) { return params[i]; };
    // Fill and check take their size from argument 1, not from the grid.
    if (f == &g_fill || f == &g_check) {
      const DevicePtr buf = *static_cast<DevicePtr*>(arg(0));
      const std::uint64_t n = *static_cast<std::uint64_t*>(arg(1));
      const std::uint64_t base = *static_cast<std::uint64_t*>(arg(2));
      const std::uint32_t pattern = *static_cast<std::uint32_t*>(arg(3));
      const std::uint32_t mode = *static_cast<std::uint32_t*>(arg(4));
      // A buffer outside a known allocation gives the illegal-access code, the one
      // cuGetErrorString puts into words.
      if (!known_device_range(s, buf, n * 4)) return 700;
      auto* words = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(buf));
      if (f == &g_fill) {
        for (std::uint64_t i = 0; i < n; ++i) words[i] = expected_word(i, base, pattern, mode);
      } else {
        const DevicePtr errors = *static_cast<DevicePtr*>(arg(5));
        if (!known_device_range(s, errors, 8)) return 700;
        std::uint64_t flips = scenario_u64(s.scenario, "flip_words", 0);
        if (flips > 0) {
          // Damages the buffer itself, at most n words. After a matching fill, "flip_words": 3
          // makes this check find 3 bad words, and later checks find them again until the buffer
          // is refilled.
          for (std::uint64_t i = 0; i < flips && i < n; ++i) words[i] ^= 1u;
          // Reset so that a single check does the flipping.
          s.scenario["flip_words"] = 0;
        }
        // Added to the counter in device memory rather than stored, so several checks accumulate
        // and the caller has to zero the counter first.
        std::uint64_t bad = 0;
        for (std::uint64_t i = 0; i < n; ++i)
          bad += words[i] != expected_word(i, base, pattern, mode);
        *reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(errors)) += bad;
      }
      ns = scenario_u64(s.scenario, "kernel_ns", 0);
    } else if (f == &g_burn) {
      const DevicePtr out = *static_cast<DevicePtr*>(arg(0));
      const std::uint32_t iters = *static_cast<std::uint32_t*>(arg(1));
      // Widened before multiplying, so the product does not overflow 32 bits. Each thread writes
      // one float.
      const std::uint64_t threads = std::uint64_t{grid_x} * block_x;
      if (!known_device_range(s, out, threads * 4)) return 700;
      auto* results = reinterpret_cast<float*>(static_cast<std::uintptr_t>(out));
      // Together the two constants pull a value slowly towards add / (1 - mul), about 0.84, so the
      // numbers stay finite however many iterations run.
      const float mul = 1.0f - 0x1p-23f;
      const float add = 1e-7f;
      for (std::uint64_t t = 0; t < threads; ++t) {
        // Gives threads different starting points: thread 2^23 starts from 0.5, and its x[0] is
        // 1.0.
        const float base = static_cast<float>(static_cast<std::uint32_t>(t)) * 0x1p-24f;
        float x[8];
        for (int k = 0; k < 8; ++k) x[k] = base + (0.5f + 0.0625f * static_cast<float>(k));
        for (std::uint32_t it = 0; it < iters; ++it) {
          // One iteration is four rounds over eight values, 32 fused operations.
          for (int round = 0; round < 4; ++round) {
            // std::fma rounds once; a separate multiply and add would round twice and could give
            // other bits.
            for (float& v : x) v = std::fma(v, mul, add);
          }
        }
        // The grouping is part of the result, since float addition is not associative.
        results[t] = ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
      }
      ns = scenario_u64(s.scenario, "burn_ns_per_iter", 0) * iters;
    } else {
      // The handle is none of the three kernels.
      return kErrorInvalidValue;
    }
  }
  pass_time(ns);
  return kSuccess;
}

}  // extern "C"
