/*
 * Reads the PCIe error counters of the GPUs in the backend's inventory from sysfs and reports them
 * as JSON or as sums. An inventory bus id is normalized to a directory name, and its three counter
 * files are parsed into objects; pcie_aer_totals then adds up the totals found in that same JSON.
 * Missing data does not raise an error: it shows as a flag in the JSON and as an absent value in
 * the sums.
 */
#include "gpu/pcie.h"

#include <boost/json.hpp>
#include <charconv>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/fs/fs.h"

namespace zorv::gpu {

namespace {

namespace pj = boost::json;

// No slash passes, so an accepted address stays a single path component below the sysfs root. An
// empty string passes too, which is why pcie_read_aer tests for that separately.
bool bdf_chars_ok(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A counter file is a few hundred bytes; the cap only bounds a broken one.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto text = fs::read_file(path, 1 << 16);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

pj::object parse_aer_counters(std::string_view text) {
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::uint64_t>> lines;
  std::size_t start = 0;
  // The comparison includes the end, so empty text or a closing newline gives one last empty line,
  // which holds no words and is skipped. "RxErr 3\nBadTLP 0\n" gives a total of 3 and details with
  // RxErr alone.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::istringstream words{std::string(line)};
    std::string name;
    std::string value;
    if (words >> name >> value) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The number has to fill the whole word: "12x", "-1" and values beyond 64 bits drop the
      // line. Words after the second are ignored.
      if (ec == std::errc() && end == value.data() + value.size()) {
        // Saturating: a sum that wrapped would report a broken link as nearly clean.
        total = total > std::numeric_limits<std::uint64_t>::max() - v
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + v;
        lines.emplace_back(std::move(name), v);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  pj::object details;
  // Repeated names add up in the total but not here: "A 1" and "A 2" give a total of 3 and a
  // detail of 2. A later zero does not erase an earlier value.
  for (const auto& [name, v] : lines) {
    if (v != 0) details[name] = v;  // a repeated name keeps its first position, last value
  }
  pj::object out;
  out["available"] = true;
  out["total"] = total;
  out["details"] = std::move(details);
  return out;
}

// Trims and lowers the text, then fits the domain to four digits: "00000000:3B:00.0" becomes
// "0000:3b:00.0", and so does "0:3b:00.0". "3b:00.0" has one colon and gives none.
std::optional<std::string> normalize_pci_bdf(const std::optional<std::string>& bus_id) {
  if (!bus_id) return std::nullopt;
  std::string_view text = *bus_id;
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto colon = lowered.find(':');
  if (colon == std::string::npos || lowered.find(':', colon + 1) == std::string::npos) {
    return std::nullopt;
  }
  std::string domain = lowered.substr(0, colon);
  // Cutting comes before padding, so that 4 minus the length cannot wrap below zero.
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  domain.insert(0, 4 - domain.size(), '0');
  std::string out = domain + lowered.substr(colon);
  if (!bdf_chars_ok(out)) return std::nullopt;
  return out;
}

// A failed inventory gives an empty "gpus" array, the same as a host without GPUs.
pj::object pcie_read_aer(GpuBackend& backend, const std::filesystem::path& sysfs_root) {
  auto inventory = backend.inventory();
  pj::array gpus;
  if (inventory) {
    for (const auto& entry : *inventory) {
      pj::object gpu;
      // Without a usable address the entry gets no "exists" key, which makes pcie_aer_totals pass
      // over it.
      auto bdf = normalize_pci_bdf(entry.pci_bus_id);
      if (!bdf) {
        gpu["index"] = entry.index;
        gpu["available"] = false;
        gpus.push_back(std::move(gpu));
        continue;
      }
      gpu["bdf"] = *bdf;
      // Normalizing bounds the domain but not what follows the first colon, so an overlong address
      // can still arrive here. The usual form has 12 characters.
      if (bdf->empty() || bdf->size() > 16 || !bdf_chars_ok(*bdf)) {
        // Never joined to the sysfs root: the address is not a plain device name.
        gpu["exists"] = false;
        gpu["error"] = "invalid PCI address";
      } else {
        const auto dir = sysfs_root / *bdf;
        std::error_code ec;
        // The error_code overload does not throw; a directory that cannot be examined counts as
        // missing.
        if (!std::filesystem::is_directory(dir, ec)) {
          gpu["exists"] = false;
        } else {
          gpu["exists"] = true;
          // The files are read independently, so one unreadable counter leaves the other two
          // usable.
          for (const char* name : {"correctable", "nonfatal", "fatal"}) {
            auto text = read_whole(dir / (std::string("aer_dev_") + name));
            gpu[name] = text ? pj::value(parse_aer_counters(*text))
                             : pj::value(pj::object{{"available", false}});
          }
        }
      }
      gpu["index"] = entry.index;
      // True here means that the inventory gave an address; whether the device directory was found
      // is told by "exists".
      gpu["available"] = true;
      gpus.push_back(std::move(gpu));
    }
  }
  pj::object out;
  out["available"] = true;
  out["gpus"] = std::move(gpus);
  return out;
}

std::optional<AerTotals> pcie_aer_totals(GpuBackend& backend,
                                         std::span<const std::uint32_t> indices,
                                         const std::filesystem::path& sysfs_root) {
  const pj::object aer = pcie_read_aer(backend, sysfs_root);
  const pj::value* gpus = aer.if_contains("gpus");
  if (gpus == nullptr || !gpus->is_array()) return std::nullopt;
  // Empty until a first reading, so a counter nobody could read stays distinct from one that read
  // 0.
  std::optional<std::uint64_t> sums[3];
  const char* names[3] = {"correctable", "nonfatal", "fatal"};
  for (const auto& element : gpus->get_array()) {
    const pj::object& gpu = element.get_object();
    if (!indices.empty()) {
      const pj::value* index = gpu.if_contains("index");
      // Boost.JSON stores the unsigned index as uint64, so this test passes; a signed index type
      // would make the filter skip the GPU.
      if (index == nullptr || !index->is_uint64()) continue;
      const auto i = index->get_uint64();
      bool wanted = false;
      for (auto want : indices) wanted = wanted || want == i;
      if (!wanted) continue;
    }
    const pj::value* exists = gpu.if_contains("exists");
    if (exists == nullptr || !exists->is_bool() || !exists->get_bool()) continue;
    for (int k = 0; k < 3; ++k) {
      const pj::value* counter = gpu.if_contains(names[k]);
      if (counter == nullptr || !counter->is_object()) continue;
      const pj::value* total = counter->get_object().if_contains("total");
      // The object of an unreadable file has no "total" and adds nothing. Correctable totals of 3
      // and 4 on two GPUs give 7, while a "fatal" file missing on both leaves that sum absent.
      if (total == nullptr || !total->is_uint64()) continue;
      const std::uint64_t t = total->get_uint64();
      if (!sums[k]) {
        sums[k] = t;
      } else {
        sums[k] = *sums[k] > std::numeric_limits<std::uint64_t>::max() - t
                      ? std::numeric_limits<std::uint64_t>::max()
                      : *sums[k] + t;
      }
    }
  }
  if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
  // Narrows after summing and caps instead of wrapping: 5000000000 becomes 4294967295, where a
  // plain cast would give 705032704.
  auto clamp = [](const std::optional<std::uint64_t>& v) -> std::optional<std::uint32_t> {
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, 4294967295u));
  };
  return AerTotals{clamp(sums[0]), clamp(sums[1]), clamp(sums[2])};
}

}  // namespace zorv::gpu
