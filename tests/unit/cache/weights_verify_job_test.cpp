/*
 * Starts a weights verification job on a large sparse file, abandons its stage operation shortly
 * afterwards, and checks how the job ends. The test and the job share the operation, so the
 * abandon call can reach running work, while the work guard is moved into the job. The job must
 * end soon with a cancellation error, no marker file and no work in flight.
 */
#include "cache/weights_verify_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

using async::test_util::run_until;
using async::test_util::start;

TEST(VerifySnapshotWeights, CancelMidFileEndsPromptlyWithoutMarkerAndReleasesTheGuard) {
  test::TempDir dir;
  const auto repo = dir / "hub/models--org--big";
  const auto snapshot = repo / "snapshots/rev";
  // 256 MiB sparse file: long enough to still be hashing when the flag is set.
  std::filesystem::create_directories(snapshot);
  const auto big = snapshot / "big.bin";
  { std::ofstream(big).put('\0'); }
  // The temporary stream above has already closed the file, so this extends one byte to 268435456
  // (256 << 20), the size the manifest entry declares.
  std::filesystem::resize_file(big, std::uint64_t{256} << 20);
  cache::WeightsManifest manifest;
  manifest.files.push_back({"big.bin", std::string(64, '0'), std::uint64_t{256} << 20});
  manifest.total_size = manifest.files[0].size;
  manifest.root_sha256 = cache::compute_weights_root_hash(manifest.files);

  auto op = std::make_shared<staging::StageOperation>("org/big", cache::CacheStorageKind::kPrimary,
                                                      std::nullopt, std::nullopt);
  auto guard = staging::begin_stage_work(op);
  ASSERT_TRUE(guard);
  test::TestIo io;
  auto [task, out] = start(io.get_executor(),
                           verify_snapshot_weights({repo, snapshot, manifest, "n", false, op, {}},
                                                   std::move(*guard)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Read before the flag is set, so the 500 ms bound covers the whole reaction but not the 20 ms
  // head start.
  const auto cancelled_at = std::chrono::steady_clock::now();
  staging::mark_stage_operation_abandoned(*op);
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(500));
  // The outer value shows that the task produced a result; the inner one must hold an error.
  ASSERT_TRUE(out->value);
  const auto& result = *out->value;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, cache::WeightsError::Kind::kCancelled);
  EXPECT_EQ(result.error().display(), "Model transfer cancelled by the operator");
  EXPECT_FALSE(std::filesystem::exists(cache::build_weights_marker_path(repo)));
  // The count is read under the operation's mutex; zero means the guard moved into the job has
  // been released.
  std::lock_guard lock(op->work_mutex);
  EXPECT_EQ(op->in_flight, 0u);
}

}  // namespace
}  // namespace zorv::cache
