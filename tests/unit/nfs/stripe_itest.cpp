// The striped reader against the test services' nfs-ganesha: every copy must hash like its source.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"
#include "nfs/read.h"
#include "nfs/stripe.h"
#include "support/log_capture.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

namespace asio = boost::asio;
// The sizes in the boundary test are built from this value. They probe the edges of the reader's
// units only while it matches the unit that the reader uses.
constexpr std::uint64_t kStripeItestUnit = 1'048'576;

// Pseudo-random bytes (xorshift), fast enough for gigabytes; `seed` picks the stream.
void fill_stripe_noise(std::string& buf, std::uint64_t& state) {
  // Writes whole 8-byte words and leaves a shorter tail untouched; the caller's block is a
  // multiple of 8, so it has none. The state is passed by reference, so the next block continues
  // the stream instead of repeating it.
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(buf.data() + i, &state, 8);
  }
}

// Writes `size` bytes of noise to `path` and returns their SHA-256.
crypto::Sha256Digest write_stripe_source(const std::filesystem::path& path, std::uint64_t size,
                                         std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  crypto::Sha256 hash;
  std::string block(8 * kStripeItestUnit, '\0');
  // Xorshift never leaves a state of zero, so the lowest bit is set; a seed of 0 becomes 1.
  std::uint64_t state = seed | 1;
  for (std::uint64_t done = 0; done < size;) {
    fill_stripe_noise(block, state);
    // The last block is cut to what remains. For 40 MiB + 12,345 bytes that means five full blocks
    // of 8 MiB and one of 12,345. A size of 0 skips the loop, leaving an empty file and the hash
    // of no data.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    // Hashes the bytes as they were generated, so the expected value does not depend on reading
    // the file back. The stream is flushed when it goes out of scope on return.
    hash.update(std::string_view(block.data(), n));
    done += n;
  }
  return hash.finish();
}

// The handle of `name` in the working directory of a session opened at `subpath`.
asio::awaitable<NfsResult<NfsFileHandle>> lookup_stripe_source(NfsOriginConfig config,
                                                               std::string name) {
  auto opening = nfs_open_origin(config);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  auto looking = nfs_lookup(*session, session->working_dir, name);
  auto found = co_await std::move(looking);
  // Closed before the lookup result is examined, so the session is also closed when the name is
  // missing or the call failed.
  auto closing = nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  if (!found) co_return std::unexpected(found.error());
  // A missing name is not a failed call, so it has to be turned into an error here before the
  // handle is read.
  if (!*found) co_return std::unexpected("not found: " + name);
  co_return (*found)->handle;
}

std::expected<void, std::string> stripe_from_export(async::Runtime& rt,
                                                    const NfsOriginConfig& config,
                                                    const std::string& name,
                                                    const std::filesystem::path& partial,
                                                    std::uint64_t start, std::uint64_t end) {
  // This session serves only to find the handle and is closed again by the time the copy starts;
  // the striped reader gets the config, not the session. start is the number of bytes already in
  // partial, and end is the size of the source.
  auto handle = rt.block_on(lookup_stripe_source(config, name));
  if (!handle) return std::unexpected(handle.error());
  return rt.block_on(nfs_read_striped(config, *handle, partial, start, end, {}, nullptr));
}

// nfs-cat's view of a file on the export: the independent oracle.
std::string nfs_cat_sha256(const test::NfsExportDir& dir, const std::string& name) {
  auto cat = test::run_process(
      {"/usr/bin/nfs-cat", "nfs://127.0.0.1" + dir.path().string() + "/" + name + "?version=3"});
  // A failed run is recorded as a test failure, but a hash is still returned, so the caller's
  // comparison goes on.
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  return crypto::hex(crypto::sha256(cat.out));
}

TEST(NfsStripeItest, CopiesAreByteExactAroundUnitBoundariesAndAfterAStart) {
  test::NfsRelayStallAllowance allowance;
  ASSERT_NO_FATAL_FAILURE(test::require_nfs_ganesha());
  test::NfsExportDir dir;
  test::TempDir local;
  async::Runtime rt(4);
  const auto config = test::nfs_test_config("export", dir.name());
  struct Case {
    std::uint64_t size;
    std::uint64_t start;
  };
  // Empty, one byte below, at and above one unit, one byte past two units, and a longer file with
  // an odd tail. The last two continue a copy: from 7,777, inside the first unit, and from exactly
  // one unit.
  const Case cases[] = {
      {0, 0},
      {kStripeItestUnit - 1, 0},
      {kStripeItestUnit, 0},
      {kStripeItestUnit + 1, 0},
      {2 * kStripeItestUnit + 1, 0},
      {40 * kStripeItestUnit + 12'345, 0},
      {3 * kStripeItestUnit + 5, 7'777},
      {2 * kStripeItestUnit, kStripeItestUnit},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " from " + std::to_string(c.start));
    const std::string name = "src-" + std::to_string(n++);
    const auto want = write_stripe_source(dir.path() / name, c.size, c.size + c.start);
    // A continued copy already holds the first `start` bytes; a fresh one replaces what is there.
    const auto partial = local / (name + ".part");
    // Copies the source and cuts it to start bytes, which is the state a broken-off copy would
    // leave. For 7,777 the reader must add the rest without disturbing what is there.
    if (c.start > 0) {
      std::filesystem::copy_file(dir.path() / name, partial);
      std::filesystem::resize_file(partial, c.start);
    } else {
      // The leftover text is longer than the empty source, so the case of size 0 passes only if
      // the old content is removed and not merely overwritten from the front.
      local.write(name + ".part", "left over from an earlier attempt");
    }
    auto done = stripe_from_export(rt, config, name, partial, c.start, c.size);
    ASSERT_TRUE(done) << done.error();
    auto got = crypto::sha256_file(partial);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(crypto::hex(*got), crypto::hex(want));
    // The source hash shows that the copy is right; the second hash shows that the export itself
    // serves those bytes, which helps to tell a reader fault from a server one.
    EXPECT_EQ(crypto::hex(*got), nfs_cat_sha256(dir, name));
  }
}

// Removes "zorv-stripe-itest-<pid>.part" files under `dir` whose process no longer runs.
void remove_partials_of_ended_runs(const std::filesystem::path& dir) {
  constexpr std::string_view kPrefix = "zorv-stripe-itest-";
  constexpr std::string_view kSuffix = ".part";
  std::error_code ec;
  // With the error code form, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const std::string_view digits(name.data() + kPrefix.size(),
                                  name.size() - kPrefix.size() - kSuffix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole middle part must be a number: "12x" parses as 12 but stops early, and an empty
    // part does not parse. Zero and negative values are excluded because kill() takes those as
    // process groups.
    if (parsed != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves that it
    // is gone; a refusal for lack of permission means that it still runs, so its file stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

// A 2 GiB file into tmpfs: byte-exact, and the fan-out grows while it pays.
TEST(NfsStripeItest, TwoGibibyteFileIsByteExactAndTheFanOutGrows) {
  test::NfsRelayStallAllowance allowance;
  // 2,147,483,648 bytes, one more than a signed 32-bit number can hold, so an offset or a size
  // narrowed on the way would show.
  constexpr std::uint64_t kSize = 2ull << 30;
  ASSERT_NO_FATAL_FAILURE(test::require_nfs_ganesha());
  test::NfsExportDir dir;
  const std::filesystem::path shm = "/dev/shm";
  const auto scratch =
      std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
  // A run that was killed left its 2 GiB in memory: whatever a process that is gone left goes now.
  remove_partials_of_ended_runs(scratch);
  // The process id in the name keeps parallel runs apart and is what the removal above reads to
  // find files whose run has ended.
  const auto partial = scratch / ("zorv-stripe-itest-" + std::to_string(::getpid()) + ".part");
  // A failed ASSERT returns from the test at once; the destructor removes the large file on that
  // path too.
  struct RemovePartial {
    std::filesystem::path p;
    ~RemovePartial() { std::filesystem::remove(p); }
  } remove_partial{partial};
  const auto want = write_stripe_source(dir.path() / "big", kSize, 0x9e3779b97f4a7c15ull);
  const auto config = test::nfs_test_config("export", dir.name());

  // The lines about the fan-out are counted below, so the filter has to let this target's debug
  // output through during the copy.
  log::configure(*log::parse_filter("info,gpu_zorvane_worker::modules::cache=debug"),
                 log::Format::kText, false, -1);
  test::LogCapture logs("rate_mbps");
  async::Runtime rt(6);
  auto done = stripe_from_export(rt, config, "big", partial, 0, kSize);
  // Set back before the first assertion, so that a failed copy does not leave debug logging on for
  // later tests.
  log::configure(*log::parse_filter("info"), log::Format::kText, false);
  ASSERT_TRUE(done) << done.error();
  auto got = crypto::sha256_file(partial);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(crypto::hex(*got), crypto::hex(want));

  std::size_t grown = 0;
  for (const auto& line : logs.lines()) {
    // Other parts of the program log during the copy as well; only the striped reader's own lines
    // count.
    if (line.target != kStripeLogTarget) continue;
    std::cout << "  " << line.message << (line.field.empty() ? "" : " at " + line.field + " MB/s")
              << "\n";
    if (line.message.starts_with("nfs origin stripe: growing")) ++grown;
  }
  // Only one growth step is demanded, because how far the fan-out goes depends on the throughput
  // measured on the machine.
  EXPECT_GE(grown, 1u);
}

}  // namespace
}  // namespace zorv::cache::nfs
