#include "common/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/test_support.h"

namespace zorv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

std::set<std::string> entries(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FsWriteDurably, PublishesContentWithExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (Case c : {Case{077, 0644}, Case{022, 0600}, Case{0777, 0640}, Case{0, 0600}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    TempDir dir;
    ScopedUmask mask(c.umask);
    auto target = dir / "state.json";
    ASSERT_TRUE(write_durably(target, "first", {.mode = c.mode}));
    ASSERT_TRUE(write_durably(target, std::string("sec\0ond", 7), {.mode = c.mode}));
    EXPECT_EQ(test::read_file(target), std::string("sec\0ond", 7));
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"}) << "temp file left behind";
  }
}

TEST(FsWriteDurably, CreatesMissingParentsOnlyWhenAsked) {
  TempDir dir;
  auto target = dir / "a" / "b" / "file";
  auto refused = write_durably(target, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().not_found());
  EXPECT_NE(refused.error().to_string().find((dir / "a" / "b").string()), std::string::npos)
      << refused.error().to_string();

  ASSERT_TRUE(write_durably(target, "x", {.create_parents = true}));
  EXPECT_EQ(test::read_file(target), "x");
}

TEST(FsWriteDurably, FailedRenameRemovesTheTempFile) {
  TempDir dir;
  auto target = dir / "target";
  stdfs::create_directory(target);
  dir.write("target/keep", "kept");
  auto result = write_durably(target, "payload");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find(target.string()), std::string::npos)
      << result.error().to_string();
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(test::read_file(target / "keep"), "kept");
}

TEST(FsWriteDurably, ReadOnlyDirectoryLeavesTargetUntouched) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  auto sub = dir / "ro";
  auto target = dir.write("ro/file", "old");
  stdfs::permissions(sub, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto result = write_durably(target, "new");
  stdfs::permissions(sub, stdfs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(entries(sub), std::set<std::string>{"file"});
}

TEST(FsWriteDurably, TempNamesAreUniqueAcrossCalls) {
  TempDir dir;
  auto target = dir / "f.json";
  auto first = durable_temp_path(target);
  EXPECT_EQ(first.parent_path(), dir.path());
  auto name = first.filename().string();
  auto prefix = ".f.json." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;

  ASSERT_TRUE(write_durably(target, "1"));
  auto second = durable_temp_path(target);
  EXPECT_NE(first, second);
  ASSERT_TRUE(write_durably(target, "2"));
  EXPECT_NE(durable_temp_path(target), second);
}

TEST(FsWriteDurably, SymlinkAtTheTempNameIsNotFollowed) {
  TempDir dir;
  auto victim = dir.write("victim", "precious");
  auto target = dir / "state";
  auto planted = durable_temp_path(target);
  stdfs::create_symlink(victim, planted);

  ASSERT_TRUE(write_durably(target, "payload"));
  EXPECT_EQ(test::read_file(victim), "precious");
  EXPECT_EQ(test::read_file(target), "payload");
  EXPECT_TRUE(stdfs::is_symlink(planted));
  EXPECT_FALSE(stdfs::is_symlink(target));
}

TEST(FsReadFile, ReadsContentAndReportsMissingFiles) {
  TempDir dir;
  std::string big(200000, 'z');
  auto path = dir.write("big", big);
  auto read = read_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().to_string(),
            "cannot open " + (dir / "missing").string() + ": No such file or directory");
}

TEST(FsOpenPrivate, ChecksTheOpenedInode) {
  TempDir dir;
  auto good = dir.write("good", "x");
  stdfs::permissions(good, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto linked = dir.write("linked", "x");
  stdfs::create_hard_link(linked, dir / "linked2");
  auto symlink = dir / "symlink";
  stdfs::create_symlink(good, symlink);
  stdfs::create_directory(dir / "subdir");

  struct Case {
    const char* name;
    stdfs::path path;
    PrivateFileChecks checks;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"plain", good, {.mode = 0600}, nullptr},
      {"wrong mode", good, {.mode = 0644}, "has permission bits 0600, expected 0644"},
      {"hard link", linked, {}, "must have exactly one filesystem link (it has 2)"},
      {"hard link allowed", linked, {.single_link = false}, nullptr},
      {"symlink", symlink, {}, "symbolic link is not followed"},
      {"directory", dir / "subdir", {}, "is not a regular file"},
      {"directory allowed", dir / "subdir", {.regular = false, .single_link = false}, nullptr},
      {"missing", dir / "missing", {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = open_private(c.path, c.checks);
    if (c.error == nullptr) {
      ASSERT_TRUE(fd) << fd.error().to_string();
      EXPECT_GE(fd->get(), 0);
      EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_NE(fd.error().to_string().find(c.path.string()), std::string::npos)
          << fd.error().to_string();
      EXPECT_NE(fd.error().to_string().find(c.error), std::string::npos) << fd.error().to_string();
    }
  }
}

TEST(FsOpenPrivate, CreatesWithTheRequestedModeAndRefusesForeignOwners) {
  TempDir dir;
  auto created =
      open_private(dir / "new", {.flags = O_RDWR | O_CREAT, .create_mode = 0600, .mode = 0600});
  ASSERT_TRUE(created) << created.error().to_string();

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  auto foreign = dir.write("foreign", "x");
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  auto refused = open_private(foreign, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            foreign.string() + " is owned by uid 12345, expected root or uid 0");
  EXPECT_TRUE(open_private(foreign, {.owner_root_or_euid = false}));
}

TEST(FsLocks, SecondOpenFileDescriptionWouldBlock) {
  TempDir dir;
  auto path = dir.write("lock", "");
  Fd a(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  Fd b(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(try_lock_exclusive(a.get()), LockResult::kLocked);
  EXPECT_EQ(try_lock_exclusive(b.get()), LockResult::kWouldBlock);
  a.reset();
  EXPECT_EQ(try_lock_exclusive(b.get()), LockResult::kLocked);

  auto bad = try_lock_exclusive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, std::errc::bad_file_descriptor);
}

TEST(FsFd, MoveTransfersOwnershipAndClosesOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  Fd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  c.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(FsPaths, ParentOrDot) {
  EXPECT_EQ(parent_or_dot("file"), ".");
  EXPECT_EQ(parent_or_dot("dir/file"), "dir");
  EXPECT_EQ(parent_or_dot("/file"), "/");
}

TEST(FsPaths, NameSameLocation) {
  TempDir dir;
  stdfs::create_directories(dir / "real" / "sub");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  auto rel_to_cwd = stdfs::relative(dir / "real", stdfs::current_path());

  struct Case {
    stdfs::path a;
    stdfs::path b;
    bool same;
  };
  const Case cases[] = {
      {dir / "real", dir / "real", true},
      {dir / "link", dir / "real", true},
      {dir / "link" / "sub", dir / "real/sub", true},
      {dir / "real" / "sub" / "..", dir / "real", true},  // resolvable: ".." is followed
      {dir / "real", rel_to_cwd, true},
      {dir / "real", dir / "real" / "sub", false},
      // Unresolvable paths are compared component by component.
      {"a//b/./c", "a/b/c", true},
      {"a/b/c/", "a/b/c", true},
      {dir / "missing//x", dir / "missing/./x", true},
      {"a/../b", "b", false},
      {"a/b", "a/c", false},
      {"/a/b", "a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
    EXPECT_EQ(paths_name_same_location(c.a, c.b), c.same);
    EXPECT_EQ(paths_name_same_location(c.b, c.a), c.same);
  }
}

TEST(FsError, TextsNameWhatFailed) {
  auto e = Error::from_errno(ENOENT, "cannot open /x");
  EXPECT_EQ(e.to_string(), "cannot open /x: No such file or directory");
  EXPECT_TRUE(e.not_found());
  EXPECT_FALSE(Error::invalid_data("bad").not_found());
  EXPECT_EQ(Error::invalid_input("no parent").to_string(), "no parent");
}

}  // namespace
}  // namespace zorv::fs
