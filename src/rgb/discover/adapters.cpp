/*
 * Finds which i2c buses belong to a graphics card and reads the card's PCI ids, all from small
 * sysfs text files. list_gpu_i2c_adapters resolves each bus entry to its place in the device tree,
 * climbs to the owning PCI device and keeps the bus if read_pci_vendor reports a GPU vendor. The
 * id readers share one path through read_sysfs_id and parse_sysfs_hex_id, where a missing file and
 * malformed text both end as an empty optional.
 */
#include "rgb/discover/adapters.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv::rgb {

namespace {

constexpr std::string_view kI2cDevicesDir = "/sys/bus/i2c/devices";
constexpr std::string_view kPciDevicesDir = "/sys/bus/pci/devices";
// An id file is a handful of bytes; the cap only bounds a broken one.
constexpr std::size_t kSysfsIdReadCap = 4096;

// The base decides which letters count: 'f' is 15 and passes for base 16, while 'g' is 16 and
// gives -1.
int sysfs_digit(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// An unsigned number in `base` with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_sysfs_unsigned(std::string_view s, unsigned base,
                                                  std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = sysfs_digit(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    // Stopping at the first excess also bounds the work on long input: a bus number of 4294967296
    // is refused for exceeding the 32-bit limit, before it could be narrowed to a wrong bus.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool is_hex_digit(char c) { return sysfs_digit(c, 16) >= 0; }

// dddd:bb:dd.f, hexadecimal digits of either case.
bool is_pci_address(std::string_view s) {
  if (s.size() != 12) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = i == 4 || i == 7 ? c == ':' : i == 10 ? c == '.' : is_hex_digit(c);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint16_t> read_sysfs_id(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kSysfsIdReadCap);
  if (!text) return std::nullopt;
  return parse_sysfs_hex_id(*text);
}

std::filesystem::path pci_device_dir(std::string_view pci_address) {
  return env::fixed_path(kPciDevicesDir) / std::string(pci_address);
}

bool is_gpu_vendor(std::uint16_t vendor) { return vendor == 0x10DE || vendor == 0x1002; }

}  // namespace

std::optional<std::uint16_t> parse_sysfs_hex_id(std::string_view text) {
  // Trimming comes first because sysfs ends the value with a newline, which is no digit. The text
  // 0x10de with its newline gives 0x10DE; an empty file gives none.
  std::string_view s = text::trim(text);
  if (s.starts_with("0x")) s.remove_prefix(2);
  auto v = parse_sysfs_unsigned(s, 16, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::vector<GpuI2cAdapter> list_gpu_i2c_adapters() {
  std::vector<GpuI2cAdapter> adapters;
  std::error_code ec;
  std::filesystem::directory_iterator it(env::fixed_path(kI2cDevicesDir), ec);
  if (ec) return adapters;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    // The directory also lists the clients on each bus, with names such as 3-0050; the prefix test
    // leaves those out.
    if (!text::is_valid_utf8(name) || !name.starts_with("i2c-")) continue;
    const auto bus = parse_sysfs_unsigned(std::string_view(name).substr(4), 10,
                                          std::numeric_limits<std::uint32_t>::max());
    if (!bus) continue;
    std::error_code canon_ec;
    const auto canonical = std::filesystem::canonical(it->path(), canon_ec);
    if (canon_ec) continue;
    // The nearest PCI-shaped ancestor owns the adapter; a bridge further up does not.
    std::optional<std::string> owner;
    // Climbs from the adapter towards the root, where has_relative_path turns false and ends the
    // loop. In a path ending 0000:00:01.0/0000:01:00.0/i2c-3 the first hit is 0000:01:00.0, so the
    // bridge above it is never reached.
    for (auto part = canonical; part.has_relative_path(); part = part.parent_path()) {
      const std::string component = part.filename().native();
      if (is_pci_address(component)) {
        owner = component;
        break;
      }
    }
    if (!owner) continue;
    const auto vendor = read_pci_vendor(*owner);
    if (!vendor || !is_gpu_vendor(*vendor)) continue;
    adapters.push_back({static_cast<std::uint32_t>(*bus), std::move(*owner)});
  }
  return adapters;
}

std::optional<std::uint16_t> read_pci_vendor(std::string_view pci_address) {
  return read_sysfs_id(pci_device_dir(pci_address) / "vendor");
}

PciIds read_pci_ids(std::string_view pci_address) {
  const auto base = pci_device_dir(pci_address);
  PciIds ids;
  ids.subsystem_vendor = read_sysfs_id(base / "subsystem_vendor");
  ids.subsystem_device = read_sysfs_id(base / "subsystem_device");
  ids.vendor = read_pci_vendor(pci_address);
  ids.device = read_sysfs_id(base / "device");
  return ids;
}

}  // namespace zorv::rgb
