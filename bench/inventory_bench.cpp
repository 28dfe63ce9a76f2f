// Cache inventory build time over a synthetic hub of 500 repositories with 50 files each (links
// into blobs, a few GGUF shards), alone and with a shared origin of 512 repositories: a host-path
// origin, and the test services' NFS export when it answers (ZORV_BENCH_NFS=0 skips it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

#include "cache/inventory.h"

namespace {

namespace stdfs = std::filesystem;

// Builds hub trees on disk, points a NodeCachePaths at them and times complete inventory builds.
// The build hands nothing back to its caller: each benchmark reads the outcome through
// read_models_inventory once its loop ends, so the counters describe the last build. Tree creation
// comes before the loop and is not timed. The directory objects must outlive the loop, since their
// destructors delete the trees being scanned.
constexpr int kBenchRepos = 500;
constexpr int kBenchFiles = 50;
const std::string kBenchRevision = "0123456789abcdef0123456789abcdef01234567";

// Owns a uniquely named directory under a base the caller picks, because the NFS benchmark needs
// one tree inside the export and another in local temporary space.
class InventoryBenchDir {
 public:
  explicit InventoryBenchDir(const stdfs::path& base) {
    std::string tmpl = (base / "zorv-bench-inventory-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~InventoryBenchDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

stdfs::path bench_tmp() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return base && *base ? base : "/tmp";
}

void write_small(const stdfs::path& p, const std::string& content) {
  // The temporary stream closes at the end of this statement, so writing the 25,000 blobs of the
  // primary hub never piles up open descriptors.
  std::ofstream(p, std::ios::binary) << content;
}

// `repos` complete repositories of `files` files each under <root>/hub.
void make_bench_hub(const stdfs::path& root, int repos, int files, const std::string& prefix) {
  for (int r = 0; r < repos; ++r) {
    const auto repo = root / "hub" / fmt::format("models--{}--model-{:04}", prefix, r);
    const auto snap = repo / "snapshots" / kBenchRevision;
    stdfs::create_directories(snap / "sub");
    stdfs::create_directories(repo / "blobs");
    stdfs::create_directories(repo / "refs");
    // The ref holds the revision that names the snapshot directory, which ties main to that
    // snapshot.
    write_small(repo / "refs/main", kBenchRevision);
    for (int f = 0; f < files; ++f) {
      const std::string blob = fmt::format("blob{:03}", f);
      // Sizes differ by index: with 50 files they run from 64 to 113 bytes.
      write_small(repo / "blobs" / blob, std::string(64 + f, 'x'));
      // Files 0 to 3 become shards 00001 to 00004 of one set, 4 to 24 go under sub, and the rest
      // are JSON names at the top. With 10 files that gives four shards, six files under sub and
      // no JSON.
      const std::string name = f < 4 ? fmt::format("m-Q4_K_M-{:05}-of-00004.gguf", f + 1)
                               : f < 25 ? fmt::format("sub/file{:03}.bin", f)
                                        : fmt::format("file{:03}.json", f);
      // A relative link resolves from its own directory: two levels up from the snapshot reaches
      // the repository, and links inside sub need a third.
      stdfs::create_symlink((f >= 4 && f < 25 ? "../../../blobs/" : "../../blobs/") + blob,
                            snap / name);
    }
  }
}

void run_build(const zorv::NodeCachePaths& paths) {
  // co_spawn only queues the build; run drives it and returns when no work is left. A fresh
  // context per call avoids having to restart one that has stopped.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, zorv::cache::build_cache_inventory(paths), boost::asio::detached);
  io.run();
}

void BM_InventoryLocalHub(benchmark::State& state) {
  InventoryBenchDir dir(bench_tmp());
  make_bench_hub(dir.path() / "primary", kBenchRepos, kBenchFiles, "org");
  zorv::NodeCachePaths paths;
  // The path is the parent of hub, not hub itself.
  paths.primary.host_path = dir.path() / "primary";
  for (auto _ : state) run_build(paths);
  const auto inv = zorv::cache::read_models_inventory();
  if (inv.entries.size() != kBenchRepos) state.SkipWithError("unexpected entry count");
  state.counters["entries"] = static_cast<double>(inv.entries.size());
}
BENCHMARK(BM_InventoryLocalHub)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InventoryWithPathOrigin(benchmark::State& state) {
  InventoryBenchDir dir(bench_tmp());
  make_bench_hub(dir.path() / "primary", kBenchRepos, kBenchFiles, "org");
  // The different prefix keeps these repository names distinct from the primary's, so none of the
  // 512 coincides with a local one.
  make_bench_hub(dir.path() / "origin", 512, 10, "shared");
  zorv::NodeCachePaths paths;
  paths.primary.host_path = dir.path() / "primary";
  paths.shared_origin = zorv::ResolvedSharedOrigin{dir.path() / "origin"};
  for (auto _ : state) run_build(paths);
  const auto inv = zorv::cache::read_models_inventory();
  state.counters["entries"] = static_cast<double>(inv.entries.size());
  state.counters["truncated"] = inv.truncated ? 1 : 0;
}
BENCHMARK(BM_InventoryWithPathOrigin)->Unit(benchmark::kMillisecond)->UseRealTime();

// The NFS origin: the listing is walked afresh every iteration (the 60 s listing cache is
// emptied), and once more with the cache kept.
void BM_InventoryWithNfsOrigin(benchmark::State& state) {
  const char* enabled = std::getenv("ZORV_BENCH_NFS");
  if (enabled && std::string(enabled) == "0") {
    state.SkipWithError("ZORV_BENCH_NFS=0");
    return;
  }
  const char* svc = std::getenv("ZORV_SVC_DIR");
  const stdfs::path export_dir = stdfs::path(svc && *svc ? svc : "/tmp/zorv-test-services") / "export";
  if (!stdfs::is_directory(export_dir)) {
    state.SkipWithError("the test services' NFS export is not there");
    return;
  }
  InventoryBenchDir local(bench_tmp());
  make_bench_hub(local.path() / "primary", kBenchRepos, kBenchFiles, "org");
  // Created inside the export, so the directory's last name alone serves as the subpath below.
  InventoryBenchDir origin(export_dir);
  make_bench_hub(origin.path(), 512, 10, "shared");
  zorv::NodeCachePaths paths;
  paths.primary.host_path = local.path() / "primary";
  zorv::ResolvedNfsOrigin nfs;
  nfs.host = "127.0.0.1";
  nfs.export_path = export_dir.string();
  nfs.subpath = origin.path().filename().string();
  nfs.nfs_port = 2049;
  nfs.mount_port = 20048;
  paths.shared_origin = zorv::ResolvedSharedOrigin{nfs};
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    // For argument 0 the clearing happens inside the timed loop, so its own cost is part of the
    // figure.
    if (!cached) zorv::cache::clear_shared_inventory_cache();
    run_build(paths);
  }
  const auto inv = zorv::cache::read_models_inventory();
  // The local hub alone yields 500 entries, so reaching 512 takes entries from the origin.
  if (inv.entries.size() != 512) state.SkipWithError("the NFS origin was not listed");
  state.counters["entries"] = static_cast<double>(inv.entries.size());
  state.counters["truncated"] = inv.truncated ? 1 : 0;
}
BENCHMARK(BM_InventoryWithNfsOrigin)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("cached")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
