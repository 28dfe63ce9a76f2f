// Seeding into and fetching back from the test services' nfs-ganesha export. The export is a
// directory of this host, so the tests look at (and tamper with) the server's files directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "cache/hub_layout.h"
#include "cache/nfs_repo.h"
#include "cache/nfs_seed.h"
#include "support/log_capture.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache::nfs {
namespace {

namespace stdfs = std::filesystem;
using async::test_util::run_until;
using async::test_util::start;

// Runs seeds and whole-repository fetches end to end against a live NFS server and compares what
// arrives with what was sent. A test builds a small repository locally or straight in the export,
// drives the coroutine on an I/O context, and then inspects both sides through the host file
// system. The two kill tests abort a throttled transfer once 1 MiB of the large blob is staged,
// run it again, and prove that the second run went on from the staged bytes. The others cover tree
// removal, the depth limit, and links that lead out of a repository.
const std::string kSeedRev = "5555555555555555555555555555555555555555";
// Stands for a competing revision: first of a repository already published, later of a leftover
// staging directory.
const std::string kSeedOtherRev = "6666666666666666666666666666666666666666";
// The seed stores this text unchanged as the content of the .zorv.lock file, so the tests compare
// that file with it directly.
const std::string kSeedMarker = R"({"repo":"org/name","node_id":"n1"})";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against any non-empty expectation.
std::string seed_read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same seed gives the same bytes on every run. Content without a repeating pattern also makes
// a chunk written at the wrong offset visible in a comparison.
std::string seed_random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Replaces an existing file, which the conflict test uses to change refs/main. The temporary
// stream is closed at the end of its statement, so the content is in the file before the function
// returns.
void seed_write(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A hub repository: refs/main, a large blob behind a snapshot link, a small file in a
// sub-directory, and (optionally) a FIFO that must never be opened.
stdfs::path make_seed_repo(const stdfs::path& root, std::size_t big, bool with_fifo) {
  const auto repo = root / "hub/models--org--name";
  seed_write(repo / "refs/main", kSeedRev);
  seed_write(repo / "blobs/big", seed_random(big, 7));
  seed_write(repo / "snapshots" / kSeedRev / "sub/config.json", R"({"a":1})");
  // The target is relative to the directory of the link: two steps up from snapshots/<revision>
  // reach the repository, then blobs/big. The write above has already created that directory.
  stdfs::create_symlink("../../blobs/big", repo / "snapshots" / kSeedRev / "model.bin");
  // Opening a FIFO for reading blocks until a writer appears, so a seed that opened it would hang
  // instead of failing.
  if (with_fifo) ::mkfifo((repo / "snapshots" / kSeedRev / "pipe").c_str(), 0600);
  return repo;
}

// Compares in two passes: each entry of a is looked up in b, then the entries of b are counted, so
// that extra ones in b are found too. FIFOs in a are left out of the count and therefore must not
// appear in b.
void expect_same_repo(const stdfs::path& a, const stdfs::path& b) {
  std::size_t count = 0;
  for (auto it = stdfs::recursive_directory_iterator(a); it != stdfs::end(it); ++it) {
    const auto rel = it->path().lexically_relative(a);
    // Looks at the entry itself and not at what it points to; otherwise a link to a blob would be
    // compared as a regular file and its target text would go unchecked.
    const auto kind = stdfs::symlink_status(it->path()).type();
    if (kind == stdfs::file_type::fifo) continue;
    ++count;
    const auto other = b / rel;
    if (kind == stdfs::file_type::symlink) {
      // A fatal assertion here leaves only this helper, not the test that called it.
      ASSERT_TRUE(stdfs::is_symlink(other)) << rel;
      EXPECT_EQ(stdfs::read_symlink(other), stdfs::read_symlink(it->path())) << rel;
    } else if (kind == stdfs::file_type::regular) {
      ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(other))) << rel;
      // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message.
      EXPECT_TRUE(seed_read(other) == seed_read(it->path())) << rel;
    }
  }
  std::size_t other_count = 0;
  for (auto it = stdfs::recursive_directory_iterator(b); it != stdfs::end(it); ++it) ++other_count;
  EXPECT_EQ(other_count, count);
}

// gtest builds a new fixture object for each test, so one test's published repository is not in
// the export directory the next one uses.
class NfsSeedTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing service gives this one
  // message and not a row of connection errors.
  void SetUp() override {
    ASSERT_TRUE(stdfs::is_directory(test::nfs_export_path()))
        << "the NFS export of scripts/test-services is missing: start the test services";
  }

  // Runs one seed to its end on an I/O context of its own. No session passes from one call to the
  // next, so a later call can learn of earlier progress only from the files.
  SeedResult<void> seed(const stdfs::path& repo,
                        std::shared_ptr<traffic::BandwidthLimiter> limiter = {}) {
    test::TestIo io;
    return test::run_nfs(io, nfs_seed_repository(test::nfs_test_config("export", export_.name()),
                                                 repo, "org/name", kSeedMarker, limiter));
  }

  // The origin, seen two ways: name() goes into the NFS configuration, path() is the same
  // directory on the host.
  test::NfsExportDir export_;
  test::TempDir local_;
  // The seeds write MiB files through the relay to the live server.
  test::NfsRelayStallAllowance allowance_;
};

// The stages build on each other: the killed seed leaves the staging directory, the resume
// publishes it, and the marker, conflict and fetch checks all use that published repository. Their
// order cannot be changed.
TEST_F(NfsSeedTest, KilledSeedResumesByRemoteSizeAndEndsWithItsMarker) {
  // The blob is twelve times the 1 MiB at which the seed is aborted, which leaves a wide margin
  // for stopping it before the end.
  const auto repo = make_seed_repo(local_.path(), 12u << 20, true);
  const auto hub = export_.path() / "hub";
  // The staging name carries the revision, so a second seed of the same revision comes back to the
  // same directory.
  const auto staged_big = hub / ("models--org--name.staging-tmp-" + kSeedRev) / "blobs/big";

  {
    // Killed mid-file: a slow seed aborted once part of the large blob is on the server.
    test::TestIo io;
    auto limiter = traffic::BandwidthLimiter::create(4u << 20);
    auto [task, out] = start(io.get_executor(),
                             nfs_seed_repository(test::nfs_test_config("export", export_.name()),
                                                 repo, "org/name", kSeedMarker, limiter));
    // The file does not exist at first, hence the error_code overload, which does not throw. On
    // failure it returns the largest uintmax_t, which would pass the size test, so ec has to be
    // checked as well.
    ASSERT_TRUE(run_until(io, [&] {
      std::error_code ec;
      const auto size = stdfs::file_size(staged_big, ec);
      return !ec && size >= (1u << 20);
    }));
    task.abort();
    // Once the aborted seed has ended, none of its writes may land any more.
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    // An aborted task is done but holds no value, so done alone does not mean that the seed
    // succeeded.
    EXPECT_FALSE(out->value);
  }
  const auto partial = stdfs::file_size(staged_big);
  // A complete blob would leave nothing to resume, and the checks below would prove nothing.
  ASSERT_LT(partial, 12u << 20);
  // The first parent_path gives blobs, the second the root of the staging directory.
  EXPECT_TRUE(stdfs::exists(staged_big.parent_path().parent_path() / ".zorv-staging-revision"));
  // What the server already holds is not sent again: a mark in it survives the resume.
  {
    // Opening for reading and writing keeps the content; out alone would truncate the file.
    // Overwriting four bytes leaves the size as it was, and the size is what the resume goes by.
    std::fstream f(staged_big, std::ios::in | std::ios::out | std::ios::binary);
    f.write("MARK", 4);
  }

  auto seeded = seed(repo);
  ASSERT_TRUE(seeded) << seeded.error().text;
  const auto published = hub / "models--org--name";
  const std::string big = seed_read(published / "blobs/big");
  const std::string local_big = seed_read(repo / "blobs/big");
  ASSERT_EQ(big.size(), local_big.size());
  // Bytes 0 to 3 come from the tampered server file and the rest from the local blob. A seed that
  // started again at offset 0 would have replaced the mark.
  EXPECT_EQ(big.substr(0, 4), "MARK");
  EXPECT_TRUE(big.substr(4) == local_big.substr(4));
  EXPECT_EQ(stdfs::read_symlink(published / "snapshots" / kSeedRev / "model.bin"),
            "../../blobs/big");
  EXPECT_FALSE(stdfs::exists(published / "snapshots" / kSeedRev / "pipe"));
  EXPECT_FALSE(stdfs::exists(published / ".zorv-staging-revision"));
  EXPECT_FALSE(stdfs::exists(hub / ("models--org--name.staging-tmp-" + kSeedRev)));
  // The marker lies beside the repository directory, not inside it.
  EXPECT_EQ(seed_read(hub / "models--org--name.zorv.lock"), kSeedMarker);

  // A published revision whose marker went missing gets it back before success is reported.
  {
    test::TestIo io;
    // The marker is removed through the server and not on the host, because a server that caches
    // listings might go on reporting a file deleted behind its back.
    auto session =
        test::run_nfs(io, nfs_open_origin(test::nfs_test_config("export", export_.name())));
    ASSERT_TRUE(session) << session.error();
    auto hub_dir = test::run_nfs(io, nfs_lookup_dir(*session, session->working_dir, "hub"));
    // The outer result says that the call worked, the inner one that the directory was found; both
    // must hold before the double dereference below.
    ASSERT_TRUE(hub_dir && *hub_dir);
    ASSERT_TRUE(
        test::run_nfs(io, nfs_remove_file(*session, **hub_dir, "models--org--name.zorv.lock")));
    test::run_nfs(io, nfs_close_origin(std::move(*session)));
  }
  ASSERT_FALSE(stdfs::exists(hub / "models--org--name.zorv.lock"));
  ASSERT_TRUE(seed(repo));
  EXPECT_EQ(seed_read(hub / "models--org--name.zorv.lock"), kSeedMarker);

  // Another revision of the same repository is refused, three times, without touching it.
  test::LogCapture logs("attempt");
  test::TempDir other;
  const auto other_repo = make_seed_repo(other.path(), 1024, false);
  // make_seed_repo wrote kSeedRev, so the ref is replaced and a snapshot directory of the same
  // name is added for the new revision.
  seed_write(other_repo / "refs/main", kSeedOtherRev);
  stdfs::create_directories(other_repo / "snapshots" / kSeedOtherRev);
  auto conflict = seed(other_repo);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text,
            "nfs origin: seed failed after 3 attempts: nfs origin: publish conflict \u2014 "
            "models--org--name already holds revision " +
                kSeedRev);
  EXPECT_FALSE(conflict.error().tag());
  std::vector<std::string> attempts;
  for (const auto& line : logs.lines())
    if (line.message == "nfs origin: seed interrupted; resuming from the remote staging dir")
      attempts.push_back(line.field);
  // The message is logged between attempts and not after the last, so three attempts give two
  // lines.
  EXPECT_EQ(attempts.size(), 2u);
  // The refused repository has a different blob under the same name; the mark shows that it did
  // not replace the published one.
  EXPECT_TRUE(seed_read(published / "blobs/big").substr(0, 4) == "MARK");

  // Fetched back into a cache, the published repository arrives byte-equal.
  const auto dest = local_.path() / "fetched/hub/models--org--name";
  test::TestIo io;
  auto fetched = test::run_nfs(
      io, nfs_fetch_whole_repo("org/name", dest, test::nfs_test_config("export", export_.name()),
                               nullptr, nullptr, {}));
  ASSERT_TRUE(fetched) << fetched.error();
  // Compared with the published copy and not the local one, whose blob lacks the mark.
  expect_same_repo(published, dest);
}

TEST_F(NfsSeedTest, TreeRemovalAndProbeFiles) {
  const auto root = export_.path();
  seed_write(root / "t/a/b/c/file", "x");
  seed_write(root / "outside/keep", "keep");
  // The link sits inside the tree to be removed and points at a directory outside it. A removal
  // that followed it would delete outside/keep.
  stdfs::create_symlink(root / "outside", root / "t/a/link");
  test::TestIo io;
  auto session =
      test::run_nfs(io, nfs_open_origin(test::nfs_test_config("export", export_.name())));
  ASSERT_TRUE(session) << session.error();
  const auto wd = session->working_dir;
  ASSERT_TRUE(test::run_nfs(io, nfs_remove_tree(*session, wd, "t")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "t")));
  EXPECT_EQ(seed_read(root / "outside/keep"), "keep");
  // Removing what is already gone counts as success, for trees and for single files, so a cleanup
  // can be repeated.
  EXPECT_TRUE(test::run_nfs(io, nfs_remove_tree(*session, wd, "t")));
  EXPECT_TRUE(test::run_nfs(io, nfs_remove_file(*session, wd, "never-there")));

  ASSERT_TRUE(test::run_nfs(io, nfs_upload_file(*session, wd, ".zorv-write-probe", "probe")));
  EXPECT_EQ(seed_read(root / ".zorv-write-probe"), "probe");
  // Without any bytes to write, the file must still come into being.
  ASSERT_TRUE(test::run_nfs(io, nfs_upload_file(*session, wd, "empty", "")));
  EXPECT_EQ(stdfs::file_size(root / "empty"), 0u);
  ASSERT_TRUE(test::run_nfs(io, nfs_remove_file(*session, wd, ".zorv-write-probe")));
  EXPECT_FALSE(stdfs::exists(root / ".zorv-write-probe"));
  test::run_nfs(io, nfs_close_origin(std::move(*session)));
}

// Tests both sides of the limit: a tree sixteen levels deep is seeded, one of seventeen is
// refused.
TEST_F(NfsSeedTest, DeepTreesStopAtTheLimit) {
  auto repo = local_.path() / "hub/models--org--name";
  seed_write(repo / "refs/main", kSeedRev);
  auto deep = repo / "snapshots" / kSeedRev;
  for (int i = 0; i < 14; ++i) deep /= "d";  // sixteen levels below the repository
  seed_write(deep / "f", "f");
  auto seeded = seed(repo);
  ASSERT_TRUE(seeded) << seeded.error().text;
  auto too_deep = local_.path() / "deep/hub/models--org--name";
  seed_write(too_deep / "refs/main", kSeedRev);
  auto deeper = too_deep / "snapshots" / kSeedRev;
  // snapshots and the revision are two levels; fifteen more make seventeen, one past the limit.
  for (int i = 0; i < 15; ++i) deeper /= "d";
  seed_write(deeper / "f", "f");
  // The first seed has already published this repository and revision into export_, so the failing
  // one gets an origin of its own.
  test::NfsExportDir other_export;
  test::TestIo io;
  auto failed =
      test::run_nfs(io, nfs_seed_repository(test::nfs_test_config("export", other_export.name()),
                                            too_deep, "org/name", kSeedMarker, nullptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "nfs origin: seed failed after 3 attempts: nfs origin: local tree too deep");
  // The tag of the underlying error survives the wrapping in the text about attempts.
  EXPECT_EQ(failed.error().tag(), ErrorReportTag::kStorageDisk);
}

// The local repository lies in the model cache, which engines write: a hub that is a link is not
// read at all, and a link in the repository that leads out of it is refused, never uploaded as the
// host file it points at nor recreated on the origin.
TEST_F(NfsSeedTest, LocalPlantsAreNeitherFollowedNorUploaded) {
  seed_write(local_.path() / "outside/secret", "host secret");
  {
    const auto repo = make_seed_repo(local_.path() / "a", 4096, false);
    // The link leads to a readable regular file, so following it would succeed and upload its
    // content.
    stdfs::create_symlink(local_.path() / "outside/secret",
                          repo / "snapshots" / kSeedRev / "leak.bin");
    auto seeded = seed(repo);
    ASSERT_FALSE(seeded);
    EXPECT_NE(seeded.error().text.find("refusing symbolic link"), std::string::npos)
        << seeded.error().text;
  }
  {
    test::NfsExportDir other_export;
    const auto real = make_seed_repo(local_.path() / "b", 4096, false);
    stdfs::create_directories(local_.path() / "c");
    // The repository behind the link is complete, which leaves the linked hub as the only reason
    // for a refusal.
    stdfs::create_directory_symlink(real.parent_path(), local_.path() / "c/hub");
    test::TestIo io;
    auto seeded =
        test::run_nfs(io, nfs_seed_repository(test::nfs_test_config("export", other_export.name()),
                                              local_.path() / "c/hub/models--org--name", "org/name",
                                              kSeedMarker, nullptr));
    ASSERT_FALSE(seeded);
    EXPECT_NE(seeded.error().text.find("local repo has no valid revision"), std::string::npos)
        << seeded.error().text;
    EXPECT_FALSE(stdfs::exists(other_export.path() / "hub/models--org--name"));
  }
  // Searches the whole export, including anything the refused seed left in staging. Links are
  // skipped, since reading one on the host would itself open the file it points at.
  for (const auto& p : stdfs::recursive_directory_iterator(export_.path())) {
    if (stdfs::is_regular_file(stdfs::symlink_status(p.path()))) {
      EXPECT_NE(seed_read(p.path()), "host secret") << p.path();
    }
  }
}

// Turns the direction round: the export is now the origin and local_ holds the cache.
class NfsRepoFetchTest : public NfsSeedTest {
 protected:
  // Records each progress update in order when a log is given and drops it otherwise. The fetch
  // has ended when this returns, so the log is complete by then.
  std::expected<void, std::string> fetch(
      const stdfs::path& dest,
      std::vector<std::pair<staging::FileBytesUpdate, std::uint64_t>>* log = nullptr) {
    test::TestIo io;
    CopyProgressSink sink = [log](staging::FileBytesUpdate m, std::uint64_t n) {
      if (log) log->emplace_back(m, n);
    };
    RepoFetchOptions options;
    // 256 KiB is 262,144 bytes: the 10 MiB blob makes 40 such units, and the 300,000-byte one
    // makes one unit and 37,856 bytes more.
    options.stripe_unit_bytes = 256u << 10;
    return test::run_nfs(
        io, nfs_fetch_whole_repo("org/name", dest, test::nfs_test_config("export", export_.name()),
                                 nullptr, sink, options));
  }
};

TEST_F(NfsRepoFetchTest, KilledFetchResumesAndEndsByteEqual) {
  const auto origin_repo = make_seed_repo(export_.path(), 10u << 20, false);
  seed_write(origin_repo / "blobs/small", seed_random(300000, 3));
  stdfs::create_symlink("../../blobs/small", origin_repo / "snapshots" / kSeedRev / "small.bin");
  const auto dest = local_.path() / "cache/hub/models--org--name";
  // The += below appends to the name without a separator, which gives a sibling of dest; /= would
  // give a child. This name holds no revision, so the note inside the directory has to tell whose
  // data it is.
  auto staging = dest;
  staging += ".staging-tmp";

  {
    test::TestIo io;
    auto limiter = traffic::BandwidthLimiter::create(4u << 20);
    RepoFetchOptions options;
    options.stripe_unit_bytes = 256u << 10;
    auto [task, out] = start(
        io.get_executor(),
        nfs_fetch_whole_repo("org/name", dest, test::nfs_test_config("export", export_.name()),
                             limiter, nullptr, options));
    ASSERT_TRUE(run_until(io, [&] {
      std::error_code ec;
      // The size is asked for first and ec is read after it, an order that && guarantees.
      return stdfs::file_size(staging / "blobs/big", ec) >= (1u << 20) && !ec;
    }));
    task.abort();
    // The abort takes effect only while the context runs, so it gets a moment before the context
    // is destroyed.
    io.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(seed_read(staging / ".zorv-staging-revision"), kSeedRev);
  const auto partial = stdfs::file_size(staging / "blobs/big");
  ASSERT_LT(partial, 10u << 20);

  std::vector<std::pair<staging::FileBytesUpdate, std::uint64_t>> log;
  auto fetched = fetch(dest, &log);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().first, staging::FileBytesUpdate::kResume);
  // A lower bound, because staged files other than the large blob may be counted as well.
  EXPECT_GE(log.front().second, partial);
  expect_same_repo(origin_repo, dest);
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_FALSE(stdfs::exists(dest / ".zorv-staging-revision"));

  // A leftover of another revision is thrown away before anything is copied.
  seed_write(staging / ".zorv-staging-revision", kSeedOtherRev);
  // Had the leftover been merged and not discarded, this file would turn up in dest.
  seed_write(staging / "stale", "x");
  log.clear();
  ASSERT_TRUE(fetch(dest, &log));
  EXPECT_EQ(log.front().first, staging::FileBytesUpdate::kReset);
  EXPECT_FALSE(stdfs::exists(dest / "stale"));
  expect_same_repo(origin_repo, dest);
}

TEST_F(NfsRepoFetchTest, LinksLeavingTheRepositoryAndMissingReposAreRefused) {
  const auto dest = local_.path() / "cache/hub/models--org--name";
  // From snapshots/<revision>, two steps up reach the repository, so the second target leaves it
  // at its third step. The third target steps up after a name; a name may itself be a link, so
  // counting the steps does not tell where such a path ends.
  struct Case {
    std::string target, why;
  } cases[] = {{"/etc/passwd", "absolute target"},
               {"../../../../../etc", "target leaves the repository"},
               {"sub/../../../../etc", "target climbs after a named component"}};
  for (const auto& c : cases) {
    // A fresh origin directory per case: the server caches what it has listed.
    test::NfsExportDir origin_dir;
    const auto origin_repo = make_seed_repo(origin_dir.path(), 1024, false);
    stdfs::create_symlink(c.target, origin_repo / "snapshots" / kSeedRev / "evil");
    test::TestIo io;
    const auto config = test::nfs_test_config("export", origin_dir.name());
    auto refused =
        test::run_nfs(io, nfs_fetch_whole_repo("org/name", dest, config, nullptr, nullptr, {}));
    ASSERT_FALSE(refused) << c.target;
    // The text names the origin, the link and the rule it broke. It has no count of attempts,
    // unlike the error for a missing repository below.
    EXPECT_EQ(refused.error(), "nfs origin " + nfs_origin_label(config) +
                                   ": hub/models--org--name: refusing symbolic link snapshots/" +
                                   kSeedRev + "/evil -> " + c.target + ": " + c.why);
    // Checks the name itself, so even a dangling link left at dest would be noticed. All cases
    // share dest, and each must leave it absent.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dest)));
  }

  // Gives the export a hub with another repository in it, so that only org/absent is missing.
  make_seed_repo(export_.path(), 1024, false);
  auto missing = [&] {
    test::TestIo io;
    return test::run_nfs(io, nfs_fetch_whole_repo("org/absent", dest,
                                                  test::nfs_test_config("export", export_.name()),
                                                  nullptr, nullptr, {}));
  }();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "nfs origin: whole-repo fetch failed after 3 attempts: "
            "nfs origin: repo org/absent not found");
}

}  // namespace
}  // namespace zorv::cache::nfs
