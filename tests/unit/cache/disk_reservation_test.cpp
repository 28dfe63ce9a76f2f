/*
 * Exercises the disk reservation ledger on a real file system of known size, so each grant,
 * refusal and error text can be compared with exact numbers. The first two tests mount their own
 * tmpfs and drive it through reservation, consumption and the floor check; the last needs no mount
 * because its path cannot be resolved. The ledger is read per device, so a test takes the device
 * from the resolved target before it looks at reserved bytes.
 */
#include "cache/disk_reservation.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A 200 MiB tmpfs of its own, so the free space is known and nobody else writes to it.
class SmallTmpfs {
 public:
  SmallTmpfs() {
    stdfs::create_directories(dir_ / "mnt");
    mounted_ = ::mount("tmpfs", (dir_ / "mnt").c_str(), "tmpfs", 0, "size=200m") == 0;
    // errno is read straight after the mount, before another call can overwrite it. The failure is
    // stored because a constructor cannot use gtest's ASSERT macros; the test asserts on it.
    if (!mounted_) error_ = std::strerror(errno);
  }
  // Runs before dir_ is destroyed, so the mount is detached before the temporary directory goes.
  // MNT_DETACH succeeds even if a file on the tmpfs is still open.
  ~SmallTmpfs() {
    if (mounted_) ::umount2((dir_ / "mnt").c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  stdfs::path path() const { return dir_ / "mnt"; }

 private:
  test::TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(DiskReservationTest, GrantsUpToTheFloorAndReleasesOnDrop) {
  SmallTmpfs fs;
  ASSERT_TRUE(fs.mounted()) << "cannot mount a tmpfs for the test: " << fs.error();
  const auto usable = usable_disk_bytes(fs.path());
  ASSERT_TRUE(usable.has_value());
  EXPECT_EQ(*usable, 200 * kMiB);
  // None of these three components exists, so the lookup has to climb to the nearest existing
  // folder, which is the mount point.
  const auto target = disk_reservation_target(fs.path() / "not/yet/there");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->folder, fs.path());

  // 200 MiB free: 60 MiB fits, a second 60 MiB would leave less than 100 MiB.
  auto first = reserve_disk_space(fs.path() / "hub/x", 60 * kMiB);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(reserved_disk_bytes(target->device), 60 * kMiB);
  auto second = reserve_disk_space(fs.path() / "hub/y", 60 * kMiB);
  ASSERT_FALSE(second.has_value());
  // 200 - 60 reserved - 60 asked leaves 80 MiB, under the 100 MiB floor. 62914560 is 60 * 1048576,
  // and the message names the resolved folder, not hub/y.
  EXPECT_EQ(second.error(), "not enough usable disk space on " + fs.path().string() +
                                ": the transfer needs 62914560 bytes and GPU Zorvane must leave "
                                "100 MiB free");
  EXPECT_EQ(reserved_disk_bytes(target->device), 60 * kMiB);

  // Written bytes leave the ledger as they land; the rest returns on drop.
  (*first)->consume(10 * kMiB);
  EXPECT_EQ(reserved_disk_bytes(target->device), 50 * kMiB);
  (*first)->consume(100 * kMiB);
  // 100 MiB is more than the 50 MiB left, so the remainder stops at zero instead of wrapping round
  // as an unsigned value.
  EXPECT_EQ((*first)->remaining(), 0u);
  EXPECT_EQ(reserved_disk_bytes(target->device), 0u);
  auto third = reserve_disk_space(fs.path(), 40 * kMiB);
  ASSERT_TRUE(third.has_value());
  // Resets the owning pointer inside the result, which drops the reservation and gives back its 40
  // MiB.
  third->reset();
  EXPECT_EQ(reserved_disk_bytes(target->device), 0u);
  // Exactly up to the floor is granted.
  auto exact = reserve_disk_space(fs.path(), 100 * kMiB);
  // 200 - 100 leaves exactly 100 MiB, so the floor itself is still allowed.
  EXPECT_TRUE(exact.has_value());
}

TEST(DiskReservationTest, FloorCheckSeesFilledDisk) {
  SmallTmpfs fs;
  ASSERT_TRUE(fs.mounted()) << "cannot mount a tmpfs for the test: " << fs.error();
  // A zero-byte reservation holds no space but gives the floor check a handle to work on.
  auto r = reserve_disk_space(fs.path(), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(check_disk_floor(**r).has_value());
  // Fill it to 150 MiB: 50 MiB remain, below the floor.
  {
    std::FILE* f = std::fopen((fs.path() / "fill").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string chunk(kMiB, 'x');
    for (int i = 0; i < 150; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  // The same reservation passed before the fill, so the check has to read the current free space,
  // not the figure from when it was granted.
  auto floor = check_disk_floor(**r);
  ASSERT_FALSE(floor.has_value());
  EXPECT_EQ(floor.error(), "disk reserve exhausted on " + fs.path().string() +
                               ": GPU Zorvane must leave 100 MiB free");
}

TEST(DiskReservationTest, UnresolvablePath) {
  // One byte is asked for, so the refusal comes from the path and not from lack of space.
  auto r = reserve_disk_space("relative/nowhere", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot resolve filesystem for relative/nowhere");
}

}  // namespace
}  // namespace zorv::cache
