// The process-wide ledger of disk space that running transfers are about to write: a grant
// requires the file system's usable space to cover the request, everything already reserved on
// it and a floor of 100 MiB that the worker always leaves free.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorv::cache {

inline constexpr std::uint64_t kDiskFloorBytes = std::uint64_t{100} << 20;

struct DiskTarget {
  std::filesystem::path folder;  // the nearest existing folder of the path
  std::uint64_t device = 0;      // its file system's device id: the registry key
};

// The nearest existing folder of `path` (links followed) and its device; none when no ancestor
// exists.
std::optional<DiskTarget> disk_reservation_target(const std::filesystem::path& path);
// Bytes the file system holding `path` offers to unprivileged writers (saturating); none when it
// cannot be read.
std::optional<std::uint64_t> usable_disk_bytes(const std::filesystem::path& path);
// Bytes now reserved on a device; 0 when none.
std::uint64_t reserved_disk_bytes(std::uint64_t device);

// A granted reservation. Dropping it returns what it still holds.
class DiskReservation {
 public:
  DiskReservation(std::filesystem::path folder, std::uint64_t device, std::uint64_t bytes)
      : folder_(std::move(folder)), device_(device), remaining_(bytes) {}
  ~DiskReservation() { release(); }
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t remaining() const { return remaining_.load(); }
  // Lowers the reservation as `bytes` land on the disk (never below 0).
  void consume(std::uint64_t bytes);
  // Returns everything still held; later calls do nothing.
  void release();

 private:
  std::filesystem::path folder_;
  std::uint64_t device_;
  std::atomic<std::uint64_t> remaining_;
};

// Grants `bytes` on the file system of `path`, or fails with the operator's text ("cannot resolve
// filesystem for …", "cannot read free space for …", "not enough usable disk space on …").
std::expected<std::unique_ptr<DiskReservation>, std::string> reserve_disk_space(
    const std::filesystem::path& path, std::uint64_t bytes);

// The floor check of a running copy: fails with "disk reserve exhausted on …" once the usable
// space falls below what is reserved plus the floor.
std::expected<void, std::string> check_disk_floor(const DiskReservation& reservation);

}  // namespace zorv::cache
