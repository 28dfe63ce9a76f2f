/*
 * Measures host-to-device and device-to-host copy throughput through the CUDA driver API, pairing
 * each target with a device by normalised PCI bus id. The coroutine moves its inputs into a
 * blocking job, which loads the library, initialises it, lists the devices and then measures the
 * targets one after another in the given order. Failing to load, initialise or count devices fails
 * the whole probe, while a failure on one target is stored in that target's measurement and the
 * rest still run.
 */
#include "gpu/cuda_bw.h"

#include "common/async/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/time/time.h"

namespace zorv::gpu {

namespace {

std::string lower_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Text of whitespace alone must stop here, since substr throws when given npos as its start.
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The second test catches a sequence cut off by the end of the text: a lone 0xC3 announces two
    // bytes, and 0 + 2 > 1 rejects it before the loop below reads past the end.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Keeps the highest generation and the highest width separately, so the pair may come from
// different samples: (3, 16) followed by (4, 8) gives (4, 16). It stays empty if no sample
// succeeds.
struct LinkMaxima {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> value;

  void sample(GpuBackend& backend, std::uint64_t index) {
    // Narrowing a larger index would wrap it onto another GPU's number.
    if (index > UINT32_MAX) return;
    auto link = backend.pcie_link(static_cast<std::uint32_t>(index));
    if (!link) return;
    if (!value) {
      value.emplace(link->generation, link->width);
    } else {
      value->first = std::max(value->first, link->generation);
      value->second = std::max(value->second, link->width);
    }
  }
};

// One direction: warm-up copies (each followed by a link sample), then the timed copies.
template <class Copy>
std::expected<double, std::string> measure_direction(const cuda::BandwidthApi& api, Copy copy,
                                                     LinkMaxima& link, GpuBackend& backend,
                                                     std::uint64_t index) {
  for (int i = 0; i < kBandwidthWarmupCopies; ++i) {
    if (cuda::Result r = copy(); r != cuda::kSuccess) {
      return std::unexpected(cuda::bandwidth_check_text("warmup memcpy", r));
    }
    // Sampling right after a copy matters because an idle GPU may lower its link speed. It is done
    // only in the warm-up, which keeps the backend's query time out of the timed loop.
    link.sample(backend, index);
  }
  // Waits for outstanding warm-up work, so that none of it runs on into the timed interval.
  if (cuda::Result r = api.cuCtxSynchronize(); r != cuda::kSuccess) {
    return std::unexpected(cuda::bandwidth_check_text("cuCtxSynchronize", r));
  }
  const auto start = time::Clock::now();
  for (int i = 0; i < kBandwidthTimedCopies; ++i) {
    if (cuda::Result r = copy(); r != cuda::kSuccess) {
      return std::unexpected(cuda::bandwidth_check_text("timed memcpy", r));
    }
  }
  // A copy call may return before its transfer has finished, so the clock is read only after the
  // context has drained.
  if (cuda::Result r = api.cuCtxSynchronize(); r != cuda::kSuccess) {
    return std::unexpected(cuda::bandwidth_check_text("cuCtxSynchronize", r));
  }
  const auto elapsed = time::Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double seconds =
      static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  // A zero interval would make the division in bandwidth_gbps infinite.
  if (!(seconds > 0)) return std::unexpected(std::string("non-positive elapsed time"));
  return bandwidth_gbps(seconds);
}

BandwidthMeasurement measure_target(const cuda::BandwidthApi& api, cuda::Device device,
                                    const BandwidthTarget& target, GpuBackend& backend) {
  BandwidthMeasurement m;
  m.index = target.index;
  cuda::Context ctx = nullptr;
  if (cuda::Result r = api.cuDevicePrimaryCtxRetain(&ctx, device); r != cuda::kSuccess) {
    m.error = cuda::bandwidth_check_text("cuDevicePrimaryCtxRetain", r);
    return m;
  }
  // Released on every path from here on.
  struct Release {
    const cuda::BandwidthApi& api;
    cuda::Device device;
    ~Release() { api.cuDevicePrimaryCtxRelease(device); }
  } release{api, device};

  // The allocations and copies below act on the calling thread's current context, so this has to
  // come before them.
  if (cuda::Result r = api.cuCtxSetCurrent(ctx); r != cuda::kSuccess) {
    m.error = cuda::bandwidth_check_text("cuCtxSetCurrent", r);
    return m;
  }
  cuda::DevicePtr dev_buf = 0;
  if (cuda::Result r = api.cuMemAlloc(&dev_buf, kBandwidthBufferBytes); r != cuda::kSuccess) {
    m.error = cuda::bandwidth_check_text("cuMemAlloc", r);
    return m;
  }
  void* host_buf = nullptr;
  if (cuda::Result r = api.cuMemAllocHost(&host_buf, kBandwidthBufferBytes); r != cuda::kSuccess) {
    // The guard above releases only the context, so the device buffer has to be freed by hand on
    // this path.
    api.cuMemFree(dev_buf);
    m.error = cuda::bandwidth_check_text("cuMemAllocHost", r);
    return m;
  }

  LinkMaxima link;
  auto h2d = measure_direction(
      api, [&] { return api.cuMemcpyHtoD(dev_buf, host_buf, kBandwidthBufferBytes); }, link,
      backend, target.index);
  // Runs even when the first direction failed, and adds its link samples to the same maxima.
  auto d2h = measure_direction(
      api, [&] { return api.cuMemcpyDtoH(host_buf, dev_buf, kBandwidthBufferBytes); }, link,
      backend, target.index);
  // Both buffers go back while the context is still retained; the guard releases it when the
  // function returns.
  api.cuMemFreeHost(host_buf);
  api.cuMemFree(dev_buf);

  // The link maxima are reported even if a direction failed. The speeds are set only when both
  // succeeded, and if both failed the host-to-device error is the one kept.
  m.link_under_load = link.value;
  if (h2d && d2h) {
    m.h2d_gbps = *h2d;
    m.d2h_gbps = *d2h;
  } else {
    m.error = !h2d ? h2d.error() : d2h.error();
  }
  return m;
}

}  // namespace

// Brings differently written bus ids to one form, with a lower-case domain of four digits:
// "00000000:3B:00.0" and "0:3b:00.0" both become "0000:3b:00.0". Text with fewer than two colons
// has no domain to adjust and is returned trimmed and in lower case.
std::string normalize_cuda_bus_id(std::string_view text) {
  std::string lowered = lower_trimmed(text);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = lowered.find(':', start);
    // For the last part colon is npos, and substr cuts the oversized length down to the end of the
    // string.
    parts.push_back(lowered.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3) return lowered;
  std::string domain = parts[0].size() > 4 ? parts[0].substr(parts[0].size() - 4) : parts[0];
  // The line above caps the domain at four characters, so this unsigned subtraction cannot wrap.
  domain.insert(0, 4 - domain.size(), '0');
  std::string out = domain;
  for (std::size_t i = 1; i < parts.size(); ++i) out += ":" + parts[i];
  return out;
}

// The result is in units of 1e9 bytes per second and covers the timed copies alone, so the copy
// count must stay the one measure_direction loops over. An unrounded 12.34 becomes 123.4, then
// 123, then 12.3.
double bandwidth_gbps(double seconds) {
  const double gbps = static_cast<double>(kBandwidthTimedCopies) *
                      static_cast<double>(kBandwidthBufferBytes) / 1e9 / seconds;
  return std::round(gbps * 10.0) / 10.0;  // std::round rounds halves away from zero
}

std::expected<std::vector<BandwidthMeasurement>, std::string> cuda_bandwidth_probe(
    const std::vector<BandwidthTarget>& targets, GpuBackend& backend,
    const std::string& library_file) {
  auto api = cuda::load_cuda_bandwidth_api(library_file);
  if (!api) return std::unexpected(api.error());
  if (cuda::Result r = api->cuInit(0); r != cuda::kSuccess) {
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", r));
  }
  int count = 0;
  if (api->cuDeviceGetCount(&count) != cuda::kSuccess) {
    return std::unexpected(std::string("cuDeviceGetCount failed"));
  }
  std::vector<std::pair<std::string, cuda::Device>> devices;
  for (int ordinal = 0; ordinal < std::max(count, 0); ++ordinal) {
    cuda::Device device = 0;
    // A device whose handle or bus id cannot be read is left out of the list, so a target on it
    // later gets the "no CUDA device matches" error instead of ending the probe.
    if (api->cuDeviceGet(&device, ordinal) != cuda::kSuccess) continue;
    char bus_id[32] = {};
    if (api->cuDeviceGetPCIBusId(bus_id, sizeof bus_id, device) != cuda::kSuccess) continue;
    // Guarantees a terminator, because the string_view below looks for one to find its length.
    bus_id[sizeof bus_id - 1] = '\0';
    const std::string_view text(bus_id);
    if (!valid_utf8(text)) continue;
    devices.emplace_back(normalize_cuda_bus_id(text), device);
  }

  std::vector<BandwidthMeasurement> out;
  out.reserve(targets.size());
  for (const auto& target : targets) {
    // The target's id goes through the same normalisation as the device list, so a plain string
    // comparison is enough. The error text below quotes the id as it was given.
    const std::string key = normalize_cuda_bus_id(target.pci_bus_id);
    auto found =
        std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == key; });
    // An unmatched target still adds an entry, so the results line up one to one with the targets.
    if (found == devices.end()) {
      BandwidthMeasurement m;
      m.index = target.index;
      m.error = "no CUDA device matches PCI " + target.pci_bus_id;
      out.push_back(std::move(m));
      continue;
    }
    out.push_back(measure_target(*api, found->second, target, backend));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<BandwidthMeasurement>, std::string>>
pcie_measure_bandwidth(std::vector<BandwidthTarget> targets, std::shared_ptr<GpuBackend> backend,
                       std::string library_file) {
  using Outcome = std::expected<std::vector<BandwidthMeasurement>, std::string>;
  // The job owns the targets, the library name and a share of the backend, so the references it
  // passes to cuda_bandwidth_probe stay valid for the whole run.
  auto job = async::blocking(
      [targets = std::move(targets), backend = std::move(backend),
       library_file = std::move(library_file)]() -> Outcome {
        return cuda_bandwidth_probe(targets, *backend, library_file);
      },
      [](std::string what) -> Outcome {
        return std::unexpected("bandwidth measurement task failed: " + std::move(what));
      });
  co_return co_await std::move(job);
}

}  // namespace zorv::gpu
