/*
 * Checks how a repository is copied or linked into a cache: what arrives, what is refused, what a
 * killed run leaves to resume, and what is flushed to disk before the end. The copy tests mostly
 * build a source with make_source_repo, drive the copy to its end with run_copy while a SinkLog
 * records its progress, and compare both trees with expect_same_tree. Tests that need a process to
 * kill or trace start this program again through spawn_cache_child; CacheChildProcess.Run reads
 * the request from the environment, and the parent judges by exit status, files left behind or
 * strace output.
 */
#include "cache/copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cache/hub_layout.h"
#include "cache/plan_publish.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "support/log_capture.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/cache/cache_child.h"
#include "unit/cache/fifo_rescue.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

using async::test_util::run_until;
using async::test_util::start;
using staging::FileBytesUpdate;

// Forty hexadecimal digits, used as the content of refs/main, as the snapshot folder's name and as
// the suffix of the staging folder. With its newline it adds 41 bytes to the byte totals checked
// below.
const std::string kCopyRevision = "0123456789abcdef0123456789abcdef01234567";

// A file that cannot be opened reads as an empty string, so comparing two results does not by
// itself show that both files exist; expect_same_tree checks the kind of the entry first.
std::string copy_read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the same bytes for the same seed on every run, so a failure can be repeated. The
// arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a generator
// repeat after short periods. Seed 0, for example, starts from x = 1, steps to 1015568748 and
// yields byte 60.
std::string patterned(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A hub repository: refs/main, a snapshot of links into blobs/, a plain and an empty file in a
// sub-directory.
std::filesystem::path make_source_repo(const test::TempDir& dir, std::size_t big_bytes) {
  const auto repo = dir / "src/hub/models--org--name";
  dir.write("src/hub/models--org--name/refs/main", kCopyRevision + "\n");
  dir.write("src/hub/models--org--name/blobs/aaa", patterned(big_bytes, 1));
  // These 18 bytes, the 5 of notes.txt and the 41 of refs/main are part of every expected total
  // below; changing any of these contents means changing those sums too.
  dir.write("src/hub/models--org--name/blobs/bbb", "{\"model_type\":\"x\"}");
  const auto snap = repo / "snapshots" / kCopyRevision;
  // Creating a symbolic link does not create its parent folders, so the snapshot folder has to
  // exist before the two links are made.
  std::filesystem::create_directories(snap / "sub");
  // The target is relative to the link's own folder: from snapshots/<revision>, two steps up reach
  // the repository and then blobs/aaa. The link therefore still resolves after the whole
  // repository is renamed or copied elsewhere.
  std::filesystem::create_symlink("../../blobs/aaa", snap / "model.safetensors");
  std::filesystem::create_symlink("../../blobs/bbb", snap / "config.json");
  dir.write("src/hub/models--org--name/snapshots/" + kCopyRevision + "/sub/notes.txt", "notes");
  dir.write("src/hub/models--org--name/snapshots/" + kCopyRevision + "/sub/__init__.py", "");
  return repo;
}

// Each entry of a is looked up in b, then the entries of b are counted: if all of a is found and
// the counts agree, b holds nothing extra. Links are compared by their target text and not
// followed. An entry of another kind, such as a FIFO, is only counted, so tests remove it from the
// source before comparing. A failed ASSERT here leaves this helper, not the calling test.
void expect_same_tree(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::vector<std::string> seen;
  for (auto it = std::filesystem::recursive_directory_iterator(a); it != std::filesystem::end(it);
       ++it) {
    const auto rel = it->path().lexically_relative(a);
    const auto other = b / rel;
    seen.push_back(rel.string());
    const auto kind = std::filesystem::symlink_status(it->path()).type();
    if (kind == std::filesystem::file_type::symlink) {
      ASSERT_TRUE(std::filesystem::is_symlink(other)) << rel;
      EXPECT_EQ(std::filesystem::read_symlink(other), std::filesystem::read_symlink(it->path()))
          << rel;
    } else if (kind == std::filesystem::file_type::regular) {
      ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(other))) << rel;
      // A mismatch prints only the relative path; EXPECT_EQ would print both contents, which can
      // be many megabytes.
      EXPECT_TRUE(copy_read_all(other) == copy_read_all(it->path())) << rel;
    }
  }
  // A directory missing from b is caught here, since directories get no check of their own in the
  // loop above.
  std::size_t count = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(b); it != std::filesystem::end(it);
       ++it) {
    ++count;
  }
  EXPECT_EQ(count, seen.size());
}

// Keeps the updates in the order they came, so a test can look at the first one as well as at the
// sums. Nothing clears it between copies: a test that reuses it must assign an empty one first, or
// the sums cover earlier runs too.
struct SinkLog {
  std::vector<std::pair<FileBytesUpdate, std::uint64_t>> updates;
  std::uint64_t sum(FileBytesUpdate mode) const {
    std::uint64_t s = 0;
    for (const auto& [m, n] : updates) s += m == mode ? n : 0;
    return s;
  }
};

// Runs the copy on its own event loop until the result is there. The sink holds a reference to
// log, which the caller keeps alive for the whole call. If the copy does not finish, the EXPECT
// records it and the missing value becomes a plain error, so callers need to handle just success
// or error.
CopyResult<void> run_copy(const std::filesystem::path& src, const std::filesystem::path& dst,
                          SinkLog& log, std::shared_ptr<traffic::BandwidthLimiter> limiter = {}) {
  test::TestIo io;
  auto sink = [&log](FileBytesUpdate m, std::uint64_t n) { log.updates.emplace_back(m, n); };
  auto [task, out] = start(io.get_executor(), copy_repo_into_cache(src, dst, limiter, sink));
  EXPECT_TRUE(run_until(io, [&] { return out->done; }));
  if (!out->value) return std::unexpected(CacheCopyError::plain("no result"));
  return *out->value;
}

// Appends to the last path component instead of adding a new one: hub/models--org--name becomes
// hub/models--org--name.staging-tmp-<revision>. Being a sibling of the destination, it can be
// renamed into place within one directory.
std::filesystem::path staging_of(const std::filesystem::path& dst) {
  auto s = dst;
  s += ".staging-tmp-" + kCopyRevision;
  return s;
}

// The child's side: one copy or publish as the environment says, then exit.
TEST(CacheChildProcess, Run) {
  // In an ordinary run of the test program the variable is unset and the test is skipped. The
  // suite and test names must stay equal to those in kCacheChildFilter, or the child would run no
  // test at all.
  const char* request = std::getenv(test_child::kCacheChildEnv);
  if (request == nullptr) GTEST_SKIP() << "only run as a child process";
  std::vector<std::string> args;
  // One argument per line, so paths may contain spaces but not newlines. "copy\n/a\n/b\n0" gives
  // four arguments: the operation, source, destination and the limiter's number.
  std::stringstream ss(request);
  for (std::string line; std::getline(ss, line);) args.push_back(line);
  // Covers the operation and two paths. A copy or publish request must also bring args[3], which
  // is read without a further check.
  ASSERT_GE(args.size(), 3u);
  test::TestIo io;
  if (args[0] == "copy") {
    auto limiter = traffic::BandwidthLimiter::create(std::stoull(args[3]));
    // The loop below has no deadline, since a throttled copy may be meant to run until the parent
    // kills it.
    auto [task, out] = start(io.get_executor(),
                             copy_repo_into_cache(args[1], args[2], limiter, [](auto, auto) {}));
    while (!out->done) io.run_one_for(std::chrono::milliseconds(5));
    // The first operand guards the dereference in the second. A failed assertion gives the child a
    // non-zero exit status, which is how a waiting parent learns of it.
    ASSERT_TRUE(out->value && *out->value);
  } else if (args[0] == "link") {
    auto linked = link_or_copy_tree(args[1], args[2], {});
    ASSERT_TRUE(linked) << linked.error().display();
  } else if (args[0] == "remove") {
    auto root = fs::TreeDir::open_root(args[1]);
    ASSERT_TRUE(root);
    auto removed = remove_repo_from_hub(*root, args[2]);
    ASSERT_TRUE(removed) << removed.error().message;
  } else if (args[0] == "publish") {
    std::vector<PlannedPublishFile> files;
    // Files follow as pairs from index 4: with eight arguments, 4 and 5 make the first file and 6
    // and 7 the second. An unpaired last argument is ignored by the i + 1 bound.
    for (std::size_t i = 4; i + 1 < args.size(); i += 2)
      files.push_back({args[i], std::stoull(args[i + 1])});
    auto [task, out] =
        start(io.get_executor(), publish_plan_into_cache(args[1], args[2], args[3], files));
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    ASSERT_TRUE(out->value && *out->value) << (out->value ? out->value->error() : "");
  }
}

// The child's copy is throttled so that it can be killed with the 24 MiB blob partly staged. A
// second copy, in this process, must then pick up the staged bytes and publish a complete
// repository.
TEST(CopyRepoIntoCache, KilledCopyResumesFromWhatItHadAndEndsByteEqual) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 24u << 20);
  const auto dst = dir / "dst/hub/models--org--name";
  // A FIFO in the source: copying it as a file would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((src / "snapshots" / kCopyRevision / "pipe").c_str(), 0600), 0);

  const pid_t pid = test_child::spawn_cache_child(
      {}, "copy\n" + src.string() + "\n" + dst.string() + "\n" + std::to_string(8u << 20));
  ASSERT_GT(pid, 0);
  const auto partial = staging_of(dst) / "blobs/aaa";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  // On failure file_size returns the largest value of its type, which is not below 4 MiB, so the
  // test of ec is what keeps the loop waiting while the file does not exist yet. The call comes
  // first because it sets ec.
  while (std::filesystem::file_size(partial, ec) < (4u << 20) || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the child copied nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  const int status = test_child::wait_cache_child(pid);
  // Shows that the child died from the signal and had not already finished; only then do the
  // checks on the half-made staging folder mean anything.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(std::filesystem::exists(dst));
  const auto had = std::filesystem::file_size(partial);
  // Less than the full blob must be staged, or the second run would have nothing left of it to
  // add.
  ASSERT_LT(had, 24u << 20);
  EXPECT_EQ(copy_read_all(staging_of(dst) / ".zorv-staging-revision"), kCopyRevision);

  SinkLog log;
  test::LogCapture logs;
  ASSERT_TRUE(run_copy(src, dst, log));
  EXPECT_EQ(log.updates.front().first, FileBytesUpdate::kResume);
  // At least the large blob's staged bytes; small files that were staged before the kill may be
  // counted in the same update.
  EXPECT_GE(log.updates.front().second, had);
  // Kept and newly added bytes together count the source once: 25165824 + 18 + 5 + 41 = 25165888.
  // Links, the empty file and the FIFO add nothing.
  EXPECT_EQ(log.sum(FileBytesUpdate::kResume) + log.sum(FileBytesUpdate::kAdd),
            (24u << 20) + 18 + 5 + kCopyRevision.size() + 1);
  EXPECT_EQ(log.sum(FileBytesUpdate::kReset), 0u);

  // The copy passes over the FIFO, so it has to leave the source before the trees are compared, or
  // the entry counts would differ.
  std::filesystem::remove(src / "snapshots" / kCopyRevision / "pipe");
  expect_same_tree(src, dst);
  EXPECT_EQ(std::filesystem::read_symlink(dst / "snapshots" / kCopyRevision / "model.safetensors"),
            "../../blobs/aaa");
  // The revision marker belongs to the staging folder and must be gone once that folder has become
  // the repository.
  EXPECT_FALSE(std::filesystem::exists(dst / ".zorv-staging-revision"));
  EXPECT_FALSE(std::filesystem::exists(staging_of(dst)));
  EXPECT_TRUE(is_repo_dir_complete(dst));
  bool warned = false;
  // Passing over the FIFO must not be silent: some log line has to name it.
  for (const auto& l : logs.lines()) warned |= l.message.find("pipe") != std::string::npos;
  EXPECT_TRUE(warned);
}

// The steps build on each other and share src and dst: the copy that discards the leftover also
// makes the complete destination which the step after it needs.
TEST(CopyRepoIntoCache, StagingLeftoversDestinationsAndLimits) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 3u << 20);
  const auto dst = dir / "dst/hub/models--org--name";
  SinkLog log;

  // Onto itself: nothing to do.
  EXPECT_TRUE(run_copy(src, src, log));
  EXPECT_TRUE(log.updates.empty());

  // A leftover of another revision is discarded; a staged file longer than its source is redone.
  dir.write("dst/hub/models--org--name.staging-tmp-" + kCopyRevision + "/.zorv-staging-revision",
            "ffffffffffffffffffffffffffffffffffffffff");
  dir.write("dst/hub/models--org--name.staging-tmp-" + kCopyRevision + "/stale", "x");
  ASSERT_TRUE(run_copy(src, dst, log));
  // The log is still empty before this copy, because copying onto itself reported nothing, so the
  // first update belongs to this run.
  EXPECT_EQ(log.updates.front().first, FileBytesUpdate::kReset);
  EXPECT_FALSE(std::filesystem::exists(dst / "stale"));
  expect_same_tree(src, dst);

  // Same revision already complete: success, staging removed.
  dir.write("dst/hub/models--org--name.staging-tmp-" + kCopyRevision + "/.zorv-staging-revision",
            kCopyRevision + "\n");
  dir.write("dst/hub/models--org--name.staging-tmp-" + kCopyRevision + "/blobs/bbb",
            std::string(100, 'z'));
  // Cleared so that the rewind sum below covers this copy alone.
  log = {};
  ASSERT_TRUE(run_copy(src, dst, log));
  // The staged file has 100 bytes and its source 18; the rewind is reported as 18, the source's
  // size, so progress never goes back by more than the file counts for.
  EXPECT_EQ(log.sum(FileBytesUpdate::kRewind), 18u);
  EXPECT_FALSE(std::filesystem::exists(staging_of(dst)));

  // Another complete revision: conflict naming it; an incomplete destination is replaced.
  const std::string other(40, 'e');
  const auto dst2 = dir / "dst2/models--org--name";
  dir.write("dst2/models--org--name/refs/main", other);
  // An empty snapshot folder matching refs/main is enough for the destination to count as
  // complete. Removing snapshots further down makes the same destination incomplete, and it may
  // then be replaced.
  std::filesystem::create_directories(dst2 / "snapshots" / other);
  auto conflict = run_copy(src, dst2, log);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(),
            "publish conflict: destination already holds revision " + other);
  // A conflict is not a storage failure, so it carries no tag, unlike the errors checked below.
  EXPECT_FALSE(conflict.error().tag());
  std::filesystem::remove_all(dst2 / "snapshots");
  ASSERT_TRUE(run_copy(src, dst2, log));
  EXPECT_EQ(read_repo_ref(dst2), kCopyRevision);

  // The staging directory cannot be made: a file where its parent should be.
  dir.write("blocked", "x");
  // The parent of the destination is a regular file, so creating a folder beneath it fails with
  // ENOTDIR. The expected text takes the system's own message, whatever its wording.
  auto blocked = run_copy(src, dir / "blocked/models--org--name", log);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(
      blocked.error().display(),
      "create staging dir failed: " + std::error_code(ENOTDIR, std::system_category()).message());
  EXPECT_EQ(blocked.error().tag(), ErrorReportTag::kStorageOrigin);

  // No revision; a tree 17 levels deep.
  auto norev = run_copy(dir / "nowhere", dir / "d3", log);
  ASSERT_FALSE(norev);
  EXPECT_EQ(norev.error().display(), "copy failed: source repo has no valid revision");
  EXPECT_EQ(norev.error().tag(), ErrorReportTag::kStorageOrigin);
  auto deep = src / "snapshots" / kCopyRevision;
  // Sixteen nested folders, 17 with the revision folder that holds them. This step comes last
  // because src can no longer be copied afterwards.
  for (int i = 0; i < 16; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  auto too_deep = run_copy(src, dir / "d4/models--org--name", log);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().display(), "copy failed: source tree too deep");
}

TEST(CopyRepoIntoCache, LinksThatLeaveTheRepositoryAreRefused) {
  // The link sits in snapshots/<revision>/sub. Four steps up from there reach the hub, so the
  // second target leaves the repository. The third goes to snapshots, into blobs, and two up
  // again, which on paper ends at x inside the repository; it is refused all the same, because a
  // named component may itself be a link and then ".." leads somewhere else.
  for (const std::string target : {"/etc/passwd", "../../../../etc", "../../blobs/../../x"}) {
    test::TempDir dir;
    const auto src = make_source_repo(dir, 1024);
    const auto link = src / "snapshots" / kCopyRevision / "sub/escape";
    std::filesystem::create_symlink(target, link);
    const auto dst = dir / "dst/hub/models--org--name";
    SinkLog log;
    auto copied = run_copy(src, dst, log);
    ASSERT_FALSE(copied) << target;
    EXPECT_EQ(copied.error().display(),
              "copy failed: refusing symbolic link " + link.string() + " -> " + target +
                  (target.starts_with("/")             ? ": absolute target"
                   : target.starts_with("../../blobs") ? ": target climbs after a named component"
                                                       : ": target leaves the repository"))
        << target;
    EXPECT_EQ(copied.error().tag(), ErrorReportTag::kStorageOrigin);
    EXPECT_FALSE(std::filesystem::exists(dst));
    // The refusal has to come before the link is created: it must not be left even in the staging
    // folder.
    EXPECT_FALSE(
        std::filesystem::is_symlink(staging_of(dst) / "snapshots" / kCopyRevision / "sub/escape"));
  }
}

// The child runs under strace, and a position in the trace text stands for a moment in time: every
// flush looked for must appear before the rename that publishes the repository.
TEST(CopyRepoIntoCache, DataAndDirectoriesAreSyncedBeforeTheCompletingRename) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 1u << 20);
  const auto dst = dir / "dst/hub/models--org--name";
  const auto trace = dir / "strace.txt";
  // With -f the copy's worker threads are traced too, and -y prints the path behind each
  // descriptor in angle brackets, which the searches below rely on.
  const pid_t pid = test_child::spawn_cache_child(
      {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
       trace.string()},
      "copy\n" + src.string() + "\n" + dst.string() + "\n0");
  ASSERT_GT(pid, 0);
  const int status = test_child::wait_cache_child(pid);
  // strace passes on the exit status of the program it ran, so zero means that the child's copy
  // succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = copy_read_all(trace);
  const auto staging = staging_of(dst).string();
  // Renamed within the hub, opened beneath the cache root: renameat(N<hub>, "<staging>", M<hub>,
  // "<repository>").
  const std::string hub = "<" + dst.parent_path().string() + ">, ";
  // The staging name quoted right after the hub's descriptor picks out the publishing rename from
  // any other rename in the trace.
  const auto rename_at = text.find(hub + "\"" + staging_of(dst).filename().string() + "\", ");
  ASSERT_NE(rename_at, std::string::npos) << text;
  const auto rename_line = text.substr(rename_at, text.find('\n', rename_at) - rename_at);
  EXPECT_NE(rename_line.find(hub + "\"" + dst.filename().string() + "\""), std::string::npos)
      << rename_line;
  // The closing bracket makes each match exact: "/blobs>" finds the directory itself and not
  // "/blobs/aaa>".
  for (const std::string& synced : std::vector<std::string>{
           staging + "/blobs/aaa>", staging + "/blobs/bbb>",
           staging + "/snapshots/" + kCopyRevision + "/sub/notes.txt>",
           staging + "/snapshots/" + kCopyRevision + "/sub>", staging + "/blobs>", staging + ">"}) {
    const auto at = text.find(synced);
    ASSERT_NE(at, std::string::npos) << synced << "\n" << text;
    EXPECT_LT(at, rename_at) << synced;
  }
}

// Many small files copied together, files at and around the copy's chunk sizes, and the same tree
// again from another file system, where the in-kernel copy is refused and data is read and written.
TEST(CopyRepoIntoCache, ManySmallAndLargeFilesEndByteEqualFromEitherFileSystem) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 3u << 20);
  // What make_source_repo writes, 41 + 3145728 + 18 + 5 bytes; each file added below raises it by
  // its own size.
  std::uint64_t total = kCopyRevision.size() + 1 + (3u << 20) + 18 + 5;
  const std::vector<std::size_t> sizes = {(1u << 20) - 1, 1u << 20,       (8u << 20) - 1,
                                          8u << 20,       (8u << 20) + 1, (17u << 20) + 3};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    dir.write("src/hub/models--org--name/blobs/large-" + std::to_string(i),
              patterned(sizes[i], 7 + i));
    total += sizes[i];
  }
  for (int i = 0; i < 300; ++i) {
    // Sizes run from 0 to below 5000 and wrap: i = 135 gives 4995 and i = 136 gives 32. Only i = 0
    // gives an empty file.
    const auto n = static_cast<std::size_t>(i * 37 % 5000);
    // A seed of its own for each file makes contents differ, so data written to the wrong file
    // among those copied together would show.
    dir.write(
        "src/hub/models--org--name/snapshots/" + kCopyRevision + "/many/f-" + std::to_string(i),
        patterned(n, 1000 + i));
    total += n;
  }

  SinkLog log;
  const auto dst = dir / "dst/hub/models--org--name";
  ASSERT_TRUE(run_copy(src, dst, log));
  expect_same_tree(src, dst);
  EXPECT_EQ(log.sum(FileBytesUpdate::kResume) + log.sum(FileBytesUpdate::kAdd), total);

  struct ::stat shm {
  }, tmp{};
  // Equal device numbers mean one file system, where the second half would only repeat the first.
  // The checks above have already run by then.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // Borrows the temporary directory's name so that test runs at the same time do not meet in
  // /dev/shm.
  const auto shm_src =
      std::filesystem::path("/dev/shm") / (dir.path().filename().string() + "-src");
  // This folder lies outside the TempDir, and a failed ASSERT returns early, so a destructor
  // removes it.
  struct RemoveShm {
    std::filesystem::path p;
    ~RemoveShm() { std::filesystem::remove_all(p); }
  } cleanup{shm_src};
  // Without copy_symlinks the snapshot links would be followed and copied as files, and the
  // comparison with src would fail.
  std::filesystem::copy(
      src, shm_src,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  log = {};
  const auto across = dir / "across/hub/models--org--name";
  ASSERT_TRUE(run_copy(shm_src, across, log));
  expect_same_tree(src, across);
  // The destination is new and has no staging leftovers, so all bytes must be reported as added
  // and none as resumed.
  EXPECT_EQ(log.sum(FileBytesUpdate::kAdd), total);
}

// Dropping the copy's task stops every file being copied (several at once): once its last job has
// ended, nothing more is written.
TEST(CopyRepoIntoCache, AbortedCopyWritesNothingMore) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 24u << 20);
  dir.write("src/hub/models--org--name/blobs/ccc", patterned(24u << 20, 3));
  const auto dst = dir / "dst/hub/models--org--name";
  test::TestIo io;
  // Slows the copy so that both blobs are still unfinished when the task is aborted.
  auto limiter = traffic::BandwidthLimiter::create(8u << 20);
  auto [task, out] =
      start(io.get_executor(), copy_repo_into_cache(src, dst, limiter, [](auto, auto) {}));
  // A file not yet there counts as 0. The value file_size returns on error is huge and would
  // satisfy the wait below at once.
  const auto staged_size = [&](const char* name) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(staging_of(dst) / "blobs" / name, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  ASSERT_TRUE(run_until(
      io, [&] { return staged_size("aaa") >= (2u << 20) && staged_size("ccc") >= (2u << 20); }));
  task.abort();
  // The task being done is not enough: a blocking job already started may still be writing. The
  // sizes are final only when no such job is pending.
  ASSERT_TRUE(run_until(io, [&] { return out->done && async::blocking_jobs_pending() == 0; }));
  EXPECT_TRUE(out->aborted());
  const auto aaa = staged_size("aaa");
  const auto ccc = staged_size("ccc");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    // An event loop that ran out of work returns at once until it is restarted. Running it on for
    // 400 ms gives any leftover handler the chance to write, which the size checks would then
    // catch.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(staged_size("aaa"), aaa);
  EXPECT_EQ(staged_size("ccc"), ccc);
  // Both files must be unfinished; a copy that had already completed would also keep its sizes and
  // prove nothing.
  EXPECT_LT(aaa, 24u << 20);
  EXPECT_LT(ccc, 24u << 20);
}

// On the same file system the result must share inodes with the source; on another one it must be
// a real copy with the same mode. One context serves all three calls, so the cancellation has to
// come last.
TEST(LinkOrCopyTree, HardLinksOnOneFileSystemAndCopiesAcrossKeepingModes) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 2u << 20);
  ::chmod((src / "blobs/aaa").c_str(), 0640);
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  auto op = std::make_shared<staging::StageOperation>("org/name", CacheStorageKind::kPrimary,
                                                      std::nullopt, std::nullopt);
  CopyContext ctx{op, std::nullopt, 0};

  const auto same_fs = dir / "linked";
  ASSERT_TRUE(link_or_copy_tree(src, same_fs, ctx));
  struct ::stat a {
  }, b{};
  ASSERT_EQ(::stat((src / "blobs/aaa").c_str(), &a), 0);
  ASSERT_EQ(::stat((same_fs / "blobs/aaa").c_str(), &b), 0);
  // The same inode number on one file system means a second name for the same file, not a copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // symlink_status looks at the entry itself and does not open it, so this holds for a FIFO too:
  // it was passed over.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(same_fs / "fifo")));

  // /dev/shm is a tmpfs, the test directory is not: links fail and files are copied.
  struct ::stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const auto other_fs = std::filesystem::path("/dev/shm") / dir.path().filename();
  struct RemoveShm {
    std::filesystem::path p;
    ~RemoveShm() { std::filesystem::remove_all(p); }
  } cleanup{other_fs};
  ASSERT_TRUE(link_or_copy_tree(src, other_fs, ctx));
  ASSERT_EQ(::stat((other_fs / "blobs/aaa").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino);
  // The mask drops the file type bits and keeps the permissions. 0640 was set explicitly so that a
  // default mode would not pass by chance.
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  std::filesystem::remove(src / "fifo");
  expect_same_tree(src, other_fs);

  // Cancelled before anything is made.
  staging::mark_stage_operation_abandoned(*op);
  auto cancelled = link_or_copy_tree(src, dir / "never", ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "copy failed: Model transfer cancelled by the operator");
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

// Across file systems the data is written anew, so each file and each new folder needs its own
// flush. The trace holds flush calls only, so finding a path in it means that path was flushed.
TEST(LinkOrCopyTree, CopiedDataAndNewDirectoriesAreSyncedBeforeItReturns) {
  test::TempDir dir;
  struct ::stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const auto src = make_source_repo(dir, 1u << 20);
  // Lies outside the TempDir on the other file system, hence the cleanup object below.
  const auto dst = std::filesystem::path("/dev/shm") / (dir.path().filename().string() + "-linked");
  struct RemoveShm {
    std::filesystem::path p;
    ~RemoveShm() { std::filesystem::remove_all(p); }
  } cleanup{dst};
  const auto trace = dir / "strace.txt";
  const pid_t pid = test_child::spawn_cache_child(
      {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", trace.string()},
      "link\n" + src.string() + "\n" + dst.string());
  ASSERT_GT(pid, 0);
  const int status = test_child::wait_cache_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = copy_read_all(trace);
  for (const auto& synced : std::vector<std::filesystem::path>{
           dst / "blobs/aaa", dst / "blobs/bbb",
           dst / "snapshots" / kCopyRevision / "sub/notes.txt",
           dst / "snapshots" / kCopyRevision / "sub", dst / "snapshots", dst / "blobs", dst}) {
    EXPECT_NE(text.find("<" + synced.string() + ">"), std::string::npos) << synced << "\n" << text;
  }
}

// On one file system: every linked file and every directory of the new tree is flushed after the
// last link (a linked file's data may be as recent as the source's last write).
TEST(LinkOrCopyTree, LinkedFilesAndNewDirectoriesAreSyncedAfterTheLastLink) {
  test::TempDir dir;
  const auto src = make_source_repo(dir, 1u << 20);
  // Inside the same TempDir as the source, so hard links are possible and the copying path is not
  // taken.
  const auto dst = dir / "linked";
  const auto trace = dir / "strace.txt";
  const pid_t pid =
      test_child::spawn_cache_child({"strace", "-f", "-qq", "-y", "-e",
                                     "trace=fsync,fdatasync,link,linkat", "-o", trace.string()},
                                    "link\n" + src.string() + "\n" + dst.string());
  ASSERT_GT(pid, 0);
  const int status = test_child::wait_cache_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = copy_read_all(trace);
  const std::vector<std::string> linked = {"blobs/aaa", "blobs/bbb",
                                           "snapshots/" + kCopyRevision + "/sub/notes.txt",
                                           "snapshots/" + kCopyRevision + "/sub/__init__.py"};
  // The largest offset among the links found; files may be linked in any order.
  std::size_t last_link = 0;
  for (const auto& rel : linked) {
    // Linked relative to directory handles: linkat(fd<src dir>, "name", fd<dst dir>, "name", 0).
    const std::filesystem::path from = src / rel;
    const std::filesystem::path to = dst / rel;
    const std::string name = "\"" + from.filename().string() + "\"";
    auto at = text.find("linkat(");
    while (at != std::string::npos) {
      const auto line = text.substr(at, text.find('\n', at) - at);
      // The line must name source folder, file name and destination folder, as in
      // linkat(5</t/src/blobs>, "aaa", 7</t/linked/blobs>, "aaa", 0). The file name alone would
      // not tell which folder it was linked from or to.
      if (line.find("<" + from.parent_path().string() + ">, " + name + ", ") != std::string::npos &&
          line.find("<" + to.parent_path().string() + ">, " + name) != std::string::npos) {
        break;
      }
      // One past the current match, so the search moves on to the next call and ends at npos after
      // the last.
      at = text.find("linkat(", at + 1);
    }
    ASSERT_NE(at, std::string::npos) << rel << "\n" << text;
    last_link = std::max(last_link, at);
  }
  std::vector<std::filesystem::path> synced = {dst,
                                               dst / "blobs",
                                               dst / "refs",
                                               dst / "snapshots",
                                               dst / "snapshots" / kCopyRevision,
                                               dst / "snapshots" / kCopyRevision / "sub"};
  for (const auto& rel : linked) synced.push_back(dst / rel);
  for (const auto& p : synced) {
    // The search starts at the last link, so a flush made earlier does not count: a folder flushed
    // before its last entry was added could lose that entry in a crash.
    EXPECT_NE(text.find("<" + p.string() + ">", last_link), std::string::npos) << p << "\n" << text;
  }
}

// Every path below the outside folder with its kind and content: what a test compares before and
// after to show that nothing outside the caches was created, changed or removed.
std::map<std::string, std::string> outside_state(const std::filesystem::path& outside) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(outside);
       it != std::filesystem::end(it); ++it) {
    // The kind is taken without following links, so a link is recorded as "<other>" and whatever
    // it leads to stays out of the result.
    const auto kind = std::filesystem::symlink_status(it->path()).type();
    out[it->path().lexically_relative(outside).string()] =
        kind == std::filesystem::file_type::regular     ? copy_read_all(it->path())
        : kind == std::filesystem::file_type::directory ? std::string("<dir>")
                                                        : std::string("<other>");
  }
  return out;
}

// What an engine can plant in either cache (both are trees engines write): a hub that is a link,
// a repository folder that is a link. Nothing outside is created, changed or copied in, and a link
// in the destination's place is replaced by a real copy.
TEST(CopyRepoIntoCache, LinksPlantedInEitherCacheAreNeverFollowed) {
  // Each case gets a fresh source and outside folder; plant puts the link in place. copies says
  // whether the copy must succeed, and error_part is a piece of the message expected when it must
  // not.
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&, const std::filesystem::path& src,
                       const std::filesystem::path& outside)>
        plant;
    bool copies;
    std::string error_part;
  };
  // The outside folder laid out as a hub holding a complete copy of the same repository.
  const auto outside_repo = [](const std::filesystem::path& outside) {
    return outside / "models--org--name";
  };
  const auto fill_outside = [&](const std::filesystem::path& src,
                                const std::filesystem::path& outside) {
    std::filesystem::copy(
        src, outside_repo(outside),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  };
  const std::vector<Case> cases = {
      {"destination hub is a link",
       [&](const test::TempDir& dir, const std::filesystem::path& src,
           const std::filesystem::path& outside) {
         // The repository outside is made incomplete on purpose: a complete one could pass for an
         // already finished destination, whereas this one would have to be written to if the link
         // were followed.
         fill_outside(src, outside);
         std::filesystem::remove_all(outside_repo(outside) / "snapshots");  // incomplete there
         std::filesystem::create_directories(dir / "dst");
         std::filesystem::create_symlink(outside, dir / "dst/hub");
       },
       false, "create staging dir failed: a symbolic link is in the way"},
      {"destination folder links to a complete copy",
       [&](const test::TempDir& dir, const std::filesystem::path& src,
           const std::filesystem::path& outside) {
         // Followed, this link would look like a destination that already holds the revision, and
         // the copy would end with the link still there.
         fill_outside(src, outside);
         std::filesystem::create_directories(dir / "dst/hub");
         std::filesystem::create_symlink(outside_repo(outside), dir / "dst/hub/models--org--name");
       },
       true, ""},
      {"destination folder links to the source",
       [&](const test::TempDir& dir, const std::filesystem::path& src,
           const std::filesystem::path&) {
         // Followed, this link would make source and destination the same folder, for which a copy
         // has nothing to do. A real copy is expected instead.
         std::filesystem::create_directories(dir / "dst/hub");
         std::filesystem::create_symlink(src, dir / "dst/hub/models--org--name");
       },
       true, ""},
      {"source hub is a link",
       [&](const test::TempDir& dir, const std::filesystem::path& src,
           const std::filesystem::path& outside) {
         // The outside folder holds a complete repository, so the copy would succeed if the link
         // were followed; the expected error shows that it was not.
         fill_outside(src, outside);
         std::filesystem::remove_all(dir / "src/hub");
         std::filesystem::create_symlink(outside, dir / "src/hub");
       },
       false, "no valid revision"},
      {"source folder is a link",
       [&](const test::TempDir&, const std::filesystem::path& src,
           const std::filesystem::path& outside) {
         fill_outside(src, outside);
         std::filesystem::remove_all(src);
         std::filesystem::create_symlink(outside_repo(outside), src);
       },
       false, "no valid revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto src = make_source_repo(dir, 1u << 20);
    const auto outside = dir / "outside";
    std::filesystem::create_directories(outside);
    c.plant(dir, src, outside);
    // Taken after the planting, which fills the outside folder itself, so a difference can only
    // come from the copy.
    const auto before = outside_state(outside);
    const auto dst = dir / "dst/hub/models--org--name";
    SinkLog log;
    auto copied = run_copy(src, dst, log);
    EXPECT_EQ(outside_state(outside), before);
    if (c.copies) {
      ASSERT_TRUE(copied) << copied.error().display();
      // The kind of the entry itself is checked: a link to a directory would not pass.
      EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dst)));
      expect_same_tree(src, dst);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_NE(copied.error().display().find(c.error_part), std::string::npos)
          << copied.error().display();
      // Nothing was published in the cache (a hub that is a link leads to the outside folder).
      if (!std::filesystem::is_symlink(dir / "dst/hub")) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dst)));
      }
    }
  }
}

// The referenced cache and the cache being written are both engines' trees: a hub that is a link
// on either side is refused, and nothing is written or linked outside.
TEST(LinkOrCopyTree, LinkedHubsOnEitherSideAreRefused) {
  for (const bool source_side : {true, false}) {
    SCOPED_TRACE(source_side ? "source" : "destination");
    test::TempDir dir;
    const auto src = make_source_repo(dir, 4096);
    const auto outside = dir / "outside";
    std::filesystem::create_directories(outside);
    if (source_side) {
      // Moves the hub outside and leaves a link in its place. The repository stays readable
      // through the link, so only a refusal to follow it makes the call fail.
      std::filesystem::copy(
          dir / "src/hub", outside,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
      std::filesystem::remove_all(dir / "src/hub");
      std::filesystem::create_symlink(outside, dir / "src/hub");
    } else {
      std::filesystem::create_directories(dir / "dst");
      std::filesystem::create_symlink(outside, dir / "dst/hub");
    }
    const auto before = outside_state(outside);
    auto linked = link_or_copy_tree(src, dir / "dst/hub/models--org--name.staging-tmp", {});
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().display().find("link"), std::string::npos) << linked.error().display();
    EXPECT_EQ(outside_state(outside), before);
  }
}

// The flush of what a caller staged refuses a FIFO or a link in the place of a file instead of
// waiting for a writer or flushing what the link leads to.
TEST(SyncPathToDisk, RefusesFifosAndLinksWithoutWaiting) {
  test::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "file", dir / "link");
  dir.write("file", "x");
  test_fifo::FifoRescue rescue({fifo});
  // sync_path_to_disk returns an error, so true means refused and false, as for the plain file and
  // the directory below, means flushed.
  EXPECT_TRUE(sync_path_to_disk(fifo));
  EXPECT_TRUE(sync_path_to_disk(dir / "link"));
  // done() must still be false: it would be true if the flush had blocked on opening the FIFO and
  // had to be released.
  EXPECT_FALSE(rescue.done()) << "the flush waited on a FIFO";
  EXPECT_FALSE(sync_path_to_disk(dir / "file"));
  EXPECT_FALSE(sync_path_to_disk(dir.path()));
  // A tree's flush passes over its FIFOs and links.
  std::filesystem::create_directories(dir / "tree/sub");
  ASSERT_EQ(::mkfifo((dir / "tree/sub/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "tree/link");
  test_fifo::FifoRescue tree_rescue({dir / "tree/sub/fifo"});
  // Here true is the success, the reverse of sync_path_to_disk above: a FIFO or link inside the
  // tree is passed over and does not fail the flush.
  EXPECT_TRUE(sync_tree_to_disk(dir / "tree"));
  EXPECT_FALSE(tree_rescue.done());
}

// Pins the exact texts, since other tests compare whole messages. An I/O error gets the prefix
// "copy failed", a labelled one its own prefix, and a plain text none. Only the failed task is
// tagged as unhandled; plain errors and cancellation carry no tag.
TEST(CacheCopyError, TextsAndTags) {
  const std::error_code enoent(ENOENT, std::system_category());
  EXPECT_EQ(CacheCopyError::io(enoent).display(), "copy failed: " + enoent.message());
  EXPECT_EQ(CacheCopyError::labelled("rename staged dir failed", enoent).display(),
            "rename staged dir failed: " + enoent.message());
  EXPECT_EQ(CacheCopyError::plain("x").display(), "x");
  EXPECT_FALSE(CacheCopyError::plain("x").tag());
  EXPECT_EQ(CacheCopyError::task_failure("boom").display(), "copy task panicked: boom");
  EXPECT_EQ(CacheCopyError::task_failure("boom").tag(), ErrorReportTag::kUnhandled);
  EXPECT_FALSE(CacheCopyError::cancelled().tag());
}

}  // namespace
}  // namespace zorv::cache
