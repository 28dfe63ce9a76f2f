// A tree that an engine writes into, walked from its folder descriptor: links planted where a file
// or folder goes (to a missing host file, to an existing one, to a host folder), FIFOs and devices
// where a file goes, and link targets that leave the tree. Nothing outside may change and no call
// may block.
#include "common/fs/tree_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/bindfs_mount.h"
#include "support/test_support.h"

namespace zorv::fs {
namespace {

namespace stdfs = std::filesystem;

// A tree beside a "host" folder holding one file: nothing done in the tree may change the host.
struct TreeDirFixture {
  test::TempDir dir;
  stdfs::path root = dir / "cache";
  stdfs::path host = dir / "host";

  TreeDirFixture() {
    stdfs::create_directories(root / "hub/repo/snapshots/rev");
    stdfs::create_directories(root / "hub/repo/blobs");
    stdfs::create_directories(host);
    dir.write("host/victim", "host bytes");
    dir.write("cache/hub/repo/blobs/abc", "blob bytes");
  }
  TreeDir tree() {
    auto t = TreeDir::open_root(root);
    EXPECT_TRUE(t) << t.error().message;
    return std::move(*t);
  }
  void expect_host_intact() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(host)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"victim"});
    EXPECT_EQ(test::read_file(host / "victim"), "host bytes");
  }
};

TEST(TreeDir, PlantedLinksAreRefusedForEveryKindOfOpen) {
  struct Case {
    const char* name;
    int flags;
  };
  const Case cases[] = {
      {"read", O_RDONLY},
      {"write", O_WRONLY},
      {"append", O_WRONLY | O_APPEND},
      {"create or open", O_WRONLY | O_CREAT},
      {"create and truncate", O_WRONLY | O_CREAT | O_TRUNC},
      {"create new", O_WRONLY | O_CREAT | O_EXCL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeDirFixture f;
    auto t = f.tree();
    stdfs::create_directories(f.root / "hub/.staging-tmp/rev");
    stdfs::create_symlink(f.host / "victim", f.root / "hub/.staging-tmp/rev/existing");
    stdfs::create_symlink(f.host / "missing", f.root / "hub/.staging-tmp/rev/missing");
    for (const char* leaf : {"existing", "missing"}) {
      auto fd = t.open_file(std::string("hub/.staging-tmp/rev/") + leaf, c.flags);
      ASSERT_FALSE(fd) << leaf;
      // A new file meets the link's name; every other open meets the link.
      if (c.flags & O_EXCL) {
        EXPECT_EQ(fd.error().code, std::errc::file_exists) << fd.error().message;
      } else {
        EXPECT_EQ(fd.error().code, TreeErrc::kLinkInPath) << fd.error().message;
      }
    }
    // A link where a folder is walked through: the hub itself replaced by a link to a host hub.
    stdfs::rename(f.root / "hub", f.root / "hub.real");
    stdfs::create_symlink(f.host, f.root / "hub");
    auto through = t.open_file("hub/victim", c.flags);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code, TreeErrc::kLinkInPath) << through.error().message;
    EXPECT_FALSE(stdfs::exists(f.host / "missing"));
    f.expect_host_intact();
  }
}

TEST(TreeDir, FifosAndDevicesAreRefusedWithoutBlocking) {
  TreeDirFixture f;
  auto t = f.tree();
  ASSERT_EQ(::mkfifo((f.root / "hub/fifo").c_str(), 0644), 0);
  // A device node an engine with CAP_MKNOD could make: opening one can act on the host.
  ASSERT_EQ(::mknod((f.root / "hub/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  for (const char* leaf : {"hub/fifo", "hub/null"}) {
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_CREAT, O_WRONLY | O_TRUNC}) {
      auto fd = t.open_file(leaf, flags);
      ASSERT_FALSE(fd) << leaf << " " << flags;
      EXPECT_EQ(fd.error().code, TreeErrc::kNotRegularFile) << fd.error().message;
    }
  }
  auto dir = t.open_file("hub", O_RDONLY);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, TreeErrc::kNotRegularFile);
}

TEST(TreeDir, RegularFilesOpenCreateAndResumeAsAsked) {
  TreeDirFixture f;
  auto t = f.tree();
  ASSERT_TRUE(t.make_dirs("hub/.staging-tmp/repo/rev"));
  const std::string part = "hub/.staging-tmp/repo/rev/config.json";
  {
    auto fd = t.open_file(part, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_EQ(::write(fd->get(), "abc", 3), 3);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  }
  {
    // An existing partial is opened as it is, for appending.
    auto fd = t.open_file(part, O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_EQ(::write(fd->get(), "def", 3), 3);
  }
  EXPECT_EQ(test::read_file(f.root / part), "abcdef");
  auto again = t.open_file(part, O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  ASSERT_TRUE(t.open_file(part, O_WRONLY | O_TRUNC));
  EXPECT_EQ(test::read_file(f.root / part), "");
  auto missing = t.open_file("hub/none", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().message.find(f.root.string() + "/hub/none"), std::string::npos)
      << missing.error().message;
}

TEST(TreeDir, PathsThatAreNotPlainAreRefused) {
  TreeDirFixture f;
  auto t = f.tree();
  for (const char* rel : {"../host/victim", "hub/../../host/victim", "/etc/passwd", "hub//repo",
                          "hub/./repo", "hub/"}) {
    auto fd = t.open_file(rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error().code, TreeErrc::kNotPlainPath) << rel;
  }
  EXPECT_EQ(*t.rel_of(f.root / "hub/repo"), "hub/repo");
  EXPECT_EQ(*t.rel_of(f.root), "");
  EXPECT_EQ(t.rel_of(f.host / "victim").error().code, TreeErrc::kOutsideTree);
  EXPECT_EQ(t.rel_of(f.dir / "cache-other/x").error().code, TreeErrc::kOutsideTree);
}

TEST(TreeDir, StatMakeDirsRenameAndRemoveNeverCrossALink) {
  TreeDirFixture f;
  auto t = f.tree();
  stdfs::create_symlink(f.host, f.root / "hub/repo/refs");
  // stat reports the link as a link.
  auto st = t.stat("hub/repo/refs");
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE(S_ISLNK((*st)->st_mode));
  EXPECT_FALSE(*t.stat("hub/repo/nothing"));
  EXPECT_EQ(t.stat("hub/repo/refs/victim").error().code, TreeErrc::kLinkInPath);
  // Folders are not made through the link, files are not renamed into it or out of it.
  EXPECT_EQ(t.make_dirs("hub/repo/refs/sub").error().code, TreeErrc::kLinkInPath);
  f.dir.write("cache/hub/repo/refs.tmp", "0123");
  EXPECT_EQ(t.rename("hub/repo/refs.tmp", "hub/repo/refs/main").error().code,
            TreeErrc::kLinkInPath);
  EXPECT_EQ(t.rename("hub/repo/refs/victim", "hub/repo/stolen").error().code,
            TreeErrc::kLinkInPath);
  // Removing the link removes the link; a missing name counts as removed.
  EXPECT_TRUE(t.unlink("hub/repo/refs/victim").error().code == TreeErrc::kLinkInPath);
  ASSERT_TRUE(t.remove_tree("hub/repo/refs"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.root / "hub/repo/refs")));
  ASSERT_TRUE(t.remove_tree("hub/repo/refs"));
  // A whole tree with a link to a host folder inside it: the host folder stays.
  stdfs::create_symlink(f.host, f.root / "hub/repo/snapshots/rev/sub");
  ASSERT_TRUE(t.remove_tree("hub/repo"));
  EXPECT_FALSE(stdfs::exists(f.root / "hub/repo"));
  f.expect_host_intact();
}

// A rename that must not replace anything keeps that promise on a file system that cannot say
// "no replace" itself (FUSE here; NFS alike): what stands at the new name is never replaced, a
// free name is taken.
TEST(TreeDir, RenamesWithoutReplaceWorkWhereTheFileSystemCannotSayIt) {
  test::TempDir dir;
  test::BindfsMount fuse(dir / "disk", dir / "fuse");
  ASSERT_TRUE(fuse.mounted()) << fuse.error();
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& top)> make;  // "from" is made, and what stands at "to"
    bool moved;
  };
  const auto file = [&](const stdfs::path& p, const char* text) { dir.write(p, text); };
  const std::vector<Case> cases = {
      {"a file to a free name", [&](const stdfs::path& t) { file(t / "from", "new"); }, true},
      {"a folder to a free name",
       [&](const stdfs::path& t) { file(t / "from/inner", "new"); }, true},
      {"a file onto a file",
       [&](const stdfs::path& t) {
         file(t / "from", "new");
         file(t / "to", "old");
       },
       false},
      // A plain rename would replace an empty folder without a word.
      {"a folder onto an empty folder",
       [&](const stdfs::path& t) {
         file(t / "from/inner", "new");
         stdfs::create_directories(t / "to");
       },
       false},
      {"a file onto a link",
       [&](const stdfs::path& t) {
         file(t / "from", "new");
         stdfs::create_symlink("nowhere", t / "to");
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = "case" + std::to_string(n++);
    c.make(fuse.path() / top);
    auto tree = TreeDir::open_root(fuse.path());
    ASSERT_TRUE(tree) << tree.error().message;
    auto renamed = tree->rename(top + "/from", top + "/to", RENAME_NOREPLACE);
    EXPECT_EQ(renamed.has_value(), c.moved) << (renamed ? "" : renamed.error().message);
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(fuse.path() / top / "from")), !c.moved);
    if (!renamed) {
      EXPECT_EQ(renamed.error().code, std::errc::file_exists);
      continue;
    }
    const auto moved = fuse.path() / top / "to";
    EXPECT_EQ(test::read_file(stdfs::is_directory(moved) ? moved / "inner" : moved), "new");
  }
}

// A durable write's temporary is known by its exact shape, and by nothing else: a kill leaves
// one behind, and whatever clears them must not take another program's file for one.
TEST(TreeDir, DurableWriteTemporariesAreKnownByTheirExactShape) {
  EXPECT_EQ(durable_temp_target(durable_temp_name("main")), "main");
  EXPECT_EQ(durable_temp_target(durable_temp_name("models--a--b.zorv.lock")),
            "models--a--b.zorv.lock");
  // A long name is shortened in its temporary's name.
  const std::string long_name(300, 'n');
  EXPECT_EQ(durable_temp_target(durable_temp_name(long_name)), long_name.substr(0, 200));
  EXPECT_NE(durable_temp_name("main"), durable_temp_name("main"));
  const std::string hex(24, '0');
  for (const std::string& other : std::vector<std::string>{
           ".main.tmp", ".main." + hex.substr(1) + ".tmp", ".main." + hex + "0.tmp",
        ".main." + std::string(24, 'A') + ".tmp", ".main." + std::string(24, 'g') + ".tmp",
        ".." + hex + ".tmp", "main." + hex + ".tmp", ".main" + hex + ".tmp",
        ".main." + hex + ".tmpx", ".main." + hex, ".main.12345.6.tmp", ""}) {
    EXPECT_EQ(durable_temp_target(other), std::nullopt) << other;
  }
}

// Builds below the open folder `fd` as an engine would, one level at a time from the folder
// before (no path is ever longer than a name): `levels` nested folders, each holding a file, the
// deepest a link to the host folder and a FIFO.
void make_chain(int fd, int levels, const stdfs::path& host) {
  Fd cur(::dup(fd));
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0) << i;
    Fd file(::openat(cur.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file) << i;
    Fd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << i;
    cur = std::move(next);
  }
  ASSERT_EQ(::symlinkat(host.c_str(), cur.get(), "host"), 0);
  ASSERT_EQ(::mkfifoat(cur.get(), "fifo", 0644), 0);
}

// Several folders per level, each with files and a link: every branch is walked back into.
void make_bushy(int fd, int levels, const stdfs::path& host) {
  if (levels == 0) return;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(::mkdirat(fd, name, 0755), 0);
    Fd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(sub);
    for (const char* file : {"x", "y"}) {
      Fd made(::openat(sub.get(), file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(made);
    }
    ASSERT_EQ(::symlinkat(host.c_str(), sub.get(), "host"), 0);
    make_bushy(sub.get(), levels - 1, host);
  }
}

TEST(TreeDir, TreesOfAnyShapeAreRemovedWithoutFollowingALink) {
  struct Case {
    const char* name;
    std::function<void(int, const stdfs::path&)> build;
  };
  const Case cases[] = {
      {"a chain far deeper than a path can name",
       [](int fd, const stdfs::path& host) { make_chain(fd, 5000, host); }},
      {"folders branching at every level",
       [](int fd, const stdfs::path& host) { make_bushy(fd, 5, host); }},
      {"an empty folder", [](int, const stdfs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeDirFixture f;
    auto t = f.tree();
    ASSERT_TRUE(t.make_dirs("hub/planted"));
    auto top = t.open_dir("hub/planted");
    ASSERT_TRUE(top);
    c.build(top->fd(), f.host);
    auto removed = t.remove_tree("hub/planted");
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.root / "hub/planted")));
    EXPECT_TRUE(stdfs::exists(f.root / "hub/repo/blobs/abc"));
    f.expect_host_intact();
  }
}

TEST(TreeDir, DurableWritesReplaceWhatWasPlantedAndNeverWriteThroughIt) {
  TreeDirFixture f;
  auto t = f.tree();
  // The final name and a fixed temporary name, both planted as links to the host file, and a FIFO.
  stdfs::create_symlink(f.host / "victim", f.root / "hub/models--a.zorv.manifest.ok");
  stdfs::create_symlink(f.host / "victim", f.root / "hub/models--a.zorv.manifest.ok.tmp");
  ASSERT_EQ(::mkfifo((f.root / "hub/models--b.zorv.manifest.ok").c_str(), 0644), 0);
  ASSERT_TRUE(t.write_durably("hub/models--a.zorv.manifest.ok", "{\"a\":1}", 0644));
  ASSERT_TRUE(t.write_durably("hub/models--b.zorv.manifest.ok", "{\"b\":1}", 0644));
  EXPECT_EQ(test::read_file(f.root / "hub/models--a.zorv.manifest.ok"), "{\"a\":1}");
  EXPECT_EQ(test::read_file(f.root / "hub/models--b.zorv.manifest.ok"), "{\"b\":1}");
  EXPECT_TRUE(
      stdfs::is_regular_file(stdfs::symlink_status(f.root / "hub/models--a.zorv.manifest.ok")));
  EXPECT_EQ(
      stdfs::status(f.root / "hub/models--a.zorv.manifest.ok").permissions() & stdfs::perms::all,
      stdfs::perms(0644));
  // A linked folder on the way is refused.
  stdfs::create_symlink(f.host, f.root / "hub/linked");
  EXPECT_EQ(t.write_durably("hub/linked/x", "x", 0644).error().code, TreeErrc::kLinkInPath);
  auto text = t.read_file("hub/models--a.zorv.manifest.ok", 64);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"a\":1}");
  EXPECT_FALSE(t.read_file("hub/models--a.zorv.manifest.ok", 3));
  f.expect_host_intact();
}

TEST(TreeDir, InnerLinksResolveOnlyInsideTheFolder) {
  TreeDirFixture f;
  auto t = f.tree();
  auto repo_dir = t.open_dir("hub/repo");
  ASSERT_TRUE(repo_dir) << repo_dir.error().message;
  const auto& repo = *repo_dir;
  const stdfs::path snap = f.root / "hub/repo/snapshots/rev";
  stdfs::create_symlink("../../blobs/abc", snap / "config.json");
  stdfs::create_directories(snap / "sub");
  stdfs::create_symlink("../../../blobs/abc", snap / "sub/w.bin");
  stdfs::create_symlink("config.json", snap / "alias");              // a chain inside the folder
  stdfs::create_symlink(f.host / "victim", snap / "absolute");       // absolute: anywhere
  stdfs::create_symlink("../../../../../host/victim", snap / "up");  // climbs out
  stdfs::create_symlink("../../../other/blobs/x", snap / "next");    // another repository
  stdfs::create_symlink("loop", snap / "loop");
  stdfs::create_symlink("../../host-dir", snap / "dirlink");
  stdfs::create_symlink(f.host, f.root / "hub/repo/host-dir");

  struct Case {
    const char* rel;
    std::string resolved;  // empty: refused with `code`
    std::error_code code;
  };
  const Case cases[] = {
      {"snapshots/rev/config.json", "blobs/abc", {}},
      {"snapshots/rev/sub/w.bin", "blobs/abc", {}},
      {"snapshots/rev/alias", "blobs/abc", {}},
      {"snapshots/rev/absolute", "", TreeErrc::kOutsideTree},
      {"snapshots/rev/up", "", TreeErrc::kOutsideTree},
      {"snapshots/rev/next", "", TreeErrc::kOutsideTree},
      {"snapshots/rev/loop", "", TreeErrc::kTooManyLinks},
      {"snapshots/rev/dirlink/victim", "", TreeErrc::kOutsideTree},
      {"snapshots/rev/none", "", std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = repo.resolve_inner_links(c.rel);
    if (c.resolved.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().code, c.code) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.resolved);
    }
  }
  // Read against the folder's own path, an absolute target below it is followed there; any
  // other still leaves the tree.
  const stdfs::path repo_path = f.root / "hub/repo";
  stdfs::create_symlink(repo_path / "blobs/abc", snap / "abs-inside");
  stdfs::create_symlink(repo_path / "snapshots/rev/../../blobs/abc", snap / "abs-dots");
  stdfs::create_symlink(repo_path / "../../../host/victim", snap / "abs-climbs");
  stdfs::create_symlink(f.root / "hub/repo-twin/blobs/abc", snap / "abs-prefix");
  const Case below_path[] = {
      {"snapshots/rev/abs-inside", "blobs/abc", {}},
      {"snapshots/rev/abs-dots", "blobs/abc", {}},
      {"snapshots/rev/absolute", "", TreeErrc::kOutsideTree},
      {"snapshots/rev/abs-climbs", "", TreeErrc::kOutsideTree},
      {"snapshots/rev/abs-prefix", "", TreeErrc::kOutsideTree},
  };
  for (const auto& c : below_path) {
    SCOPED_TRACE(c.rel);
    auto refused = repo.resolve_inner_links(c.rel);
    ASSERT_FALSE(refused) << "absolute links are refused unless asked for";
    EXPECT_EQ(refused.error().code, TreeErrc::kOutsideTree);
    auto r = repo.resolve_inner_links(c.rel, TreeDir::AbsoluteLinks::kBelowPath);
    if (c.resolved.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().code, c.code) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.resolved);
    }
  }
  auto fd = repo.open_resolved("snapshots/rev/sub/w.bin", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message;
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf), "blob bytes");
  f.expect_host_intact();
}

// The operator's cache root may be a link, and tools write a snapshot's links to its blobs as
// absolute paths through either spelling of it: both lead inside the repository; nothing else
// absolute does.
TEST(TreeDir, AbsoluteLinksReadAgainstEitherSpellingOfARootThatIsALink) {
  TreeDirFixture f;
  const stdfs::path via = f.dir / "cache-link";
  stdfs::create_directory_symlink(f.root, via);
  const stdfs::path real = stdfs::canonical(f.root);
  auto root = TreeDir::open_root(via);
  ASSERT_TRUE(root) << root.error().message;
  auto repo_dir = root->open_dir("hub/repo");
  ASSERT_TRUE(repo_dir) << repo_dir.error().message;
  const TreeDir& repo = *repo_dir;
  const stdfs::path snap = f.root / "hub/repo/snapshots/rev";
  stdfs::create_directories(f.root / "hub/other/blobs");
  f.dir.write("cache/hub/other/blobs/abc", "other repo");
  stdfs::create_symlink(via / "hub/repo/blobs/abc", snap / "through-link");
  stdfs::create_symlink(real / "hub/repo/blobs/abc", snap / "through-real");
  stdfs::create_symlink(via / "hub/repo/snapshots/rev/through-real", snap / "chain");
  stdfs::create_symlink(via / "hub/other/blobs/abc", snap / "other-via-link");
  stdfs::create_symlink(real / "hub/other/blobs/abc", snap / "other-via-real");
  stdfs::create_symlink(real / "hub/repo/../other/blobs/abc", snap / "climbs-out");
  stdfs::create_symlink(f.host / "victim", snap / "host");

  struct Case {
    const char* rel;
    bool inside;
  };
  const Case cases[] = {
      {"snapshots/rev/through-link", true},    {"snapshots/rev/through-real", true},
      {"snapshots/rev/chain", true},           {"snapshots/rev/other-via-link", false},
      {"snapshots/rev/other-via-real", false}, {"snapshots/rev/climbs-out", false},
      {"snapshots/rev/host", false},
  };
  LinkResolver links(repo, TreeDir::AbsoluteLinks::kBelowPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto refused = repo.resolve_inner_links(c.rel);
    ASSERT_FALSE(refused) << "absolute links are refused unless asked for";
    EXPECT_EQ(refused.error().code, TreeErrc::kOutsideTree);
    auto r = links.resolve(c.rel);
    if (c.inside) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->rel, "blobs/abc");
      EXPECT_EQ(r->st.st_size, 10);
    } else {
      ASSERT_FALSE(r) << r->rel;
      EXPECT_EQ(r.error().code, TreeErrc::kOutsideTree) << r.error().message;
    }
  }
  f.expect_host_intact();
}

// What one resolution may cost is bounded by the folders it enters, not only by its links: a
// link whose target walks hundreds of folders down and back up is refused; a file of a snapshot
// as deep as a listing allows (64 levels) still resolves.
TEST(TreeDir, LinkResolutionIsBoundedByTheFoldersItEnters) {
  TreeDirFixture f;
  auto t = f.tree();
  auto repo_dir = t.open_dir("hub/repo");
  ASSERT_TRUE(repo_dir);
  const TreeDir& repo = *repo_dir;
  const stdfs::path snap = f.root / "hub/repo/snapshots/rev";
  std::string down, up;
  for (int i = 0; i < 300; ++i) {
    down += "d/";
    up += "../";
  }
  stdfs::create_directories(f.root / "hub/repo/maze" / down);
  stdfs::create_symlink("../../maze/" + down + up + "../../blobs/abc", snap / "maze.bin");
  std::string deep, back;
  for (int i = 0; i < 64; ++i) {
    deep += "s/";
    back += "../";
  }
  stdfs::create_directories(snap / deep);
  stdfs::create_symlink(back + "../../blobs/abc", snap / deep / "w.bin");

  auto refused = repo.resolve_inner_links("snapshots/rev/maze.bin");
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error().code, TreeErrc::kTooMuchWork) << refused.error().message;
  auto deep_file = repo.resolve_inner_links("snapshots/rev/" + deep + "w.bin");
  ASSERT_TRUE(deep_file) << deep_file.error().message;
  EXPECT_EQ(*deep_file, "blobs/abc");
}

// One resolver for a whole walk keeps the folders it opened, never what they hold: an entry
// changed or removed between two resolutions is seen as it is now.
TEST(TreeDir, AResolverForAWalkSeesEachEntryAsItIsNow) {
  TreeDirFixture f;
  auto t = f.tree();
  auto repo_dir = t.open_dir("hub/repo");
  ASSERT_TRUE(repo_dir);
  const TreeDir& repo = *repo_dir;
  const stdfs::path snap = f.root / "hub/repo/snapshots/rev";
  stdfs::create_directories(snap / "sub");
  f.dir.write("cache/hub/repo/blobs/def", "12345");
  stdfs::create_symlink("../../blobs/abc", snap / "a");
  stdfs::create_symlink("../../../blobs/def", snap / "sub/b");
  stdfs::create_symlink("sub/b", snap / "c");
  LinkResolver links(repo, TreeDir::AbsoluteLinks::kRefused);
  struct Case {
    const char* rel;
    const char* resolved;
    off_t size;
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case c :
         {Case{"snapshots/rev/a", "blobs/abc", 10}, Case{"snapshots/rev/sub/b", "blobs/def", 5},
          Case{"snapshots/rev/c", "blobs/def", 5}, Case{"snapshots/rev", "snapshots/rev", 0}}) {
      SCOPED_TRACE(c.rel);
      auto r = links.resolve(c.rel);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->rel, c.resolved);
      if (c.size > 0) {
        EXPECT_EQ(r->st.st_size, c.size);
      }
    }
  }
  f.dir.write("cache/hub/repo/blobs/def", "123");
  stdfs::remove(snap / "a");
  stdfs::create_symlink("../../../host/victim", snap / "a");
  auto changed = links.resolve("snapshots/rev/c");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->st.st_size, 3);
  auto now_out = links.resolve("snapshots/rev/a");
  ASSERT_FALSE(now_out);
  EXPECT_EQ(now_out.error().code, TreeErrc::kOutsideTree);
  stdfs::remove(f.root / "hub/repo/blobs/def");
  auto gone = links.resolve("snapshots/rev/sub/b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
  f.expect_host_intact();
}

TEST(TreeDir, AFileSwappedWithAFifoWhileItIsOpenedIsNeverOpenedAsTheFifo) {
  TreeDirFixture f;
  auto t = f.tree();
  f.dir.write("cache/hub/file", "data");
  ASSERT_EQ(::mkfifo((f.root / "hub/fifo").c_str(), 0644), 0);
  // The engine's race: the served name swapped with a FIFO over and over while it is opened.
  // Every open gives the regular file or a refusal, and none blocks.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (f.root / "hub/file").c_str(), AT_FDCWD, (f.root / "hub/fifo").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int opened = 0;
  for (int i = 0; i < 2000; ++i) {
    auto fd = t.open_file("hub/file", O_RDONLY);
    if (!fd) {
      EXPECT_EQ(fd.error().code, TreeErrc::kNotRegularFile) << fd.error().message;
      continue;
    }
    ++opened;
    struct ::stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  stop = true;
  swapper.join();
  EXPECT_GT(opened, 0);
}

// A subfolder is read only when it is a folder by that name: a link to one, a FIFO (never waited
// on), a file or a name that is not one component are refused; a descriptor handed over is read
// only when it is a folder.
TEST(TreeDir, ReadersOpenOnlyFoldersByTheirOwnName) {
  TreeDirFixture f;
  auto t = f.tree();
  ASSERT_TRUE(t.make_dirs("hub/real"));
  f.dir.write("cache/hub/real/inside", "x");
  f.dir.write("cache/hub/file", "x");
  const auto hub_path = f.root / "hub";
  ASSERT_EQ(::symlink("real", (hub_path / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((hub_path / "fifo").c_str(), 0600), 0);
  auto hub = t.open_dir("hub");
  ASSERT_TRUE(hub);

  auto real = DirReader::open_child(hub->fd(), "real");
  ASSERT_TRUE(real);
  auto first = real->next_name();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "inside");
  for (const char* name : {"link", "fifo", "file", "missing", "..", ".", "real/inside", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DirReader::open_child(hub->fd(), name));
  }

  EXPECT_TRUE(DirReader::adopt(Fd(::open(hub_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))));
  EXPECT_FALSE(DirReader::adopt(Fd(::open((hub_path / "file").c_str(), O_RDONLY | O_CLOEXEC))));
  EXPECT_FALSE(DirReader::adopt(Fd(::open((hub_path / "fifo").c_str(), O_RDONLY | O_NONBLOCK))));
}

TEST(TreeDir, WideFoldersAreReadInBatchesAndStopAtTheLimit) {
  TreeDirFixture f;
  auto t = f.tree();
  ASSERT_TRUE(t.make_dirs("hub/wide"));
  for (int i = 0; i < 3000; ++i) f.dir.write("cache/hub/wide/f" + std::to_string(i), "");
  auto dir = t.open_dir("hub/wide");
  ASSERT_TRUE(dir);

  // Two readers of one descriptor each see the whole folder: neither moves the other's place.
  auto a = DirReader::open(dir->fd());
  auto b = DirReader::open(dir->fd());
  ASSERT_TRUE(a && b);
  std::size_t seen_a = 0, seen_b = 0;
  while (true) {
    auto ea = a->next();
    ASSERT_TRUE(ea);
    if (!*ea) break;
    EXPECT_TRUE(S_ISREG((*ea)->st.st_mode));
    ++seen_a;
    if (seen_a % 2 == 0) {
      auto nb = b->next_name();
      ASSERT_TRUE(nb && *nb);
      ++seen_b;
    }
  }
  while (true) {
    auto nb = b->next_name();
    ASSERT_TRUE(nb);
    if (!*nb) break;
    ++seen_b;
  }
  EXPECT_EQ(seen_a, 3000u);
  EXPECT_EQ(seen_b, 3000u);

  struct Case {
    std::size_t limit;
    bool refused;
  };
  for (const Case c :
       {Case{kNoEntryLimit, false}, Case{3000, false}, Case{2999, true}, Case{0, true}}) {
    auto listed = t.list("hub/wide", c.limit);
    EXPECT_EQ(!listed, c.refused) << c.limit;
    if (listed) {
      EXPECT_EQ(listed->size(), 3000u);
    } else {
      EXPECT_EQ(listed.error().code, TreeErrc::kTooManyEntries);
      EXPECT_NE(listed.error().message.find("hub/wide"), std::string::npos)
          << listed.error().message;
    }
  }
}

}  // namespace
}  // namespace zorv::fs
