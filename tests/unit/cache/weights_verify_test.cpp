#include "cache/weights_verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

using Kind = WeightsError::Kind;

std::string openssl_sha256(const std::filesystem::path& file) {
  const std::string cmd = "openssl dgst -sha256 -r '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  return std::string(buf, n).substr(0, 64);
}

HashProgress no_progress() {
  return [](std::uint64_t) -> WeightsResult<void> { return {}; };
}

void weights_set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// File times come from the kernel's coarse clock: a change made within the tick that wrote the
// file would leave its times as they were.
void next_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// A hub repository with a snapshot of three files, its manifest built from openssl's digests.
class WeightsRepo {
 public:
  WeightsRepo() {
    repo_ = dir_ / "hub/models--org--name";
    snapshot_ = repo_ / "snapshots/0123";
    dir_.write("hub/models--org--name/snapshots/0123/config.json", "{\"a\":1}");
    dir_.write("hub/models--org--name/snapshots/0123/sub dir/w\xc3\xa9ights.bin",
               std::string(3 * 1024 * 1024 + 17, 'w'));
    dir_.write("hub/models--org--name/snapshots/0123/tok.txt", "tokens");
    for (const char* rel : {"config.json", "sub dir/w\xc3\xa9ights.bin", "tok.txt"}) {
      const auto p = snapshot_ / rel;
      manifest_.files.push_back(
          {rel, openssl_sha256(p), static_cast<std::uint64_t>(std::filesystem::file_size(p))});
      manifest_.total_size += manifest_.files.back().size;
    }
    manifest_.root_sha256 = compute_weights_root_hash(manifest_.files);
  }
  WeightsResult<void> verify(bool force = false, HashProgress progress = no_progress()) {
    return verify_weights_files(repo_, snapshot_, manifest_, "node-1", force, progress);
  }
  // What each manifest file is now (a link followed), as a hashing pass would have seen it.
  std::vector<FileIdentity> identities() const {
    std::vector<FileIdentity> out;
    for (const auto& f : manifest_.files) {
      struct ::stat st {};
      if (::stat((snapshot_ / f.path).c_str(), &st) == 0)
        out.push_back(file_identity_of(st));
      else
        out.push_back({});
    }
    return out;
  }
  WeightsResult<void> mark() {
    return write_weights_marker(repo_, snapshot_, manifest_, "node-1", identities());
  }

  test::TempDir dir_;
  std::filesystem::path repo_, snapshot_;
  WeightsManifest manifest_;
};

TEST(WeightsVerify, HashMatchesOpensslAndMarkerSparesTheSecondRun) {
  WeightsRepo r;
  ASSERT_EQ(r.manifest_.files[1].sha256.size(), 64u);
  std::uint64_t hashed = 0;
  auto counting = [&](std::uint64_t n) -> WeightsResult<void> {
    hashed += n;
    return {};
  };
  ASSERT_TRUE(r.verify(false, counting));
  EXPECT_EQ(hashed, r.manifest_.total_size);
  const auto marker_path = r.dir_ / "hub/models--org--name.zorv.manifest.ok";
  ASSERT_TRUE(std::filesystem::exists(marker_path));
  auto marker = read_verification_marker(r.repo_);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, 3u);
  EXPECT_EQ(marker->node_id, "node-1");
  EXPECT_EQ(marker->manifest, r.manifest_);
  ASSERT_EQ(marker->files.size(), 3u);
  EXPECT_EQ(marker->files[1].size, r.manifest_.files[1].size);
  // Compact, keys in wire order.
  auto text = fs::read_file(marker_path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\"version\":3,\"manifest\":{\"version\":1,\"files\":[{\"path\":", 0), 0u);

  // Nothing changed: the marker spares the second run.
  hashed = 0;
  ASSERT_TRUE(r.verify(false, counting));
  EXPECT_EQ(hashed, 0u);
  auto forced = r.verify(true, counting);
  ASSERT_TRUE(forced);
  EXPECT_EQ(hashed, r.manifest_.total_size);
}

// The marker records what was hashed, change time and inode included: content rewritten with its
// modification time put back, or another file of the same size and time renamed over it, is read
// again by the next run and fails it.
TEST(WeightsVerify, AFileRewrittenOrSwappedBehindTheMarkerIsHashedAgain) {
  struct Case {
    const char* name;
    std::function<void(WeightsRepo&, const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place",
       [](WeightsRepo& r, const std::filesystem::path&) {
         r.dir_.write("hub/models--org--name/snapshots/0123/tok.txt", "TOKENS");
       }},
      {"swapped",
       [](WeightsRepo& r, const std::filesystem::path& tok) {
         r.dir_.write("hub/models--org--name/snapshots/0123/tok.new", "TOKENS");
         std::filesystem::rename(tok.parent_path() / "tok.new", tok);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightsRepo r;
    ASSERT_TRUE(r.verify());
    const auto tok = r.snapshot_ / "tok.txt";
    struct ::stat st {};
    ASSERT_EQ(::stat(tok.c_str(), &st), 0);
    next_clock_tick();
    c.change(r, tok);
    weights_set_mtime(tok, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    EXPECT_FALSE(is_weights_marker_current(r.repo_, r.manifest_, r.snapshot_));
    auto again = r.verify();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::kMismatch);
    EXPECT_EQ(again.error().display(), "file \"tok.txt\" content does not match its sha256");
  }
}

// A file that is no longer the one hashed gets no marker: one written to after its hashing, or
// while the verification reads it.
TEST(WeightsVerify, AFileChangedSinceItsHashingGetsNoMarker) {
  WeightsRepo r;
  const auto hashed = r.identities();
  next_clock_tick();
  r.dir_.write("hub/models--org--name/snapshots/0123/tok.txt", "TOKENS");
  auto late = write_weights_marker(r.repo_, r.snapshot_, r.manifest_, "node-1", hashed);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::kMismatch);
  EXPECT_EQ(late.error().display(), "verified file \"tok.txt\" changed after it was hashed");
  EXPECT_FALSE(std::filesystem::exists(build_weights_marker_path(r.repo_)));

  WeightsRepo during;
  const auto weights = during.snapshot_ / "sub dir/w\xc3\xa9ights.bin";
  bool written = false;
  next_clock_tick();
  auto out = during.verify(true, [&](std::uint64_t n) -> WeightsResult<void> {
    // The first full buffer is the large file's: the small ones before it are read whole.
    if (n == kHashBufferBytes && !written) {
      written = true;
      std::ofstream(weights, std::ios::binary | std::ios::in | std::ios::out) << "W";
    }
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::kMismatch);
  EXPECT_EQ(out.error().display(),
            "file \"sub dir/w\xc3\xa9ights.bin\" changed while it was verified");
  EXPECT_FALSE(std::filesystem::exists(build_weights_marker_path(during.repo_)));
}

// The marker of the earlier format (size and modification time only) as it was written.
std::string earlier_marker(const WeightsRepo& r) {
  std::string files;
  for (const auto& f : r.manifest_.files) {
    struct ::stat st {};
    if (::stat((r.snapshot_ / f.path).c_str(), &st) != 0) return {};
    files += std::string(files.empty() ? "" : ",") +
             "{\"path\":" + json::to_compact(boost::json::value(f.path)) +
             ",\"size\":" + std::to_string(f.size) +
             ",\"mtime_ns\":" + std::to_string(mtime_ns_of(st)) + "}";
  }
  return "{\"version\":2,\"manifest\":" +
         json::to_compact(write_weights_manifest_json(r.manifest_)) +
         ",\"verified_at\":1,\"node_id\":\"node-0\",\"files\":[" + files + "]}";
}

// A touched file, or a marker of the earlier format (which proves nothing: it was written from
// what the files were after their hashing), makes the next run hash everything and rewrite the
// marker in the current format.
TEST(WeightsVerify, AStaleMarkerIsHashedAgainAndRewritten) {
  struct Case {
    const char* name;
    std::function<void(WeightsRepo&)> stale;
  };
  const std::vector<Case> cases = {
      {"touched",
       [](WeightsRepo& r) {
         ASSERT_TRUE(r.verify());
         weights_set_mtime(r.snapshot_ / "sub dir/w\xc3\xa9ights.bin", 1'600'000'000, 5);
       }},
      {"earlier format",
       [](WeightsRepo& r) {
         r.dir_.write("hub/models--org--name.zorv.manifest.ok", earlier_marker(r));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightsRepo r;
    c.stale(r);
    EXPECT_FALSE(is_weights_marker_current(r.repo_, r.manifest_, r.snapshot_));
    std::uint64_t hashed = 0;
    ASSERT_TRUE(r.verify(false, [&](std::uint64_t n) -> WeightsResult<void> {
      hashed += n;
      return {};
    }));
    EXPECT_EQ(hashed, r.manifest_.total_size);
    auto marker = read_verification_marker(r.repo_);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, 3u);
    struct ::stat st {};
    ASSERT_EQ(::stat((r.snapshot_ / "sub dir/w\xc3\xa9ights.bin").c_str(), &st), 0);
    EXPECT_EQ(marker->files[1].mtime_ns, mtime_ns_of(st));
    EXPECT_EQ(marker->files[1].ctime_ns, ctime_ns_of(st));
    EXPECT_EQ(marker->files[1].inode, st.st_ino);
    EXPECT_TRUE(is_weights_marker_current(r.repo_, r.manifest_, r.snapshot_));
  }
}

TEST(WeightsVerify, UnprovableManifestsAreVerifiedButNeverTakenFromTheMarker) {
  // An upper-case digest fails verification; version 2 and empty manifests verify, yet their
  // marker never counts.
  WeightsRepo upper;
  for (auto& c : upper.manifest_.files[0].sha256) c = static_cast<char>(std::toupper(c));
  upper.manifest_.root_sha256 = compute_weights_root_hash(upper.manifest_.files);
  auto failed = upper.verify();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "file \"config.json\" content does not match its sha256");
  ASSERT_TRUE(upper.mark());
  EXPECT_FALSE(is_weights_marker_current(upper.repo_, upper.manifest_, upper.snapshot_));

  WeightsRepo v2;
  v2.manifest_.version = 2;
  ASSERT_TRUE(v2.verify());
  EXPECT_TRUE(read_verification_marker(v2.repo_));
  EXPECT_FALSE(is_weights_marker_current(v2.repo_, v2.manifest_, v2.snapshot_));

  WeightsRepo empty;
  empty.manifest_ = {1, {}, 0, compute_weights_root_hash({})};
  ASSERT_TRUE(empty.verify());
  EXPECT_FALSE(is_weights_marker_current(empty.repo_, empty.manifest_, empty.snapshot_));
}

TEST(WeightsVerify, ErrorsInOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(WeightsRepo&)> edit;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad path", [](WeightsRepo& r) { r.manifest_.files[0].path = "./config.json"; },
       Kind::kInvalidInput,
       "invalid weights manifest file path: expected a canonical relative path"},
      {"inconsistent", [](WeightsRepo& r) { r.manifest_.total_size += 1; }, Kind::kInvalidInput,
       "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model "
       "through Models -> Import"},
      {"missing", [](WeightsRepo& r) { std::filesystem::remove(r.snapshot_ / "tok.txt"); },
       Kind::kMismatch, "missing file \"tok.txt\""},
      {"directory",
       [](WeightsRepo& r) {
         std::filesystem::remove(r.snapshot_ / "tok.txt");
         std::filesystem::create_directory(r.snapshot_ / "tok.txt");
       },
       Kind::kMismatch, "missing file \"tok.txt\""},
      {"size",
       [](WeightsRepo& r) { r.dir_.write("hub/models--org--name/snapshots/0123/tok.txt", "tok"); },
       Kind::kMismatch, "file \"tok.txt\" has 3 bytes, the manifest declares 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightsRepo r;
    c.edit(r);
    auto out = r.verify();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().display(), c.text);
    EXPECT_FALSE(std::filesystem::exists(build_weights_marker_path(r.repo_)));
  }
}

TEST(WeightsVerify, SymlinkToARegularFileCountsAsTheFile) {
  WeightsRepo r;
  r.dir_.write("hub/models--org--name/blobs/abc", "tokens");
  std::filesystem::remove(r.snapshot_ / "tok.txt");
  std::filesystem::create_symlink("../../blobs/abc", r.snapshot_ / "tok.txt");
  EXPECT_TRUE(r.verify());
  EXPECT_TRUE(is_weights_marker_current(r.repo_, r.manifest_, r.snapshot_));
}

// What an engine plants in the snapshot: a link out of the repository or a FIFO counts as a
// missing file, and nothing is opened for I/O (a FIFO would block the open for good).
TEST(WeightsVerify, PlantedSnapshotEntriesAreMissingFiles) {
  struct Case {
    const char* name;
    std::function<void(WeightsRepo&)> plant;
  };
  const std::vector<Case> cases = {
      {"absolute link out",
       [](WeightsRepo& r) {
         r.dir_.write("host/tok.txt", "tokens");
         std::filesystem::create_symlink(r.dir_ / "host/tok.txt", r.snapshot_ / "tok.txt");
       }},
      {"relative link out",
       [](WeightsRepo& r) {
         r.dir_.write("host/tok.txt", "tokens");
         std::filesystem::create_symlink("../../../../host/tok.txt", r.snapshot_ / "tok.txt");
       }},
      {"fifo",
       [](WeightsRepo& r) { ASSERT_EQ(::mkfifo((r.snapshot_ / "tok.txt").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightsRepo r;
    std::filesystem::remove(r.snapshot_ / "tok.txt");
    c.plant(r);
    auto out = r.verify(true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "missing file \"tok.txt\"");
    EXPECT_FALSE(r.mark());
  }
}

// The marker's temporary name beside the repository planted in advance as a link to a host file
// or as a FIFO: the marker is still written, the host file untouched, and nothing blocks.
TEST(WeightsVerify, APlantedTemporaryMarkerIsNeverOpened) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    WeightsRepo r;
    const auto host = r.dir_.write("host/passwd", "root:x:0:0\n");
    const auto tmp = r.dir_ / "hub/models--org--name.zorv.manifest.ok.tmp";
    if (fifo) {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(host, tmp);
    }
    ASSERT_TRUE(r.mark());
    EXPECT_TRUE(is_weights_marker_current(r.repo_, r.manifest_, r.snapshot_));
    EXPECT_EQ(test::read_file(host), "root:x:0:0\n");
    EXPECT_TRUE(std::filesystem::is_symlink(tmp) || std::filesystem::is_fifo(tmp));
  }
  // The marker's own name a link: replaced by the marker, its target untouched.
  WeightsRepo r;
  const auto host = r.dir_.write("host/shadow", "secret");
  const auto marker = build_weights_marker_path(r.repo_);
  std::filesystem::create_symlink(host, marker);
  ASSERT_TRUE(r.mark());
  EXPECT_FALSE(std::filesystem::is_symlink(marker));
  EXPECT_EQ(test::read_file(host), "secret");
}

TEST(WeightsVerify, CancellationStopsBetweenReadsWithoutAMarker) {
  WeightsRepo r;
  int reads = 0;
  auto out = r.verify(false, [&](std::uint64_t n) -> WeightsResult<void> {
    if (n != 0 && ++reads == 2) return std::unexpected(WeightsError::cancelled());
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Model transfer cancelled by the operator");
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(std::filesystem::exists(build_weights_marker_path(r.repo_)));
}

TEST(WeightsVerify, MarkerRecordsAndPaths) {
  EXPECT_EQ(build_weights_marker_path("/c/hub/models--a--b"),
            "/c/hub/models--a--b.zorv.manifest.ok");
  EXPECT_EQ(build_weights_marker_path("/c/hub/models--a--b/"),
            "/c/hub/models--a--b.zorv.manifest.ok");
  EXPECT_EQ(build_weights_marker_path("/"), "/.zorv.manifest.ok");

  // A marker with a repeated key, a wrong type or a missing field is no marker at all.
  EXPECT_FALSE(parse_verification_marker("{}"));
  EXPECT_FALSE(parse_verification_marker(
      R"({"version":2,"version":2,"manifest":{"version":1,"files":[],"total_size":0,"root_sha256":""},"verified_at":0,"node_id":"n","files":[]})"));
  EXPECT_FALSE(parse_verification_marker(
      R"({"version":2,"manifest":{"version":1,"files":[],"total_size":-1,"root_sha256":""},"verified_at":0,"node_id":"n","files":[]})"));
  auto ok = parse_verification_marker(
      R"({"version":2,"manifest":{"version":1,"files":[],"total_size":0,"root_sha256":"x"},"verified_at":7,"node_id":"n","files":[],"extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->verified_at, 7u);
  EXPECT_EQ(parse_verification_marker(write_verification_marker_text(*ok)), ok);

  struct ::stat st {};
  st.st_mtim = {-5, 0};
  EXPECT_EQ(mtime_ns_of(st), 0u);
  st.st_mtim = {std::numeric_limits<time_t>::max(), 999};
  EXPECT_EQ(mtime_ns_of(st), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST(WeightsVerify, MarkerWriteFailureOnlyWarns) {
  WeightsRepo r;
  // A directory where the marker goes: the rename fails, the verification still succeeds.
  std::filesystem::create_directories(build_weights_marker_path(r.repo_) / "x");
  test::LogCapture logs;
  ASSERT_TRUE(r.verify());
  bool warned = false;
  for (const auto& l : logs.lines()) {
    warned |= l.message.starts_with(
        "could not write the manifest verification marker: publish manifest verification marker: ");
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(std::filesystem::exists(r.dir_ / "hub/models--org--name.zorv.manifest.ok.tmp"));
}

}  // namespace
}  // namespace zorv::cache
