// The prompt corpus of a run: request checks, a local copy used only when its digest matches, the
// download under its cap from a local file server standing in for the release endpoint, and the
// publication by rename.
#include "bench/corpus.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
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

// Two lines of 19 bytes each, 38 in all; the size and digest checks below derive from this text.
constexpr std::string_view kCorpusText = "{\"prompt\":\"hello\"}\n{\"prompt\":\"again\"}\n";

std::string digest_of(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

BenchRun corpus_run(std::string profile, std::string sha256, std::optional<std::uint64_t> size) {
  BenchRun run;
  run.benchmark_id = 1;
  run.result_id = 2;
  run.load_profile = std::move(profile);
  run.corpus = CorpusSpec{std::move(sha256), size};
  return run;
}

// Runs the preparation to its end on a test event loop. EXPECT_TRUE does not stop the function, so
// a task that never finishes still returns an error, "no outcome", for the caller to compare.
std::expected<stdfs::path, std::string> prepare_corpus_for(const BenchRun& run, ContextPtr ctx) {
  test::TestIo io;
  auto [task, out] = async::test_util::start<std::expected<stdfs::path, std::string>>(
      io.get_executor(), prepare_bench_corpus(run, ctx));
  EXPECT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  return out->value.value_or(std::unexpected(std::string("no outcome")));
}

TEST(BenchCorpusTest, MalformedDigestAndProfileAreRefused) {
  auto ctx = test::module_context();
  // A well-formed digest, so in the last three cases only the profile name can be the reason for
  // the refusal.
  const std::string good(64, 'a');
  // The right length is not enough: capital hex digits are refused too.
  EXPECT_EQ(prepare_corpus_for(corpus_run("chat", std::string(64, 'A'), std::nullopt), ctx).error(),
            "controller sent a malformed corpus sha256 (" + std::string(64, 'A') + ")");
  EXPECT_EQ(prepare_corpus_for(corpus_run("chat", "abc", std::nullopt), ctx).error(),
            "controller sent a malformed corpus sha256 (abc)");
  EXPECT_EQ(prepare_corpus_for(corpus_run("Chat-1", good, std::nullopt), ctx).error(),
            "invalid corpus profile name (Chat-1)");
  EXPECT_EQ(prepare_corpus_for(corpus_run("", good, std::nullopt), ctx).error(),
            "invalid corpus profile name ()");
  // The profile becomes part of a file name, as in chat.jsonl, so a name with path parts could
  // point outside the corpus folder.
  EXPECT_EQ(prepare_corpus_for(corpus_run("../x", good, std::nullopt), ctx).error(),
            "invalid corpus profile name (../x)");
}

// Members are built in declaration order and some depend on earlier ones: prefix_ on digest_,
// server_ on served_, release_ on server_, corpus_dir_ on dir_. They are destroyed in reverse, so
// the environment is restored before the server stops and the directories go.
class BenchCorpusServed : public ::testing::Test {
 protected:
  void SetUp() override {
    served_.write("corpus/chat.jsonl", std::string(kCorpusText));
    ctx_->runtime_dir = dir_ / "runtime";
  }
  std::string digest_ = digest_of(kCorpusText);
  // The corpus folder is named by the first 16 of the digest's 64 hex digits.
  std::string prefix_ = digest_.substr(0, 16);
  TempDir dir_;
  TempDir served_;
  test::DownloadServer server_{served_.path()};
  ScopedEnv release_{"ZORV_CONTROLLER_RELEASE_URL", server_.url("ok", "")};
  ScopedEnv corpus_dir_{"ZORV_BENCH_CORPUS_DIR", (dir_ / "corpora").string()};
  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
};

TEST_F(BenchCorpusServed, LocalCopyWithTheDigestIsUsedWithoutAsking) {
  dir_.write("corpora/" + prefix_ + "/chat.jsonl", std::string(kCorpusText));
  auto got = prepare_corpus_for(corpus_run("chat", digest_, std::nullopt), ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dir_ / "corpora" / prefix_);
  // The server could deliver the same text, so only its empty request log proves that the local
  // copy was used.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BenchCorpusServed, WrongLocalCopyIsReplacedByTheDownload) {
  // The stale file sits in the folder named for the right digest, so the folder name alone must
  // not be enough to accept it.
  dir_.write("corpora/" + prefix_ + "/chat.jsonl", "stale\n");
  auto got = prepare_corpus_for(corpus_run("chat", digest_, kCorpusText.size()), ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dir_ / "corpora" / prefix_);
  EXPECT_EQ(test::read_file(*got / "chat.jsonl"), kCorpusText);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/ok/corpus/chat.jsonl");
  // Nothing left under a temporary name.
  std::size_t files = 0;
  // Directory entries have non-empty names, so this counts them all; a leftover temporary file
  // would make it 2.
  for (const auto& e : stdfs::directory_iterator(*got)) files += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(BenchCorpusServed, DownloadOverTheSizeFailsWithTheCapError) {
  // The file served is one byte longer than the request's size.
  const std::uint64_t size = kCorpusText.size() - 1;
  // The text has 38 bytes and the cap is 37, so the announced length alone is enough to refuse the
  // download.
  auto got = prepare_corpus_for(corpus_run("chat", digest_, size), ctx_);
  EXPECT_EQ(got.error(), "download " + server_.url("ok", "corpus/chat.jsonl") +
                             ": body announces " + std::to_string(kCorpusText.size()) +
                             " bytes, cap is " + std::to_string(size));
  // A body that only grows past the cap once it is read fails the same way.
  ScopedEnv chunked("ZORV_CONTROLLER_RELEASE_URL", server_.url("chunked", ""));
  // The inner ScopedEnv hides the fixture's URL until the test ends. No length is announced this
  // time, so the error speaks of exceeding the cap while reading.
  got = prepare_corpus_for(corpus_run("chat", digest_, size), ctx_);
  EXPECT_EQ(got.error(), "download " + server_.url("chunked", "corpus/chat.jsonl") +
                             ": body exceeds the " + std::to_string(size) + "-byte cap");
  // Neither failed download may leave a file under the final name.
  EXPECT_FALSE(stdfs::exists(dir_ / "corpora" / prefix_ / "chat.jsonl"));
}

TEST_F(BenchCorpusServed, DivergentDownloadAndMissingEndpoint) {
  const std::string other = digest_of("something else");
  // The server still delivers the usual text, so the error names the digest asked for and then
  // digest_, the one received.
  EXPECT_EQ(prepare_corpus_for(corpus_run("chat", other, std::nullopt), ctx_).error(),
            "corpus chat.jsonl download hash mismatch (expected " + other + ", got " + digest_ +
                ") — refusing to bench on a divergent corpus");
  ScopedEnv no_release("ZORV_CONTROLLER_RELEASE_URL", std::nullopt);
  // The same request without an endpoint also shows that the mismatched download was not kept as a
  // local copy.
  EXPECT_EQ(prepare_corpus_for(corpus_run("chat", other, std::nullopt), ctx_).error(),
            "corpus chat.jsonl not staged locally and no controller release endpoint to fetch it "
            "from");
}

TEST(BenchCorpusStoreTest, FirstFolderThatWorksAndTheLastError) {
  TempDir dir;
  dir.write("blocked", "a file");
  const std::string digest = digest_of(kCorpusText);
  // "blocked" is a regular file, so no folder can be made beneath it and the second candidate is
  // used.
  auto stored = store_corpus({dir / "blocked", dir / "ok"}, digest, "chat", kCorpusText);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, dir / "ok" / digest.substr(0, 16));
  auto failed = store_corpus({dir / "blocked"}, digest, "chat", kCorpusText);
  // With no candidate left, the error of the last one tried is returned; 20 is ENOTDIR on Linux.
  EXPECT_EQ(failed.error(), "cannot create " + (dir / "blocked" / digest.substr(0, 16)).string() +
                                ": Not a directory (os error 20)");
  // An empty list has no last error to pass on, so it gets a message of its own.
  EXPECT_EQ(store_corpus({}, digest, "chat", kCorpusText).error(), "no corpus dir candidate");
}

}  // namespace
}  // namespace zorv::bench
