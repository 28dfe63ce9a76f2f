// What an import does to the disk, seen by strace around a scenario run in a child of this test
// binary: every sync happens before the markers and the publishing rename, a move or a link
// writes no model data, and a failed restore of a moved folder keeps the staging folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "import/hub_import.h"
#include "import/import_staging.h"
#include "import/private_import.h"
#include "support/module_context.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"
#include "unit/import/import_test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kScenarioDirEnv = "ZORV_IMPORT_SCENARIO_DIR";

// The scenario's folder, given by the parent test.
stdfs::path traced_scenario_dir() {
  const char* dir = std::getenv(kScenarioDirEnv);
  if (dir == nullptr) throw std::runtime_error("scenarios run only under their strace test");
  return dir;
}

// The lines of an strace -f output file, each call whole: a call that another thread interrupted
// is split into "PID call(args <unfinished ...>" and "PID <... call resumed>rest"; the two are
// joined where the call finished, as that is when its effect (a flush) is known to be done.
std::vector<std::string> read_trace(const stdfs::path& trace) {
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  constexpr std::string_view kResumed = " resumed>";
  std::vector<std::string> lines;
  std::map<std::string, std::string> pending;  // pid -> the call's first half
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    if (line.ends_with(kUnfinished)) {
      pending[pid] = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    const auto resumed = line.find(kResumed);
    if (line.find(" <... ") != std::string::npos && resumed != std::string::npos) {
      const auto first = pending.find(pid);
      EXPECT_NE(first, pending.end()) << "resumed call without its start: " << line;
      if (first == pending.end()) continue;
      lines.push_back(first->second + line.substr(resumed + kResumed.size()));
      pending.erase(first);
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// Runs ImportScenario.DISABLED_<name> of this binary under strace with `options`; the trace's
// lines. The scenario's own checks must pass.
std::vector<std::string> trace_scenario(const std::string& name, const stdfs::path& dir,
                                        const std::vector<std::string>& options) {
  const auto self = stdfs::read_symlink("/proc/self/exe");
  const auto trace = dir / "trace";
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-y", "-qq", "-s", "4096", "-o",
                                   trace.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {self.string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=ImportScenario.DISABLED_" + name});
  // LeakSanitizer cannot stop the world under a tracer.
  const auto run = zorv::test::run_process(
      argv, {{kScenarioDirEnv, dir.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return read_trace(trace);
}

// The path strace -y shows for the descriptor of a call like "fsync(5</a/b>) = 0".
std::optional<std::string> traced_fd_path(const std::string& line) {
  const auto open = line.find('<');
  const auto close = line.find(">)");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// Index of the first line holding every one of `parts`; npos when none.
std::size_t first_trace_line(const std::vector<std::string>& lines,
                             std::initializer_list<std::string> parts) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

// Index of the first rename (by path, or relative to a folder's descriptor as the walk does it)
// whose new name is `name` in the folder `dir`; npos when none.
std::size_t first_traced_rename_to(const std::vector<std::string>& lines, const std::string& dir,
                                   const std::string& name) {
  const std::string by_path = "\"" + dir + "/" + name + "\"";
  const std::string by_fd = "<" + dir + ">, \"" + name + "\"";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.find("rename") == std::string::npos) continue;
    const auto comma = l.find(", ");  // the new name comes after the old one
    if (comma == std::string::npos) continue;
    if (l.find(by_path, comma) != std::string::npos || l.find(by_fd, comma) != std::string::npos) {
      return i;
    }
  }
  return std::string::npos;
}

// Whether a traced call returned 0. strace pads short calls before the result
// ("fsync(3</hub>)       = 0").
bool traced_call_succeeded(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  const auto result = line.find_first_not_of(' ', close + 1);
  return result != std::string::npos && line.compare(result, std::string::npos, "= 0") == 0;
}

// Index of the first successful fsync or fdatasync of `path`; npos when none.
std::size_t first_traced_sync(const std::vector<std::string>& lines, const std::string& path) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if ((l.find("fsync(") == std::string::npos && l.find("fdatasync(") == std::string::npos) ||
        !traced_call_succeeded(l)) {
      continue;
    }
    if (traced_fd_path(l) == path) return i;
  }
  return std::string::npos;
}

// Each of `paths` was synced (fsync or fdatasync on a descriptor of it) before line `before`.
void expect_synced_before(const std::vector<std::string>& lines,
                          const std::vector<std::string>& paths, std::size_t before) {
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const auto synced = first_traced_sync(lines, path);
    ASSERT_NE(synced, std::string::npos);
    EXPECT_LT(synced, before);
  }
}

void put_traced_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A raw folder of two weights files and a config, under `dir`.
stdfs::path make_traced_raw_folder(const stdfs::path& dir) {
  test::write_random(dir / "raw" / "a.safetensors", (1 << 20) + 5, 1);
  test::write_random(dir / "raw" / "nested" / "b.safetensors", 3 << 20, 2);
  put_traced_file(dir / "raw" / "config.json", "{}");
  return dir / "raw";
}

const stdfs::path kPrivateDestinationName = "models--zorv--m";

ImportResultOf<void> run_traced_private_import(const stdfs::path& dir, ImportMode mode) {
  const auto hub = dir / "hub";
  stdfs::create_directories(hub);
  auto hash = hash_private_model(nullptr, nullptr, dir / "raw", std::string("m"));
  if (!hash) return std::unexpected(hash.error());
  const auto destination = hub / kPrivateDestinationName;
  const auto staging = import_staging_dir_name(destination, hash->root_sha256).value();
  put_traced_file(dir / "root", hash->root_sha256);
  return import_private_model(nullptr, nullptr, *hash, dir / "raw", staging, destination, mode,
                              "node");
}

ImportResultOf<PublishedModel> run_traced_hub_import(const stdfs::path& dir, ImportMode mode) {
  const auto hub = dir / "hub";
  stdfs::create_directories(hub);
  const auto plan =
      test::plan_repository("org/name", test::kRevision, dir / "src" / "models--org--name", hub);
  async::Runtime rt(2);
  ImportModelFolderPayload request;
  request.operation_id = "op";
  auto op = std::make_shared<ImportOperation>(request);
  return rt.block_on(import_hub_units(zorv::test::module_context(), op, plan,
                                      test::all_unit_ids(*plan), mode, hub));
}

void make_traced_hub_source(const stdfs::path& dir, std::uint64_t size) {
  test::RepoBuilder(dir / "src", "org/name")
      .link("w/model.safetensors", size)
      .file("config.json", 50);
}

// ---- scenarios: run only as children of the tests below ----

TEST(ImportScenario, DISABLED_PrivateCopy) {
  ASSERT_TRUE(run_traced_private_import(traced_scenario_dir(), ImportMode::kCopy).has_value());
}

TEST(ImportScenario, DISABLED_HubCopy) {
  const auto published = run_traced_hub_import(traced_scenario_dir(), ImportMode::kCopy);
  ASSERT_TRUE(published.has_value()) << published.error().display();
}

TEST(ImportScenario, DISABLED_MovesAndLinks) {
  const auto dir = traced_scenario_dir();
  for (const auto mode : {ImportMode::kLink, ImportMode::kMove}) {
    const auto sub = dir / std::string(to_string(mode));
    const auto published = run_traced_hub_import(sub / "hub-import", mode);
    ASSERT_TRUE(published.has_value()) << published.error().display();
    const auto imported = run_traced_private_import(sub / "private-import", mode);
    ASSERT_TRUE(imported.has_value()) << imported.error().display();
  }
}

TEST(ImportScenario, DISABLED_PrivateMoveWhoseRestoreFails) {
  const auto dir = traced_scenario_dir();
  // A foreign folder at the destination makes the publication fail.
  put_traced_file(dir / "hub" / kPrivateDestinationName / "partial", "x");
  const auto result = run_traced_private_import(dir, ImportMode::kMove);
  ASSERT_FALSE(result.has_value());
  const auto root = zorv::test::read_file(dir / "root");
  const auto staging = import_staging_dir_name(dir / "hub" / kPrivateDestinationName, root).value();
  const auto snapshot = staging / "snapshots" / root;
  EXPECT_EQ(result.error().display(),
            "publish conflict: incomplete destination " +
                (dir / "hub" / kPrivateDestinationName).string() +
                " is not owned by GPU Zorvane; restore private source after failed publication: "
                "Device or resource busy (os error 16); the model's files are kept in " +
                snapshot.string());
  EXPECT_FALSE(stdfs::exists(dir / "raw"));
  EXPECT_EQ(stdfs::file_size(snapshot / "nested" / "b.safetensors"), 3u << 20);
  EXPECT_EQ(stdfs::file_size(snapshot / "a.safetensors"), (1u << 20) + 5);
}

// ---- the tests ----

TEST(ImportStraceTest, PrivateCopySyncsEverythingBeforeItsMarkersAndPublication) {
  zorv::test::TempDir dir;
  make_traced_raw_folder(dir.path());
  const auto lines =
      trace_scenario("PrivateCopy", dir.path(),
                     {"-e", "trace=fsync,fdatasync,rename,renameat,renameat2,openat,openat2"});
  const auto hub = (dir / "hub").string();
  const std::string name = kPrivateDestinationName.string();
  const auto destination = (dir / "hub" / kPrivateDestinationName).string();
  const auto root = zorv::test::read_file(dir / "root");
  const auto staging = import_staging_dir_name(destination, root).value().string();
  const auto weights_marker = first_traced_rename_to(lines, hub, name + ".zorv.manifest.ok");
  const auto owner_marker = first_traced_rename_to(lines, hub, name + ".zorv.lock");
  const auto publish = first_traced_rename_to(lines, hub, name);
  ASSERT_NE(weights_marker, std::string::npos);
  ASSERT_LT(weights_marker, owner_marker);
  ASSERT_LT(owner_marker, publish);
  ASSERT_NE(publish, std::string::npos);
  const std::string snapshot = staging + "/snapshots/" + root;
  expect_synced_before(
      lines,
      {snapshot + "/a.safetensors", snapshot + "/nested/b.safetensors", snapshot + "/config.json",
       staging + "/.zorv-private.json", staging + "/refs/main", snapshot + "/nested", snapshot,
       staging + "/snapshots", staging + "/refs", staging, hub},
      weights_marker);
}

TEST(ImportStraceTest, HubCopySyncsItsStagingBeforeTheMarker) {
  zorv::test::TempDir dir;
  make_traced_hub_source(dir.path(), (2 << 20) + 3);
  const auto lines =
      trace_scenario("HubCopy", dir.path(),
                     {"-e", "trace=fsync,fdatasync,rename,renameat,renameat2,openat,openat2"});
  const auto hub = (dir / "hub").string();
  const auto destination = (dir / "hub" / "models--org--name").string();
  const auto staging = import_staging_dir_name(destination, test::kRevision).value().string();
  const auto marker = first_traced_rename_to(lines, hub, "models--org--name.zorv.lock");
  auto first_publish = first_trace_line(lines, {"rename(\"" + staging + "/"});
  if (first_publish == std::string::npos)
    first_publish = first_trace_line(lines, {"rename", "<" + staging});
  ASSERT_NE(marker, std::string::npos);
  ASSERT_NE(first_publish, std::string::npos);
  EXPECT_LT(marker, first_publish);
  expect_synced_before(
      lines,
      {staging + "/w/model.safetensors", staging + "/config.json", staging + "/w", staging, hub},
      marker);
}

TEST(ImportStraceTest, MovesAndLinksTransferNoFileData) {
  zorv::test::TempDir dir;
  for (const char* mode : {"link", "move"}) {
    make_traced_hub_source(dir / mode / "hub-import", 16 << 20);
    make_traced_raw_folder(dir / mode / "private-import");
    test::write_random(dir / mode / "private-import" / "raw" / "big.safetensors", 16 << 20, 3);
  }
  const auto lines =
      trace_scenario("MovesAndLinks", dir.path(), {"-e", "trace=read,write,copy_file_range"});
  std::uint64_t written_into_hubs = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("copy_file_range("), std::string::npos) << line;
    if (line.find("write(") == std::string::npos) continue;
    const auto path = traced_fd_path(line);
    if (!path || path->find("/hub/") == std::string::npos) continue;
    const auto eq = line.rfind("= ");
    written_into_hubs += std::stoull(line.substr(eq + 2));
  }
  // Markers, metadata and refs only.
  EXPECT_LT(written_into_hubs, 64u << 10);
}

TEST(ImportStraceTest, AFailedMoveWhoseRestoreFailsKeepsTheStagingFolder) {
  zorv::test::TempDir dir;
  make_traced_raw_folder(dir.path());
  // A folder is moved with renameat2 (refusing to replace what stands at the new name), files are
  // renamed with renameat or rename: the move comes first, the restore second.
  trace_scenario("PrivateMoveWhoseRestoreFails", dir.path(),
                 {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EBUSY:when=2"});
}

}  // namespace
}  // namespace zorv::model_import
