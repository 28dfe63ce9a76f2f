// Per-file plan runs and fetches against the Python file server with faults: peers with grants,
// upstream URLs, a host-path origin, renewal through the controller's answer, verification and
// publication.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "core/pending_requests.h"
#include "staging/chunked.h"
#include "staging/plan_run.h"
#include "support/download_server.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

constexpr std::string_view kPlanRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::uint64_t kPlanMiB = 1ull << 20;

std::string plan_file_sha256(const std::filesystem::path& path) {
  return crypto::hex(*crypto::sha256_file(path, 1 << 20));
}

class PlanRunTest : public ::testing::Test {
 protected:
  PlanRunTest() : server_(dir_ / "www") {}
  void SetUp() override { std::filesystem::create_directories(dir_ / "www"); }

  // A served file and its plan entry (sha256), without sources yet.
  ModelSourcePlanFile served(const std::string& rel, std::uint64_t size, std::uint64_t seed) {
    const auto name = std::to_string(seed) + ".bin";
    ::zorv::test::write_pattern_file(dir_ / "www" / name, size, seed);
    names_[rel] = name;
    ModelSourcePlanFile f;
    f.rel_path = rel;
    f.size_bytes = size;
    f.integrity = {ModelFileIntegrity::Algorithm::kSha256, plan_file_sha256(dir_ / "www" / name)};
    return f;
  }
  ModelSourceRef peer(std::string options, std::string grant, std::optional<std::string> node = {}) {
    // The peer's files are served under their relPath's name on the Python server.
    return {PeerSource{server_.base() + "/" + options, grant, std::move(node)}};
  }
  ModelSourceRef upstream(const ModelSourcePlanFile& f, std::string options) {
    return {UpstreamSource{server_.url(options, names_.at(f.rel_path))}};
  }
  // Links each relPath to its served file, so that a peer URL (baseUrl + relPath) finds it.
  void expose_for_peers(const ModelSourcePlanFile& f) {
    const auto link = dir_ / "www" / f.rel_path;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_hard_link(dir_ / "www" / names_.at(f.rel_path), link);
  }

  SourcePlanRun run_for(ModelSourcePlan plan) {
    SourcePlanRun run;
    run.model_id = "org/model";
    run.exact_revision = std::string(kPlanRevision);
    run.plan = std::move(plan);
    run.root = dir_.path();
    run.repo_dir = cache::build_hf_repo_dir(dir_.path(), "org/model");
    run.operation_id = "op-1";
    run.operation = std::make_shared<StageOperation>("org/model", cache::CacheStorageKind::kPrimary,
                                                     std::nullopt, 8);
    run.context = ctx_;
    return run;
  }

  // A file of the cache as a download's target below the cache root.
  DownloadTarget cache_target(const std::filesystem::path& file) {
    auto t = DownloadTarget::below(dir_.path(), file);
    EXPECT_TRUE(t) << t.error().message;
    return std::move(*t);
  }

  std::filesystem::path snapshot_file(const std::string& rel) {
    return cache::build_hf_repo_dir(dir_.path(), "org/model") / "snapshots" / std::string(kPlanRevision) / rel;
  }

  // Answers every grant refresh request with `grant`; counts them.
  void answer_refreshes_with(std::string grant) {
    refresh_answer_ = std::move(grant);
    controller_ = async::spawn(rt_.executor(), [](PlanRunTest* self) -> boost::asio::awaitable<void> {
      for (;;) {
        auto receiving = self->ctx_->events->receive();
        auto message = co_await std::move(receiving);
        if (!message) co_return;
        if (message->type != "worker:transfer_grant_refresh_request") continue;
        self->refreshes_.fetch_add(1);
        const std::string id(message->payload.as_object().at("requestId").as_string());
        grant_refresh_registry().complete(
            id, GrantRefreshReply{GrantRefreshReply::Grant{self->refresh_answer_}});
      }
    }(this));
  }

  ~PlanRunTest() override { controller_.abort(); }

  ::zorv::test::TempDir dir_;
  ::zorv::test::DownloadServer server_;
  async::Runtime rt_{4};
  std::shared_ptr<ModuleContext> ctx_ = ::zorv::test::module_context("node-a");
  std::map<std::string, std::string> names_;
  std::string refresh_answer_;
  std::atomic<int> refreshes_{0};
  async::TaskHandle controller_;
};

TEST_F(PlanRunTest, MixedPlanFromPeersIsVerifiedAndPublished) {
  auto small = served("config.json", 4096, 1);
  auto medium = served("weights/a-1.safetensors", 5 * kPlanMiB, 2);
  auto large = served("weights/b.safetensors", 70 * kPlanMiB, 3);
  ModelSourcePlan plan;
  for (auto* f : {&small, &medium, &large}) {
    expose_for_peers(*f);
    f->sources = {peer("auth=g1", "g1", "node-b")};
    plan.files.push_back(*f);
  }
  auto result = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "peer");
  for (const auto* f : {&small, &medium, &large}) {
    EXPECT_EQ(plan_file_sha256(snapshot_file(f->rel_path)), f->integrity.digest) << f->rel_path;
  }
  EXPECT_EQ(::zorv::test::read_file(cache::build_hf_repo_dir(dir_.path(), "org/model") / "refs" / "main"),
            kPlanRevision);
  // Nothing of the run stays in the scratch area, not even the repository's empty folder.
  const auto scratch = plan_staging_dir(dir_ / "hub", "org/model", kPlanRevision);
  EXPECT_FALSE(std::filesystem::exists(scratch.parent_path())) << scratch.parent_path();
  // The large file came in parts, the peer URL percent-encoded.
  int parts = 0;
  for (const auto& r : server_.requests()) {
    if (r.path == "/auth=g1/weights/b%2Esafetensors" && r.range != "-") ++parts;
    EXPECT_NE(r.path, "/auth=g1/weights/a-1.safetensors");
    EXPECT_EQ(r.auth, "Bearer g1");
  }
  EXPECT_EQ(parts, 4);

  // Everything present in an owned repository: nothing fetched, the ref written again, labelled
  // upstream.
  const auto repo = cache::build_hf_repo_dir(dir_.path(), "org/model");
  std::ofstream(cache::build_lock_marker_path(repo))
      << cache::ownership_marker_json("org/model", std::string(kPlanRevision), "node-a", "peer");
  std::filesystem::remove(repo / "refs" / "main");
  const auto before = server_.requests().size();
  auto again = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "upstream");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(::zorv::test::read_file(repo / "refs" / "main"), kPlanRevision);

  // An existing repository without the ownership marker is not written into.
  cache::remove_cache_lock_marker(repo);
  auto refused = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "refusing to write into a model cache not owned by GPU Zorvane");
  EXPECT_EQ(refused.error().tag(), ErrorReportTag::kStorageDisk);
}

TEST_F(PlanRunTest, WrongDigestFromThePeerFallsToTheNextSourceFromByteZero) {
  auto f = served("model.bin", 3 * kPlanMiB, 5);
  auto other = served("other.bin", 3 * kPlanMiB, 6);
  // The peer serves other bytes under this name.
  std::filesystem::create_hard_link(dir_ / "www" / names_.at(other.rel_path), dir_ / "www" / "model.bin");
  f.sources = {peer("ok", "g1"), upstream(f, "ok")};
  ModelSourcePlan plan;
  plan.files = {f};
  auto result = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "upstream");
  EXPECT_EQ(plan_file_sha256(snapshot_file("model.bin")), f.integrity.digest);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "-");  // the upstream fetch began again from byte 0
}

TEST_F(PlanRunTest, RejectedGrantIsRenewedOnceThroughTheController) {
  auto a = served("a.bin", 2 * kPlanMiB, 7);
  auto b = served("b.bin", 2 * kPlanMiB, 8);
  ModelSourcePlan plan;
  for (auto* f : {&a, &b}) {
    expose_for_peers(*f);
    f->sources = {peer("auth=fresh", "stale", "node-b")};
    plan.files.push_back(*f);
  }
  answer_refreshes_with("fresh");
  auto result = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "peer");
  EXPECT_EQ(refreshes_.load(), 1);  // one token, one renewal for both files
  EXPECT_EQ(plan_file_sha256(snapshot_file("b.bin")), b.integrity.digest);
}

TEST_F(PlanRunTest, FailuresOfEverySourceAreListedInOrder) {
  auto f = served("m.bin", 1024, 9);
  expose_for_peers(f);
  // Plain 401 without a shared grant (no node id), then an extra source of the operation, then
  // upstream answering 500.
  f.sources = {peer("auth=other", "g1"), upstream(f, "status=500")};
  ModelSourcePlan plan;
  plan.files = {f};
  auto run = run_for(plan);
  run.operation->extra_sources.push_back({PeerSource{server_.base() + "/status=503", "g2", std::nullopt}});
  auto result = rt_.block_on(stage_source_plan(std::move(run)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "all assigned sources failed for m.bin (peer: peer transfer grant rejected; peer: "
            "source returned HTTP 503; upstream: source returned HTTP 500)");
  EXPECT_EQ(result.error().tag(), ErrorReportTag::kModelTransfer);
  EXPECT_FALSE(std::filesystem::exists(snapshot_file("m.bin")));
}

// A write the cache's disk refuses is no fault of the source: the plan ends at once, without
// trying the next source, with what the operator needs to make room; the partial file stays and
// the next run resumes it.
TEST_F(PlanRunTest, ALocalWriteFailureEndsThePlanWithoutTryingTheNextSource) {
  auto f = served("w2.bin", 3 * kPlanMiB, 11);
  expose_for_peers(f);
  f.sources = {peer("ok", "g1"), upstream(f, "ok")};
  ModelSourcePlan plan;
  plan.files = {f};
  const std::uint64_t limit = kPlanMiB + 4096;
  std::expected<std::string, PlannedFileError> failed;
  {
    // Writes past the process's file size limit fail (EFBIG), as a full disk's do (ENOSPC).
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old;
    capped.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    failed = rt_.block_on(stage_source_plan(run_for(plan)));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(failed);
  const auto partial = plan_staging_dir(dir_ / "hub", "org/model", kPlanRevision) / "w2.bin";
  ASSERT_TRUE(std::filesystem::exists(partial));
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_LE(kept, limit);
  const std::string text = failed.error().display();
  EXPECT_TRUE(text.starts_with("write partial file: File too large (" + partial.string() +
                               "); the models cache \"" + dir_.path().string() + "\" has "))
      << text;
  EXPECT_NE(text.find(" free and this model still needs " + std::to_string(3 * kPlanMiB - kept) +
                      " bytes ("),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("; the partial files are kept to resume from")) << text;
  EXPECT_EQ(failed.error().tag(), ErrorReportTag::kStorageDisk);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);  // the upstream source was never asked
  EXPECT_EQ(seen[0].path, "/ok/w2%2Ebin");

  auto result = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(plan_file_sha256(snapshot_file("w2.bin")), f.integrity.digest);
  EXPECT_EQ(server_.requests().back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(PlanRunTest, AtMostThreeFilesAtOnce) {
  ModelSourcePlan plan;
  for (int i = 0; i < 6; ++i) {
    auto f = served("f" + std::to_string(i), 1000 + i, 20 + i);
    f.sources = {upstream(f, "delay=300")};
    plan.files.push_back(f);
  }
  auto result = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(server_.max_inflight(), 3);
}

TEST_F(PlanRunTest, HostOriginCopyRestartsAHoleyPartialAndNeverTrustsItsLength) {
  auto f = served("w.bin", 3 * kPlanMiB, 30);
  const auto origin_root = dir_ / "origin";
  const std::string origin_rev = "fedcba9876543210fedcba9876543210fedcba98";
  const auto origin_file = cache::build_hf_repo_dir(origin_root, "org/model") / "snapshots" /
                           origin_rev / "w.bin";
  std::filesystem::create_directories(origin_file.parent_path());
  std::filesystem::copy_file(dir_ / "www" / names_.at("w.bin"), origin_file);

  // What an interrupted ranged download leaves: a preallocated file of the planned length (zeros
  // where parts had not arrived) and its sidecar.
  const auto staged = plan_staging_dir(dir_ / "hub", "org/model", kPlanRevision) / "w.bin";
  std::filesystem::create_directories(staged.parent_path());
  std::ofstream(staged).close();
  std::filesystem::resize_file(staged, f.size_bytes);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, f.size_bytes}};
  std::vector<std::atomic<std::uint64_t>> done(1);
  done[0] = 1024;
  ASSERT_TRUE(save_download_sidecar(cache_target(staged), f.size_bytes, ranges, done));

  f.sources = {ModelSourceRef{OriginSource{}}};
  ModelSourcePlan plan;
  plan.files = {f};
  auto run = run_for(plan);
  run.origin = FetchOrigin{origin_root, origin_rev};
  auto result = rt_.block_on(stage_source_plan(std::move(run)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "origin");
  EXPECT_EQ(plan_file_sha256(snapshot_file("w.bin")), f.integrity.digest);

  // Without an origin the source fails at once.
  auto g = served("x.bin", 10, 31);
  g.sources = {ModelSourceRef{OriginSource{}}};
  ModelSourcePlan none;
  none.files = {g};
  auto unavailable = rt_.block_on(stage_source_plan(run_for(none)));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(),
            "all assigned sources failed for x.bin (origin: shared origin is unavailable)");
  EXPECT_EQ(unavailable.error().tag(), ErrorReportTag::kStorageOrigin);
}

// A host-path origin is a tree that other nodes' engines write: its snapshot's links into the
// repository's blobs are followed by the worker, a link that leaves the repository is refused
// without the host file behind it being read, and a FIFO in a snapshot is refused without being
// opened. Links and FIFOs planted in the staging area are replaced, never written through.
TEST_F(PlanRunTest, HostOriginLinksStayInTheRepositoryAndStagingPlantsAreReplaced) {
  const auto origin_root = dir_ / "origin";
  const std::string origin_rev = "fedcba9876543210fedcba9876543210fedcba98";
  const auto origin_repo = cache::build_hf_repo_dir(origin_root, "org/model");
  const auto snapshot = origin_repo / "snapshots" / origin_rev;
  std::filesystem::create_directories(snapshot / "sub");
  std::filesystem::create_directories(origin_repo / "blobs");
  ::zorv::test::TempDir host;
  const auto host_secret = host.write("secret.bin", "not for the cache");
  const auto host_existing = host.write("existing.txt", "eighteen bytes ok\n");
  const auto host_missing = host.path() / "created-through-a-link";

  // Files the origin holds as its blobs behind relative snapshot links, as the hub lays them out.
  auto blob_backed = [&](const std::string& rel, std::uint64_t size, std::uint64_t seed) {
    auto f = served(rel, size, seed);
    std::filesystem::copy_file(dir_ / "www" / names_.at(rel),
                               origin_repo / "blobs" / names_.at(rel));
    const std::string up = rel.find('/') == std::string::npos ? "../../" : "../../../";
    std::filesystem::create_symlink(up + "blobs/" + names_.at(rel), snapshot / rel);
    f.sources = {ModelSourceRef{OriginSource{}}};
    return f;
  };
  auto top = blob_backed("config.json", 242, 60);
  auto nested = blob_backed("sub/w.bin", 2 * kPlanMiB + 5, 61);
  auto resumed = blob_backed("tokenizer.json", 300, 62);

  // Staging-area plants an engine could make before the run.
  const auto staging = plan_staging_dir(dir_ / "hub", "org/model", kPlanRevision);
  std::filesystem::create_directories(staging / "sub");
  std::filesystem::create_symlink(host_missing, staging / "config.json");
  ASSERT_EQ(::mkfifo((staging / "sub" / "w.bin").c_str(), 0644), 0);
  std::filesystem::create_symlink(host_existing, download_sidecar_path(staging / "sub" / "w.bin"));
  // The worker's own partial file of the third is resumed from its length.
  {
    const auto src = ::zorv::test::read_file(dir_ / "www" / names_.at("tokenizer.json"));
    std::ofstream(staging / "tokenizer.json", std::ios::binary) << src.substr(0, 100);
  }

  ModelSourcePlan plan;
  plan.files = {top, nested, resumed};
  auto run = run_for(plan);
  run.origin = FetchOrigin{origin_root, origin_rev};
  auto result = rt_.block_on(stage_source_plan(std::move(run)));
  ASSERT_TRUE(result) << result.error().display();
  for (const auto* f : {&top, &nested, &resumed}) {
    EXPECT_EQ(plan_file_sha256(snapshot_file(f->rel_path)), f->integrity.digest) << f->rel_path;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host_missing)));
  EXPECT_EQ(::zorv::test::read_file(host_existing), "eighteen bytes ok\n");

  // Snapshot entries that leave the repository, or are no regular file, deliver nothing.
  struct Case {
    std::string rel;
    std::function<void(const std::filesystem::path&)> make;
    std::string failure;
  };
  const Case cases[] = {
      {"abs.bin",
       [&](const std::filesystem::path& at) { std::filesystem::create_symlink(host_secret, at); },
       "read origin file: "},
      {"up.bin",
       [&](const std::filesystem::path& at) {
         std::filesystem::create_symlink("../../../../../" + host_secret.filename().string(), at);
       },
       "read origin file: "},
      {"fifo.bin",
       [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "origin file size differs from the plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    c.make(snapshot / c.rel);
    ModelSourcePlanFile f;
    f.rel_path = c.rel;
    f.size_bytes = 17;
    f.integrity = {ModelFileIntegrity::Algorithm::kSha256, std::string(64, '0')};
    f.sources = {ModelSourceRef{OriginSource{}}};
    ModelSourcePlan one;
    one.files = {f};
    auto bad = run_for(one);
    bad.origin = FetchOrigin{origin_root, origin_rev};
    auto failed = rt_.block_on(stage_source_plan(std::move(bad)));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("origin: " + c.failure), std::string::npos)
        << failed.error().display();
    // Nothing was opened for it in the staging area.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staging / c.rel)));
  }
}

// The staging area's folder for the model replaced by a link to a host folder: the run fails with
// an error that names the link, and nothing is written behind it.
TEST_F(PlanRunTest, ALinkedStagingFolderFailsTheRunAndNothingIsWrittenBehindIt) {
  auto f = served("config.json", 242, 70);
  expose_for_peers(f);
  f.sources = {peer("ok", "g1")};
  ::zorv::test::TempDir host;
  std::filesystem::create_directories(host.path() / std::string(kPlanRevision));
  const auto scratch = plan_staging_dir(dir_ / "hub", "org/model", kPlanRevision).parent_path();
  std::filesystem::create_directories(scratch.parent_path());
  std::filesystem::create_directory_symlink(host.path(), scratch);
  ModelSourcePlan plan;
  plan.files = {f};
  auto failed = rt_.block_on(stage_source_plan(run_for(plan)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("create per-file staging directory: "))
      << failed.error().display();
  EXPECT_NE(failed.error().display().find("a symbolic link is in the way"), std::string::npos);
  EXPECT_EQ(failed.error().tag(), ErrorReportTag::kStorageDisk);
  EXPECT_TRUE(std::filesystem::is_empty(host.path() / std::string(kPlanRevision)));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PlanRunTest, NfsOriginFilesReadWholeOrStripedAndMissingOnesReported) {
  ::zorv::test::require_nfs_ganesha();
  ::zorv::test::NfsExportDir exported;
  const std::string origin_rev = "fedcba9876543210fedcba9876543210fedcba98";
  auto small = served("config.json", 300 * 1024 + 7, 50);
  auto large = served("w/model.safetensors", 12 * kPlanMiB + 3, 51);
  for (const auto* f : {&small, &large}) {
    const auto on_export = cache::build_hf_repo_dir(exported.path(), "org/model") / "snapshots" /
                           origin_rev / f->rel_path;
    std::filesystem::create_directories(on_export.parent_path());
    std::filesystem::copy_file(dir_ / "www" / names_.at(f->rel_path), on_export);
  }
  // A holey partial of the large file from an interrupted ranged download.
  const auto staged = plan_staging_dir(dir_ / "hub", "org/model", kPlanRevision) / large.rel_path;
  std::filesystem::create_directories(staged.parent_path());
  std::ofstream(staged).close();
  std::filesystem::resize_file(staged, large.size_bytes);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, large.size_bytes}};
  std::vector<std::atomic<std::uint64_t>> done(1);
  ASSERT_TRUE(save_download_sidecar(cache_target(staged), large.size_bytes, ranges, done));

  ModelSourcePlan plan;
  for (auto* f : {&small, &large}) {
    f->sources = {ModelSourceRef{OriginSource{}}};
    plan.files.push_back(*f);
  }
  auto run = run_for(plan);
  run.origin = FetchOrigin{::zorv::test::nfs_test_config("export", exported.name()), origin_rev};
  auto result = rt_.block_on(stage_source_plan(std::move(run)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "origin");
  EXPECT_EQ(plan_file_sha256(snapshot_file(small.rel_path)), small.integrity.digest);
  EXPECT_EQ(plan_file_sha256(snapshot_file(large.rel_path)), large.integrity.digest);

  auto missing = served("absent.bin", 10, 52);
  missing.sources = {ModelSourceRef{OriginSource{}}};
  ModelSourcePlan absent;
  absent.files = {missing};
  auto again = run_for(absent);
  again.origin = FetchOrigin{::zorv::test::nfs_test_config("export", exported.name()), origin_rev};
  auto failed = rt_.block_on(stage_source_plan(std::move(again)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "all assigned sources failed for absent.bin (origin: nfs origin: file absent.bin not "
            "found)");
  EXPECT_EQ(failed.error().tag(), ErrorReportTag::kStorageOrigin);
}

TEST_F(PlanRunTest, EmptyFilesAreStagedFromEverySourceKind) {
  ::zorv::test::require_nfs_ganesha();
  ::zorv::test::NfsExportDir exported;
  const std::string origin_rev = "fedcba9876543210fedcba9876543210fedcba98";
  const auto host_origin = dir_ / "origin";
  struct Case {
    std::string label;
    std::function<ModelSourceRef(const ModelSourcePlanFile&)> source;
    std::optional<FetchOrigin> origin;
  } cases[] = {
      {"peer",
       [&](const auto& f) {
         expose_for_peers(f);
         return peer("auth=g1", "g1");
       },
       {}},
      {"upstream", [&](const auto& f) { return upstream(f, "ok"); }, {}},
      {"origin", [](const auto&) { return ModelSourceRef{OriginSource{}}; },
       FetchOrigin{host_origin, origin_rev}},
      {"origin", [](const auto&) { return ModelSourceRef{OriginSource{}}; },
       FetchOrigin{::zorv::test::nfs_test_config("export", exported.name()), origin_rev}},
  };
  int seed = 60;
  for (auto& c : cases) {
    std::filesystem::remove_all(cache::build_hf_repo_dir(dir_.path(), "org/model"));
    auto f = served("sub/empty-" + std::to_string(seed) + ".txt", 0, seed);
    ++seed;
    for (const auto& root : {host_origin, exported.path()}) {
      const auto on_origin =
          cache::build_hf_repo_dir(root, "org/model") / "snapshots" / origin_rev / f.rel_path;
      std::filesystem::create_directories(on_origin.parent_path());
      std::ofstream(on_origin).close();
    }
    f.sources = {c.source(f)};
    ModelSourcePlan plan;
    plan.files = {f};
    auto run = run_for(plan);
    run.origin = c.origin;
    auto result = rt_.block_on(stage_source_plan(std::move(run)));
    // The plan's label follows the bytes each kind delivered: none here, so it says nothing.
    ASSERT_TRUE(result) << c.label << ": " << result.error().display();
    EXPECT_TRUE(std::filesystem::is_regular_file(snapshot_file(f.rel_path))) << c.label;
    EXPECT_EQ(std::filesystem::file_size(snapshot_file(f.rel_path)), 0u) << c.label;
  }
}

TEST_F(PlanRunTest, PlanWithoutRevisionWritesNothing) {
  auto f = served("m.bin", 10, 40);
  f.sources = {upstream(f, "ok")};
  ModelSourcePlan plan;
  plan.files = {f};
  auto run = run_for(plan);
  run.exact_revision.reset();
  auto result = rt_.block_on(stage_source_plan(std::move(run)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "a per-file source plan requires an exact model revision");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hub"));
  auto sent = ctx_->events->try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, "worker:activity");
}

}  // namespace
}  // namespace zorv::staging
