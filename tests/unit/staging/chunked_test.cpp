#include "staging/chunked.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/fs/fs.h"
#include "staging/download_internal.h"
#include "staging/peer_file.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(ChunkedPlanTest, PartCounts) {
  struct Case {
    std::uint64_t size;
    std::uint64_t connections;
    std::uint64_t parts;
  };
  const Case cases[] = {
      {100 * kMiB, 8, 6},   {300 * kMiB, 8, 8},       {600 * kMiB, 8, 10},
      {1024 * kMiB, 8, 16}, {63 * kMiB, 8, 1},        {1024 * kMiB, 1, 1},
      {64 * kMiB, 8, 4},    {4096 * kMiB, 64, 64},    {1ull << 50, 1ull << 20, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunked_part_count(c.size, c.connections), c.parts)
        << c.size << " bytes, " << c.connections << " connections";
  }
}

TEST(ChunkedPlanTest, RangesCoverTheFileWithTheRemainderInFront) {
  auto ranges = plan_part_ranges(100 * kMiB, 6);
  ASSERT_EQ(ranges.size(), 6u);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].first, at);
    EXPECT_EQ(ranges[i].second - ranges[i].first, i < 4 ? 17476267u : 17476266u);
    at = ranges[i].second;
  }
  EXPECT_EQ(at, 100 * kMiB);
}

TEST(ChunkedRetryTest, BackoffIsJitteredWithinAQuarter) {
  for (std::uint64_t d : {1ull, 2ull, 200ull, 800ull, 12345ull}) {
    for (std::uint64_t r : {0ull, 1ull, 7ull, 399ull, ~0ull}) {
      const std::uint64_t j = jittered_ms(d, r);
      EXPECT_GE(j * 4, d * 3) << d << " " << r;
      EXPECT_LT(j * 4, d * 5 + 4) << d << " " << r;  // + 4: the "| 1" of a tiny delay
    }
  }
  RetryBudget budget;
  const std::uint64_t expected_base[] = {100, 200, 400, 800, 800, 800};
  for (std::uint32_t count = 0; count < 6; ++count) {
    budget.count = count;
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(retry_backoff_delay(budget, 0));
    EXPECT_EQ(static_cast<std::uint64_t>(d.count()), jittered_ms(expected_base[count], 0));
  }
}

TEST(ChunkedRetryTest, BudgetRefusesTheSixthAttemptWithoutProgressAndProgressResetsIt) {
  RetryBudget budget;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(retry_budget_allow(budget, false)) << i;
  EXPECT_FALSE(retry_budget_allow(budget, false));
  EXPECT_TRUE(retry_budget_allow(budget, true));
  EXPECT_EQ(budget.count, 0u);
  EXPECT_TRUE(retry_budget_allow(budget, false));

  RetryBudget old;
  old.window_start = time::Clock::now() - std::chrono::seconds(300);
  EXPECT_FALSE(retry_budget_allow(old, false));
}

TEST(ChunkedRetryTest, RetryAfter) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> header;
    time::Clock::duration delay;
  };
  const Case cases[] = {
      {"30", seconds(5)},
      {"2", seconds(2)},
      {"0", seconds(0)},
      {"99999999999999999999999", seconds(5)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(100)},
      {"-1", milliseconds(100)},
      {"1.5", milliseconds(100)},
      {"", milliseconds(100)},
      {std::nullopt, milliseconds(100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttle_delay(c.header), c.delay) << c.header.value_or("(none)");
  }
}

TEST(ChunkedSidecarTest, ReadsObjectsAndArraysAndRefusesWhatDoesNotFit) {
  const SidecarState expected{100, {{0, 50, 50}, {50, 100, 12}}};
  EXPECT_EQ(parse_download_sidecar(
                R"({"size":100,"parts":[{"start":0,"end":50,"done":50},{"start":50,"end":100,"done":12}]})",
                100),
            expected);
  EXPECT_EQ(parse_download_sidecar(R"([100,[[0,50,50],[50,100,12]]])", 100), expected);
  EXPECT_EQ(parse_download_sidecar(
                R"({"size":100,"x":1,"parts":[{"start":0,"end":50,"done":50,"y":2},[50,100,12]]})",
                100),
            expected);

  const char* refused[] = {
      R"({"size":101,"parts":[{"start":0,"end":50,"done":50}]})",  // another size
      R"({"size":100,"parts":[]})",                                // no parts
      R"({"size":100,"parts":[{"start":0,"end":50,"done":51}]})",  // done past its range
      R"({"size":100,"parts":[{"start":60,"end":50,"done":0}]})",  // inverted range
      R"({"size":100,"parts":[{"start":0,"end":50}]})",            // done missing
      R"({"size":100,"size":100,"parts":[[0,50,1]]})",             // repeated key
      R"(not json)",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_download_sidecar(text, 100).has_value()) << text;
  }
}

// `file` as a download's target below the folder `root`.
DownloadTarget target_below(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto t = DownloadTarget::below(root, file);
  EXPECT_TRUE(t) << t.error().message;
  return std::move(*t);
}

TEST(ChunkedSidecarTest, SavedBesideTheFileAndResetWithIt) {
  ::zorv::test::TempDir dir;
  const auto dest_path = dir.path() / "model-00001.safetensors";
  EXPECT_EQ(download_sidecar_path(dest_path), dir.path() / ".model-00001.safetensors.zorv-parts");
  const auto dest = target_below(dir.path(), dest_path);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 60}, {60, 100}};
  std::vector<std::atomic<std::uint64_t>> done(2);
  done[0] = 60;
  done[1] = 7;
  ASSERT_TRUE(save_download_sidecar(dest, 100, ranges, done));
  EXPECT_EQ(
      ::zorv::test::read_file(download_sidecar_path(dest_path)),
      R"({"size":100,"parts":[{"start":0,"end":60,"done":60},{"start":60,"end":100,"done":7}]})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".model-00001.safetensors.zorv-parts.tmp"));
  auto loaded = load_download_sidecar(dest, 100);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->parts[1].done, 7u);
  EXPECT_FALSE(load_download_sidecar(dest, 99));

  ASSERT_EQ(
      fs::write_all(fs::Fd(::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).get(),
                    "abc"),
      0);
  ASSERT_TRUE(reset_partial_file(dest));
  EXPECT_FALSE(std::filesystem::exists(dest_path));
  EXPECT_FALSE(std::filesystem::exists(download_sidecar_path(dest_path)));
  EXPECT_TRUE(reset_partial_file(dest));  // nothing there is not an error

  // A file that cannot be reached without following a link is reported, and nothing behind the
  // link is removed.
  ::zorv::test::TempDir host;
  const auto kept = host.write("file", "host");
  std::filesystem::create_directory_symlink(host.path(), dir.path() / "sub");
  auto refused = reset_partial_file(target_below(dir.path(), dir.path() / "sub" / "file"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("reset partial file: ")) << refused.error();
  EXPECT_EQ(::zorv::test::read_file(kept), "host");
}

// What an engine (which mounts the cache read-write, as root) may plant where a partial file or
// its sidecar goes: a link to a host file that does not exist, a link to one that does, a FIFO.
// None is followed or opened for I/O (a FIFO opened for writing would block this test for
// good); each counts as no partial file, and the reset removes the entry itself.
TEST(PartialFileTest, PlantedLinksAndFifosAreNeitherFollowedNorOpened) {
  enum class Plant { kLinkToMissing, kLinkToExisting, kFifo };
  struct Case {
    const char* name;
    Plant plant;
  };
  const Case cases[] = {
      {"link to a missing host file", Plant::kLinkToMissing},
      {"link to an existing host file", Plant::kLinkToExisting},
      {"FIFO", Plant::kFifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::zorv::test::TempDir cache;
    ::zorv::test::TempDir host;
    const auto missing = host.path() / "created-through-the-link";
    const auto existing = host.write("existing", "eighteen bytes ok\n");
    const auto staged = cache.path() / "hub" / ".staging-tmp" / "models--o--m" / "rev";
    std::filesystem::create_directories(staged);
    const auto plant = [&](const std::filesystem::path& at) {
      switch (c.plant) {
        case Plant::kLinkToMissing:
          std::filesystem::create_symlink(missing, at);
          break;
        case Plant::kLinkToExisting:
          std::filesystem::create_symlink(existing, at);
          break;
        case Plant::kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
          break;
      }
    };
    const auto file = staged / "config.json";
    plant(file);
    const auto dest = target_below(cache.path(), file);
    const auto host_unchanged = [&] {
      EXPECT_FALSE(std::filesystem::exists(missing));
      EXPECT_EQ(::zorv::test::read_file(existing), "eighteen bytes ok\n");
    };

    EXPECT_EQ(partial_file_length(dest), 0u);
    EXPECT_TRUE(partial_is_foreign(dest));
    for (const int flags : {O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY, O_RDONLY,
                            O_WRONLY | O_CREAT | O_EXCL}) {
      auto opened = open_partial_file(dest, flags, "open partial file");
      ASSERT_FALSE(opened) << flags;
      EXPECT_TRUE(opened.error().starts_with("open partial file: open " + file.string()))
          << opened.error();
    }
    EXPECT_FALSE(make_empty_partial(dest));
    auto hashed = verify_file_integrity(dest, {ModelFileIntegrity::Algorithm::kSha256, ""}, 0,
                                        nullptr, "config.json");
    ASSERT_FALSE(hashed);
    EXPECT_TRUE(hashed.error().starts_with("open for hashing: ")) << hashed.error();
    host_unchanged();

    // The sidecar and its temporary name planted too: a sidecar behind a link is not read, a
    // save makes its files anew instead of writing through what stands there.
    const auto sidecar = download_sidecar_path(file);
    auto sidecar_temp = sidecar;
    sidecar_temp += ".tmp";
    plant(sidecar);
    plant(sidecar_temp);
    EXPECT_TRUE(download_sidecar_present(dest));
    EXPECT_FALSE(load_download_sidecar(dest, 100));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 100}};
    std::vector<std::atomic<std::uint64_t>> done(1);
    ASSERT_TRUE(save_download_sidecar(dest, 100, ranges, done));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sidecar)));
    EXPECT_TRUE(load_download_sidecar(dest, 100));
    host_unchanged();

    // The reset removes the planted entry itself; the file is then made anew.
    ASSERT_TRUE(reset_partial_file(dest));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_FALSE(download_sidecar_present(dest));
    EXPECT_FALSE(partial_is_foreign(dest));
    ASSERT_TRUE(make_empty_partial(dest));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    host_unchanged();
  }
}

// A folder on the way to the partial file that is a link (the revision's folder replaced by a link
// to a host folder) is refused for every operation: nothing is created or removed behind it.
TEST(PartialFileTest, ALinkedFolderOnTheWayIsRefused) {
  ::zorv::test::TempDir cache;
  ::zorv::test::TempDir host;
  const auto kept = host.write("config.json", "host");
  const auto repo = cache.path() / "hub" / ".staging-tmp" / "models--o--m";
  std::filesystem::create_directories(repo);
  std::filesystem::create_directory_symlink(host.path(), repo / "rev");
  const auto dest = target_below(cache.path(), repo / "rev" / "config.json");
  EXPECT_EQ(partial_file_length(dest), 0u);
  auto opened = open_partial_file(dest, O_WRONLY | O_CREAT | O_TRUNC, "open partial file");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("a symbolic link is in the way"), std::string::npos)
      << opened.error();
  EXPECT_FALSE(reset_partial_file(dest));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 100}};
  std::vector<std::atomic<std::uint64_t>> done(1);
  EXPECT_FALSE(save_download_sidecar(dest, 100, ranges, done));
  EXPECT_EQ(::zorv::test::read_file(kept), "host");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A hard link at a partial file's name (to another repository's blob, as an engine can make) is
// no partial file of the worker's: it is never opened for writing, emptied or grown, and a reset
// takes only the name.
TEST(PartialFileTest, AHardLinkToAnotherFileIsNeverWrittenThrough) {
  ::zorv::test::TempDir cache;
  const auto blob = cache.write("hub/models--o--other/blobs/b1", "another model's blob");
  const auto file = cache.path() / "hub/.staging-tmp/models--o--m/rev/w.bin";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_hard_link(blob, file);
  const auto dest = target_below(cache.path(), file);
  EXPECT_TRUE(partial_is_foreign(dest));
  for (const int flags :
       {O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND, O_WRONLY}) {
    auto opened = open_partial_file(dest, flags, "open partial file");
    ASSERT_FALSE(opened) << flags;
    EXPECT_EQ(opened.error(), "open partial file: " + file.string() +
                                  " has other names (hard links); it is not written");
  }
  EXPECT_EQ(::zorv::test::read_file(blob), "another model's blob");
  ASSERT_TRUE(reset_partial_file(dest));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(::zorv::test::read_file(blob), "another model's blob");
  EXPECT_FALSE(partial_is_foreign(dest));
}

// The worker's own partial file is resumed as it is: opened for writing without O_TRUNC it keeps
// its bytes.
TEST(PartialFileTest, TheWorkersOwnPartialFileIsResumed) {
  ::zorv::test::TempDir cache;
  const auto file = cache.write("hub/.staging-tmp/models--o--m/rev/w.bin", "0123456789");
  const auto dest = target_below(cache.path(), file);
  EXPECT_FALSE(partial_is_foreign(dest));
  EXPECT_EQ(partial_file_length(dest), 10u);
  auto opened = open_partial_file(dest, O_WRONLY | O_CREAT | O_APPEND, "open partial file");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(fs::write_all(opened->get(), "abc"), 0);
  opened->reset();
  EXPECT_EQ(::zorv::test::read_file(file), "0123456789abc");
  EXPECT_EQ(partial_file_length(dest), 13u);
}

// A part's chunk lands byte for byte wherever it falls against the file's pages, also where
// O_DIRECT refuses the buffer (then through the page cache) or is not there at all.
TEST(ChunkedWriteTest, ChunksLandWhereverTheyFallAgainstPages) {
  using download_detail::kDirectAlign;
  struct Case {
    std::uint64_t at;
    std::size_t n;
    bool direct;
    std::size_t misalign;  // the buffer off by this much from the offset's place in its page
  };
  const Case cases[] = {
      {0, 16384, true, 0},     // whole pages only
      {100, 10000, true, 0},   // an unaligned head, whole pages, a tail
      {4000, 50, true, 0},     // inside one page
      {4096, 4095, true, 0},   // aligned start, less than a page
      {5000, 3192, true, 0},   // a head that ends on a page boundary
      {8192, 12288, true, 1},  // O_DIRECT refuses the buffer: written through the cache
      {300, 20000, false, 0},  // no O_DIRECT descriptor
  };
  ::zorv::test::TempDir dir;
  const auto path = dir.path() / "part.bin";
  constexpr std::size_t kFileBytes = 64 * 1024;
  auto buffer = download_detail::make_chunk_buffer(kFileBytes);
  for (const auto& c : cases) {
    std::vector<char> expected(kFileBytes, '\xee');
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(expected.data(), static_cast<std::streamsize>(expected.size()));
    }
    std::uint8_t* p = buffer.get() + c.at % kDirectAlign + c.misalign;
    for (std::size_t i = 0; i < c.n; ++i) {
      p[i] = static_cast<std::uint8_t>(i * 7 + 1);
      expected[c.at + i] = static_cast<char>(p[i]);
    }
    fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    fs::Fd direct(c.direct ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT) : -1);
    ASSERT_TRUE(fd);
    EXPECT_EQ(
        download_detail::write_part_chunk(fd.get(), c.direct ? direct.get() : -1, p, c.n, c.at), 0)
        << c.at << "+" << c.n;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == expected) << c.at << "+" << c.n;
  }
}

TEST(ChunkedWriteTest, ChunkBuffersAreAlignedAndWholeAtEverySize) {
  for (std::size_t n : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{2} << 20,
                        (std::size_t{3} << 20) + 5}) {
    auto buffer = download_detail::make_chunk_buffer(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % download_detail::kDirectAlign, 0u);
    std::memset(buffer.get(), 0x5a, n);
    EXPECT_EQ(buffer[n - 1], 0x5a);
  }
}

}  // namespace
}  // namespace zorv::staging
