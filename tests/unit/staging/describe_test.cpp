/*
 * Checks two handlers against folders built in a temporary directory: describe_model_files, which
 * lists a cached model's files with digests and sizes, and probe_origin, which reports on the
 * shared origin. The fixture writes a manifest naming its own cache disk, points the module
 * context at it, and runs each handler as a task on a test io context until it is done. Tests lay
 * out a repository first, then send a JSON payload and compare the answer or the error text. The
 * probe fixture reuses this and rewrites the manifest when an origin is wanted, which has to
 * happen before the probe starts. The last test checks the rate arithmetic alone.
 */
#include "staging/describe.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "cache/hub_layout.h"
#include "cache/target_lock.h"
#include "cache/weights_manifest.h"
#include "common/json/json.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

// The letters matter: upper-casing this id gives different text, which the tests use to tell a
// case-insensitive match from an exact one.
const std::string kDescribeRev = "abcdef0123456789abcdef0123456789abcdef01";
const std::string kDescribeOtherRev = "1111111111111111111111111111111111111111";

// Gives the digest in lower case, high four bits first, so a byte 0xaf becomes "af" and the 32
// bytes become 64 characters. The tests use it both to name blobs and to work out the expected
// sha256 values independently of the handler.
std::string describe_sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

class DescribeModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("manifest.json",
               R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                   (dir_ / "cache").string() + R"("}]})");
    ctx_->manifest_path = dir_ / "manifest.json";
    // The hub has to exist, or each description would stop at resolving it instead of reaching the
    // check under test.
    stdfs::create_directories(hub());
  }
  stdfs::path hub() const { return dir_ / "cache/hub"; }

  // A repository in the hub layout: blobs, the snapshot's links to them, and its ref.
  stdfs::path make_model(std::string_view id,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& revision = kDescribeRev) {
    const auto repo = hub() / hf_repo_folder_name(id);
    for (const auto& [path, content] : files) {
      // Blobs are named by content, so two files with equal content share one blob and differ only
      // in their links.
      const auto blob = repo / "blobs" / describe_sha256_hex(content);
      dir_.write(stdfs::relative(blob, dir_.path()), content);
      const auto link = repo / "snapshots" / revision / path;
      stdfs::create_directories(link.parent_path());
      // The link target is relative to the link's own folder: a top-level file gets
      // ../../blobs/<digest>, and sub/tokenizer.json gets ../../../blobs/<digest>. The links
      // therefore still resolve after the whole repository folder is renamed, which the symbolic
      // link test relies on.
      stdfs::create_symlink(stdfs::relative(blob, link.parent_path()), link);
    }
    dir_.write(stdfs::relative(repo / "refs/main", dir_.path()), revision);
    return repo;
  }

  // Runs one request to its end. An exception that escaped the task is rethrown into the test,
  // while an ordinary refusal comes back as the error side of the result.
  HandlerResult describe(const std::string& payload) {
    auto [task, out] = start(io_.get_executor(), describe_model_files(ctx_, bj::parse(payload)));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }
  // Success becomes a marker string, so a request that should have been refused fails the text
  // comparison instead of reading an error that isn't there.
  std::string describe_error(const std::string& payload) {
    auto r = describe(payload);
    return r ? "<success>" : r.error().text();
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the io
  // context and the module context that work on it.
  test::TempDir dir_;
  test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-d");
};

// The values are pasted into the JSON without escaping, so a caller must escape them itself. The
// four backslashes in the bad id case are two in the string and one once the JSON is parsed.
std::string describe_payload(std::string_view repo, std::string_view revision) {
  return R"({"hfRepo":")" + std::string(repo) + R"(","revision":")" + std::string(revision) +
         R"("})";
}

TEST_F(DescribeModelFilesTest, AnswersTheManifestOfAnIndependentListing) {
  // The paths are in ascending order because the file arrays are compared element by element. The
  // set covers a nested path and an empty file, and its sizes add up to 7 + 300000 + 3 + 0 =
  // 300010.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.json", "{\"a\":1}"},
      {"model-00001.safetensors", std::string(300'000, 'w')},
      {"sub/tokenizer.json", "tok"},
      {"weights.bin", ""},
  };
  make_model("org/model", files);
  // The stored ref is lower case; the request may use upper case, and the array form.
  std::string upper = kDescribeRev;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = describe(R"(["org/model",")" + upper + R"("])");
  ASSERT_TRUE(reply) << reply.error().to_string();

  bj::array want_files;
  std::uint64_t total = 0;
  for (const auto& [path, content] : files) {
    bj::object f;
    f["path"] = path;
    f["sha256"] = describe_sha256_hex(content);
    f["size"] = content.size();
    total += content.size();
    want_files.push_back(std::move(f));
  }
  const auto& got = reply->as_object();
  EXPECT_EQ(got.at("version"), 1);
  EXPECT_EQ(got.at("files"), bj::value(want_files));
  EXPECT_EQ(got.at("total_size").to_number<std::uint64_t>(), total);
  // Reading the reply back as a WeightsManifest shows that it has the shape the manifest code
  // accepts, and the consistency check then runs on the parsed result.
  auto manifest = json::read<WeightsManifest>(*reply);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(check_weights_manifest_consistency(*manifest));

  // A second description (from the marker the first one wrote) gives the same answer.
  auto again = describe(describe_payload("org/model", kDescribeRev));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *reply);
}

// No model is created here, so a request that passes both checks ends in the "not present" error.
// Getting the id or revision message instead proves that the check came before the cache lookup.
TEST_F(DescribeModelFilesTest, ChecksIdAndRevisionBeforeLookingAtTheCache) {
  constexpr const char* kBadId = "hfRepo must be a complete safe repository id";
  constexpr const char* kBadRev = "revision must be an exact 40- or 64-character hexadecimal id";
  const std::string missing = "model Org-1/name.v_2 is not present in the primary cache: ";
  struct Case {
    std::string repo;
    std::string revision;
    std::string error_prefix;
  };
  // The bad revisions sit at the edges of the rule: 39 characters, 41 characters, 40 characters
  // ending in a non-hexadecimal "g", and none at all. Sixty-four upper-case letters pass, so both
  // the longer length and upper case are accepted.
  const std::vector<Case> cases = {
      {"Org-1/name.v_2", kDescribeRev, missing},  // passes both checks
      {"Org-1/name.v_2", std::string(64, 'F'), missing},
      {"single", kDescribeRev, kBadId},
      {"a/b/c", kDescribeRev, kBadId},
      {"org/", kDescribeRev, kBadId},
      {"/name", kDescribeRev, kBadId},
      {"../name", kDescribeRev, kBadId},
      {"org/..", kDescribeRev, kBadId},
      {"org/na me", kDescribeRev, kBadId},
      {"org\\\\x/name", kDescribeRev, kBadId},
      {"org/n\xc3\xa9", kDescribeRev, kBadId},
      {"org/name", kDescribeRev.substr(1), kBadRev},
      {"org/name", kDescribeRev + "0", kBadRev},
      {"org/name", std::string(39, 'a') + "g", kBadRev},
      {"org/name", "", kBadRev},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(describe_error(describe_payload(c.repo, c.revision)).starts_with(c.error_prefix))
        << c.repo << " " << c.revision << ": "
        << describe_error(describe_payload(c.repo, c.revision));
  }
  // An object payload is decoded by field name and an array by position, so the same omission
  // gives two different messages.
  EXPECT_EQ(describe_error(R"({"hfRepo":"org/name"})"), "missing field `revision`");
  EXPECT_EQ(describe_error(R"(["org/name"])"),
            "invalid length 1, expected struct DescribeModelFilesPayload with 2 elements");
}

TEST_F(DescribeModelFilesTest, RefusesWhatThePrimaryCacheDoesNotHoldExactly) {
  make_model("org/other", {{"a.bin", "a"}});
  EXPECT_EQ(describe_error(describe_payload("org/other", kDescribeOtherRev)),
            "model org/other holds revision " + kDescribeRev + ", not " + kDescribeOtherRev);

  const auto no_ref = make_model("org/noref", {{"a.bin", "a"}});
  // The blobs and the snapshot stay in place, so the absent ref alone causes the refusal.
  stdfs::remove(no_ref / "refs/main");
  EXPECT_EQ(describe_error(describe_payload("org/noref", kDescribeRev)),
            "model org/noref has no complete exact revision");

  const auto no_snapshot = make_model("org/nosnap", {{"a.bin", "a"}});
  // Here the ref still names the requested revision, but the snapshot it refers to is gone, which
  // is reported as incomplete and not as a wrong revision.
  stdfs::remove_all(no_snapshot / "snapshots");
  EXPECT_EQ(describe_error(describe_payload("org/nosnap", kDescribeRev)),
            "model org/nosnap revision " + kDescribeRev + " is incomplete");

  // A repository folder, or its snapshot folder, moved elsewhere and linked back is refused, and
  // the answer names the link; so is a link to the hub itself.
  const auto real = make_model("org/real", {{"a.bin", "a"}});
  // The moved folder keeps its full content and the link to it resolves, so only the link itself
  // can be the reason for the refusal.
  stdfs::rename(real, dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "elsewhere", real);
  // The target "." resolves from the folder holding the link, which is the hub.
  stdfs::create_directory_symlink(".", hub() / hf_repo_folder_name("org/self"));
  const auto moved = make_model("org/moved", {{"a.bin", "a"}});
  stdfs::rename(moved / "snapshots" / kDescribeRev, dir_ / "moved-snapshot");
  stdfs::create_directory_symlink(dir_ / "moved-snapshot", moved / "snapshots" / kDescribeRev);
  const std::pair<std::string, std::string> linked[] = {
      {"org/real", "model repository folder " + real.string()},
      {"org/self", "model repository folder " + (hub() / "models--org--self").string()},
      {"org/moved", "model org/moved revision " + kDescribeRev + ": snapshot folder " +
                        (moved / "snapshots" / kDescribeRev).string()},
  };
  for (const auto& [id, named] : linked) {
    EXPECT_TRUE(describe_error(describe_payload(id, kDescribeRev))
                    .starts_with(named + " is a symbolic link and is refused"))
        << describe_error(describe_payload(id, kDescribeRev));
  }

  EXPECT_EQ(describe_error(describe_payload("org/absent", kDescribeRev)),
            "model org/absent is not present in the primary cache: No such file or directory");
  // This comes last because it deletes the models made above along with the hub. The error is then
  // about the hub, even though org/other was there before.
  stdfs::remove_all(hub());
  EXPECT_EQ(describe_error(describe_payload("org/other", kDescribeRev)),
            "resolve primary model hub: No such file or directory");
}

// A hub an engine replaced with a link to a hub elsewhere on the host is not followed: what that
// hub holds is not described.
TEST_F(DescribeModelFilesTest, ALinkedHubIsNotFollowed) {
  make_model("org/model", {{"a.bin", "a"}});
  // The hub is moved complete and the link resolves, so following it would find the model and
  // succeed.
  stdfs::rename(hub(), dir_ / "host-hub");
  stdfs::create_directory_symlink(dir_ / "host-hub", hub());
  EXPECT_TRUE(describe_error(describe_payload("org/model", kDescribeRev))
                  .starts_with("resolve primary model hub: model hub " + hub().string() +
                               " is a symbolic link and is refused"))
      << describe_error(describe_payload("org/model", kDescribeRev));
}

// Engines can fill a snapshot with any number of files of long paths: a file list larger than an
// answer carries is refused with its size, never sent cut.
TEST_F(DescribeModelFilesTest, AFileListLargerThanAnAnswerCarriesIsRefused) {
  make_model("org/wide", {{"a.bin", "a"}, {"b.bin", "b"}, {std::string(200, 'c') + ".bin", "c"}});
  // Calls the handler directly because describe() doesn't pass a size limit.
  const auto run = [&](std::uint64_t max) {
    auto [task, out] = start(
        io_.get_executor(),
        describe_model_files(ctx_, bj::parse(describe_payload("org/wide", kDescribeRev)), max));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    return std::move(*out->value);
  };
  // Three 64-character digests and the 204-character path already make 396 bytes, and the field
  // names, punctuation and other values take the answer past 512.
  auto cut = run(512);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("model org/wide revision " + kDescribeRev +
                                             ": its file list takes "))
      << cut.error().text();
  EXPECT_TRUE(cut.error().text().ends_with("more than an answer carries (512)"))
      << cut.error().text();
  // The same three files fit under the regular limit, so the refusal above came from the size and
  // not from the long name.
  auto whole = run(kDescribeAnswerMaxBytes);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->as_object().at("files").as_array().size(), 3u);
}

TEST_F(DescribeModelFilesTest, ALinkInTheSnapshotLeavingTheRepositoryFailsTheListing) {
  const auto repo = make_model("org/leak", {{"a.bin", "a"}});
  dir_.write("secret.txt", "outside");
  // The target exists and is readable, so the listing fails because the link leaves the
  // repository. One such link fails the whole request, and the error has to name the file; it
  // isn't silently left out.
  stdfs::create_symlink(dir_ / "secret.txt", repo / "snapshots" / kDescribeRev / "secret.txt");
  auto reply = describe(describe_payload("org/leak", kDescribeRev));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text().find("secret.txt"), std::string::npos) << reply.error().text();
}

TEST_F(DescribeModelFilesTest, WaitsForTheModelsTargetLock) {
  make_model("org/locked", {{"a.bin", "a"}});
  // The lock is taken for the same storage kind and id that the request uses; a lock on another
  // model would not hold it back.
  auto target = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/locked");
  auto guard = target->try_lock();
  ASSERT_TRUE(guard);
  auto [task, out] =
      start(io_.get_executor(),
            describe_model_files(ctx_, bj::parse(describe_payload("org/locked", kDescribeRev))));
  // A stopped context would return from run_for at once, and the check that the task is still
  // waiting would then prove nothing.
  io_.context().restart();
  io_.context().run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(out->done);
  // Releasing the guard lets the same waiting task go on and succeed, so the wait delays the
  // request without failing it.
  guard.reset();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value && out->value->has_value());
}

// ---- the origin probe ----

class ProbeOriginTest : public DescribeModelFilesTest {
 protected:
  stdfs::path origin() const { return dir_ / "origin"; }
  // Replaces the whole manifest, so the cache disk has to be named again beside the origin.
  void use_origin(const stdfs::path& path) {
    dir_.write("manifest.json",
               R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                   (dir_ / "cache").string() + R"("}],"sharedOrigin":{"kind":"path","hostPath":")" +
                   path.string() + R"("}})");
  }
  // Returns the reply as compact text, so a comparison with it also fixes the order of the fields
  // and the absence of extra ones.
  std::string probe(std::string_view payload) {
    auto [task, out] = start(io_.get_executor(), probe_origin(ctx_, bj::parse(payload)));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    if (out->error) std::rethrow_exception(out->error);
    EXPECT_TRUE(out->value->has_value());
    return json::to_compact(**out->value);
  }
};

TEST_F(ProbeOriginTest, WithoutOriginOnlySaysSo) {
  EXPECT_EQ(probe(R"({"measure":true,"hfRepo":"org/m"})"), R"({"configured":false})");
}

TEST_F(ProbeOriginTest, UnreadableOriginReportsItsDetailAndNothingElse) {
  // This folder is never created. Both a rate and a repository are asked for, yet the two fields
  // stay null once the origin can't be read.
  use_origin(dir_ / "not-mounted");
  EXPECT_EQ(probe(R"({"measure":true,"hfRepo":"org/m"})"),
            R"({"configured":true,"ok":false,"detail":"shared origin not mounted at )" +
                (dir_ / "not-mounted").string() + R"(","origin":")" +
                (dir_ / "not-mounted").string() + R"(","readMbps":null,"repo":null})");
}

TEST_F(ProbeOriginTest, HostPathOriginMeasuresAndReportsTheRepository) {
  const auto repo = build_hf_repo_dir(origin(), "org/m");
  dir_.write(stdfs::relative(repo / "blobs/big", dir_.path()), std::string(3 << 20, 'b'));
  dir_.write(stdfs::relative(repo / "blobs/small", dir_.path()), "s");
  dir_.write(stdfs::relative(repo / "snapshots" / kDescribeRev / "w.bin", dir_.path()), "w");
  dir_.write(stdfs::relative(repo / "refs/main", dir_.path()), kDescribeRev);
  use_origin(origin());
  // The part shared by the unmeasured answers; each case below adds the remaining fields and the
  // closing brace.
  const std::string head =
      R"({"configured":true,"ok":true,"detail":null,"origin":")" + origin().string() + R"(",)";

  // The rate differs from run to run, so this reply is parsed and checked field by field, not
  // compared as text.
  auto measured = bj::parse(probe(R"({"measure":true,"hfRepo":"org/m"})")).as_object();
  ASSERT_TRUE(measured.at("readMbps").is_double()) << bj::serialize(measured);
  EXPECT_GT(measured.at("readMbps").as_double(), 0);
  EXPECT_EQ(measured.at("repo"),
            bj::parse(R"({"present":true,"revision":")" + kDescribeRev + R"("})"));

  struct Case {
    const char* payload;
    std::string tail;
  };
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  // The revision field reports what the origin's ref holds, while present says whether it matches
  // the request. An upper-case request therefore gets present false beside the lower-case id. An
  // array such as [true] asks for nothing here, unlike in describe_model_files, where arrays are
  // read by position.
  const Case cases[] = {
      // Not measured, no repository asked; wrong types count as absent.
      {R"({})", R"("readMbps":null,"repo":null})"},
      {R"([true])", R"("readMbps":null,"repo":null})"},
      {R"({"measure":"yes","hfRepo":7})", R"("readMbps":null,"repo":null})"},
      {R"({"hfRepo":"org/m","revision":"abcdef0123456789abcdef0123456789abcdef01"})",
       R"("readMbps":null,"repo":{"present":true,"revision":")" + kDescribeRev + R"("}})"},
      // The origin's revision is compared exactly.
      {R"({"hfRepo":"org/m","revision":"ABCDEF0123456789ABCDEF0123456789ABCDEF01"})",
       R"("readMbps":null,"repo":{"present":false,"revision":")" + kDescribeRev + R"("}})"},
      {R"({"hfRepo":"org/absent"})",
       R"("readMbps":null,"repo":{"present":false,"revision":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.payload), head + c.tail) << c.payload;
}

TEST_F(ProbeOriginTest, NothingToReadMeasuresNothing) {
  const auto repo = build_hf_repo_dir(origin(), "org/m");
  dir_.write(stdfs::relative(repo / "blobs/empty", dir_.path()), "");
  dir_.write(stdfs::relative(dir_ / "target", dir_.path()), std::string(4096, 't'));
  // The target holds 4096 bytes, so following the link would give a rate. Having no rate shows
  // that links are passed over just as empty blobs are.
  stdfs::create_symlink(dir_ / "target", repo / "blobs/link");
  EXPECT_EQ(measure_path_origin_read(origin()), std::nullopt);
  use_origin(origin());
  // The missing value from the direct call appears in the reply as a JSON null, not as a rate of
  // 0.
  EXPECT_EQ(bj::parse(probe(R"({"measure":true})")).at("readMbps"), nullptr);
  // Without any repository at all.
  EXPECT_EQ(measure_path_origin_read(dir_ / "nothing"), std::nullopt);
}

TEST(OriginReadRate, MegabytesPerSecondToTwoDecimals) {
  struct Case {
    std::uint64_t bytes;
    double seconds;
    double rate;
  };
  // Megabytes are decimal: 3145728 bytes in 0.5 s are 6291456 bytes per second, shown as 6.29.
  // With no elapsed time, 1000000 bytes over 1 µs give 1000000.0. One byte in a second comes out
  // as 0.0, so a rate of zero can still follow a real read.
  const Case cases[] = {
      {3'145'728, 0.5, 6.29},        {8'388'608, 2.0, 4.19},
      {1'000'000, 0.0, 1'000'000.0},  // elapsed time counts as at least 1 µs
      {125'000, 0.1, 1.25},          {1, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(origin_read_rate_mbps(c.bytes, c.seconds), c.rate)
        << c.bytes << "/" << c.seconds;
  }
}

}  // namespace
}  // namespace zorv::cache
