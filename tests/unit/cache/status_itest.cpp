// Space figures on real size-limited file systems: tmpfs mounts made by the test (needs root).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "cache/disk_reservation.h"
#include "cache/status.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

// A tmpfs of the given size mounted for the scope of one test.
class ScopedTmpfs {
 public:
  // Creates the mount point with its parents and tries to mount. A gtest ASSERT cannot be used in
  // a constructor, so a failure is kept in error_ for the caller to check; mounted_ then stays
  // false and the destructor leaves the path alone.
  ScopedTmpfs(const stdfs::path& at, const std::string& size, bool read_only = false) : at_(at) {
    stdfs::create_directories(at);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", at.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScopedTmpfs() {
    // A lazy unmount succeeds even if something still holds a file open there. In the tests the
    // TempDir is declared first and so destroyed last, after the mounts inside it are detached.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  stdfs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// A macro, because ASSERT_TRUE returns from the function it stands in: inside a helper it would
// leave just the helper and the test would go on.
#define ASSERT_MOUNTED(fs) \
  ASSERT_TRUE((fs).mounted()) << "cannot mount a tmpfs (the test needs root): " << (fs).error()

TEST(CacheStatusSpace, UsableSpaceKeepsHeadroomAndReservations) {
  test::TempDir dir;
  ScopedTmpfs disk(dir / "disk", "1536m");
  ASSERT_MOUNTED(disk);
  auto reservation = reserve_disk_space(dir / "disk", 209'715'200);
  ASSERT_TRUE(reservation) << reservation.error();
  // 1536 MiB in total, less 100 MiB of headroom and the 200 MiB reserved, leaves 1236 MiB.
  EXPECT_EQ(compute_cache_usable_bytes(dir / "disk"), 1'610'612'736u - 104'857'600u - 209'715'200u);
  ResolvedCacheDisk resolved;
  resolved.host_path = dir / "disk";
  const auto status = local_disk_status(resolved, 0, true);
  // 1236 / 1024 = 1.207, rounded to two decimals. The reservation lowers the available figure but
  // not free_gb, which stays at 1.5.
  EXPECT_EQ(status.available_gb, 1.21);
  EXPECT_EQ(status.total_gb, 1.5);
  EXPECT_EQ(status.free_gb, 1.5);
  EXPECT_EQ(status.used_by_models_gb, 0.0);
  EXPECT_FALSE(status.critical);
  (*reservation)->release();
  // With the reservation released, 1436 / 1024 = 1.402, which rounds to 1.4.
  EXPECT_EQ(local_disk_status(resolved, 0, false).available_gb, 1.4);
}

TEST(CacheStatusSpace, NearlyFullDisksAndThePreflightRefusal) {
  test::TempDir dir;
  ScopedTmpfs small(dir / "small", "50m");
  ASSERT_MOUNTED(small);
  ResolvedCacheDisk resolved;
  resolved.host_path = dir / "small";
  // 50 MiB is less than the headroom, so the available figure stops at 0 instead of going below
  // it. The last argument is false, so the models are not measured and their size stays empty,
  // unlike the 0.0 a measured cache without models gets.
  const auto status = local_disk_status(resolved, 0, false);
  EXPECT_TRUE(status.critical);
  EXPECT_EQ(status.available_gb, 0.0);
  EXPECT_FALSE(status.used_by_models_gb);

  // Exactly the headroom available, nothing reserved: no usable space.
  ScopedTmpfs exact(dir / "exact", "100m");
  ASSERT_MOUNTED(exact);
  const auto manifest = dir.write(
      "manifest.json", R"({"image":"x","dataRoot":")" + (dir / "data").string() +
                           R"(","cacheDisks":[{"hostPath":")" + (dir / "exact").string() + R"("}]})");
  auto refused = check_models_cache_usable(manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Models cache \"" + (dir / "exact").string() +
                                 "\" has no usable space. GPU Zorvane keeps 100 MiB free for the OS.");

  // 20 MiB above the headroom is enough to pass. The manifest is rewritten in place, so the path
  // in "manifest" stays valid and each call has to read the file afresh.
  ScopedTmpfs roomy(dir / "roomy", "120m");
  ASSERT_MOUNTED(roomy);
  dir.write("manifest.json", R"({"image":"x","dataRoot":")" + (dir / "data").string() +
                                 R"(","cacheDisks":[{"hostPath":")" + (dir / "roomy").string() +
                                 R"("}]})");
  EXPECT_TRUE(check_models_cache_usable(manifest));
  dir.write("manifest.json", R"({"image":"x","dataRoot":")" + (dir / "data").string() +
                                 R"(","cacheDisks":[{"hostPath":")" + (dir / "gone").string() +
                                 R"("}]})");
  refused = check_models_cache_usable(manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Models cache \"" + (dir / "gone").string() +
                                 "\" does not exist. Configure a cache folder on the controller.");
}

TEST(CacheStatusSpace, ReadOnlyFileSystemIsNotWritable) {
  test::TempDir dir;
  // The test runs as root, whom permission bits do not stop from writing; a read-only mount does.
  ScopedTmpfs ro(dir / "ro", "10m", true);
  ASSERT_MOUNTED(ro);
  const auto access = probe_dir_access(dir / "ro");
  EXPECT_TRUE(access.exists);
  EXPECT_TRUE(access.readable);
  EXPECT_FALSE(access.writable);
}

}  // namespace
}  // namespace zorv::cache
