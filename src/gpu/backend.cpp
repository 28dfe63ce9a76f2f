/*
 * Reads GPU state through NVML and applies a few settings to the cards. Each public call first
 * asks lib() for the library, which hands back the stored load error when NVML did not start, then
 * turns an index or UUID into a device handle and queries it. Small helpers turn NVML calls into a
 * result with error text, or into an empty optional where a missing figure is tolerable. Memory
 * figures are asked of a separate library handle first. Locked clock ranges set here are
 * remembered under a mutex, because clock_limits uses them to tell whether a clock is pinned.
 */
#include "gpu/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text/text.h"
#include "common/time/time.h"

namespace zorv::gpu {

namespace {

constexpr const char* kUnknownName = "NVIDIA GPU";
// A process list larger than this is not believed: the query is made with this much room at most.
constexpr std::uint64_t kMaxProcesses = 65536;
// Lists are sized up front only this far: a broken library may report any device count.
constexpr std::uint32_t kReserveAtMost = 64;

std::string err(const nvml::Error& e) { return e.text; }

// NVML writes NUL-terminated texts; a library that fills the whole buffer is not trusted past
// its end, and text that is not UTF-8 counts as a failed query.
Result<std::string> text_of(const char* buf, std::size_t size) {
  std::string_view s(buf, strnlen(buf, size));
  if (!text::is_valid_utf8(s)) return std::unexpected("NVML returned text that is not valid UTF-8");
  return std::string(s);
}

template <std::size_t N>
Result<std::string> text_of(const std::array<char, N>& buf) {
  return text_of(buf.data(), N);
}

// N sizes the buffer and is also the length told to NVML, so the two cannot drift apart. The
// buffer starts zeroed, so a query that succeeds without writing gives an empty text.
template <unsigned N, class Query>
Result<std::string> read_text(Query&& query) {
  std::array<char, N> buf{};
  auto r = query(buf.data(), N);
  if (!r) return std::unexpected(err(r.error()));
  return text_of(buf);
}

Result<std::string> device_name(const nvml::Library& l, nvml::Device d) {
  return read_text<nvml::kDeviceNameBufferSize>(
      [&](char* b, unsigned n) { return l.nvmlDeviceGetName(d, b, n); });
}

// A failed or non-UTF-8 name is replaced by the default, so it never makes a whole listing fail.
std::string name_or_default(const nvml::Library& l, nvml::Device d) {
  return device_name(l, d).value_or(kUnknownName);
}

Result<std::string> device_uuid(const nvml::Library& l, nvml::Device d) {
  return read_text<nvml::kDeviceUuidBufferSize>(
      [&](char* b, unsigned n) { return l.nvmlDeviceGetUUID(d, b, n); });
}

Result<std::string> pci_bus_id(const nvml::Library& l, nvml::Device d) {
  nvml::PciInfo pci{};
  auto r = l.nvmlDeviceGetPciInfo_v3(d, &pci);
  if (!r) return std::unexpected(err(r.error()));
  return text_of(pci.bus_id, sizeof pci.bus_id);
}

Result<std::string> compute_capability(const nvml::Library& l, nvml::Device d) {
  int major = 0;
  int minor = 0;
  auto r = l.nvmlDeviceGetCudaComputeCapability(d, &major, &minor);
  if (!r) return std::unexpected(err(r.error()));
  return fmt::format("{}.{}", major, minor);
}

// Works only for NVML calls whose last parameter is a pointer to one unsigned result; the other
// arguments go before it in order. The reason for a failure is dropped, so callers that must
// report it call the entry directly.
template <class Entry, class... Args>
std::optional<unsigned> read_u32(const Entry& entry, Args... args) {
  unsigned v = 0;
  if (!entry(args..., &v)) return std::nullopt;
  return v;
}

struct Constraints {
  unsigned min_mw = 0;
  unsigned max_mw = 0;
};
// Both limits are in milliwatts and come from one call, so a caller gets both or neither.
std::optional<Constraints> power_constraints(const nvml::Library& l, nvml::Device d) {
  Constraints c;
  if (!l.nvmlDeviceGetPowerManagementLimitConstraints(d, &c.min_mw, &c.max_mw)) return std::nullopt;
  return c;
}

// Enforced limit, else the management limit; the error is the second query's.
Result<unsigned> power_limit_mw(const nvml::Library& l, nvml::Device d) {
  unsigned mw = 0;
  if (l.nvmlDeviceGetEnforcedPowerLimit(d, &mw)) return mw;
  auto r = l.nvmlDeviceGetPowerManagementLimit(d, &mw);
  if (!r) return std::unexpected(err(r.error()));
  return mw;
}

// Only a missing value gives an empty text; a reading of 0 stays "0".
std::string decimal_or_empty(std::optional<unsigned> v) {
  return v ? std::to_string(*v) : std::string();
}

}  // namespace

// Rounds down: 1,572,864 bytes, which is one and a half MiB, give 1.
std::uint64_t bytes_to_mib(std::uint64_t bytes) { return bytes >> 20; }

// Halves move away from zero whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return std::round(v); }

// Dividing by 100 first leaves tenths of a watt to round: 285,450 mW become 2854.5, then 2855,
// then 285.5 W.
double watts_one_decimal(std::uint64_t milliwatts) {
  return round_half_away(static_cast<double>(milliwatts) / 100.0) / 10.0;
}

// Scaling by a power of two is exact, so only the tenths are rounded: 25,757,220,864 bytes are
// about 23.99 GiB and give 24.0.
double gib_one_decimal(std::uint64_t bytes) {
  return round_half_away(std::ldexp(static_cast<double>(bytes), -30) * 10.0) / 10.0;
}

// Picks the nearest size in the table: 24,564 MiB are about 23.99 and give 24. The strict
// comparison keeps the smaller size on a tie, so 5120 MiB, halfway between 4 and 6, give 4. The
// result never leaves the table: 0 gives 2, and anything above 256 gives 256.
double snap_physical_gb(std::uint64_t total_mib) {
  static constexpr std::array<double, 20> kSizes{2,  3,  4,  6,  8,  10, 11, 12,  16,  20,
                                                 24, 32, 40, 48, 64, 80, 96, 128, 192, 256};
  const double gb = static_cast<double>(total_mib) / 1024.0;
  double best = kSizes[0];
  for (double size : kSizes) {
    if (std::fabs(gb - size) < std::fabs(gb - best)) best = size;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------

MemoryInfoHandle::MemoryInfoHandle(std::vector<std::string> names) : names_(std::move(names)) {}

// Built on first use and shared by the backends that were given no handle of their own. The order
// of the names matters, because the first one that opens is the only one used.
MemoryInfoHandle& MemoryInfoHandle::process_wide() {
  static MemoryInfoHandle handle({"libnvidia-ml.so", "libnvidia-ml.so.1"});
  return handle;
}

std::shared_ptr<nvml::Library> MemoryInfoHandle::library() {
  // The outcome is kept, even when it is null, so later calls do not try again. Threads that
  // arrive during the first attempt wait for it.
  std::call_once(once_, [this] {
    for (const auto& name : names_) {
      auto lib = nvml::Library::open(name);
      if (!lib) continue;
      // The first name that opens decides.
      if ((*lib)->nvmlInit_v2.present() && (*lib)->nvmlDeviceGetMemoryInfo_v2.present() &&
          (*lib)->nvmlInit_v2()) {
        lib_ = std::move(*lib);
      }
      // Returns whether or not the library was usable. If an entry point is missing or the start
      // fails, lib_ stays null, the remaining names are not tried, and memory() uses the main
      // library.
      return;
    }
  });
  return lib_;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<NvmlGpuBackend> NvmlGpuBackend::load(std::string library_file,
                                                     MemoryInfoHandle* memory_handle) {
  // A failed start still yields a backend object. It holds no library but keeps the reason, which
  // the calls that return a result then report.
  auto lib = nvml::open_and_init(library_file);
  if (!lib) {
    return std::make_shared<NvmlGpuBackend>(nullptr, "NVML init failed: " + lib.error(),
                                            memory_handle);
  }
  return std::make_shared<NvmlGpuBackend>(std::move(*lib), std::nullopt, memory_handle);
}

NvmlGpuBackend::NvmlGpuBackend(std::shared_ptr<nvml::Library> lib,
                               std::optional<std::string> load_error,
                               MemoryInfoHandle* memory_handle)
    : lib_(std::move(lib)), load_error_(std::move(load_error)), memory_handle_(memory_handle) {}

MemoryInfoHandle& NvmlGpuBackend::memory_handle() const {
  // The pointer is not owned here: a handle passed to the constructor must outlive the backend.
  return memory_handle_ != nullptr ? *memory_handle_ : MemoryInfoHandle::process_wide();
}

// The returned pointer is borrowed from lib_ and is valid only as long as the backend keeps it.
Result<const nvml::Library*> NvmlGpuBackend::lib() const {
  if (!lib_) return std::unexpected(load_error_.value_or("NVML unavailable"));
  return lib_.get();
}

Result<std::uint32_t> NvmlGpuBackend::count(const nvml::Library& l) const {
  unsigned n = 0;
  // The count is passed on as the library reports it, so callers limit what they reserve and stop
  // at an index that fails.
  auto r = l.nvmlDeviceGetCount_v2(&n);
  if (!r) return std::unexpected(err(r.error()));
  return n;
}

Result<nvml::Device> NvmlGpuBackend::by_index(const nvml::Library& l, std::uint32_t index) const {
  nvml::Device d = nullptr;
  auto r = l.nvmlDeviceGetHandleByIndex_v2(index, &d);
  if (!r) return std::unexpected(err(r.error()));
  return d;
}

Result<nvml::Device> NvmlGpuBackend::by_uuid(const nvml::Library& l,
                                             const std::string& uuid) const {
  nvml::Device d = nullptr;
  auto r = l.nvmlDeviceGetHandleByUUID(uuid.c_str(), &d);
  if (!r) return std::unexpected(err(r.error()));
  return d;
}

Result<NvmlGpuBackend::MemoryFigures> NvmlGpuBackend::memory(const nvml::Library& l,
                                                             nvml::Device d) {
  auto query = [&](const nvml::Library& lib) -> Result<MemoryFigures> {
    nvml::MemoryV2 m{};
    // NVML reads the version to learn which structure layout the caller uses, so it has to be set
    // before the call.
    m.version = nvml::kMemoryV2Version;
    auto r = lib.nvmlDeviceGetMemoryInfo_v2(d, &m);
    if (!r) return std::unexpected(err(r.error()));
    return MemoryFigures{m.total, m.used, m.free};
  };
  // An error from the second handle is dropped and the main library is asked instead; only the
  // main library's error can reach the caller.
  if (auto second = memory_handle().library()) {
    if (auto figures = query(*second)) return figures;
  }
  return query(l);
}

// Maps a PCI bus id to a device index, so that the far end of an NVLink can be named by index. A
// device whose handle or bus id cannot be read is left out and therefore never appears as a peer.
std::map<std::string, std::uint32_t> NvmlGpuBackend::pci_bus_map(const nvml::Library& l,
                                                                 std::uint32_t n) const {
  std::map<std::string, std::uint32_t> map;
  for (std::uint32_t i = 0; i < n; ++i) {
    nvml::Device d = nullptr;
    if (auto r = l.nvmlDeviceGetHandleByIndex_v2(i, &d); !r) {
      // NVML answers "invalid argument" only for an index past its devices: a count larger than
      // that (a broken library) is not walked to its end.
      if (r.error().code == nvml::kErrorInvalidArgument) break;
      continue;
    }
    auto bus = pci_bus_id(l, d);
    if (!bus) continue;
    map[*bus] = i;
  }
  return map;
}

// Walks the links of one device and collects the indices at their far ends, sorted and without
// repeats. Two links to GPU 3 and one to GPU 1 give 1, 3. Failures only shorten the list; they are
// not reported.
std::vector<std::uint32_t> NvmlGpuBackend::nvlink_peers(
    const nvml::Library& l, nvml::Device d, std::uint32_t self,
    const std::map<std::string, std::uint32_t>& bus) const {
  std::vector<std::uint32_t> peers;
  for (unsigned link = 0; link < nvml::kNvLinkMaxLinks; ++link) {
    unsigned state = 0;
    // The first link whose state cannot be read ends the walk, while a link that is merely
    // disabled is passed over.
    if (!l.nvmlDeviceGetNvLinkState(d, link, &state)) break;
    if (state == nvml::kDisabled) continue;
    if (state != nvml::kEnabled) break;
    nvml::PciInfo remote{};
    if (!l.nvmlDeviceGetNvLinkRemotePciInfo_v2(d, link, &remote)) continue;
    auto remote_bus = text_of(remote.bus_id, sizeof remote.bus_id);
    if (!remote_bus) continue;
    auto it = bus.find(*remote_bus);
    // A far end that is not in the map, such as a device that is not a listed GPU, is skipped, as
    // is a link back to the same device.
    if (it == bus.end() || it->second == self) continue;
    if (std::find(peers.begin(), peers.end(), it->second) == peers.end()) {
      peers.push_back(it->second);
    }
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

// ---------------------------------------------------------------------------------------------

Result<std::uint32_t> NvmlGpuBackend::device_count() {
  auto l = lib();
  if (!l) return std::unexpected(l.error());
  auto n = count(**l);
  if (!n) return std::unexpected("NVML device_count failed: " + n.error());
  return n;
}

std::optional<std::string> NvmlGpuBackend::driver_version() {
  auto l = lib();
  if (!l) return std::nullopt;
  auto v = read_text<nvml::kSystemDriverVersionBufferSize>(
      [&](char* b, unsigned n) { return (*l)->nvmlSystemGetDriverVersion(b, n); });
  if (!v) return std::nullopt;
  return *v;
}

// All or nothing: a failed memory, utilization, temperature, power or power limit query on one
// device fails the whole call. Only the name and the SM clock may be missing. details() is more
// lenient with the same figures.
Result<std::vector<GpuStats>> NvmlGpuBackend::stats() {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  auto n = count(l);
  if (!n) return std::unexpected(n.error());
  std::vector<GpuStats> out;
  // The reservation is capped but the loop is not; a bogus count ends at the first index without a
  // device handle.
  out.reserve(std::min(*n, kReserveAtMost));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto d = by_index(l, i);
    if (!d) return std::unexpected(d.error());
    auto mem = memory(l, *d);
    if (!mem) return std::unexpected(mem.error());
    nvml::Utilization util{};
    if (auto r = l.nvmlDeviceGetUtilizationRates(*d, &util); !r) {
      return std::unexpected(err(r.error()));
    }
    unsigned temp = 0;
    if (auto r = l.nvmlDeviceGetTemperature(*d, nvml::kTemperatureGpu, &temp); !r) {
      return std::unexpected(err(r.error()));
    }
    unsigned power_mw = 0;
    if (auto r = l.nvmlDeviceGetPowerUsage(*d, &power_mw); !r) {
      return std::unexpected(err(r.error()));
    }
    auto limit_mw = power_limit_mw(l, *d);
    if (!limit_mw) return std::unexpected(limit_mw.error());

    GpuStats s;
    s.index = i;
    s.name = name_or_default(l, *d);
    s.vram_total = bytes_to_mib(mem->total);
    s.vram_used = bytes_to_mib(mem->used);
    s.vram_free = bytes_to_mib(mem->free);
    s.utilization = util.gpu;
    s.utilization_memory = util.memory;
    s.temperature = temp;
    // Kept unrounded here, so 285,450 mW give 285.45 W, whereas details() rounds to one decimal.
    s.power_draw = power_mw / 1000.0;
    s.power_limit = *limit_mw / 1000.0;
    s.clock_sm_mhz = read_u32(l.nvmlDeviceGetClockInfo, *d, nvml::kClockSm);
    out.push_back(std::move(s));
  }
  return out;
}

// Only the count, the device handle and the memory figures are required. Any other query that
// fails leaves its field at the default, or the name at its fallback.
Result<std::vector<GpuInventoryEntry>> NvmlGpuBackend::inventory() {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  auto n = count(l);
  if (!n) return std::unexpected(n.error());
  // Built once before the loop, because a device may be linked to one with a higher index that the
  // loop has not reached.
  auto bus = pci_bus_map(l, *n);
  std::vector<GpuInventoryEntry> out;
  out.reserve(std::min(*n, kReserveAtMost));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto d = by_index(l, i);
    if (!d) return std::unexpected(d.error());
    auto mem = memory(l, *d);
    if (!mem) return std::unexpected(mem.error());

    GpuInventoryEntry e;
    e.index = i;
    if (auto b = pci_bus_id(l, *d)) e.pci_bus_id = *b;
    e.clock_max_mhz = read_u32(l.nvmlDeviceGetMaxClockInfo, *d, nvml::kClockSm);
    if (auto cc = compute_capability(l, *d)) e.compute_capability = *cc;
    if (auto c = power_constraints(l, *d)) e.power_max_limit_w = watts_one_decimal(c->max_mw);
    if (auto u = device_uuid(l, *d)) e.gpu_uuid = *u;
    unsigned is_mig = 0;
    // A failed query counts as "not MIG", so such a device is listed as physical.
    if (l.nvmlDeviceIsMigDeviceHandle(*d, &is_mig) && is_mig != 0) {
      e.gpu_uuid_kind = "mig";
      nvml::Device parent = nullptr;
      // The parent's UUID needs two further queries; if either fails, the entry remains marked as
      // MIG without a parent.
      if (l.nvmlDeviceGetDeviceHandleFromMigDeviceHandle(*d, &parent)) {
        if (auto pu = device_uuid(l, parent)) e.parent_gpu_uuid = *pu;
      }
    } else {
      e.gpu_uuid_kind = "physical";
    }
    e.name = name_or_default(l, *d);
    e.nvlink_peers = nvlink_peers(l, *d, i, bus);
    e.vram_gb = gib_one_decimal(mem->total);
    out.push_back(std::move(e));
  }
  return out;
}

// Entries follow the order of the given indices, and a repeated index gives a repeated entry. One
// index without a device fails the whole call, but unreadable reasons or clocks only leave their
// fields at the default.
Result<std::vector<GpuClockReasons>> NvmlGpuBackend::clock_reasons(
    std::span<const std::uint32_t> indices) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  // Taken once before the loop, so entries of one call carry the same time.
  const std::uint64_t sampled_at = time::unix_ms();
  std::vector<GpuClockReasons> out;
  out.reserve(indices.size());
  for (std::uint32_t i : indices) {
    auto d = by_index(l, i);
    if (!d) return std::unexpected(d.error());
    GpuClockReasons c;
    c.index = i;
    c.sampled_at = sampled_at;
    unsigned long long mask = 0;
    if (l.nvmlDeviceGetCurrentClocksThrottleReasons(*d, &mask)) {
      c.reasons = throttle_reason_names(mask);
    }
    c.clock_sm_mhz = read_u32(l.nvmlDeviceGetClockInfo, *d, nvml::kClockSm);
    out.push_back(std::move(c));
  }
  return out;
}

// Only a missing device fails the call. Each counter is optional on its own, so a card without ECC
// support still gets an entry.
Result<std::vector<GpuHealth>> NvmlGpuBackend::memory_health(
    std::span<const std::uint32_t> indices) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  const std::uint64_t sampled_at = time::unix_ms();
  std::vector<GpuHealth> out;
  out.reserve(indices.size());
  for (std::uint32_t i : indices) {
    auto d = by_index(l, i);
    if (!d) return std::unexpected(d.error());
    GpuHealth h;
    h.gpu_index = static_cast<std::int32_t>(i);
    h.sampled_at = sampled_at;
    // None means the query failed, which is different from a count of 0 errors.
    auto ecc = [&](unsigned type) -> std::optional<std::uint64_t> {
      unsigned long long v = 0;
      if (!l.nvmlDeviceGetTotalEccErrors(*d, type, nvml::kAggregateEcc, &v)) return std::nullopt;
      return v;
    };
    h.ecc_corrected_aggregate = ecc(nvml::kMemoryErrorCorrected);
    h.ecc_uncorrected_aggregate = ecc(nvml::kMemoryErrorUncorrected);
    // A size query: no buffer, so an absurd count costs nothing. Both success and "insufficient
    // size" answer the number of pages.
    auto retired = [&](unsigned cause) -> std::optional<std::uint64_t> {
      unsigned count = 0;
      std::expected<void, nvml::Error> r;
      // The newer entry is preferred when the library has it. It takes one more pointer, for
      // timestamps, which is null here like the page buffer.
      if (l.nvmlDeviceGetRetiredPages_v2.present()) {
        r = l.nvmlDeviceGetRetiredPages_v2(*d, cause, &count, nullptr, nullptr);
      } else {
        r = l.nvmlDeviceGetRetiredPages(*d, cause, &count, nullptr);
      }
      // With no buffer, a card with 3 retired pages answers "insufficient size" and sets the count
      // to 3, so that error must not be treated as a failure.
      if (!r && r.error().code != nvml::kErrorInsufficientSize) return std::nullopt;
      return count;
    };
    h.retired_pages_single_bit = retired(nvml::kRetiredMultipleSingleBitEcc);
    h.retired_pages_double_bit = retired(nvml::kRetiredDoubleBitEcc);
    // Only 0 and 1 are understood; any other answer leaves the field unset.
    if (auto pending = read_u32(l.nvmlDeviceGetRetiredPagesPendingStatus, *d)) {
      if (*pending == 0) h.retired_pages_pending = false;
      if (*pending == 1) h.retired_pages_pending = true;
    }
    h.pcie_replay_counter = read_u32(l.nvmlDeviceGetPcieReplayCounter, *d);
    out.push_back(h);
  }
  return out;
}

// Asks twice: first without a buffer to learn the number of processes, then with one to fetch
// them. The list can change between the two calls, which the spare room and the checks below allow
// for.
Result<std::vector<std::uint32_t>> NvmlGpuBackend::compute_processes(const std::string& uuid) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  auto d = by_uuid(l, uuid);
  if (!d) return std::unexpected(d.error());
  unsigned count = 0;
  auto first = l.nvmlDeviceGetComputeRunningProcesses_v3(*d, &count, nullptr);
  // Success without a buffer means there was nothing to write, so no process is running.
  if (first) return std::vector<std::uint32_t>{};
  if (first.error().code != nvml::kErrorInsufficientSize)
    return std::unexpected(err(first.error()));

  // Five spare places cover processes that start in between: a count of 3 gives room for 8. The
  // sum is made in 64 bits, so a count near the 32-bit maximum is cut to the cap instead of
  // wrapping to a tiny number.
  const auto room = static_cast<unsigned>(std::min<std::uint64_t>(count + 5ULL, kMaxProcesses));
  std::vector<nvml::ProcessInfo> infos(room);
  unsigned filled = room;
  auto second = l.nvmlDeviceGetComputeRunningProcesses_v3(*d, &filled, infos.data());
  if (!second) {
    // The list outgrew the room, or was longer than the cap. There is no third attempt; the error
    // text carries the number the library now reports.
    if (second.error().code == nvml::kErrorInsufficientSize) {
      return std::unexpected(nvml::error_text(nvml::kErrorInsufficientSize, filled));
    }
    return std::unexpected(err(second.error()));
  }
  std::vector<std::uint32_t> pids;
  // A library that claims more entries than it was given room for would otherwise make the loop
  // read past the vector.
  filled = std::min(filled, room);
  pids.reserve(filled);
  for (unsigned k = 0; k < filled; ++k) pids.push_back(infos[k].pid);
  return pids;
}

// Core temperature and power are required and fail the call. Memory temperature and the throttle
// mask are extras that stay unset when they cannot be read.
Result<GpuLiveSample> NvmlGpuBackend::live_sample(const std::string& uuid) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  auto d = by_uuid(l, uuid);
  if (!d) return std::unexpected(d.error());
  GpuLiveSample s;
  unsigned temp = 0;
  if (auto r = l.nvmlDeviceGetTemperature(*d, nvml::kTemperatureGpu, &temp); !r) {
    return std::unexpected(err(r.error()));
  }
  s.temperature_c = temp;

  nvml::FieldValue field{};
  field.field_id = nvml::kFieldMemoryTemp;
  // Two results need checking: the call as a whole, and the status NVML stores in the field for
  // this one value.
  if (l.nvmlDeviceGetFieldValues(*d, 1, &field) && field.nvml_return == nvml::kSuccess) {
    std::optional<double> v;
    // The value is a union, so the type tag decides which member may be read. An unknown tag
    // leaves the reading empty.
    switch (field.value_type) {
      case nvml::kValueDouble:
        v = field.value.d;
        break;
      case nvml::kValueUnsignedInt:
        v = static_cast<double>(field.value.ui);
        break;
      case nvml::kValueUnsignedLong:
        v = static_cast<double>(field.value.ul);
        break;
      case nvml::kValueUnsignedLongLong:
        v = static_cast<double>(field.value.ull);
        break;
      case nvml::kValueSignedLongLong:
        v = static_cast<double>(field.value.sll);
        break;
      default:
        break;
    }
    // A reading of 0 or below is treated as no reading.
    if (v && *v > 0) s.memory_temperature_c = *v;
  }

  unsigned power_mw = 0;
  if (auto r = l.nvmlDeviceGetPowerUsage(*d, &power_mw); !r) {
    return std::unexpected(err(r.error()));
  }
  s.power_w = power_mw / 1000.0;
  unsigned long long mask = 0;
  // The raw bits are kept here, whereas clock_reasons() translates them into names.
  if (l.nvmlDeviceGetCurrentClocksThrottleReasons(*d, &mask)) s.throttle_reasons_mask = mask;
  return s;
}

// Fails only when the count, a device handle or the memory figures cannot be read. Most other
// figures fall back to 0 or an empty text, so a temperature of 0 may also mean that the query
// failed.
Result<std::vector<GpuDetails>> NvmlGpuBackend::details() {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  auto n = count(l);
  if (!n) return std::unexpected(n.error());
  auto bus = pci_bus_map(l, *n);
  std::vector<GpuDetails> out;
  out.reserve(std::min(*n, kReserveAtMost));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto d = by_index(l, i);
    if (!d) return std::unexpected(d.error());
    auto mem = memory(l, *d);
    if (!mem) return std::unexpected(mem.error());

    GpuDetails g;
    g.index = i;
    if (auto c = power_constraints(l, *d)) {
      g.power_min_limit = watts_one_decimal(c->min_mw);
      g.power_max_limit = watts_one_decimal(c->max_mw);
    }
    g.compute_capability = compute_capability(l, *d).value_or("");
    g.pci_bus_id = pci_bus_id(l, *d).value_or("");
    g.serial = read_text<nvml::kDeviceSerialBufferSize>([&](char* b, unsigned len) {
                 return l.nvmlDeviceGetSerial(*d, b, len);
               }).value_or("");
    g.name = name_or_default(l, *d);
    g.vram_total = bytes_to_mib(mem->total);
    g.vram_used = bytes_to_mib(mem->used);
    g.vram_free = bytes_to_mib(mem->free);
    // Works on the MiB figure set just above, so the order of these lines matters.
    g.vram_physical_gb = snap_physical_gb(g.vram_total);
    nvml::Utilization util{};
    if (l.nvmlDeviceGetUtilizationRates(*d, &util)) g.utilization = util.gpu;
    g.temperature = read_u32(l.nvmlDeviceGetTemperature, *d, nvml::kTemperatureGpu).value_or(0);
    if (auto p = read_u32(l.nvmlDeviceGetPowerUsage, *d)) g.power_draw = watts_one_decimal(*p);
    if (auto p = power_limit_mw(l, *d)) g.power_limit = watts_one_decimal(*p);
    g.clock_graphics_mhz = read_u32(l.nvmlDeviceGetClockInfo, *d, nvml::kClockGraphics).value_or(0);
    g.clock_graphics_max_mhz =
        read_u32(l.nvmlDeviceGetMaxClockInfo, *d, nvml::kClockGraphics).value_or(0);
    g.clock_memory_mhz = read_u32(l.nvmlDeviceGetClockInfo, *d, nvml::kClockMem).value_or(0);
    g.clock_memory_max_mhz = read_u32(l.nvmlDeviceGetMaxClockInfo, *d, nvml::kClockMem).value_or(0);
    g.pcie_gen = decimal_or_empty(read_u32(l.nvmlDeviceGetCurrPcieLinkGeneration, *d));
    g.pcie_gen_max = decimal_or_empty(read_u32(l.nvmlDeviceGetMaxPcieLinkGeneration, *d));
    g.pcie_width = decimal_or_empty(read_u32(l.nvmlDeviceGetCurrPcieLinkWidth, *d));
    g.pcie_width_max = decimal_or_empty(read_u32(l.nvmlDeviceGetMaxPcieLinkWidth, *d));
    // Asks for the first fan only. The result stays optional, so a card without a fan is not shown
    // as one whose fan stands still.
    g.fan_speed = read_u32(l.nvmlDeviceGetFanSpeed_v2, *d, 0u);
    g.interconnect_peers = nvlink_peers(l, *d, i, bus);
    out.push_back(std::move(g));
  }
  return out;
}

// None means that the library or the device is unavailable. Past that point a failed query only
// leaves its own field empty or at 0.
std::optional<GpuClockLimits> NvmlGpuBackend::clock_limits(std::uint32_t index) {
  auto lr = lib();
  if (!lr) return std::nullopt;
  const nvml::Library& l = **lr;
  auto d = by_index(l, index);
  if (!d) return std::nullopt;
  GpuClockLimits c;
  if (auto p = power_limit_mw(l, *d)) c.power_limit_w = watts_one_decimal(*p);
  if (auto k = power_constraints(l, *d)) c.power_max_limit_w = watts_one_decimal(k->max_mw);
  c.driver_version = driver_version().value_or("");
  // A readable application clock takes precedence; the remembered lock is looked at only when
  // there is none.
  if (auto app = read_u32(l.nvmlDeviceGetApplicationsClock, *d, nvml::kClockGraphics)) {
    c.graphics_clock_pinned = true;
    c.pinned_graphics_mhz = *app;
  } else {
    // Guards the map against set_locked_clocks and reset_locked_clocks on other threads. It knows
    // only the locks made through this object, not those set by other tools.
    std::lock_guard lock(locked_mutex_);
    auto it = locked_clocks_.find(index);
    // Only a range of a single non-zero clock is a pin: 1800 to 1800 pins 1800 MHz, while 210 to
    // 1800 still lets the clock move.
    if (it != locked_clocks_.end() && it->second.min_mhz == it->second.max_mhz &&
        it->second.min_mhz != 0) {
      c.graphics_clock_pinned = true;
      c.pinned_graphics_mhz = it->second.min_mhz;
    }
  }
  c.max_graphics_mhz = read_u32(l.nvmlDeviceGetMaxClockInfo, *d, nvml::kClockGraphics).value_or(0);
  c.memory_app_clock_mhz = read_u32(l.nvmlDeviceGetApplicationsClock, *d, nvml::kClockMem);
  // An unreadable count becomes 0, which gives an empty bus map and so reports no NVLink peers.
  const auto n = count(l).value_or(0);
  c.has_nvlink_peers = !nvlink_peers(l, *d, index, pci_bus_map(l, n)).empty();
  return c;
}

// Generation and width are reported together or not at all, so a caller never sees half a link.
std::optional<PcieLink> NvmlGpuBackend::pcie_link(std::uint32_t index) {
  auto lr = lib();
  if (!lr) return std::nullopt;
  const nvml::Library& l = **lr;
  auto d = by_index(l, index);
  if (!d) return std::nullopt;
  auto gen = read_u32(l.nvmlDeviceGetCurrPcieLinkGeneration, *d);
  if (!gen) return std::nullopt;
  auto width = read_u32(l.nvmlDeviceGetCurrPcieLinkWidth, *d);
  if (!width) return std::nullopt;
  return PcieLink{*gen, *width};
}

Result<void> NvmlGpuBackend::set_persistence_mode(std::uint32_t index, std::uint32_t mode) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  auto d = by_index(**lr, index);
  if (!d) return std::unexpected(d.error());
  if (auto r = (*lr)->nvmlDeviceSetPersistenceMode(*d, mode); !r) {
    return std::unexpected(err(r.error()));
  }
  return {};
}

Result<void> NvmlGpuBackend::set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                               std::uint32_t max_mhz) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  auto d = by_index(**lr, index);
  if (!d) return std::unexpected(d.error());
  if (auto r = (*lr)->nvmlDeviceSetGpuLockedClocks(*d, min_mhz, max_mhz); !r) {
    return std::unexpected(err(r.error()));
  }
  // Recorded only after NVML has accepted the range, so a refused call leaves the earlier record
  // in place. The mutex is not held during the driver call.
  std::lock_guard lock(locked_mutex_);
  locked_clocks_[index] = LockedRange{min_mhz, max_mhz};
  return {};
}

Result<void> NvmlGpuBackend::reset_locked_clocks(std::uint32_t index) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  auto d = by_index(**lr, index);
  if (!d) return std::unexpected(d.error());
  if (auto r = (*lr)->nvmlDeviceResetGpuLockedClocks(*d); !r) {
    return std::unexpected(err(r.error()));
  }
  std::lock_guard lock(locked_mutex_);
  // Must follow a successful reset; otherwise clock_limits would stop reporting a pin that is
  // still in force. Erasing an index that was never locked does nothing.
  locked_clocks_.erase(index);
  return {};
}

// Writes the limit, then reads it back and compares, so success means the card really enforces
// about what was asked. An error after the write does not undo it: the card may already run with a
// changed limit.
Result<void> NvmlGpuBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) {
  auto lr = lib();
  if (!lr) return std::unexpected(lr.error());
  const nvml::Library& l = **lr;
  auto d = by_index(l, index);
  if (!d) return std::unexpected(d.error());
  // Multiplied in 64 bits and capped: 5,000,000 W would be 5,000,000,000 mW, which does not fit 32
  // bits and would wrap to a much smaller limit.
  const auto mw = static_cast<unsigned>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>(watts) * 1000, std::numeric_limits<std::uint32_t>::max()));
  if (auto r = l.nvmlDeviceSetPowerManagementLimit(*d, mw); !r) {
    return std::unexpected(err(r.error()));
  }
  auto back = power_limit_mw(l, *d);
  if (!back) {
    return std::unexpected("write accepted but the limit could not be read back: " + back.error());
  }
  // Signed, because the difference taken below may be negative.
  const auto enforced_w = static_cast<std::int64_t>(round_half_away(*back / 1000.0));
  // Up to 2 W of difference after rounding is accepted: for 300 W asked, 297,600 mW read back as
  // 298 W and pass, while 297 W are refused.
  if (std::llabs(enforced_w - static_cast<std::int64_t>(watts)) < 3) return {};
  return std::unexpected(
      fmt::format("write accepted but the card enforces {} W, not {} W", enforced_w, watts));
}

}  // namespace zorv::gpu
