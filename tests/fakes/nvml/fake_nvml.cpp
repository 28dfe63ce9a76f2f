// A fake libnvidia-ml.so.1 for tests and benchmarks. The hardware it pretends to drive is a JSON
// scenario named by ZORV_FAKE_NVML_SCENARIO, read again at every nvmlInit_v2. Every write call is
// appended as one JSON line to the file named by ZORV_FAKE_NVML_WRITES, when set.
//
// Scenario (every key optional; a missing value makes its query answer "not supported"):
// {
//   "init_return": 0, "driver_version": "550.54.15",
//   "fail": {"nvmlDeviceGetCount_v2": 999}, "delay_ms": {"nvmlSystemGetDriverVersion": 10},
//   "device_count_reported": 4294967295 (a count that disagrees with the GPUs listed),
//   "gpus": [{
//     "name": "NVIDIA H100 80GB HBM3" | "name_hex": "4e56ff", "uuid": "GPU-...", "serial": "...",
//     "pci_bus_id": "00000000:17:00.0", "mig_parent": 0,
//     "memory": {"total": 0, "used": 0, "free": 0}, "utilization": {"gpu": 0, "memory": 0},
//     "temperature": 40, "power_usage_mw": 0, "enforced_power_limit_mw": 0,
//     "power_management_limit_mw": 0, "power_limit_constraints_mw": [min, max],
//     "enforced_after_set_mw": 297000,
//     "clocks": {"graphics": 0, "sm": 0, "memory": 0}, "max_clocks": {...},
//     "app_clocks": {"graphics": 0, "memory": 0}, "compute_capability": [9, 0],
//     "throttle_reasons": 4, "ecc": {"corrected": 0, "uncorrected": 0},
//     "retired_pages": {"single_bit": 0, "double_bit": 0}, "retired_pages_pending": 0,
//     "pcie": {"gen": 4, "gen_max": 4, "width": 16, "width_max": 16, "replay": 0},
//     "fan_speed": 30, "field_82": {"type": 1, "value": 60} | {"return": 3},
//     "processes": [1234], "nvlink": [{"state": 1, "remote_bus_id": "..."}],
//     "fail": {"nvmlDeviceGetTemperature": 3}, "delay_ms": {"*": 2000}
//   }]
// }
// Built in variants: ZORV_FAKE_NVML_MINIMAL leaves out a few entry points an older driver lacks;
// ZORV_FAKE_NVML_NO_INIT leaves out nvmlInit_v2.

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nvml.h"

namespace {

namespace json = boost::json;
using namespace zorv::nvml;

struct Mutable {
  std::mutex mutex;
  std::vector<std::optional<unsigned>> enforced_mw;  // after a power-limit write
};

struct Scenario {
  json::object root;
  std::vector<json::object> gpus;
  Mutable state;
};

std::mutex g_mutex;
std::shared_ptr<Scenario> g_scenario;

std::shared_ptr<Scenario> scenario() {
  std::lock_guard lock(g_mutex);
  return g_scenario;
}

[[maybe_unused]] Return load_scenario() {
  auto s = std::make_shared<Scenario>();
  if (const char* path = std::getenv("ZORV_FAKE_NVML_SCENARIO"); path != nullptr && *path) {
    std::ifstream in(path);
    if (!in) return kErrorUnknown;
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(text.str(), ec);
    if (ec || !v.is_object()) return kErrorUnknown;
    s->root = v.as_object();
    if (auto* g = s->root.if_contains("gpus"); g != nullptr && g->is_array()) {
      for (auto& gpu : g->as_array()) {
        s->gpus.push_back(gpu.is_object() ? gpu.as_object() : json::object{});
      }
    }
  }
  s->state.enforced_mw.resize(s->gpus.size());
  std::lock_guard lock(g_mutex);
  g_scenario = std::move(s);
  return kSuccess;
}

const json::value* path_of(const json::object& o, std::initializer_list<const char*> keys) {
  const json::object* cur = &o;
  const json::value* v = nullptr;
  for (const char* k : keys) {
    if (cur == nullptr) return nullptr;
    v = cur->if_contains(k);
    if (v == nullptr) return nullptr;
    cur = v->is_object() ? &v->get_object() : nullptr;
  }
  return v;
}

// Integers only, converted as C would (so -10 read as unsigned wraps, like a broken driver).
template <class T>
bool number(const json::value* v, T& out) {
  if (v == nullptr) return false;
  if (v->is_int64()) {
    out = static_cast<T>(v->get_int64());
    return true;
  }
  if (v->is_uint64()) {
    out = static_cast<T>(v->get_uint64());
    return true;
  }
  return false;
}

// Delay and failure injection shared by every call: "fail" and "delay_ms" of `o`, by function
// name or "*".
Return inject(const json::object& o, const char* fn) {
  if (auto* d = o.if_contains("delay_ms"); d != nullptr && d->is_object()) {
    long long ms = 0;
    const json::value* entry = d->get_object().if_contains(fn);
    if (entry == nullptr) entry = d->get_object().if_contains("*");
    if (number(entry, ms) && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (auto* f = o.if_contains("fail"); f != nullptr && f->is_object()) {
    int code = 0;
    if (number(f->get_object().if_contains(fn), code)) return code;
  }
  return kSuccess;
}

constexpr std::uintptr_t kHandleBase = 0x7a000;

Device handle_of(std::size_t index) { return reinterpret_cast<Device>(kHandleBase + index); }

// Decodes a handle and applies the injection for `fn`.
struct Call {
  std::shared_ptr<Scenario> s;
  const json::object* gpu = nullptr;
  std::size_t index = 0;
  Return ret = kSuccess;
};

Call device_call(Device d, const char* fn) {
  Call c;
  c.s = scenario();
  if (!c.s) {
    c.ret = kErrorUninitialized;
    return c;
  }
  const auto raw = reinterpret_cast<std::uintptr_t>(d);
  if (raw < kHandleBase || raw - kHandleBase >= c.s->gpus.size()) {
    c.ret = kErrorInvalidArgument;
    return c;
  }
  c.index = raw - kHandleBase;
  c.gpu = &c.s->gpus[c.index];
  c.ret = inject(*c.gpu, fn);
  return c;
}

Return global_call(const char* fn, std::shared_ptr<Scenario>& s) {
  s = scenario();
  if (!s) return kErrorUninitialized;
  return inject(s->root, fn);
}

template <class T>
Return get_number(Device d, const char* fn, std::initializer_list<const char*> keys, T* out) {
  auto c = device_call(d, fn);
  if (c.ret != kSuccess) return c.ret;
  if (out == nullptr) return kErrorInvalidArgument;
  return number(path_of(*c.gpu, keys), *out) ? kSuccess : kErrorNotSupported;
}

Return copy_text(const std::string& text, char* buf, unsigned len) {
  if (buf == nullptr) return kErrorInvalidArgument;
  if (text.size() + 1 > len) return kErrorInsufficientSize;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return kSuccess;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string byte(hex.substr(i, 2));
    out.push_back(static_cast<char>(std::strtol(byte.c_str(), nullptr, 16)));
  }
  return out;
}

Return get_text(Device d, const char* fn, const char* key, char* buf, unsigned len) {
  auto c = device_call(d, fn);
  if (c.ret != kSuccess) return c.ret;
  if (std::string(key) == "name") {
    if (auto* hex = c.gpu->if_contains("name_hex"); hex != nullptr && hex->is_string()) {
      return copy_text(from_hex(hex->get_string()), buf, len);
    }
  }
  auto* v = c.gpu->if_contains(key);
  if (v == nullptr || !v->is_string()) return kErrorNotSupported;
  return copy_text(std::string(v->get_string()), buf, len);
}

const char* clock_name(unsigned type) {
  switch (type) {
    case kClockGraphics:
      return "graphics";
    case kClockSm:
      return "sm";
    case kClockMem:
      return "memory";
    default:
      return "other";
  }
}

void fill_pci(const std::string& bus_id, PciInfo* pci) {
  std::memset(pci, 0, sizeof *pci);
  std::strncpy(pci->bus_id, bus_id.c_str(), sizeof pci->bus_id - 1);
  std::strncpy(pci->bus_id_legacy, bus_id.c_str(), sizeof pci->bus_id_legacy - 1);
}

void record_write(const char* fn, std::size_t gpu, std::initializer_list<unsigned> args,
                  Return ret) {
  const char* path = std::getenv("ZORV_FAKE_NVML_WRITES");
  if (path == nullptr || *path == 0) return;
  json::object line;
  line["call"] = fn;
  line["gpu"] = gpu;
  json::array a;
  for (auto x : args) a.emplace_back(x);
  line["args"] = std::move(a);
  line["return"] = ret;
  std::string text = json::serialize(line) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

extern "C" {

#ifndef ZORV_FAKE_NVML_NO_INIT
Return nvmlInit_v2() {
  Return r = load_scenario();
  if (r != kSuccess) return r;
  auto s = scenario();
  int code = 0;
  if (number(s->root.if_contains("init_return"), code)) return code;
  return kSuccess;
}
#endif

Return nvmlShutdown() { return kSuccess; }

Return nvmlDeviceGetCount_v2(unsigned* count) {
  std::shared_ptr<Scenario> s;
  if (Return r = global_call("nvmlDeviceGetCount_v2", s); r != kSuccess) return r;
  *count = static_cast<unsigned>(s->gpus.size());
  number(s->root.if_contains("device_count_reported"), *count);
  return kSuccess;
}

Return nvmlSystemGetDriverVersion(char* buf, unsigned len) {
  std::shared_ptr<Scenario> s;
  if (Return r = global_call("nvmlSystemGetDriverVersion", s); r != kSuccess) return r;
  auto* v = s->root.if_contains("driver_version");
  if (v == nullptr || !v->is_string()) return kErrorNotSupported;
  return copy_text(std::string(v->get_string()), buf, len);
}

Return nvmlDeviceGetHandleByIndex_v2(unsigned index, Device* device) {
  auto s = scenario();
  if (!s) return kErrorUninitialized;
  if (index >= s->gpus.size()) return kErrorInvalidArgument;
  if (Return r = inject(s->gpus[index], "nvmlDeviceGetHandleByIndex_v2"); r != kSuccess) return r;
  *device = handle_of(index);
  return kSuccess;
}

Return nvmlDeviceGetHandleByUUID(const char* uuid, Device* device) {
  std::shared_ptr<Scenario> s;
  if (Return r = global_call("nvmlDeviceGetHandleByUUID", s); r != kSuccess) return r;
  for (std::size_t i = 0; i < s->gpus.size(); ++i) {
    auto* u = s->gpus[i].if_contains("uuid");
    if (u != nullptr && u->is_string() && u->get_string() == uuid) {
      if (Return r = inject(s->gpus[i], "nvmlDeviceGetHandleByUUID"); r != kSuccess) return r;
      *device = handle_of(i);
      return kSuccess;
    }
  }
  return kErrorNotFound;
}

Return nvmlDeviceGetName(Device d, char* buf, unsigned len) {
  return get_text(d, "nvmlDeviceGetName", "name", buf, len);
}
Return nvmlDeviceGetUUID(Device d, char* buf, unsigned len) {
  return get_text(d, "nvmlDeviceGetUUID", "uuid", buf, len);
}
Return nvmlDeviceGetSerial(Device d, char* buf, unsigned len) {
  return get_text(d, "nvmlDeviceGetSerial", "serial", buf, len);
}

Return nvmlDeviceGetPciInfo_v3(Device d, PciInfo* pci) {
  auto c = device_call(d, "nvmlDeviceGetPciInfo_v3");
  if (c.ret != kSuccess) return c.ret;
  auto* v = c.gpu->if_contains("pci_bus_id");
  if (v == nullptr || !v->is_string()) return kErrorNotSupported;
  fill_pci(std::string(v->get_string()), pci);
  return kSuccess;
}

Return nvmlDeviceGetCudaComputeCapability(Device d, int* major, int* minor) {
  auto c = device_call(d, "nvmlDeviceGetCudaComputeCapability");
  if (c.ret != kSuccess) return c.ret;
  auto* v = c.gpu->if_contains("compute_capability");
  if (v == nullptr || !v->is_array() || v->get_array().size() != 2) return kErrorNotSupported;
  if (!number(&v->get_array()[0], *major) || !number(&v->get_array()[1], *minor)) {
    return kErrorNotSupported;
  }
  return kSuccess;
}

Return nvmlDeviceIsMigDeviceHandle(Device d, unsigned* is_mig) {
  auto c = device_call(d, "nvmlDeviceIsMigDeviceHandle");
  if (c.ret != kSuccess) return c.ret;
  *is_mig = c.gpu->contains("mig_parent") ? 1 : 0;
  return kSuccess;
}

Return nvmlDeviceGetDeviceHandleFromMigDeviceHandle(Device d, Device* parent) {
  auto c = device_call(d, "nvmlDeviceGetDeviceHandleFromMigDeviceHandle");
  if (c.ret != kSuccess) return c.ret;
  std::size_t p = 0;
  if (!number(c.gpu->if_contains("mig_parent"), p)) return kErrorInvalidArgument;
  if (p >= c.s->gpus.size()) return kErrorNotFound;
  *parent = handle_of(p);
  return kSuccess;
}

Return nvmlDeviceGetMemoryInfo_v2(Device d, MemoryV2* m) {
  auto c = device_call(d, "nvmlDeviceGetMemoryInfo_v2");
  if (c.ret != kSuccess) return c.ret;
  if (m == nullptr || m->version != kMemoryV2Version) return kErrorArgumentVersionMismatch;
  auto* mem = c.gpu->if_contains("memory");
  if (mem == nullptr || !mem->is_object()) return kErrorNotSupported;
  const auto& o = mem->get_object();
  if (!number(o.if_contains("total"), m->total) || !number(o.if_contains("used"), m->used) ||
      !number(o.if_contains("free"), m->free)) {
    return kErrorNotSupported;
  }
  m->reserved = 0;
  return kSuccess;
}

Return nvmlDeviceGetUtilizationRates(Device d, Utilization* u) {
  auto c = device_call(d, "nvmlDeviceGetUtilizationRates");
  if (c.ret != kSuccess) return c.ret;
  if (!number(path_of(*c.gpu, {"utilization", "gpu"}), u->gpu) ||
      !number(path_of(*c.gpu, {"utilization", "memory"}), u->memory)) {
    return kErrorNotSupported;
  }
  return kSuccess;
}

Return nvmlDeviceGetTemperature(Device d, unsigned sensor, unsigned* t) {
  if (sensor != kTemperatureGpu) return kErrorInvalidArgument;
  return get_number(d, "nvmlDeviceGetTemperature", {"temperature"}, t);
}

Return nvmlDeviceGetPowerUsage(Device d, unsigned* mw) {
  return get_number(d, "nvmlDeviceGetPowerUsage", {"power_usage_mw"}, mw);
}

Return nvmlDeviceGetEnforcedPowerLimit(Device d, unsigned* mw) {
  auto c = device_call(d, "nvmlDeviceGetEnforcedPowerLimit");
  if (c.ret != kSuccess) return c.ret;
  {
    std::lock_guard lock(c.s->state.mutex);
    if (auto v = c.s->state.enforced_mw[c.index]) {
      *mw = *v;
      return kSuccess;
    }
  }
  return number(c.gpu->if_contains("enforced_power_limit_mw"), *mw) ? kSuccess : kErrorNotSupported;
}

Return nvmlDeviceGetPowerManagementLimit(Device d, unsigned* mw) {
  return get_number(d, "nvmlDeviceGetPowerManagementLimit", {"power_management_limit_mw"}, mw);
}

Return nvmlDeviceGetPowerManagementLimitConstraints(Device d, unsigned* min, unsigned* max) {
  auto c = device_call(d, "nvmlDeviceGetPowerManagementLimitConstraints");
  if (c.ret != kSuccess) return c.ret;
  auto* v = c.gpu->if_contains("power_limit_constraints_mw");
  if (v == nullptr || !v->is_array() || v->get_array().size() != 2) return kErrorNotSupported;
  if (!number(&v->get_array()[0], *min) || !number(&v->get_array()[1], *max)) {
    return kErrorNotSupported;
  }
  return kSuccess;
}

#ifndef ZORV_FAKE_NVML_MINIMAL
Return nvmlDeviceGetFieldValues(Device d, int count, FieldValue* values) {
  auto c = device_call(d, "nvmlDeviceGetFieldValues");
  if (c.ret != kSuccess) return c.ret;
  for (int i = 0; i < count; ++i) {
    FieldValue& f = values[i];
    const std::string key = "field_" + std::to_string(f.field_id);
    auto* v = c.gpu->if_contains(key);
    f.nvml_return = kErrorNotSupported;
    if (v == nullptr || !v->is_object()) continue;
    const auto& o = v->get_object();
    if (int r = 0; number(o.if_contains("return"), r)) {
      f.nvml_return = r;
      continue;
    }
    int type = kValueUnsignedInt;
    number(o.if_contains("type"), type);
    f.value_type = type;
    const json::value* val = o.if_contains("value");
    if (val == nullptr) continue;
    switch (type) {
      case kValueDouble:
        f.value.d = val->is_number() ? val->to_number<double>() : 0;
        break;
      case kValueUnsignedInt:
        number(val, f.value.ui);
        break;
      case kValueUnsignedLong:
        number(val, f.value.ul);
        break;
      case kValueUnsignedLongLong:
        number(val, f.value.ull);
        break;
      default:
        number(val, f.value.sll);
        break;
    }
    f.nvml_return = kSuccess;
  }
  return kSuccess;
}

Return nvmlDeviceGetFanSpeed_v2(Device d, unsigned fan, unsigned* speed) {
  if (fan != 0) return kErrorInvalidArgument;
  return get_number(d, "nvmlDeviceGetFanSpeed_v2", {"fan_speed"}, speed);
}

Return nvmlDeviceGetCurrentClocksThrottleReasons(Device d, unsigned long long* mask) {
  return get_number(d, "nvmlDeviceGetCurrentClocksThrottleReasons", {"throttle_reasons"}, mask);
}
#endif

Return nvmlDeviceGetClockInfo(Device d, unsigned type, unsigned* mhz) {
  return get_number(d, "nvmlDeviceGetClockInfo", {"clocks", clock_name(type)}, mhz);
}

Return nvmlDeviceGetMaxClockInfo(Device d, unsigned type, unsigned* mhz) {
  return get_number(d, "nvmlDeviceGetMaxClockInfo", {"max_clocks", clock_name(type)}, mhz);
}

Return nvmlDeviceGetApplicationsClock(Device d, unsigned type, unsigned* mhz) {
  return get_number(d, "nvmlDeviceGetApplicationsClock", {"app_clocks", clock_name(type)}, mhz);
}

Return nvmlDeviceGetCurrPcieLinkGeneration(Device d, unsigned* v) {
  return get_number(d, "nvmlDeviceGetCurrPcieLinkGeneration", {"pcie", "gen"}, v);
}
Return nvmlDeviceGetCurrPcieLinkWidth(Device d, unsigned* v) {
  return get_number(d, "nvmlDeviceGetCurrPcieLinkWidth", {"pcie", "width"}, v);
}
Return nvmlDeviceGetMaxPcieLinkGeneration(Device d, unsigned* v) {
  return get_number(d, "nvmlDeviceGetMaxPcieLinkGeneration", {"pcie", "gen_max"}, v);
}
Return nvmlDeviceGetMaxPcieLinkWidth(Device d, unsigned* v) {
  return get_number(d, "nvmlDeviceGetMaxPcieLinkWidth", {"pcie", "width_max"}, v);
}
Return nvmlDeviceGetPcieReplayCounter(Device d, unsigned* v) {
  return get_number(d, "nvmlDeviceGetPcieReplayCounter", {"pcie", "replay"}, v);
}

#ifndef ZORV_FAKE_NVML_MINIMAL
Return nvmlDeviceGetNvLinkState(Device d, unsigned link, unsigned* state) {
  auto c = device_call(d, "nvmlDeviceGetNvLinkState");
  if (c.ret != kSuccess) return c.ret;
  auto* links = c.gpu->if_contains("nvlink");
  if (links == nullptr || !links->is_array()) return kErrorNotSupported;
  if (link >= links->get_array().size()) return kErrorInvalidArgument;
  const auto& l = links->get_array()[link];
  if (!l.is_object() || !number(l.get_object().if_contains("state"), *state)) {
    return kErrorNotSupported;
  }
  return kSuccess;
}
#endif

Return nvmlDeviceGetNvLinkRemotePciInfo_v2(Device d, unsigned link, PciInfo* pci) {
  auto c = device_call(d, "nvmlDeviceGetNvLinkRemotePciInfo_v2");
  if (c.ret != kSuccess) return c.ret;
  auto* links = c.gpu->if_contains("nvlink");
  if (links == nullptr || !links->is_array() || link >= links->get_array().size()) {
    return kErrorInvalidArgument;
  }
  const auto& l = links->get_array()[link];
  const json::value* bus = l.is_object() ? l.get_object().if_contains("remote_bus_id") : nullptr;
  if (bus == nullptr || !bus->is_string()) return kErrorNotSupported;
  fill_pci(std::string(bus->get_string()), pci);
  return kSuccess;
}

Return nvmlDeviceGetTotalEccErrors(Device d, unsigned type, unsigned counter,
                                   unsigned long long* count) {
  if (counter != kAggregateEcc) return kErrorInvalidArgument;
  return get_number(d, "nvmlDeviceGetTotalEccErrors",
                    {"ecc", type == kMemoryErrorCorrected ? "corrected" : "uncorrected"}, count);
}

namespace {
Return retired_pages(const char* fn, Device d, unsigned cause, unsigned* count,
                     unsigned long long* addresses, unsigned long long* timestamps) {
  auto c = device_call(d, fn);
  if (c.ret != kSuccess) return c.ret;
  unsigned pages = 0;
  if (!number(
          path_of(*c.gpu, {"retired_pages",
                           cause == kRetiredMultipleSingleBitEcc ? "single_bit" : "double_bit"}),
          pages)) {
    return kErrorNotSupported;
  }
  if (*count < pages) {
    *count = pages;
    return kErrorInsufficientSize;
  }
  for (unsigned i = 0; i < pages; ++i) {
    if (addresses != nullptr) addresses[i] = 0x1000ULL * (i + 1);
    if (timestamps != nullptr) timestamps[i] = 0;
  }
  *count = pages;
  return kSuccess;
}
}  // namespace

#ifndef ZORV_FAKE_NVML_MINIMAL
Return nvmlDeviceGetRetiredPages_v2(Device d, unsigned cause, unsigned* count,
                                    unsigned long long* addresses, unsigned long long* timestamps) {
  return retired_pages("nvmlDeviceGetRetiredPages_v2", d, cause, count, addresses, timestamps);
}
#endif

Return nvmlDeviceGetRetiredPages(Device d, unsigned cause, unsigned* count,
                                 unsigned long long* addresses) {
  return retired_pages("nvmlDeviceGetRetiredPages", d, cause, count, addresses, nullptr);
}

Return nvmlDeviceGetRetiredPagesPendingStatus(Device d, unsigned* pending) {
  return get_number(d, "nvmlDeviceGetRetiredPagesPendingStatus", {"retired_pages_pending"},
                    pending);
}

Return nvmlDeviceGetComputeRunningProcesses_v3(Device d, unsigned* count, ProcessInfo* infos) {
  auto c = device_call(d, "nvmlDeviceGetComputeRunningProcesses_v3");
  if (c.ret != kSuccess) return c.ret;
  std::vector<unsigned> pids;
  if (auto* p = c.gpu->if_contains("processes"); p != nullptr && p->is_array()) {
    for (const auto& pid : p->get_array()) {
      unsigned v = 0;
      if (number(&pid, v)) pids.push_back(v);
    }
  }
  unsigned reported = static_cast<unsigned>(pids.size());
  number(c.gpu->if_contains("process_count_reported"), reported);
  if (*count < reported || (infos == nullptr && reported > 0)) {
    *count = reported;
    return kErrorInsufficientSize;
  }
  for (std::size_t i = 0; i < pids.size() && i < *count; ++i) {
    infos[i] = ProcessInfo{pids[i], 1ULL << 30, 0xFFFFFFFF, 0xFFFFFFFF};
  }
  *count = static_cast<unsigned>(pids.size());
  return kSuccess;
}

#ifndef ZORV_FAKE_NVML_MINIMAL
Return nvmlDeviceSetGpuLockedClocks(Device d, unsigned min_mhz, unsigned max_mhz) {
  auto c = device_call(d, "nvmlDeviceSetGpuLockedClocks");
  record_write("nvmlDeviceSetGpuLockedClocks", c.index, {min_mhz, max_mhz}, c.ret);
  return c.ret;
}
#endif

Return nvmlDeviceResetGpuLockedClocks(Device d) {
  auto c = device_call(d, "nvmlDeviceResetGpuLockedClocks");
  record_write("nvmlDeviceResetGpuLockedClocks", c.index, {}, c.ret);
  return c.ret;
}

Return nvmlDeviceSetPersistenceMode(Device d, unsigned mode) {
  auto c = device_call(d, "nvmlDeviceSetPersistenceMode");
  record_write("nvmlDeviceSetPersistenceMode", c.index, {mode}, c.ret);
  return c.ret;
}

Return nvmlDeviceSetPowerManagementLimit(Device d, unsigned mw) {
  auto c = device_call(d, "nvmlDeviceSetPowerManagementLimit");
  record_write("nvmlDeviceSetPowerManagementLimit", c.index, {mw}, c.ret);
  if (c.ret != kSuccess) return c.ret;
  unsigned enforced = mw;
  number(c.gpu->if_contains("enforced_after_set_mw"), enforced);
  std::lock_guard lock(c.s->state.mutex);
  c.s->state.enforced_mw[c.index] = enforced;
  return kSuccess;
}

}  // extern "C"
