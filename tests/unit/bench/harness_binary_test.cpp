// The harness binary step: no key, no benchmark; where the binary and its signature are looked
// for, in order; the signature against the test update key and this worker's build (an older
// harness is refused with the downgrade text); the private copy that two runs never share.
#include "bench/harness_binary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "bench/artifact_file.h"
#include "core/build_identity.h"
#include "support/download_server.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The leading digits read as a date in the year 2000, which keeps this build older than the
// worker's own as that one moves on.
constexpr std::string_view kOldBuild = "20000101000000-0123456789abcdef0123456789abcdef01234567";

// Signs `artifact` as a gpu-zorvane-bench release of `build` into `artifact`.minisig.
void sign_bench(const stdfs::path& artifact, std::string_view build,
                std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {std::string(ZORV_SOURCE_DIR) + "/tests/support/sign-release",
                                   "--release", "gpu-zorvane-bench"};
  // Extra options go after the default --release, so a second --release given by a test takes its
  // place. The artifact and the build are positional and come last.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {artifact.string(), std::string(build)});
  const auto run = test::run_process(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// The environment of the lookup, cleared for each test.
struct BenchBinaryEnv {
  // Unset rather than empty, since an empty ZORV_BENCH_BIN still counts as given. Tests that need
  // a value set it in a later ScopedEnv, which ends before this one.
  ScopedEnv bin{"ZORV_BENCH_BIN", std::nullopt};
  ScopedEnv dir;
  ScopedEnv sig{"ZORV_BENCH_SIG", std::nullopt};
  ScopedEnv exec;
  explicit BenchBinaryEnv(const stdfs::path& search, const stdfs::path& exec_dir)
      : dir("ZORV_BENCH_DIR", search.string()), exec("ZORV_BENCH_EXEC_DIR", exec_dir.string()) {}
};

// Folds the three results into one comparable path: the error text, the path of a binary found on
// the host, or "not local" when it has to be downloaded.
stdfs::path local_path(const std::expected<LocalBenchLookup, std::string>& found) {
  if (!found) return "error: " + found.error();
  if (auto* local = std::get_if<LocalBenchBinary>(&*found)) return local->path;
  return "not local";
}

TEST(BenchBinaryLookupTest, SourcesInOrder) {
  TempDir dir;
  BenchBinaryEnv env(dir / "search", dir / "exec");

  // Nothing there (the folder missing, then empty, then only signatures): download.
  EXPECT_EQ(local_path(find_local_bench_binary()), "not local");
  // The name has the prefix of a versioned binary, so the search must leave out the .minisig
  // ending or it would take a signature for a harness.
  dir.write("search/gpu-zorvane-bench-9.minisig", "sig");
  dir.write("search/other", "x");
  EXPECT_EQ(local_path(find_local_bench_binary()), "not local");

  // Versioned names compare bytewise: 1.2 wins over 1.10.
  dir.write("search/gpu-zorvane-bench-1.10", "b110");
  dir.write("search/gpu-zorvane-bench-1.10.minisig", "s110");
  dir.write("search/gpu-zorvane-bench-1.2", "b12");
  dir.write("search/gpu-zorvane-bench-1.2.minisig", "s12");
  // The names first differ after "1.", where '2' is greater than '1'. Compared as version numbers,
  // 1.10 would have won.
  EXPECT_EQ(local_path(find_local_bench_binary()), dir / "search/gpu-zorvane-bench-1.2");

  // The plain name wins over every versioned one.
  dir.write("search/gpu-zorvane-bench", "plain");
  dir.write("search/gpu-zorvane-bench.minisig", "plain-sig");
  // The lookup returns the bytes and the signature together, but does not judge them: "plain-sig"
  // is no valid signature and is still handed on. Checking it is the job of the verify step.
  auto plain = find_local_bench_binary();
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<LocalBenchBinary>(*plain).bytes, "plain");
  EXPECT_EQ(std::get<LocalBenchBinary>(*plain).signature, "plain-sig");

  // ZORV_BENCH_BIN wins over the folder, and ZORV_BENCH_SIG over the file beside it.
  const auto given = dir.write("given/harness", "given");
  // Without ZORV_BENCH_SIG the signature is expected at the binary's own path with .minisig added.
  dir.write("given/harness.minisig", "given-sig");
  ScopedEnv bin("ZORV_BENCH_BIN", given.string());
  auto found = find_local_bench_binary();
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<LocalBenchBinary>(*found).signature, "given-sig");
  // The file beside the binary is still there, so reading "other-sig" shows that the variable
  // takes precedence and is not just a fallback.
  ScopedEnv sig("ZORV_BENCH_SIG", dir.write("elsewhere.sig", "other-sig").string());
  found = find_local_bench_binary();
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<LocalBenchBinary>(*found).signature, "other-sig");
}

TEST(BenchBinaryLookupTest, FailuresNameWhatWasMissing) {
  TempDir dir;
  BenchBinaryEnv env(dir / "search", dir / "exec");
  const auto bin = dir.write("harness", "bytes");
  {
    ScopedEnv given("ZORV_BENCH_BIN", bin.string());
    // The binary can be read, but a missing signature fails the whole lookup instead of handing on
    // unsigned bytes or moving on to a download.
    EXPECT_EQ(find_local_bench_binary().error(),
              "bench signature " + bin.string() +
                  ".minisig missing (fail-closed): No such file or directory (os error 2)");
    ScopedEnv sig("ZORV_BENCH_SIG", (dir / "nope.sig").string());
    // A signature path that was given explicitly has its own wording, which names that path and
    // not the one beside the binary.
    EXPECT_EQ(find_local_bench_binary().error(), "cannot read signature " +
                                                     (dir / "nope.sig").string() +
                                                     ": No such file or directory (os error 2)");
  }
  {
    // Set but empty still counts as given: no fallback to the folder.
    dir.write("search/gpu-zorvane-bench", "plain");
    ScopedEnv given("ZORV_BENCH_BIN", "");
    EXPECT_EQ(find_local_bench_binary().error(),
              "cannot read : No such file or directory (os error 2)");
  }
}

TEST(BenchArtifactReadTest, WholeFilesUpToTheCap) {
  TempDir dir;
  constexpr std::size_t kCap = 100000;
  // Covers the empty file, a single byte, a size in between and a file of exactly the cap, which
  // is still allowed.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, kCap}) {
    std::string bytes(size, 'x');
    // The product wraps to one byte, and as 7 is odd every byte value turns up within 256 steps.
    // Zero bytes are among them, so code that treats the content as a C string would be caught.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    const auto path = dir.write("artifact-" + std::to_string(size), bytes);
    auto read = read_bench_artifact(path, kCap);
    ASSERT_TRUE(read) << size << ": " << read.error();
    EXPECT_EQ(*read, bytes) << size;
  }
  // One byte over the cap is an error; the file is not cut to fit.
  EXPECT_EQ(read_bench_artifact(dir.write("over", std::string(kCap + 1, 'x')), kCap).error(),
            "larger than 100000 bytes");
  // Large enough for the buffer to be given huge pages: the same bytes.
  std::string large(5 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a block of such
  // a size that is lost or read twice shows up as a difference.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  auto read_large = read_bench_artifact(dir.write("large", large), 8 << 20);
  ASSERT_TRUE(read_large) << read_large.error();
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 5 MiB.
  EXPECT_TRUE(*read_large == large);
  // A file whose size says nothing of its content (proc files give 0) is still read whole.
  const auto cmdline = read_bench_artifact("/proc/self/cmdline", kCap);
  ASSERT_TRUE(cmdline) << cmdline.error();
  EXPECT_FALSE(cmdline->empty());
  EXPECT_EQ(*cmdline, test::read_file("/proc/self/cmdline"));
  // The reported size of 0 is under the cap, so the limit has to be applied to the bytes actually
  // read.
  EXPECT_EQ(read_bench_artifact("/proc/self/cmdline", 3).error(), "larger than 3 bytes");
}

// Holds one artifact on disk for the signing tool and the same bytes in memory for the verifier.
// Each test signs the file again, which replaces the signature beside it.
class BenchBinaryVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The literal is split because 'E' is a hex digit: written in one piece, the escape would take
    // it in as part of the number.
    artifact_ = dir_.write("gpu-zorvane-bench", std::string(50000, 'b') +
                                                    "\x7f"
                                                    "ELF");
    bytes_ = test::read_file(artifact_);
  }
  // Signs the artifact as the given build, then verifies it as a worker of build kBuildId would.
  // The signature is made with the test update key unless extra names another.
  std::expected<void, std::string> verify_signed(std::string_view build,
                                                 std::vector<std::string> extra = {}) {
    sign_bench(artifact_, build, std::move(extra));
    return verify_bench_binary(test::test_update_public_key(), bytes_,
                               test::read_file(artifact_.string() + ".minisig"), kBuildId);
  }
  TempDir dir_;
  stdfs::path artifact_;
  std::string bytes_;
};

TEST_F(BenchBinaryVerifyTest, NewerPassesOlderIsADowngrade) {
  EXPECT_TRUE(verify_signed(ZORV_NEXT_BUILD_ID));
  // The worker's own build is accepted too, so only a strictly older harness is a downgrade.
  EXPECT_TRUE(verify_signed(kBuildId));
  EXPECT_EQ(verify_signed(kOldBuild).error(),
            "downgrade refused: the controller serves gpu-zorvane-bench build " +
                std::string(kOldBuild) + ", older than this worker (build " +
                std::string(kBuildId) +
                ") — the controller runs an older release than its workers (rolled back?). A "
                "worker never runs an older bench: reinstall this worker from the controller's "
                "release, or move the controller back up to the worker's release");
}

TEST_F(BenchBinaryVerifyTest, ForgedOrForeignSignaturesFail) {
  // Signed as another artifact.
  EXPECT_EQ(verify_signed(ZORV_NEXT_BUILD_ID, {"--release", "gpu-zorvane-worker"}).error(),
            "bench signature verification failed: signature is for gpu-zorvane-worker, not "
            "gpu-zorvane-bench");
  // Bytes changed after signing.
  sign_bench(artifact_, ZORV_NEXT_BUILD_ID);
  // A copy is changed, so bytes_ still matches the file for the check that follows.
  std::string changed = bytes_;
  changed[10] = 'X';
  // Key, release name and build are all right here, which leaves the changed byte as the only
  // reason to refuse.
  EXPECT_EQ(verify_bench_binary(test::test_update_public_key(), changed,
                                test::read_file(artifact_.string() + ".minisig"), kBuildId)
                .error(),
            "bench signature verification failed: signature verification failed");
  // Another key.
  const auto run =
      test::run_process({"/usr/bin/minisign", "-G", "-W", "-p", (dir_ / "other.pub").string(), "-s",
                         (dir_ / "other.key").string()});
  // The -W option makes a key without a password, so neither making it nor signing with it stops
  // to ask for one.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Only the prefix is compared; what follows it is left open for a signature by a foreign key.
  EXPECT_TRUE(verify_signed(ZORV_NEXT_BUILD_ID, {"--key", (dir_ / "other.key").string()})
                  .error()
                  .starts_with("bench signature verification failed: "));
}

TEST(BenchBinaryStageTest, PrivateCopiesNeverShared) {
  TempDir dir;
  BenchBinaryEnv env(dir / "search", dir / "exec");
  std::set<stdfs::path> paths;
  for (int i = 0; i < 20; ++i) {
    // Staging writes the bytes it is given and checks no signature, as this unsigned script shows.
    // Callers have to verify first.
    auto staged = stage_verified_bench_binary("#!/bin/sh\n", dir / "runtime");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->parent_path(), dir / "exec");
    EXPECT_TRUE(staged->filename().string().starts_with("gpu-zorvane-bench.verified."));
    struct stat st {};
    ASSERT_EQ(::stat(staged->c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the copy must have full rights
    // for its owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Closed before anyone runs it: an open descriptor would make exec fail with ETXTBSY.
    for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
      // The error code form returns an empty path for an entry that cannot be read, where the
      // other form would throw. An empty path never equals the staged one.
      std::error_code ec;
      EXPECT_NE(stdfs::read_symlink(fd.path(), ec), *staged);
    }
    // A set drops duplicates, so a name used twice would leave fewer than twenty entries.
    paths.insert(*staged);
  }
  EXPECT_EQ(paths.size(), 20u) << "twenty copies in (mostly) one millisecond, twenty names";

  // A folder that cannot be made: no other folder is tried when ZORV_BENCH_EXEC_DIR is set.
  dir.write("blocker", "file");
  // The parent of this folder is a regular file, so creating it fails with ENOTDIR. The runtime
  // folder passed below is a possible fallback, and the error proves that it was not used.
  ScopedEnv exec("ZORV_BENCH_EXEC_DIR", (dir / "blocker/sub").string());
  EXPECT_EQ(stage_verified_bench_binary("x", dir / "runtime").error(),
            "cannot create " + (dir / "blocker/sub").string() + ": Not a directory (os error 20)");
}

TEST(BenchBinaryStageTest, DefaultFoldersInOrder) {
  TempDir dir;
  ScopedEnv exec("ZORV_BENCH_EXEC_DIR", std::nullopt);
  // The state folder cannot be made under the test root: the runtime folder takes the copy.
  dir.write("root/var/lib", "a file where a folder should be");
  ScopedEnv root("ZORV_TEST_ROOT", (dir / "root").string());
  auto staged = stage_verified_bench_binary("x", dir / "runtime");
  ASSERT_TRUE(staged) << staged.error();
  // The copy landing here also shows that a failure on the first default folder is not fatal while
  // another is left.
  EXPECT_EQ(staged->parent_path(), dir / "runtime");
}

TEST(BenchBinaryPrepareTest, NoKeyRefusesBeforeReadingAnything) {
  TempDir dir;
  BenchBinaryEnv env(dir / "search", dir / "exec");
  // Points at a file that does not exist. If the lookup ran before the key check, the error would
  // name this path instead of the missing key.
  ScopedEnv bin("ZORV_BENCH_BIN", (dir / "missing").string());
  test::TestIo io;
  auto ctx = test::module_context();
  auto [task, out] = async::test_util::start<std::expected<stdfs::path, std::string>>(
      io.get_executor(), prepare_bench_binary(std::nullopt, ctx));
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  // Makes sure that the task left a result before it is read on the next line.
  ASSERT_TRUE(out->value);
  EXPECT_EQ(out->value->error(), kBenchNoKeyText);
}

TEST(BenchBinaryPrepareTest, LocalSignedBinaryIsStagedAndOlderOneRefused) {
  TempDir dir;
  BenchBinaryEnv env(dir / "search", dir / "exec");
  const auto bin = dir.write("search/gpu-zorvane-bench", "#!/bin/sh\necho hi\n");
  auto ctx = test::module_context();
  ctx->runtime_dir = dir / "runtime";
  // Each call runs the whole step on a fresh io loop, so the second one shares nothing with the
  // first but ctx and the files on disk.
  auto prepare = [&] {
    test::TestIo io;
    auto [task, out] = async::test_util::start<std::expected<stdfs::path, std::string>>(
        io.get_executor(), prepare_bench_binary(test::test_update_public_key(), ctx));
    // An assertion cannot be used in a lambda that returns a value, so a run that never finishes
    // is recorded here and comes back as the "no outcome" error below.
    EXPECT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
    return out->value.value_or(std::unexpected(std::string("no outcome")));
  };
  sign_bench(bin, ZORV_NEXT_BUILD_ID);
  auto staged = prepare();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::read_file(*staged), "#!/bin/sh\necho hi\n");

  // Replaces the signature beside the same binary. The second call must look it up again: a result
  // kept from the first would let the old build through.
  sign_bench(bin, kOldBuild);
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("downgrade refused: ")) << refused.error();
}

// Follows the download path from end to end: with no local harness, the binary and its signature
// come from the release endpoint and are then verified and staged like a local one.
TEST(BenchBinaryPrepareTest, FetchedFromTheReleaseEndpointWhenNotOnTheHost) {
  TempDir dir;
  TempDir served;
  BenchBinaryEnv env(dir / "search", dir / "exec");
  const auto bin = served.write("gpu-zorvane-bench", "#!/bin/sh\necho fetched\n");
  // The signature lands beside the binary in the served folder, so the server offers both under
  // the names the fetch asks for.
  sign_bench(bin, ZORV_NEXT_BUILD_ID);
  test::DownloadServer server(served.path());
  auto ctx = test::module_context();
  ctx->runtime_dir = dir / "runtime";
  auto prepare = [&] {
    test::TestIo io;
    auto [task, out] = async::test_util::start<std::expected<stdfs::path, std::string>>(
        io.get_executor(), prepare_bench_binary(test::test_update_public_key(), ctx));
    EXPECT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
    return out->value.value_or(std::unexpected(std::string("no outcome")));
  };
  {
    ScopedEnv release("ZORV_CONTROLLER_RELEASE_URL", std::nullopt);
    // With neither a local binary nor an endpoint there is nothing left to try, so the step ends
    // in an error.
    EXPECT_EQ(prepare().error(), "no controller release endpoint to fetch gpu-zorvane-bench from");
  }
  ScopedEnv release("ZORV_CONTROLLER_RELEASE_URL", server.url("ok", ""));
  auto staged = prepare();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::read_file(*staged), "#!/bin/sh\necho fetched\n");
  // The count covers both calls so far, so the one without an endpoint sent nothing. The binary is
  // asked for first, then its signature.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].path, "/ok/gpu-zorvane-bench");
  EXPECT_EQ(server.requests()[1].path, "/ok/gpu-zorvane-bench.minisig");

  // A signature that is not text.
  served.write("gpu-zorvane-bench.minisig", "untrusted comment: \xff\n");
  // "untrusted comment: " takes up bytes 0 to 18, so the bad byte is at 19. The text is checked
  // before the signature is parsed, which gives this error instead of a failed verification.
  EXPECT_EQ(prepare().error(), "signature not UTF-8: invalid UTF-8 sequence at byte 19");
  // A download error is the download's own text.
  ScopedEnv missing("ZORV_CONTROLLER_RELEASE_URL", server.url("status=404", ""));
  // The URL in the text is that of the binary, so the step stops at the first failed download and
  // does not go on to the signature.
  EXPECT_EQ(prepare().error(),
            "download " + server.url("status=404", "gpu-zorvane-bench") + ": HTTP 404");
}

}  // namespace
}  // namespace zorv::bench
