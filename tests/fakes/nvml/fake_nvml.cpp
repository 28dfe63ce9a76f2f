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
//
// Control channel: ZORV_FAKE_NVML_CONTROL names a file of JSON lines that tests append to while
// the worker runs; the fake reads what is new at most every 10 ms. Each line is one of
//   {"gpu": 0, "set": {"temperature": 85, "throttle_reasons": 4}}   merged into that GPU, kept
//                                                                   across nvmlInit_v2
//   {"xid": 79, "gpu": 0, "count": 1}      Xid events from GPU 0 (count defaults to 1)
//   {"xid": 13, "unattributed": true}      an Xid event whose device UUID cannot be read
//   {"event_type": 1, "gpu": 0}            an event of another type
// Events reach event sets on which the GPU is registered for the event's type. A GPU supports
// the event types of its "supported_events" (default: Xid critical errors only).
// nvmlInit_v2 and nvmlShutdown count references as NVML does: after the last shutdown every call
// fails with "uninitialized".
// Built in variants: ZORV_FAKE_NVML_MINIMAL leaves out a few entry points an older driver lacks;
// ZORV_FAKE_NVML_NO_INIT leaves out nvmlInit_v2.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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

// The only part of a published Scenario that changes in place. It has its own mutex because calls
// work on their snapshot after g_mutex is released.
struct Mutable {
  std::mutex mutex;
  // One slot per GPU, in the order of Scenario::gpus. An empty slot means no write yet, so the
  // scenario's own value answers.
  std::vector<std::optional<unsigned>> enforced_mw;  // after a power-limit write
};

// One loaded state of the fake hardware. After it is put in g_scenario, root and gpus are only
// read, so calls can use them without a lock; a change is made by publishing a new copy.
struct Scenario {
  json::object root;
  std::vector<json::object> gpus;
  Mutable state;
};

// Never destroyed, like the control channel below: the worker's Xid listener thread runs until the
// process ends and may be inside a call here while static destructors run at exit.
std::mutex& g_mutex = *new std::mutex();
// Guarded by g_mutex. Calls copy the pointer and then work on that snapshot, so a reload or
// shutdown meanwhile does not pull the data from under them.
std::shared_ptr<Scenario>& g_scenario = *new std::shared_ptr<Scenario>();
int g_init_count = 0;  // under g_mutex

// ---- control channel ----

struct PendingEvent {
  std::optional<std::size_t> gpu;  // none: a device whose UUID cannot be read
  unsigned long long type = 0;
  unsigned long long data = 0;
};

// What has been read from the control file and what is waiting for delivery. Its mutex also guards
// the registrations of the event sets. Lock order is this mutex, then g_mutex, then a scenario's
// state mutex; taking them the other way round could deadlock.
struct Control {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string path;
  // How far the file has been read. Bytes past the last newline are counted here too and wait in
  // partial.
  off_t offset = 0;
  std::string partial;
  std::chrono::steady_clock::time_point last_poll{};
  std::vector<std::pair<std::size_t, json::object>> patches;  // re-applied at every load
  std::deque<PendingEvent> events;
};

Control& control() {
  // Never destroyed: a listener thread may still wait on it while the process exits. The library
  // is linked with -z nodelete, so this stays reachable after a dlclose.
  static Control* c = new Control();
  return *c;
}

// Replaces whole top-level keys and does not merge nested objects: patching {"memory": {"used":
// 5}} drops "total" and "free", and the memory query then answers "not supported". A GPU index
// past the list is ignored.
void apply_patch(Scenario& s, std::size_t gpu, const json::object& patch) {
  if (gpu >= s.gpus.size()) return;
  for (const auto& kv : patch) s.gpus[gpu][kv.key()] = kv.value();
}

bool as_index(const json::value* v, std::size_t& out) {
  if (v == nullptr) return false;
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = static_cast<std::size_t>(v->get_int64());
  else return false;
  return true;
}

// Handles one complete line with the control mutex held. A "set" line changes the GPU's data,
// while an Xid or event line queues events; a line that is malformed or lacks what it needs is
// dropped silently, so a typing error in a test shows up as nothing happening.
void apply_control_line(Control& c, std::string_view line) {
  boost::system::error_code ec;
  auto v = json::parse(line, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  std::size_t gpu = 0;
  const bool has_gpu = as_index(o.if_contains("gpu"), gpu);
  if (auto* set = o.if_contains("set"); set != nullptr && set->is_object() && has_gpu) {
    // Kept even when no scenario is loaded yet, so a line written before the first nvmlInit_v2
    // takes effect at that load.
    c.patches.emplace_back(gpu, set->get_object());
    std::lock_guard lock(g_mutex);
    if (g_scenario) {
      // Copy on write: a call in flight keeps the scenario it started with.
      auto next = std::make_shared<Scenario>();
      next->root = g_scenario->root;
      next->gpus = g_scenario->gpus;
      {
        std::lock_guard state_lock(g_scenario->state.mutex);
        // Power limits written so far move to the copy; without this, patching a temperature would
        // undo them.
        next->state.enforced_mw = g_scenario->state.enforced_mw;
      }
      apply_patch(*next, gpu, set->get_object());
      g_scenario = std::move(next);
    }
    return;
  }
  PendingEvent e;
  if (has_gpu) e.gpu = gpu;
  std::size_t count = 1;
  // A missing or invalid count leaves the 1. With "count": 3 three separate events are queued, and
  // each successful wait hands out one of them.
  as_index(o.if_contains("count"), count);
  if (auto* xid = o.if_contains("xid")) {
    e.type = kEventTypeXidCriticalError;
    std::size_t code = 0;
    if (!as_index(xid, code)) return;
    e.data = code;
    // An Xid without a GPU must say "unattributed" outright, so that a forgotten "gpu" key is not
    // taken for an event with an unreadable UUID.
    if (!has_gpu && !(o.contains("unattributed"))) return;
  } else if (std::size_t type = 0; as_index(o.if_contains("event_type"), type) && has_gpu) {
    e.type = type;
  } else {
    return;
  }
  for (std::size_t i = 0; i < count; ++i) c.events.push_back(e);
  // Wakes waiting threads when another thread's call did the reading; a waiter would otherwise
  // notice only at its next 10 ms look.
  c.arrived.notify_all();
}

// Reads what was appended to the control file since the last look. Lock held.
void poll_control_locked(Control& c, bool force) {
  // The environment is looked up at each poll, so a test can switch to another control file within
  // one process. Patches and queued events of the former file are dropped with it.
  const char* env = std::getenv("ZORV_FAKE_NVML_CONTROL");
  const std::string path = env != nullptr ? env : "";
  if (path != c.path) {
    // Another test's channel: start afresh.
    c.path = path;
    c.offset = 0;
    c.partial.clear();
    c.patches.clear();
    c.events.clear();
  }
  if (c.path.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // Ordinary queries share the 10 ms limit to stay cheap. Loading a scenario and waiting for
  // events pass force, since they must see lines appended just before.
  if (!force && now - c.last_poll < std::chrono::milliseconds(10)) return;
  c.last_poll = now;
  // The file is opened afresh each time, so one that does not exist yet is picked up once the test
  // creates it.
  int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A size below the offset means the file was truncated or replaced by a shorter one.
  if (struct stat st {}; ::fstat(fd, &st) == 0 && st.st_size < c.offset) {
    // A new file under the same name: read it from its start.
    c.offset = 0;
    c.partial.clear();
  }
  char buf[65536];
  for (;;) {
    // Reading at an explicit offset continues where the last poll stopped, although the descriptor
    // is new each time.
    ssize_t n = ::pread(fd, buf, sizeof buf, c.offset);
    if (n <= 0) break;
    c.offset += n;
    c.partial.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  // Only text up to a newline is applied. If a poll catches {"xid": 7 and the next one 9, "gpu":
  // 0} with its newline, the halves join in partial and the line runs once.
  for (std::size_t nl; (nl = c.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    apply_control_line(c, std::string_view(c.partial).substr(start, nl - start));
  }
  // Done after the loop because the lines handed out above are views into partial.
  c.partial.erase(0, start);
}

void poll_control() {
  Control& c = control();
  std::lock_guard lock(c.mutex);
  poll_control_locked(c, false);
}

// The entry to nearly every call: takes in new control lines, then returns a snapshot, or null
// when no init is outstanding, which callers report as "uninitialized". The control lock is
// released before g_mutex is taken. The caller must not hold the control mutex, which is not
// recursive.
std::shared_ptr<Scenario> scenario() {
  poll_control();
  std::lock_guard lock(g_mutex);
  return g_init_count > 0 ? g_scenario : nullptr;
}

// Builds the new scenario fully before publishing it, so an unreadable or malformed file returns
// an error and leaves the former scenario in place. With no path set, the result is an empty
// scenario with no GPUs. nvmlInit_v2 is the only caller, hence maybe_unused for the variant
// without it.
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
        // An entry that is not an object still takes a slot, so the indices of the GPUs after it
        // do not shift.
        s->gpus.push_back(gpu.is_object() ? gpu.as_object() : json::object{});
      }
    }
  }
  // Starts with empty slots: power limits written before a new nvmlInit_v2 are forgotten, unlike
  // control patches.
  s->state.enforced_mw.resize(s->gpus.size());
  {
    Control& c = control();
    std::lock_guard control_lock(c.mutex);
    poll_control_locked(c, true);
    // Replayed in the order they arrived, so the latest value of a key wins as it did when first
    // applied.
    for (const auto& [gpu, patch] : c.patches) apply_patch(*s, gpu, patch);
  }
  std::lock_guard lock(g_mutex);
  g_scenario = std::move(s);
  return kSuccess;
}

// Walks nested keys, so {"pcie", "gen"} finds 4 in {"pcie": {"gen": 4}}. Returns null when a key
// is missing or when a value on the way is not an object.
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
  // Null is accepted so that the result of a lookup can be passed straight in. On false, out keeps
  // its old value, which callers use for defaults. A value written as 40.0 is a double and counts
  // as missing.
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
  // Runs on a snapshot with no lock held, so a long delay blocks only the calling thread. The
  // delay comes before the failure, so a call can be slow and then fail.
  if (auto* d = o.if_contains("delay_ms"); d != nullptr && d->is_object()) {
    long long ms = 0;
    const json::value* entry = d->get_object().if_contains(fn);
    // The function's own entry wins over "*": with {"*": 2000, "nvmlDeviceGetName": 0} the name
    // query is immediate and the others take two seconds. Only delays have this fallback; "fail"
    // is looked up by function name alone.
    if (entry == nullptr) entry = d->get_object().if_contains("*");
    if (number(entry, ms) && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (auto* f = o.if_contains("fail"); f != nullptr && f->is_object()) {
    int code = 0;
    if (number(f->get_object().if_contains(fn), code)) return code;
  }
  return kSuccess;
}

// A nonzero base keeps the handle of GPU 0 from being a null pointer.
constexpr std::uintptr_t kHandleBase = 0x7a000;

// The handle is a number and is never dereferenced. GPU 2 is the base plus 2 after every reload,
// so handles stay usable across nvmlInit_v2.
Device handle_of(std::size_t index) { return reinterpret_cast<Device>(kHandleBase + index); }

// Decodes a handle and applies the injection for `fn`.
struct Call {
  std::shared_ptr<Scenario> s;
  const json::object* gpu = nullptr;
  std::size_t index = 0;
  Return ret = kSuccess;
};

// Common start of the per-device calls. Errors rank in a fixed order: uninitialized, then a bad
// handle, then the failure injected for this GPU.
Call device_call(Device d, const char* fn) {
  Call c;
  c.s = scenario();
  if (!c.s) {
    c.ret = kErrorUninitialized;
    return c;
  }
  const auto raw = reinterpret_cast<std::uintptr_t>(d);
  // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
  // value.
  if (raw < kHandleBase || raw - kHandleBase >= c.s->gpus.size()) {
    c.ret = kErrorInvalidArgument;
    return c;
  }
  c.index = raw - kHandleBase;
  c.gpu = &c.s->gpus[c.index];
  c.ret = inject(*c.gpu, fn);
  return c;
}

// Like device_call for functions without a device: delay and failure come from the scenario's root
// instead of a GPU. The snapshot goes back through s, so the caller reads the same state that was
// checked.
Return global_call(const char* fn, std::shared_ptr<Scenario>& s) {
  s = scenario();
  if (!s) return kErrorUninitialized;
  return inject(s->root, fn);
}

// Serves queries that return one integer. T follows the caller's output type, so 32-bit and 64-bit
// results share this code. A missing or non-integer value leaves *out untouched and answers "not
// supported".
template <class T>
Return get_number(Device d, const char* fn, std::initializer_list<const char*> keys, T* out) {
  auto c = device_call(d, fn);
  if (c.ret != kSuccess) return c.ret;
  if (out == nullptr) return kErrorInvalidArgument;
  return number(path_of(*c.gpu, keys), *out) ? kSuccess : kErrorNotSupported;
}

Return copy_text(const std::string& text, char* buf, unsigned len) {
  if (buf == nullptr) return kErrorInvalidArgument;
  // The terminating zero needs room too: a 5-character text fails with len 5 and fits with len 6.
  // Nothing is written on failure.
  if (text.size() + 1 > len) return kErrorInsufficientSize;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return kSuccess;
}

// Lets a scenario give bytes that are not valid UTF-8, which a JSON string cannot carry directly:
// "4e56ff" becomes 'N', 'V' and the byte 0xff. An odd last digit is dropped.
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
  // For the name only, "name_hex" wins when both keys are present.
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
      // Turns an unknown clock type into a key that scenarios normally lack, so the query ends as
      // "not supported".
      return "other";
  }
}

void fill_pci(const std::string& bus_id, PciInfo* pci) {
  // Zeroing first and copying one byte less than each field keeps both strings terminated; a
  // longer bus id is cut. The remaining fields stay 0.
  std::memset(pci, 0, sizeof *pci);
  std::strncpy(pci->bus_id, bus_id.c_str(), sizeof pci->bus_id - 1);
  std::strncpy(pci->bus_id_legacy, bus_id.c_str(), sizeof pci->bus_id_legacy - 1);
}

// Callers log before they act on the result, so refused calls appear too, with their error in
// "return". Failure to log is ignored and does not change what the call returns.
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
  // O_APPEND with the whole line in one write places each record at the current end of the file,
  // also when several threads or processes log.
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
  std::lock_guard lock(g_mutex);
  int code = 0;
  // Checked after loading because the code comes from the scenario itself. A failing init does not
  // count, so it needs no matching shutdown.
  if (number(g_scenario->root.if_contains("init_return"), code) && code != kSuccess) return code;
  ++g_init_count;
  return kSuccess;
}
#endif

Return nvmlShutdown() {
  std::lock_guard lock(g_mutex);
  if (g_init_count == 0) return kErrorUninitialized;
  // Only the last shutdown drops the scenario. Calls still running hold their own reference and
  // finish on it.
  if (--g_init_count == 0) g_scenario.reset();
  return kSuccess;
}

// ---- events ----

struct FakeEventSet {
  std::vector<std::pair<std::size_t, unsigned long long>> registered;  // gpu, event types
};

// The caller owns the set and gives it back through nvmlEventSetFree.
Return nvmlEventSetCreate(EventSet* set) {
  std::shared_ptr<Scenario> s;
  if (Return r = global_call("nvmlEventSetCreate", s); r != kSuccess) return r;
  if (set == nullptr) return kErrorInvalidArgument;
  *set = reinterpret_cast<EventSet>(new FakeEventSet());
  return kSuccess;
}

Return nvmlEventSetFree(EventSet set) {
  // Freeing null does nothing. The set must no longer be in use by a waiting thread, since the
  // wait reads its registrations.
  delete reinterpret_cast<FakeEventSet*>(set);
  return kSuccess;
}

Return nvmlDeviceGetSupportedEventTypes(Device d, unsigned long long* types) {
  auto c = device_call(d, "nvmlDeviceGetSupportedEventTypes");
  if (c.ret != kSuccess) return c.ret;
  *types = kEventTypeXidCriticalError;
  // Overrides the default only when the key holds an integer.
  number(c.gpu->if_contains("supported_events"), *types);
  return kSuccess;
}

Return nvmlDeviceRegisterEvents(Device d, unsigned long long types, EventSet set) {
  auto c = device_call(d, "nvmlDeviceRegisterEvents");
  if (c.ret != kSuccess) return c.ret;
  if (set == nullptr) return kErrorInvalidArgument;
  Control& ctl = control();
  // Locked only after device_call, which takes this same mutex while polling. The lock keeps the
  // list from growing while a wait goes through it.
  std::lock_guard lock(ctl.mutex);
  // Registering a GPU again adds an entry beside the earlier one. The wait accepts a match on any
  // entry, so the types add up and an event is still delivered once.
  reinterpret_cast<FakeEventSet*>(set)->registered.emplace_back(c.index, types);
  return kSuccess;
}

// Returns the oldest queued event this set is registered for, or a time-out. Each event goes to
// one waiter: it is erased from the shared queue on delivery. The queue is scanned before the
// deadline is checked, so a time-out of 0 still delivers what is already there.
Return nvmlEventSetWait_v2(EventSet set, EventData* data, unsigned timeout_ms) {
  std::shared_ptr<Scenario> s;
  if (Return r = global_call("nvmlEventSetWait_v2", s); r != kSuccess) return r;
  if (set == nullptr || data == nullptr) return kErrorInvalidArgument;
  auto* es = reinterpret_cast<FakeEventSet*>(set);
  Control& c = control();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(c.mutex);
  for (;;) {
    poll_control_locked(c, true);
    for (auto it = c.events.begin(); it != c.events.end(); ++it) {
      bool wanted = false;
      for (const auto& [gpu, types] : es->registered) {
        // An unattributed event reaches every set registered for its type.
        if ((!it->gpu || *it->gpu == gpu) && (types & it->type) != 0) wanted = true;
      }
      // Events for other GPUs or types stay queued for another set, or for a later registration on
      // this one.
      if (!wanted) continue;
      std::memset(data, 0, sizeof *data);
      // The index 1048576 is meant to lie past any listed GPU, so a query on this handle, such as
      // for its UUID, fails as an invalid argument.
      data->device = it->gpu ? handle_of(*it->gpu) : handle_of(1u << 20);
      data->event_type = it->type;
      data->event_data = it->data;
      c.events.erase(it);
      return kSuccess;
    }
    if (std::chrono::steady_clock::now() >= deadline) return kErrorTimeout;
    // Without a control file nothing can arrive: sleep the whole time-out, as the driver would.
    c.arrived.wait_until(lock, c.path.empty() ? deadline
                                              : std::min(deadline, std::chrono::steady_clock::now() +
                                                                       std::chrono::milliseconds(10)));
  }
}

Return nvmlDeviceGetCount_v2(unsigned* count) {
  std::shared_ptr<Scenario> s;
  if (Return r = global_call("nvmlDeviceGetCount_v2", s); r != kSuccess) return r;
  *count = static_cast<unsigned>(s->gpus.size());
  // Replaces only the reported number. nvmlDeviceGetHandleByIndex_v2 still checks against the real
  // list, so with 2 GPUs and a reported 3, index 2 is an invalid argument.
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
  // The failure is looked up on the GPU, not at the root, so one card of several can be made
  // unreachable. The index must be checked first.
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
      // A second injection, after the one from the root: the root can fail the lookup for all
      // UUIDs, the GPU only for its own. If two GPUs share a UUID, the first one listed is found.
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
  // The size is checked before the elements are read; the order is major, then minor.
  if (v == nullptr || !v->is_array() || v->get_array().size() != 2) return kErrorNotSupported;
  if (!number(&v->get_array()[0], *major) || !number(&v->get_array()[1], *minor)) {
    return kErrorNotSupported;
  }
  return kSuccess;
}

// The presence of the key decides, not its value, because 0 is a valid parent index.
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
  // An ordinary GPU has no "mig_parent" and gets an invalid argument. A parent outside the list is
  // "not found", and so is -1, which wraps to a huge index.
  if (!number(c.gpu->if_contains("mig_parent"), p)) return kErrorInvalidArgument;
  if (p >= c.s->gpus.size()) return kErrorNotFound;
  *parent = handle_of(p);
  return kSuccess;
}

Return nvmlDeviceGetMemoryInfo_v2(Device d, MemoryV2* m) {
  auto c = device_call(d, "nvmlDeviceGetMemoryInfo_v2");
  if (c.ret != kSuccess) return c.ret;
  // The caller must fill in the version before the call, as for NVML's other versioned structs.
  if (m == nullptr || m->version != kMemoryV2Version) return kErrorArgumentVersionMismatch;
  auto* mem = c.gpu->if_contains("memory");
  if (mem == nullptr || !mem->is_object()) return kErrorNotSupported;
  const auto& o = mem->get_object();
  // All three figures are required. If "free" is missing, the call fails although total and used
  // have already been written.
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
  // Checked before the device, so another sensor is refused without the injected delay or failure,
  // and even before nvmlInit_v2.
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
    // A limit set through nvmlDeviceSetPowerManagementLimit hides the scenario's value, including
    // one patched in later, until the next load.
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
  // Expects exactly two numbers in the order [min, max]; anything else is "not supported".
  if (v == nullptr || !v->is_array() || v->get_array().size() != 2) return kErrorNotSupported;
  if (!number(&v->get_array()[0], *min) || !number(&v->get_array()[1], *max)) {
    return kErrorNotSupported;
  }
  return kSuccess;
}

#ifndef ZORV_FAKE_NVML_MINIMAL
// Each entry gets its own status in nvml_return. The call as a whole succeeds even when no field
// is known, so callers must check every entry.
Return nvmlDeviceGetFieldValues(Device d, int count, FieldValue* values) {
  auto c = device_call(d, "nvmlDeviceGetFieldValues");
  if (c.ret != kSuccess) return c.ret;
  for (int i = 0; i < count; ++i) {
    FieldValue& f = values[i];
    const std::string key = "field_" + std::to_string(f.field_id);
    auto* v = c.gpu->if_contains(key);
    // Set first, so the early exits below leave the field marked as unsupported.
    f.nvml_return = kErrorNotSupported;
    if (v == nullptr || !v->is_object()) continue;
    const auto& o = v->get_object();
    // "return" settles the entry: {"return": 3} gives that status, and any value beside it is
    // ignored.
    if (int r = 0; number(o.if_contains("return"), r)) {
      f.nvml_return = r;
      continue;
    }
    int type = kValueUnsignedInt;
    number(o.if_contains("type"), type);
    f.value_type = type;
    const json::value* val = o.if_contains("value");
    // A field with a type but no value stays "not supported", although value_type has been filled
    // in.
    if (val == nullptr) continue;
    switch (type) {
      case kValueDouble:
        // Doubles are the one case that also takes a JSON number with a fraction; number() accepts
        // integers only.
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
  // Each GPU has a single fan here, so any other index is refused before the device is looked at.
  if (fan != 0) return kErrorInvalidArgument;
  return get_number(d, "nvmlDeviceGetFanSpeed_v2", {"fan_speed"}, speed);
}

Return nvmlDeviceGetCurrentClocksThrottleReasons(Device d, unsigned long long* mask) {
  return get_number(d, "nvmlDeviceGetCurrentClocksThrottleReasons", {"throttle_reasons"}, mask);
}
#endif

Return nvmlDeviceGetClockInfo(Device d, unsigned type, unsigned* mhz) {
  // The type picks the key within the group: kClockSm reads "sm" in "clocks". The maximum and
  // application clocks work the same way on their own groups, so each can be missing alone.
  return get_number(d, "nvmlDeviceGetClockInfo", {"clocks", clock_name(type)}, mhz);
}

Return nvmlDeviceGetMaxClockInfo(Device d, unsigned type, unsigned* mhz) {
  return get_number(d, "nvmlDeviceGetMaxClockInfo", {"max_clocks", clock_name(type)}, mhz);
}

Return nvmlDeviceGetApplicationsClock(Device d, unsigned type, unsigned* mhz) {
  return get_number(d, "nvmlDeviceGetApplicationsClock", {"app_clocks", clock_name(type)}, mhz);
}

Return nvmlDeviceGetCurrPcieLinkGeneration(Device d, unsigned* v) {
  // The PCIe queries share the "pcie" object but fail separately: with {"gen": 4} alone, the
  // generation is answered and the width is "not supported".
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
  // A GPU without a list has no NVLink support, while a link past the list is a bad argument. With
  // two links listed, 0 and 1 answer and 2 is invalid.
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
  // A missing list is an invalid argument here, where the state query says "not supported". An
  // existing link without a remote id gives "not supported".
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
  // Only lifetime totals are modelled; other counters are refused before the device is looked at.
  if (counter != kAggregateEcc) return kErrorInvalidArgument;
  // Any type other than corrected reads the "uncorrected" figure.
  return get_number(d, "nvmlDeviceGetTotalEccErrors",
                    {"ecc", type == kMemoryErrorCorrected ? "corrected" : "uncorrected"}, count);
}

namespace {
// Shared by both versions of the query. fn keeps them apart for injection, so a scenario can fail
// one and let the other answer.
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
  // On entry *count is the room in the caller's arrays, on return the number of pages. With 3
  // pages and *count 0, the call sets 3 and reports insufficient size; the repeat with 3 fills the
  // arrays. With no pages the first call succeeds.
  if (*count < pages) {
    *count = pages;
    return kErrorInsufficientSize;
  }
  for (unsigned i = 0; i < pages; ++i) {
    // Addresses are made up from the position: 0x1000, 0x2000, 0x3000. Either array may be null
    // and is then skipped.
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
      // Entries that are not integers are left out rather than failing the query.
      if (number(&pid, v)) pids.push_back(v);
    }
  }
  unsigned reported = static_cast<unsigned>(pids.size());
  // Makes the size check disagree with the list, as when processes end between two calls. With one
  // pid and a reported 5, *count 1 is refused and raised to 5; the repeat succeeds with one entry
  // and *count 1.
  number(c.gpu->if_contains("process_count_reported"), reported);
  if (*count < reported || (infos == nullptr && reported > 0)) {
    *count = reported;
    return kErrorInsufficientSize;
  }
  for (std::size_t i = 0; i < pids.size() && i < *count; ++i) {
    // Only the pid comes from the scenario; the other figures are the same for every process.
    infos[i] = ProcessInfo{pids[i], 1ULL << 30, 0xFFFFFFFF, 0xFFFFFFFF};
  }
  *count = static_cast<unsigned>(pids.size());
  return kSuccess;
}

#ifndef ZORV_FAKE_NVML_MINIMAL
Return nvmlDeviceSetGpuLockedClocks(Device d, unsigned min_mhz, unsigned max_mhz) {
  auto c = device_call(d, "nvmlDeviceSetGpuLockedClocks");
  // The write is only logged. The clock queries go on answering from the scenario, so a test that
  // wants clocks to follow must patch them.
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
  // Imitates a driver that enforces another limit than the one asked for: after setting 350000
  // with "enforced_after_set_mw" at 297000, the enforced limit reads 297000 while the log shows
  // 350000. Without the key the requested value is used.
  number(c.gpu->if_contains("enforced_after_set_mw"), enforced);
  std::lock_guard lock(c.s->state.mutex);
  // Only the enforced limit follows the write; nvmlDeviceGetPowerManagementLimit keeps reading the
  // scenario.
  c.s->state.enforced_mw[c.index] = enforced;
  return kSuccess;
}

}  // extern "C"
