/*
 * Keeps one in-memory total of promised bytes per device and weighs it against the free space
 * statvfs reports. A request resolves its path to something that exists, measures the space there,
 * then compares and adds under the ledger's mutex in one step, so two concurrent requests cannot
 * be granted the same bytes. A reservation lowers its own remainder first and the ledger second;
 * in between, the ledger is too high, which can refuse a request but not over-grant one.
 */
#include "cache/disk_reservation.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace zorv::cache {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Tests before adding, since the sum itself would wrap: with b = 10, an a above kU64Max - 10 gives
// kU64Max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

struct ReservationLedger {
  std::mutex mutex;
  std::map<std::uint64_t, std::uint64_t> reserved;  // device -> bytes; only totals above 0
};

ReservationLedger& ledger() {
  static auto* l = new ReservationLedger();  // never destroyed: pool jobs may still release
  return *l;
}

// Takes `bytes` off a device's total (floored at 0), removing the entry when it reaches 0.
void give_back(std::uint64_t device, std::uint64_t bytes) {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  auto it = l.reserved.find(device);
  if (it == l.reserved.end()) return;
  if (bytes >= it->second) {
    l.reserved.erase(it);
  } else {
    it->second -= bytes;
  }
}

}  // namespace

// Climbs one parent at a time until stat succeeds: with only /data present, /data/hub/x yields
// /data. A relative path whose parents run out yields none.
std::optional<DiskTarget> disk_reservation_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      return DiskTarget{current, static_cast<std::uint64_t>(st.st_dev)};
    }
    if (!current.has_relative_path() || current.parent_path() == current) return std::nullopt;
    current = current.parent_path();
    if (current.empty()) return std::nullopt;
  }
}

std::optional<std::uint64_t> usable_disk_bytes(const std::filesystem::path& path) {
  const auto target = disk_reservation_target(path);
  if (!target) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(target->folder.c_str(), &vfs) != 0) return std::nullopt;
  // statvfs counts blocks in f_frsize units; f_bsize stands in where that is reported as 0.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t blocks = vfs.f_bavail;
  if (unit != 0 && blocks > kU64Max / unit) return kU64Max;
  return blocks * unit;
}

std::uint64_t reserved_disk_bytes(std::uint64_t device) {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  auto it = l.reserved.find(device);
  return it == l.reserved.end() ? 0 : it->second;
}

void DiskReservation::consume(std::uint64_t bytes) {
  std::uint64_t old = remaining_.load();
  std::uint64_t next = 0;
  // A failed exchange reloads `old`, so `next` is recomputed from the current value. Holding 100
  // and consuming 130 leaves 0 and gives back 100, not 130.
  do {
    next = old > bytes ? old - bytes : 0;
  } while (!remaining_.compare_exchange_weak(old, next));
  if (old > 0) give_back(device_, old - next);
}

void DiskReservation::release() {
  // The exchange hands the remainder to one caller, so a concurrent consume or second release
  // cannot give it back twice.
  const std::uint64_t taken = remaining_.exchange(0);
  if (taken > 0) give_back(device_, taken);
}

std::expected<std::unique_ptr<DiskReservation>, std::string> reserve_disk_space(
    const std::filesystem::path& path, std::uint64_t bytes) {
  const auto target = disk_reservation_target(path);
  if (!target) return std::unexpected("cannot resolve filesystem for " + path.string());
  // Measured before the ledger is locked: statvfs may be slow on a network file system.
  const auto usable = usable_disk_bytes(target->folder);
  if (!usable) return std::unexpected("cannot read free space for " + target->folder.string());
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  // Indexing creates a zero entry for a new device, which is why both exits below erase a total of
  // 0.
  std::uint64_t& total = l.reserved[target->device];
  const std::uint64_t needed = saturating_add(bytes, saturating_add(total, kDiskFloorBytes));
  if (*usable < needed) {
    if (total == 0) l.reserved.erase(target->device);
    return std::unexpected("not enough usable disk space on " + target->folder.string() +
                           ": the transfer needs " + std::to_string(bytes) +
                           " bytes and GPU Zorvane must leave 100 MiB free");
  }
  total = saturating_add(total, bytes);
  if (total == 0) l.reserved.erase(target->device);
  return std::make_unique<DiskReservation>(target->folder, target->device, bytes);
}

std::expected<void, std::string> check_disk_floor(const DiskReservation& reservation) {
  const auto usable = usable_disk_bytes(reservation.folder());
  if (!usable) {
    return std::unexpected("cannot read free space for " + reservation.folder().string());
  }
  // The ledger total includes this reservation's own remainder, so bytes already written must have
  // been consumed or they count twice.
  if (*usable < saturating_add(reserved_disk_bytes(reservation.device()), kDiskFloorBytes)) {
    return std::unexpected("disk reserve exhausted on " + reservation.folder().string() +
                           ": GPU Zorvane must leave 100 MiB free");
  }
  return {};
}

}  // namespace zorv::cache
