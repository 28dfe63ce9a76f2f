// The staging module's abort cases (abort_cases.h): a primary cache with an owned, an unowned and
// a GGUF model, a shared origin on a mounted path holding a model, and a small hub (the download
// server) that serves the file a source plan names. Every run starts from the same tree.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cache/hub_layout.h"
#include "cache/stage_operation.h"
#include "common/crypto/crypto.h"
#include "support/download_server.h"
#include "support/test_support.h"
#include "traffic/traffic_gate.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

// Names the snapshot directory, fills refs/main and goes into the payloads; these have to agree
// for a command to find the model.
constexpr std::string_view kAbortRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::uint64_t kAbortHubFileBytes = 1u << 20;

// Makes the missing parents and replaces an existing file, so it can be used again on the same
// tree.
void write_abort_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Supplies the payload and the starting state for each staging command. The served file and its
// digest are made once in the constructor, while the cache, the origin and the manifest are
// rebuilt in prepare, because the runs change them.
class StagingAbortCases final : public AbortCases {
 public:
  // The initialisers run in the order the members are declared: served_ must exist with its file
  // before hub_ is built on it. The digest is taken from the file as written, so the source plan
  // agrees with what the hub sends.
  explicit StagingAbortCases(const stdfs::path& dir)
      : dir_(dir), served_(prepare_served(dir)), hub_(served_) {
    const auto file = served_ / "weights.bin";
    const std::string bytes = read_file(file);
    crypto::Sha256 sha;
    sha.update(bytes);
    digest_ = crypto::hex(sha.finish());
  }

  // Clears the operations and the traffic pressure first, as both are held in the process and
  // would carry over from an earlier run. Then it rebuilds the tree and points the context at it.
  // A command it has no case for gives nullopt.
  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    staging::clear_stage_operations_for_tests();
    traffic::reset_inference_pressure_for_tests();
    rebuild_tree();
    ctx.manifest_path = dir_ / "manifest.json";
    ctx.runtime_dir = dir_;
    auto jobs = [](std::string payload) -> std::optional<AbortCase> {
      return AbortCase{std::move(payload), std::nullopt, std::nullopt};
    };
    // Like jobs, but the last member holds the reason why the command is done at once, with no
    // longer work to interrupt.
    auto at_once = [](std::string payload, std::string why) -> std::optional<AbortCase> {
      return AbortCase{std::move(payload), std::nullopt, std::move(why)};
    };
    if (command == "cmd:stage_resources") {
      // The size and digest in the plan are those of the file the hub serves. org/fresh is not in
      // the rebuilt tree, so there is really something to download.
      return jobs(
          R"({"model":{"hfRepo":"org/fresh","source":"hf","downloadable":true,"revision":")" +
          std::string(kAbortRevision) +
          R"("},"sourcePlan":{"files":[{"relPath":"weights.bin","sizeBytes":)" +
          std::to_string(kAbortHubFileBytes) + R"(,"integrity":{"algorithm":"sha256","digest":")" +
          digest_ + R"("},"sources":[{"kind":"upstream","url":")" + hub_.url("ok", "weights.bin") +
          R"("}]}]},"targetStorage":"primary","operationId":"op-abort","maxConnections":1})");
    }
    if (command == "cmd:cancel_stage_resources") {
      // No operation called op-gone can exist, since prepare has just cleared them; what remains
      // is the purge of org/owned, which is on disk.
      return jobs(
          R"({"operationId":"op-gone","targetStorage":"primary","purge":true,"repoId":"org/owned"})");
    }
    if (command == "cmd:list_stage_operations") {
      return at_once("{}", "it lists the operations held in memory");
    }
    if (command == "cmd:update_stage_limits") {
      return at_once(R"({"operationId":"op-gone","maxBytesPerSecond":1000,"maxConnections":2})",
                     "it sets the limits of an operation held in memory");
    }
    if (command == "cmd:update_inference_pressure") {
      return at_once(R"({"active":true,"mode":"strict"})", "it sets the traffic gate's pressure");
    }
    if (command == "cmd:launch_recipe") {
      return at_once("{}", "not built yet: it answers \"not implemented\"");
    }
    if (command == "cmd:refresh_cache_status") return jobs("{}");
    if (command == "cmd:describe_model_files") {
      return jobs(R"({"hfRepo":"org/owned","revision":")" + std::string(kAbortRevision) + R"("})");
    }
    if (command == "cmd:probe_origin") return jobs(R"({"measure":true,"hfRepo":"org/shared"})");
    if (command == "cmd:scan_model_caches") return jobs("{}");
    if (command == "cmd:list_unowned_models") return jobs("{}");
    if (command == "cmd:delete_unowned_model") {
      // The path is built with hub(), the same function rebuild_tree uses, so it names the model
      // without the marker.
      return jobs(R"({"path":")" + (hub() / "models--org--unowned").string() + R"("})");
    }
    if (command == "cmd:delete_cached_model") return jobs(R"({"repoId":"org/owned"})");
    if (command == "cmd:delete_cached_model_files") {
      // Q4_K_M is the part of the file name that write_repo gives its model file; the two have to
      // match.
      return jobs(R"({"repoId":"org/owned","groupKey":"Q4_K_M"})");
    }
    if (command == "cmd:delete_origin_model") return jobs(R"({"repoId":"org/shared"})");
    if (command == "cmd:evict_stale") return jobs(R"({"modelsOlderThanDays":1})");
    if (command == "cmd:seed_model_to_origin") return jobs(R"({"hfRepo":"org/owned"})");
    if (command == "cmd:pull_inventory") {
      return at_once(R"({"kinds":["models","cache"]})", "it answers from the inventory in memory");
    }
    return std::nullopt;
  }

 private:
  // Static, because it runs among the initialisers, when the object is not yet complete. The
  // served directory lies outside the two trees that rebuild_tree removes, so the file and its
  // digest stay valid for all runs.
  static stdfs::path prepare_served(const stdfs::path& dir) {
    const auto served = dir / "served";
    stdfs::create_directories(served);
    write_pattern_file(served / "weights.bin", kAbortHubFileBytes, 7);
    return served;
  }

  stdfs::path hub() const { return dir_ / "disk" / "hub"; }

  // Lays out one hub repository: refs/main holds the revision, which names the snapshot directory
  // with the files. Owned and unowned models differ in nothing but the marker file.
  static void write_repo(const stdfs::path& repo, bool owned) {
    const auto snapshot = repo / "snapshots" / std::string(kAbortRevision);
    stdfs::create_directories(snapshot);
    stdfs::create_directories(repo / "refs");
    write_abort_file(repo / "refs" / "main", std::string(kAbortRevision));
    write_abort_file(snapshot / "config.json", "{}");
    write_abort_file(snapshot / "model-Q4_K_M.gguf", std::string(64 * 1024, 'g'));
    if (owned) write_abort_file(cache::build_lock_marker_path(repo), "{}");
  }

  // The same tree for every run: whatever an earlier run deleted, staged or left half done.
  void rebuild_tree() {
    std::error_code ignored;
    // The error is ignored because on the first run there is nothing to remove.
    stdfs::remove_all(dir_ / "disk", ignored);
    stdfs::remove_all(dir_ / "origin", ignored);
    write_repo(hub() / "models--org--owned", true);
    write_repo(hub() / "models--org--unowned", false);
    write_repo(dir_ / "origin" / "hub" / "models--org--shared", true);
    // The manifest is written anew as well. It names the parents, disk and origin, and the models
    // lie in a hub directory below each, as in hub() and the origin path above.
    write_abort_file(dir_ / "manifest.json",
                     R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                         (dir_ / "disk").string() +
                         R"("}],"sharedOrigin":{"kind":"path","hostPath":")" +
                         (dir_ / "origin").string() + R"("}})");
  }

  stdfs::path dir_;
  // Keep served_ ahead of hub_: the server is constructed from this path.
  stdfs::path served_;
  DownloadServer hub_;
  std::string digest_;
  // The workload census is taken in process: no Docker needed.
  ScopedEnv process_runtime_{"ZORV_ENGINE_RUNTIME", "process"};
};

// The initialiser of this constant does the registering, before main runs; the value itself is not
// used. The lambda builds the cases later, when a directory for them is known.
[[maybe_unused]] const bool kStagingAbortCases = register_abort_cases(
    "staging", [](const stdfs::path& dir) { return std::make_unique<StagingAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
