/*
 * Builds small repositories on disk, lists their snapshots and compares paths, sizes and digests
 * with an independent Python listing, or the error with its exact text. A successful listing
 * leaves a marker in the repository that lets the next one return stored digests without reading
 * the files. The order of listing, editing and listing again therefore decides what is proved.
 * Refused listings are checked for the limit or entry that stopped them, and several also for
 * leaving no marker behind.
 */
#include "cache/snapshot_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "support/test_support.h"

namespace zorv::cache {
namespace {

// "path size sha256" lines of every file below the snapshot, computed by Python's hashlib.
std::string python_listing(const std::filesystem::path& snapshot) {
  // Entries with a path part beginning ".zorv." are skipped, as the listing under test must do.
  // Sorting on the encoded name gives byte order, which matches the string comparison in
  // our_listing.
  const std::string script =
      "import hashlib,os,sys\n"
      "root=sys.argv[1]\n"
      "out=[]\n"
      "for d,dirs,files in os.walk(root):\n"
      "  for n in files:\n"
      "    p=os.path.join(d,n); r=os.path.relpath(p,root)\n"
      "    if any(c.startswith('.zorv.') for c in r.split('/')): continue\n"
      "    b=open(p,'rb').read(); out.append((r.encode(),'%s %d "
      "%s'%(r,len(b),hashlib.sha256(b).hexdigest())))\n"
      "for _,l in sorted(out): print(l)\n";
  // The script travels in an environment variable because its own quotes would otherwise need
  // escaping; the shell does not parse the expanded text again.
  const std::string cmd = "python3 -c \"$ZORV_LISTING_SCRIPT\" '" + snapshot.string() + "'";
  ::setenv("ZORV_LISTING_SCRIPT", script.c_str(), 1);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ::pclose(pipe);
  ::unsetenv("ZORV_LISTING_SCRIPT");
  return text;
}

std::string our_listing(const ModelSnapshotListing& listing) {
  // Sorted in a copy: the manifest keeps its own order, and both listings can be compared as plain
  // text.
  auto files = listing.manifest.files;
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  std::string text;
  for (const auto& f : files) text += f.path + " " + std::to_string(f.size) + " " + f.sha256 + "\n";
  return text;
}

// A repository with two blobs, linked from the snapshot at different depths, and a plain README.
// The two ".zorv." entries, one a file and one a folder with a file in it, must stay out of the
// listing, which leaves three files.
struct SnapshotRepo {
  test::TempDir dir;
  std::filesystem::path repo = dir / "hub/models--org--name";
  std::filesystem::path snapshot = repo / "snapshots/rev";

  SnapshotRepo() {
    dir.write("hub/models--org--name/blobs/b1", std::string(1500000, 'w'));
    dir.write("hub/models--org--name/blobs/b2", "{\"x\":1}");
    std::filesystem::create_directories(snapshot / "sub");
    std::filesystem::create_symlink("../../blobs/b1", snapshot / "model.safetensors");
    // A relative link is resolved from the folder that holds it, so the link in "sub" needs one
    // more ".." than the one above.
    std::filesystem::create_symlink("../../../blobs/b2", snapshot / "sub/config.json");
    dir.write("hub/models--org--name/snapshots/rev/README.md", "# readme");
    dir.write("hub/models--org--name/snapshots/rev/.zorv.tmp", "internal");
    dir.write("hub/models--org--name/snapshots/rev/a/.zorv.cache/x", "internal");
  }
  WeightsResult<ModelSnapshotListing> list() {
    return list_model_snapshot(repo, snapshot, "node-1");
  }
};

TEST(SnapshotListing, MatchesPythonHashlibAndTheMarkerSparesTheSecondListing) {
  SnapshotRepo r;
  auto first = r.list();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(our_listing(*first), python_listing(r.snapshot));
  // Walk order: names bytewise, depth first; links listed under their snapshot path.
  std::vector<std::string> paths;
  for (const auto& e : first->files) paths.push_back(e.path);
  // In byte order the capital "R" comes before "m", so README.md is first and files[1] below is
  // the linked model file.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "model.safetensors", "sub/config.json"}));
  EXPECT_EQ(first->files[1].size, 1500000u);
  EXPECT_EQ(first->files[1].resolved, std::filesystem::canonical(r.repo / "blobs/b1"));
  EXPECT_EQ(first->manifest.version, 1u);
  // The linked blob b2 has 7 bytes and the README 8; the internal entries add nothing.
  EXPECT_EQ(first->manifest.total_size, 1500000u + 7 + 8);
  EXPECT_TRUE(check_weights_manifest_consistency(first->manifest));
  EXPECT_TRUE(is_weights_marker_current(r.repo, first->manifest, r.snapshot));

  // Content changed behind the marker, size and modification time kept: the change time tells,
  // and the files are hashed again.
  struct ::stat st {};
  // Taken before the rewrite, so that the old modification time can be put back afterwards.
  ASSERT_EQ(::stat((r.repo / "blobs/b2").c_str(), &st), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // file times tick coarsely
  r.dir.write("hub/models--org--name/blobs/b2", "{\"x\":2}");
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  // Setting the times back itself updates the change time, which cannot be set this way. With the
  // size still 7 bytes, that is the trace left of the edit.
  ASSERT_EQ(::utimensat(AT_FDCWD, (r.repo / "blobs/b2").c_str(), times, 0), 0);
  EXPECT_FALSE(is_weights_marker_current(r.repo, first->manifest, r.snapshot));
  auto rehashed = r.list();
  ASSERT_TRUE(rehashed);
  EXPECT_EQ(our_listing(*rehashed), python_listing(r.snapshot));

  // A marker that vouches for the files as they stand now, yet holds the old digests: they are
  // returned, which shows that no file was read.
  auto old = first->manifest;
  // Identities are taken in the order of the manifest's files, through the links, so each
  // describes the blob that was read for that path.
  std::vector<FileIdentity> now;
  for (const auto& f : old.files) {
    ASSERT_EQ(::stat((r.snapshot / f.path).c_str(), &st), 0);
    now.push_back(file_identity_of(st));
  }
  ASSERT_TRUE(write_weights_marker(r.repo, r.snapshot, old, "node-1", now));
  auto second = r.list();
  ASSERT_TRUE(second);
  // Had b2 been hashed again, its digest would be that of the new content and differ from the
  // first listing. The next line confirms that the returned digests really are stale.
  EXPECT_EQ(second->manifest, first->manifest);
  EXPECT_NE(our_listing(*second), python_listing(r.snapshot));

  // The repository itself as the snapshot directory is accepted.
  auto whole = list_model_snapshot(r.repo, r.repo, "node-1");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->files.size(), 5u);  // blobs/b1, blobs/b2 and the three snapshot paths
}

TEST(SnapshotListing, RefusedEntries) {
  struct Case {
    const char* name;
    std::function<void(SnapshotRepo&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"escaping link",
       [](SnapshotRepo& r) {
         // The target lies in the temporary directory but above the repository, so it is the
         // repository's border that counts here.
         r.dir.write("outside.bin", "x");
         std::filesystem::create_symlink(r.dir / "outside.bin", r.snapshot / "out.bin");
       },
       "model snapshot file \"out.bin\" resolves outside its repository"},
      {"link to directory",
       [](SnapshotRepo& r) {
         // This target is inside the repository, so the refusal comes from its being a directory:
         // the link is neither walked nor skipped.
         std::filesystem::create_symlink("../../blobs", r.snapshot / "blobs");
       },
       "unsupported non-file model snapshot entry \"blobs\""},
      {"fifo", [](SnapshotRepo& r) { ::mkfifo((r.snapshot / "sub/pipe").c_str(), 0600); },
       "unsupported non-file model snapshot entry \"sub/pipe\""},
      {"dangling link",
       [](SnapshotRepo& r) { std::filesystem::create_symlink("nowhere", r.snapshot / "gone"); },
       "resolve model snapshot file gone: " +
           std::error_code(ENOENT, std::system_category()).message()},
      {"snapshot outside",
       [](SnapshotRepo& r) {
         std::filesystem::remove_all(r.snapshot);
         std::filesystem::create_directories(r.dir / "elsewhere");
         r.dir.write("elsewhere/f", "x");
         std::filesystem::create_symlink(r.dir / "elsewhere", r.snapshot);
       },
       "model snapshot resolves outside its repository"},
      {"only internal entries",
       [](SnapshotRepo& r) {
         // What remains is .zorv.tmp and the folder "a" with its internal file, so the walk
         // succeeds but finds nothing to transfer.
         for (const char* p : {"model.safetensors", "sub", "README.md"})
           std::filesystem::remove_all(r.snapshot / p);
       },
       "model snapshot contains no transferable files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotRepo r;
    c.edit(r);
    auto out = r.list();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.text);
    // A marker left by a refused listing could vouch for a snapshot that was never fully accepted.
    EXPECT_FALSE(std::filesystem::exists(build_weights_marker_path(r.repo)));
  }
}

// The cache root reached through a link, the snapshot's links written absolute through that
// link and through the root's real path: listed as their blobs, as the kernel would read them.
TEST(SnapshotListing, AbsoluteLinksInsideTheRepositoryThroughEitherSpellingAreListed) {
  SnapshotRepo r;
  const auto via = r.dir / "cache-link";
  // The link leads to the temporary directory that contains it, so every path below has two
  // spellings for the same file.
  std::filesystem::create_directory_symlink(r.dir.path(), via);
  const auto real = std::filesystem::canonical(r.repo);
  const auto repo_via = via / "hub/models--org--name";
  // Creating a link fails where an entry exists, so the fixture's relative links go first.
  std::filesystem::remove(r.snapshot / "model.safetensors");
  std::filesystem::remove(r.snapshot / "sub/config.json");
  std::filesystem::create_symlink(repo_via / "blobs/b1", r.snapshot / "model.safetensors");
  std::filesystem::create_symlink(real / "blobs/b2", r.snapshot / "sub/config.json");
  // The listing is given the linked spelling, while one snapshot link uses the real path.
  // Comparing path prefixes as text would take that one for a link out of the repository.
  auto listed = list_model_snapshot(repo_via, repo_via / "snapshots/rev", "node-1");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(our_listing(*listed), python_listing(r.snapshot));
  EXPECT_EQ(listed->files[1].size, 1500000u);
  // Verified again from the marker it wrote: the same links are read the same way.
  EXPECT_TRUE(is_weights_marker_current(repo_via, listed->manifest, repo_via / "snapshots/rev"));
}

TEST(SnapshotListing, DepthLimit) {
  SnapshotRepo r;
  auto deep = r.snapshot;
  // The loop includes the limit itself, which makes 65 nested folders for a limit of 64. They hold
  // no file, so depth alone must cause the refusal.
  for (unsigned i = 0; i <= kSnapshotMaxDepth; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  auto out = r.list();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "model snapshot exceeds the maximum depth of 64");
}

// `count` empty files or folders in the folder `dir`, made from its descriptor.
void fill_folder(const std::filesystem::path& dir, std::size_t count, bool folders) {
  std::filesystem::create_directories(dir);
  // With the folder's descriptor, each of the hundred thousand creations resolves a single name
  // instead of the whole path.
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed ASSERT here leaves this helper, not the test that called it.
  ASSERT_TRUE(fd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "e" + std::to_string(i);
    if (folders) {
      ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0755), 0);
    } else {
      fs::Fd made(::openat(fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(made);
    }
  }
}

TEST(SnapshotListing, FoldersWiderThanTheLimitsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> fill;
    std::string text;
  };
  const Case cases[] = {
      {"more files than a model may have across folders",
       [](const auto& snap) {
         // Each folder gets 50001 files, below the limit of 100000 by itself; together they make
         // 100002, so the count must carry over between folders.
         fill_folder(snap / "a", kSnapshotMaxFiles / 2 + 1, false);
         fill_folder(snap / "b", kSnapshotMaxFiles / 2 + 1, false);
       },
       "model snapshot exceeds the limit of 100000 files"},
      {"empty folders by the hundred thousand",
       [](const auto& snap) { fill_folder(snap / "wide", kSnapshotMaxFiles + 1, true); },
       "model snapshot exceeds the limit of 100000 folders"},
  };
  // On tmpfs where there is one: elsewhere each folder costs a disk block to make.
  std::optional<test::ScopedEnv> tmpfs;
  // Set before the repositories in the loop are created, since they choose their temporary
  // directory then. It is declared outside the loop to last for both cases.
  if (std::filesystem::is_directory("/dev/shm")) tmpfs.emplace("TMPDIR", "/dev/shm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotRepo r;
    c.fill(r.snapshot);
    auto out = r.list();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.text);
  }
}

TEST(SnapshotListing, FileRewrittenWhileHashedIsReportedAsChanged) {
  SnapshotRepo r;
  // A large file kept busy by a writer that rewrites its last byte, changing the modification
  // time without changing the size.
  const auto big = r.snapshot / "big.bin";
  { std::ofstream(big).put('x'); }
  // Growing the file to 512 MiB makes hashing last much longer than the writer's pause of 2
  // milliseconds, so a rewrite falls within the read.
  std::filesystem::resize_file(big, std::uint64_t{512} << 20);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      // Mode "r+" opens without truncating, and overwriting the last byte keeps the size. The byte
      // reaches the file when fclose flushes it.
      if (FILE* f = std::fopen(big.c_str(), "r+")) {
        std::fseek(f, -1, SEEK_END);
        std::fputc('y', f);
        std::fclose(f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto out = r.list();
  // The writer is stopped and joined before the assertions: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the whole process.
  stop = true;
  writer.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "model file \"big.bin\" changed while it was hashed");
  // The digest may mix old and new content, so no marker may record it.
  EXPECT_FALSE(std::filesystem::exists(build_weights_marker_path(r.repo)));
}

}  // namespace
}  // namespace zorv::cache
