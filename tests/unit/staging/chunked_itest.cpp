// Downloads against real servers: a Python file server with faults (tests/support/
// download_server.py) and nginx with a bearer check, each started by the test.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "staging/chunked.h"
#include "support/download_server.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDlMiB = 1ull << 20;

using ::zorv::test::ChildProcess;
using ::zorv::test::write_pattern_file;

// `file` as a download's target below its folder.
DownloadTarget target(const std::filesystem::path& file) {
  auto t = DownloadTarget::below(file.parent_path(), file);
  EXPECT_TRUE(t) << t.error().message;
  return std::move(*t);
}

std::string file_sha256(const std::filesystem::path& path) {
  return crypto::hex(*crypto::sha256_file(path, 1 << 20));
}

std::string read_range(const std::filesystem::path& path, std::uint64_t from, std::uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Every byte the sidecar counts as written is the source's byte.
void expect_claims_on_disk(const SidecarState& sidecar, const std::filesystem::path& file,
                           const std::filesystem::path& source) {
  for (const auto& p : sidecar.parts) {
    EXPECT_TRUE(read_range(file, p.start, p.done) == read_range(source, p.start, p.done))
        << "part at " << p.start << " claims " << p.done << " bytes that are not on disk";
  }
}

// Overwrites what no part of the sidecar counts as written, so that only a fetch can mend it.
void garble_unclaimed(const std::filesystem::path& file, const SidecarState& sidecar) {
  fs::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (const auto& p : sidecar.parts) {
    const std::string junk(p.end - p.start - p.done, '\xee');
    ASSERT_EQ(::pwrite(fd.get(), junk.data(), junk.size(), static_cast<off_t>(p.start + p.done)),
              static_cast<ssize_t>(junk.size()));
  }
}

class RecordingSink : public TransferProgressSink {
 public:
  void add_bytes(std::uint64_t n) override { received += n; }
  void resume_bytes(std::uint64_t n) override {
    resumed = n;
    received = n;
    resumes.fetch_add(1);
  }
  void mark_verifying_now() override { verifying_now = true; }
  void mark_verifying() override {}
  bool is_cancelled() override { return cancelled.load(); }
  std::expected<std::optional<StageWorkGuard>, std::string> begin_blocking_work() override {
    if (cancelled.load()) return std::unexpected(std::string(kTransferCancelledText));
    return std::optional<StageWorkGuard>{};
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> resumed{0};
  std::atomic<int> resumes{0};
  std::atomic<bool> verifying_now{false};
  std::atomic<bool> cancelled{false};
};

class ChunkedDownloadTest : public ::testing::Test {
 protected:
  ChunkedDownloadTest() : server_(dir_ / "www") {}

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "out");
  }

  std::string url(std::string_view options, std::string_view name) const {
    return server_.url(options, name);
  }

  std::filesystem::path source(std::string_view name, std::uint64_t size, std::uint64_t seed = 1) {
    auto p = dir_ / "www" / std::string(name);
    write_pattern_file(p, size, seed);
    return p;
  }

  RangedDownloadRequest request(std::string u, std::uint64_t size,
                                std::optional<std::uint64_t> max_connections = {}) {
    RangedDownloadRequest req;
    req.url = std::move(u);
    req.client = client_;
    req.destination = target(dir_ / "out" / "file.bin");
    req.size = size;
    if (max_connections) {
      limit_ = std::make_shared<StageConnectionLimit>(*max_connections);
      req.transfer.connections = limit_;
    }
    req.progress = sink_;
    return req;
  }

  RangedDownloadResult run(RangedDownloadRequest req) {
    return rt_.block_on(download_ranged_file(std::move(req)));
  }

  // Range headers the server saw, in order ("-" for none).
  std::vector<std::string> ranges_seen() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.range);
    return out;
  }

  ::zorv::test::TempDir dir_;
  ::zorv::test::DownloadServer server_;
  async::Runtime rt_{4};
  std::shared_ptr<const http::StreamClient> client_ =
      std::make_shared<http::StreamClient>(http::StreamClientOptions{});
  std::shared_ptr<StageConnectionLimit> limit_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(ChunkedDownloadTest, ParallelPartsWithTheDigestOnTheWay) {
  const auto src = source("big.bin", 100 * kDlMiB);
  auto req = request(url("ok", "big.bin"), 100 * kDlMiB, 8);
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->has_value()) << "no digest";
  EXPECT_EQ(**result, file_sha256(src));
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  EXPECT_FALSE(std::filesystem::exists(download_sidecar_path(req.destination.path())));
  EXPECT_EQ(sink_->received.load(), 100 * kDlMiB);
  EXPECT_EQ(limit_->in_use, 0u);

  auto seen = ranges_seen();
  ASSERT_EQ(seen.size(), 6u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0], "bytes=0-17476266");
  EXPECT_EQ(seen[5], "bytes=87381334-104857599");
}

TEST_F(ChunkedDownloadTest, ResumesFromTheSidecarRewindingUnfinishedParts) {
  const auto src = source("big.bin", 100 * kDlMiB);
  auto req = request(url("ok", "big.bin"), 100 * kDlMiB, 8);
  // A first attempt that wrote part 0's first 15 MiB and part 1's first 5 MiB and finished parts
  // 2 to 4; part 5 had not begun.
  const auto ranges = plan_part_ranges(100 * kDlMiB, 6);
  std::filesystem::copy_file(src, req.destination.path());
  std::vector<std::atomic<std::uint64_t>> done(6);
  done[0] = 15 * kDlMiB;
  done[1] = 5 * kDlMiB;
  std::uint64_t finished = 0;
  for (int i = 2; i < 5; ++i) {
    done[i] = ranges[i].second - ranges[i].first;
    finished += done[i];
  }
  ASSERT_TRUE(save_download_sidecar(req.destination, req.size, ranges, done));

  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  EXPECT_EQ(sink_->resumed.load(), 7 * kDlMiB + finished);
  auto seen = ranges_seen();
  std::sort(seen.begin(), seen.end());
  // Download part 0 again from 8 MiB before its end of data, part 1 (under 8 MiB) from its
  // first byte.
  const std::vector<std::string> expected = {"bytes=17476267-34952533", "bytes=7340032-17476266",
                                             "bytes=87381334-104857599"};
  EXPECT_EQ(seen, expected);
}

TEST_F(ChunkedDownloadTest, SidecarOfAnotherPlanIsIgnoredAndTheFileFetchedAgain) {
  const auto src = source("big.bin", 100 * kDlMiB);
  auto req = request(url("ok", "big.bin"), 100 * kDlMiB, 8);
  std::filesystem::copy_file(src, req.destination.path());
  auto ranges = plan_part_ranges(100 * kDlMiB, 5);
  ranges[0].second -= 1;  // boundaries this worker would never plan
  ranges[1].first -= 1;
  std::vector<std::atomic<std::uint64_t>> done(5);
  for (auto& d : done) d = 1;
  ASSERT_TRUE(save_download_sidecar(req.destination, req.size, ranges, done));
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(ranges_seen().size(), 5u);
  EXPECT_EQ(sink_->resumed.load(), 0u);
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
}

// A restart keeps the part layout its sidecar saved even when fewer connections are free than
// when it was planned (sibling files of the same stage hold some), instead of starting over.
TEST_F(ChunkedDownloadTest, RestartWithFewerFreeConnectionsKeepsTheSavedLayout) {
  const auto src = source("big.bin", 300 * kDlMiB);
  auto req = request(url("ok", "big.bin"), 300 * kDlMiB, 8);
  std::filesystem::copy_file(src, req.destination.path());
  const auto ranges = plan_part_ranges(300 * kDlMiB, 8);
  std::vector<std::atomic<std::uint64_t>> done(8);
  std::uint64_t resumed = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    done[i] = 20 * kDlMiB;
    resumed += 12 * kDlMiB;  // each unfinished part rewinds 8 MiB
  }
  ASSERT_TRUE(save_download_sidecar(req.destination, req.size, ranges, done));
  {
    std::lock_guard lock(limit_->mutex);
    limit_->in_use = 3;  // two siblings still downloading, and one more below
  }
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  EXPECT_EQ(sink_->resumed.load(), resumed);
  auto seen = ranges_seen();
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto want =
        fmt::format("bytes={}-{}", ranges[i].first + 12 * kDlMiB, ranges[i].second - 1);
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
  }
  EXPECT_EQ(limit_->in_use, 3u);
}

// Sizes that do not fall on pages or buffers: the parts' unaligned heads and tails, files
// smaller than one receive buffer, a last buffer of a single byte.
// What an engine plants where the partial file goes (a link to a missing or an existing host
// file, a FIFO) is replaced, never written through nor opened: the download completes with the
// source's bytes, as one stream and in parallel parts, and the host files stay as they were.
TEST_F(ChunkedDownloadTest, PlantedLinksAndFifosAreReplacedNotWrittenThrough) {
  const auto small = source("small.bin", 300 * 1024 + 3, 7);
  const auto big = source("big.bin", 64 * kDlMiB, 8);
  ::zorv::test::TempDir host;
  const auto missing = host.path() / "created-through-a-link";
  const auto existing = host.write("existing.txt", "eighteen bytes ok\n");
  enum class Plant { kLinkToMissing, kLinkToExisting, kFifo };
  struct Way {
    const char* name;
    std::filesystem::path source;
    std::optional<std::uint64_t> connections;  // 4: parallel parts
  };
  const Way ways[] = {{"one stream", small, std::nullopt}, {"parallel parts", big, 4}};
  for (const Plant plant : {Plant::kLinkToMissing, Plant::kLinkToExisting, Plant::kFifo}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(::testing::Message() << way.name << ", plant " << static_cast<int>(plant));
      const auto size = std::filesystem::file_size(way.source);
      auto req = request(url("ok", way.source.filename().string()), size, way.connections);
      const auto file = req.destination.path();
      const auto sidecar = download_sidecar_path(file);
      std::filesystem::remove(file);
      std::filesystem::remove(sidecar);
      switch (plant) {
        case Plant::kLinkToMissing:
          std::filesystem::create_symlink(missing, file);
          std::filesystem::create_symlink(missing, sidecar);
          break;
        case Plant::kLinkToExisting:
          std::filesystem::create_symlink(existing, file);
          std::filesystem::create_symlink(existing, sidecar);
          break;
        case Plant::kFifo:
          ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
          ASSERT_EQ(::mkfifo(sidecar.c_str(), 0644), 0);
          break;
      }
      auto result = run(req);
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
      EXPECT_EQ(file_sha256(file), file_sha256(way.source));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing)));
      EXPECT_EQ(::zorv::test::read_file(existing), "eighteen bytes ok\n");
    }
  }
}

TEST_F(ChunkedDownloadTest, OddSizesArriveWhole) {
  struct Case {
    std::uint64_t size;
    std::size_t parts;  // 0: one stream
  };
  const Case cases[] = {
      {1, 0},
      {4095, 0},
      {2 * kDlMiB + 1, 0},
      {64 * kDlMiB + 4097, 4},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    const auto src = source("odd.bin", c.size, c.size);
    auto req = request(url("ok", "odd.bin"), c.size, 8);
    std::filesystem::remove(req.destination.path());
    auto result = run(req);
    ASSERT_TRUE(result) << c.size << ": " << result.error().text;
    ASSERT_TRUE(result->has_value()) << c.size;
    EXPECT_EQ(**result, file_sha256(src)) << c.size;
    EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src)) << c.size;
    EXPECT_EQ(std::filesystem::file_size(req.destination.path()), c.size);
    const auto seen = ranges_seen();
    EXPECT_EQ(seen.size() - requests, std::max<std::size_t>(c.parts, 1)) << c.size;
    requests = seen.size();
  }
}

// Writes beyond the process's file size limit come back short and then fail: the download fails,
// the sidecar counts only what reached the file, and the next attempt fetches the rest.
TEST_F(ChunkedDownloadTest, FailedWritesFailTheDownloadAndAreFetchedAgain) {
  const std::uint64_t size = 100 * kDlMiB + 12345;
  const auto src = source("big.bin", size);
  auto req = request(url("ok", "big.bin"), size, 8);
  const auto ranges = plan_part_ranges(size, 6);
  // A destination of the planned size holding junk, and a sidecar with nothing written: the
  // download takes it as its own and writes in place, with no preallocation to fail first.
  {
    std::ofstream out(req.destination.path(), std::ios::binary);
    const std::string junk(kDlMiB, '\xee');
    for (std::uint64_t at = 0; at < size; at += junk.size()) {
      out.write(junk.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(junk.size(), size - at)));
    }
  }
  std::vector<std::atomic<std::uint64_t>> none(ranges.size());
  ASSERT_TRUE(save_download_sidecar(req.destination, size, ranges, none));

  // Download part 3 crosses the limit in the middle of a page; parts 4 and 5 lie wholly beyond it.
  const std::uint64_t limit = ranges[3].first + 5 * kDlMiB + 1000;
  RangedDownloadResult failed;
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old;
    capped.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    failed = run(req);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RangedDownloadError::local("write destination part: File too large"));

  auto sidecar = load_download_sidecar(req.destination, size);
  ASSERT_TRUE(sidecar);
  ASSERT_EQ(sidecar->parts.size(), 6u);
  expect_claims_on_disk(*sidecar, req.destination.path(), src);
  std::uint64_t claimed = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = sidecar->parts[i];
    claimed += p.done;
    if (i < 3) {
      EXPECT_EQ(p.done, p.end - p.start) << i;  // the other parts went on
    }
  }
  EXPECT_LE(sidecar->parts[3].start + sidecar->parts[3].done, limit);
  EXPECT_EQ(sidecar->parts[4].done, 0u);
  EXPECT_EQ(sidecar->parts[5].done, 0u);
  EXPECT_EQ(sink_->received.load(), claimed);

  garble_unclaimed(req.destination.path(), *sidecar);
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, file_sha256(src));
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  EXPECT_EQ(sink_->resumed.load(), ranges[3].first);  // parts 0 to 2; part 3 rewound to its start
  EXPECT_FALSE(std::filesystem::exists(download_sidecar_path(req.destination.path())));
}

TEST_F(ChunkedDownloadTest, SourceIgnoringRangesFallsBackToOneStream) {
  const auto src = source("big.bin", 70 * kDlMiB);
  auto req = request(url("norange", "big.bin"), 70 * kDlMiB, 8);
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, file_sha256(src));
  EXPECT_GE(sink_->resumes.load(), 2);  // preallocation, then the reset of the fallback
  EXPECT_EQ(sink_->received.load(), 70 * kDlMiB);
  EXPECT_FALSE(std::filesystem::exists(download_sidecar_path(req.destination.path())));
  // The single stream asks for the whole file, once. The server's threads log the parts' requests
  // as they get to them, so one sent before the fall-back can be logged after it.
  const auto seen = ranges_seen();
  EXPECT_EQ(std::ranges::count(seen, std::string("-")), 1) << ::testing::PrintToString(seen);
}

TEST_F(ChunkedDownloadTest, SingleStreamResumesFromTheLengthOnDisk) {
  const auto src = source("small.bin", 3 * kDlMiB);
  auto req = request(url("ok", "small.bin"), 3 * kDlMiB, 8);
  {
    std::ifstream in(src, std::ios::binary);
    std::string head(10, '\0');
    in.read(head.data(), 10);
    std::ofstream(req.destination.path(), std::ios::binary) << head;
  }
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_FALSE(result->has_value());  // the prefix was not seen: no digest
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  EXPECT_EQ(ranges_seen(), std::vector<std::string>{"bytes=10-"});

  // Complete already and without a sidecar: nothing is asked for, and no connection is needed:
  // with the whole budget held elsewhere it still ends.
  {
    std::lock_guard lock(limit_->mutex);
    limit_->in_use = limit_->max_connections;
  }
  auto pending = std::async(std::launch::async, [&] { return run(req); });
  const bool ended = pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    std::lock_guard lock(limit_->mutex);
    limit_->in_use = 0;
  }
  limit_->changed.notify_all();
  EXPECT_TRUE(ended) << "a finished file waited for a connection";
  auto again = pending.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(ranges_seen().size(), 1u);

  // A sidecar beside the file, even one of another planned size, means holes: from byte 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 4 * kDlMiB}};
  std::vector<std::atomic<std::uint64_t>> done(1);
  ASSERT_TRUE(save_download_sidecar(req.destination, 4 * kDlMiB, ranges, done));
  std::filesystem::resize_file(req.destination.path(), 2 * kDlMiB);
  auto restarted = run(req);
  ASSERT_TRUE(restarted) << restarted.error().text;
  ASSERT_TRUE(restarted->has_value());
  EXPECT_EQ(**restarted, file_sha256(src));
  EXPECT_EQ(ranges_seen().back(), "-");
  EXPECT_FALSE(std::filesystem::exists(download_sidecar_path(req.destination.path())));
}

// A partial file that is a hard link to another file (another repository's blob holding the same
// first bytes) is fetched anew under its own name, in one stream or in parts; the other file keeps
// its bytes.
TEST_F(ChunkedDownloadTest, AHardLinkedPartialIsReplacedNotResumedInto) {
  for (const std::uint64_t size : {3 * kDlMiB, 70 * kDlMiB}) {
    SCOPED_TRACE(size);
    const auto src = source("f.bin", size);
    auto req = request(url("ok", "f.bin"), size, 8);
    std::filesystem::remove(req.destination.path());
    // The blob holds the file's first 10 bytes, or zeros of its planned length beside a sidecar:
    // either is a partial that would be resumed.
    const auto blob = dir_ / "other-blob.bin";
    std::filesystem::remove(blob);
    if (size > 64 * kDlMiB) {
      std::ofstream(blob).close();
      std::filesystem::resize_file(blob, size);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = plan_part_ranges(size, 8);
      std::vector<std::atomic<std::uint64_t>> done(ranges.size());
      std::filesystem::create_hard_link(blob, req.destination.path());
      ASSERT_TRUE(save_download_sidecar(req.destination, size, ranges, done));
    } else {
      std::ofstream(blob, std::ios::binary) << read_range(src, 0, 10);
      std::filesystem::create_hard_link(blob, req.destination.path());
    }
    const std::string before = file_sha256(blob);
    const auto blob_size = std::filesystem::file_size(blob);
    auto result = run(req);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
    EXPECT_EQ(file_sha256(blob), before);
    EXPECT_EQ(std::filesystem::file_size(blob), blob_size);
    EXPECT_EQ(std::filesystem::hard_link_count(req.destination.path()), 1u);
  }
}

TEST_F(ChunkedDownloadTest, FailuresAndTheirTexts) {
  source("f.bin", 1 * kDlMiB);
  struct Case {
    std::string options;
    std::optional<std::string> authorization;
    RangedDownloadError error;
  };
  using K = RangedDownloadError::Kind;
  const Case cases[] = {
      {"auth=good", "Bearer bad", {K::kGrantRejected, {}}},
      {"status=500", std::nullopt, RangedDownloadError::failed("source returned HTTP 500")},
      {"status=404", std::nullopt, RangedDownloadError::failed("source returned HTTP 404")},
      {"throttle=9:0", std::nullopt,
       RangedDownloadError::failed("source remained throttled after retries")},
      {"extra", std::nullopt, RangedDownloadError::failed("source sent more bytes than planned")},
  };
  for (const auto& c : cases) {
    auto req = request(url(c.options, "f.bin"), 1 * kDlMiB);
    req.authorization = c.authorization;
    auto result = run(req);
    ASSERT_FALSE(result) << c.options;
    EXPECT_EQ(result.error(), c.error) << c.options << ": " << result.error().text;
    EXPECT_FALSE(std::filesystem::exists(req.destination.path()) && c.options == "extra");
  }
}

TEST_F(ChunkedDownloadTest, ThrottlingAndDroppedConnectionsAreRetried) {
  const auto src = source("f.bin", 3 * kDlMiB);
  // Two 429s (one with Retry-After 1, honoured), then the file.
  auto req = request(url("throttle=2:1,auth=tok", "f.bin"), 3 * kDlMiB);
  req.authorization = "Bearer tok";
  const auto begun = std::chrono::steady_clock::now();
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  std::filesystem::remove(req.destination.path());

  // Every response breaks off after 400 KiB: with a progress floor of 400 KiB each attempt makes
  // progress, so the budget lasts.
  auto cut = request(url("cut=409600", "f.bin"), 3 * kDlMiB);
  cut.floors.progress_bytes = 409600;
  auto resumed = run(cut);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(file_sha256(cut.destination.path()), file_sha256(src));
  auto seen = ranges_seen();
  ASSERT_EQ(seen.size(), 3u + 8u);
  const std::vector<std::string> cut_ranges(seen.begin() + 3, seen.end());
  std::vector<std::string> expected = {"-"};
  for (std::uint64_t at = 409600; at < 3 * kDlMiB; at += 409600) {
    expected.push_back("bytes=" + std::to_string(at) + "-");
  }
  EXPECT_EQ(cut_ranges, expected);
}

// Sources that never finish: each attempt ends within the floors, counts as no progress, and
// the budget ends the download after the first request and five retries.
TEST_F(ChunkedDownloadTest, SourcesThatNeverFinishEndWithinTheFloors) {
  source("f.bin", 3 * kDlMiB);
  source("big.bin", 64 * kDlMiB);
  const DownloadFloors floors{.progress_bytes = kDlMiB, .rate = 64 << 10, .window = 300ms};
  struct Case {
    std::string options;
    std::string name;
    std::uint64_t connections;  // 4: four parts of 16 MiB
    std::string ends_with;
  };
  const std::string progress =
      "(the last attempt brought 1 byte, under the progress floor of 1 MiB)";
  const std::string rate = "under the floor of 64 KiB/s over 300 ms";
  const Case cases[] = {
      {"cut=1", "f.bin", 1, progress}, {"cut=1", "big.bin", 4, progress},
      {"halfstall", "f.bin", 1, rate}, {"halfstall", "big.bin", 4, rate},
      {"drip=1000", "f.bin", 1, rate}, {"drip=1000", "big.bin", 4, rate},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const std::string what = c.options + " " + c.name;
    auto req = request(url(c.options, c.name), c.name == "f.bin" ? 3 * kDlMiB : 64 * kDlMiB,
                       c.connections);
    req.floors = floors;
    std::filesystem::remove(req.destination.path());
    remove_download_sidecar(req.destination);
    auto result = run(req);
    ASSERT_FALSE(result) << what;
    EXPECT_TRUE(result.error().text.ends_with(c.ends_with)) << what << ": " << result.error().text;
    if (c.ends_with == rate) {
      EXPECT_TRUE(result.error().text.starts_with("response stream failed: source delivered "))
          << what << ": " << result.error().text;
    }
    const std::size_t made = server_.requests().size() - seen;
    seen += made;
    EXPECT_EQ(made, 6u * c.connections) << what;
  }
}

// The download's own pacing is not the source's: paced to 2 MiB/s by the limiter, a loopback
// source is held to a floor of 4 MiB/s and keeps it.
TEST_F(ChunkedDownloadTest, TheLimitersPacingDoesNotCountAgainstTheSource) {
  const auto src = source("f.bin", 8 * kDlMiB);
  auto req = request(url("ok", "f.bin"), 8 * kDlMiB);
  req.floors = {.progress_bytes = kDlMiB, .rate = 4 << 20, .window = 500ms};
  req.transfer.limiter = traffic::BandwidthLimiter::create(2 << 20);
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
  EXPECT_EQ(ranges_seen(), std::vector<std::string>{"-"});
}

TEST_F(ChunkedDownloadTest, BodiesWithoutADeclaredLength) {
  const auto src = source("f.bin", 3 * kDlMiB + 12345);
  for (const char* options : {"chunked", "eof"}) {
    auto req = request(url(options, "f.bin"), 3 * kDlMiB + 12345);
    std::filesystem::remove(req.destination.path());
    auto result = run(req);
    ASSERT_TRUE(result) << options << ": " << result.error().text;
    ASSERT_TRUE(result->has_value()) << options;
    EXPECT_EQ(**result, file_sha256(src)) << options;
    EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src)) << options;
  }
  // A chunked body of more bytes than planned is refused as a declared one is.
  auto over = request(url("chunked,extra", "f.bin"), 3 * kDlMiB + 12345);
  std::filesystem::remove(over.destination.path());
  auto refused = run(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "source sent more bytes than planned");
  EXPECT_FALSE(std::filesystem::exists(over.destination.path()));
}

TEST_F(ChunkedDownloadTest, StalledBodyTimesOutAndIsRetriedWithinTheBudget) {
  source("f.bin", 1 * kDlMiB);
  http::StreamClientOptions options;
  options.read_timeout = std::chrono::milliseconds(200);
  auto req = request(url("stall", "f.bin"), 1 * kDlMiB);
  req.client = std::make_shared<http::StreamClient>(options);
  auto result = run(req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "response stream failed: GET " + req.url +
                                     ": reading the response body: timed out after 200ms");
  EXPECT_EQ(ranges_seen().size(), 6u);  // the first attempt and five retries
}

TEST_F(ChunkedDownloadTest, CancelledOperationEndsTheDigest) {
  source("big.bin", 100 * kDlMiB);
  auto req = request(url("ok", "big.bin"), 100 * kDlMiB, 8);
  sink_->cancelled = true;
  auto result = run(req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RangedDownloadError::Kind::kCancelled);
}

TEST_F(ChunkedDownloadTest, MoreConnectionsPlannedThanFreeRunsAsOneStream) {
  const auto src = source("big.bin", 300 * kDlMiB);
  auto req = request(url("ok", "big.bin"), 300 * kDlMiB, 8);
  {
    std::lock_guard lock(limit_->mutex);
    limit_->in_use = 4;  // another download holds four: the 5 parts planned do not fit
  }
  auto result = run(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(ranges_seen(), std::vector<std::string>{"-"});
  EXPECT_EQ(limit_->in_use, 4u);
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(src));
}

// nginx as the peer, started by the test with its own configuration: the bearer token checked by
// the server, every request's status and Range in its access log, an optional rate per connection.
class NginxPeer {
 public:
  explicit NginxPeer(const ::zorv::test::TempDir& dir, std::string_view limit_rate = "0")
      : dir_(dir), port_(::zorv::test::free_port()) {
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "tmp");
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "error.log").string()
        << ";\nevents { worker_connections 256; }\nhttp {\n"
        << "  log_format ranges '$status $http_range';\n"
        << "  access_log " << (dir / "access.log").string() << " ranges;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  limit_rate " << limit_rate << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << (dir / "www").string()
        << ";\n    location / {\n"
        << "      if ($http_authorization != \"Bearer grant-1\") { return 401; }\n"
        << "    }\n  }\n}\n";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p",
                                 dir.path().string()},
        false);
    for (int i = 0; i < 100; ++i) {
      const int fd = ::zorv::test::connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string url(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
  }
  // "<status> <range>" per request, in order.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "access.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  const ::zorv::test::TempDir& dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

class ChunkedNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) FAIL() << "nginx is not installed";
    std::filesystem::create_directories(dir_ / "out");
  }
  RangedDownloadRequest request(const NginxPeer& peer, std::uint64_t size) {
    RangedDownloadRequest req;
    req.url = peer.url("model.bin");
    req.client = std::make_shared<http::StreamClient>(http::StreamClientOptions{});
    req.destination = target(dir_ / "out" / "model.bin");
    req.size = size;
    req.transfer.connections = limit_;
    req.progress = sink_;
    req.authorization = "Bearer grant-1";
    return req;
  }

  ::zorv::test::TempDir dir_;
  async::Runtime rt_{4};
  std::shared_ptr<StageConnectionLimit> limit_ = std::make_shared<StageConnectionLimit>(8);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(ChunkedNginxTest, ParallelDownloadWithABearerCheck) {
  NginxPeer nginx(dir_);
  const std::uint64_t size = 300 * kDlMiB;
  write_pattern_file(dir_ / "www" / "model.bin", size, 7);
  auto req = request(nginx, size);

  req.authorization = "Bearer expired";
  auto rejected = rt_.block_on(download_ranged_file(req));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, RangedDownloadError::Kind::kGrantRejected);

  req.authorization = "Bearer grant-1";
  auto result = rt_.block_on(download_ranged_file(req));
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, file_sha256(dir_ / "www" / "model.bin"));
  EXPECT_EQ(file_sha256(req.destination.path()), **result);

  int partial = 0;
  for (const auto& line : nginx.log()) partial += line.starts_with("206 bytes=") ? 1 : 0;
  EXPECT_EQ(partial, 8);
}

// The saved sidecar, read on the pool: a file read on the runtime thread waits for the disk as
// long as a loaded machine makes it, and every task of the download waits with it.
boost::asio::awaitable<std::optional<SidecarState>> saved_sidecar(DownloadTarget destination,
                                                                  std::uint64_t size) {
  auto loading =
      async::blocking([destination, size] { return load_download_sidecar(destination, size); });
  co_return co_await std::move(loading);
}

// A download interrupted after a sidecar save resumes every part from its saved count less 8 MiB.
TEST_F(ChunkedNginxTest, InterruptedDownloadResumesFromTheSidecar) {
  NginxPeer nginx(dir_, "12m");
  const std::uint64_t size = 300 * kDlMiB;
  write_pattern_file(dir_ / "www" / "model.bin", size, 8);
  auto req = request(nginx, size);

  // Cut the download off once a saved sidecar shows every part past the rewind, however
  // slowly this machine runs it; bounded so a download that never saves still ends.
  auto interrupted = [size](RangedDownloadRequest req) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto destination = req.destination;
    auto task = async::spawn(ex, [](RangedDownloadRequest req) -> boost::asio::awaitable<void> {
      auto downloading = download_ranged_file(std::move(req));
      (void)co_await std::move(downloading);
    }(std::move(req)));
    for (int i = 0; i < 600; ++i) {
      auto sleeping = time::sleep_for(std::chrono::milliseconds(50));
      co_await std::move(sleeping);
      auto loading = saved_sidecar(destination, size);
      auto saved = co_await std::move(loading);
      if (saved &&
          std::ranges::all_of(saved->parts, [](const auto& p) { return p.done > 8 * kDlMiB; })) {
        break;
      }
    }
    task.abort();
    auto joining = task.join();
    co_await std::move(joining);
  };
  rt_.block_on(interrupted(req));
  EXPECT_EQ(limit_->in_use, 0u);  // given back by the dropped download
  auto sidecar = load_download_sidecar(req.destination, size);
  ASSERT_TRUE(sidecar);
  ASSERT_EQ(sidecar->parts.size(), 8u);

  auto result = rt_.block_on(download_ranged_file(req));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(file_sha256(req.destination.path()), file_sha256(dir_ / "www" / "model.bin"));

  // nginx logs a request when it ends: the first run's, cut off by the abort, may come late.
  auto lines = nginx.log();
  for (int waited = 0; lines.size() < 16 && waited < 200; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = nginx.log();
  }
  ASSERT_EQ(lines.size(), 16u);
  std::vector<std::string> expected;
  std::vector<std::string> resumed;
  for (const auto& p : sidecar->parts) {
    ASSERT_GT(p.done, 8 * kDlMiB) << "the first run saved too little to show the rewind";
    expected.push_back(fmt::format("206 bytes={}-{}", p.start + p.done - 8 * kDlMiB, p.end - 1));
  }
  for (const auto& line : lines) {
    bool from_part_start = false;
    for (const auto& p : sidecar->parts) {
      from_part_start = from_part_start || line.starts_with(fmt::format("206 bytes={}-", p.start));
    }
    if (!from_part_start) resumed.push_back(line);
  }
  std::sort(resumed.begin(), resumed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(resumed, expected);
}

// Holds every blocking job that starts while it is closed, on its pool thread, until it opens.
class PoolGate {
 public:
  PoolGate() {
    async::detail::set_blocking_job_hook([this] { on_job(); });
  }
  ~PoolGate() {
    open();
    async::detail::set_blocking_job_hook(nullptr);
    EXPECT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(60)));
  }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  void on_job() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    ++held_;
    changed_.wait(lock, [this] { return !closed_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int held_ = 0;
};

// A download dropped while its writes wait on the pool: the writes still run afterwards with
// buffers of their own, the sidecar counts none of them, and the next attempt fetches every byte
// the sidecar does not count.
TEST_F(ChunkedNginxTest, AbortWithWritesInFlightResumesWhatWasNotWritten) {
  NginxPeer nginx(dir_, "8m");
  const std::uint64_t size = 300 * kDlMiB + 4097;
  const auto src = dir_ / "www" / "model.bin";
  write_pattern_file(src, size, 9);
  auto req = request(nginx, size);
  PoolGate gate;

  auto interrupted = [size, &gate](RangedDownloadRequest req) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto destination = req.destination;
    auto task = async::spawn(ex, [](RangedDownloadRequest req) -> boost::asio::awaitable<void> {
      auto downloading = download_ranged_file(std::move(req));
      (void)co_await std::move(downloading);
    }(std::move(req)));
    // A saved sidecar with every part under way, then the pool held until writes queue on it.
    for (int i = 0; i < 600; ++i) {
      auto sleeping = time::sleep_for(std::chrono::milliseconds(50));
      co_await std::move(sleeping);
      auto loading = saved_sidecar(destination, size);
      auto saved = co_await std::move(loading);
      if (saved &&
          std::ranges::all_of(saved->parts, [](const auto& p) { return p.done >= 4 * kDlMiB; })) {
        break;
      }
    }
    gate.close();
    for (int i = 0; i < 600 && gate.held() < 4; ++i) {
      auto sleeping = time::sleep_for(std::chrono::milliseconds(50));
      co_await std::move(sleeping);
    }
    // At 8 MB/s a part fills its buffer in a quarter of a second: every running part is now
    // waiting for its write.
    auto settling = time::sleep_for(std::chrono::milliseconds(600));
    co_await std::move(settling);
    task.abort();
    auto joining = task.join();
    co_await std::move(joining);
  };
  rt_.block_on(interrupted(req));
  EXPECT_GE(gate.held(), 4);
  EXPECT_EQ(limit_->in_use, 0u);

  auto before = load_download_sidecar(req.destination, size);
  ASSERT_TRUE(before);
  expect_claims_on_disk(*before, req.destination.path(), src);
  gate.open();
  ASSERT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(60)));
  // A save that was held may have run since; it still counts only writes that returned.
  auto after = load_download_sidecar(req.destination, size);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->parts.size(), before->parts.size());
  expect_claims_on_disk(*after, req.destination.path(), src);
  std::uint64_t rewound = 0;
  for (const auto& p : after->parts) {
    rewound += p.done < p.end - p.start ? p.done - std::min(p.done, 8 * kDlMiB) : p.done;
  }

  garble_unclaimed(req.destination.path(), *after);
  auto result = rt_.block_on(download_ranged_file(req));
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, file_sha256(src));
  EXPECT_EQ(file_sha256(req.destination.path()), **result);
  EXPECT_EQ(sink_->resumed.load(), rewound);
}

}  // namespace
}  // namespace zorv::staging
