/*
 * Runs the file helpers of zorv::fs against real files, pipes and descriptors, mostly inside a
 * fresh TempDir per test. A typical test checks the returned value or error text first and then
 * the state on disk, so a helper that reports success but leaves a temp file or a wrong mode still
 * fails. The umask and the descriptor numbers belong to the whole process, so these tests must not
 * share it with others running in parallel threads. Steps that need root, or that root would
 * defeat, skip themselves.
 */
#include "common/fs/fs.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// Returns bare names in a set because directory order is unspecified; comparing the whole set also
// exposes a stray temp file.
std::set<std::string> entries(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses lstat, so a symlink is judged itself and not its target. The mask 07777 drops the file type
// and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// umask(2) hands back the old mask only while setting a new one, so the constructor does both in
// one call and the destructor puts the old mask back, also when an ASSERT leaves the test early.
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
  // A file merely created with mode 0644 under umask 077 would end up 0644 & ~077 = 0600, and 0640
  // under 0777 would end up 0. The exact mode therefore has to be set independently of the mask.
  for (Case c : {Case{077, 0644}, Case{022, 0600}, Case{0777, 0640}, Case{0, 0600}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    TempDir dir;
    // Comes after TempDir on purpose: a directory created under umask 0777 would have no
    // permission bits. Destruction runs in reverse, so the mask is restored before the directory
    // goes away.
    ScopedUmask mask(c.umask);
    auto target = dir / "state.json";
    ASSERT_TRUE(write_durably(target, "first", {.mode = c.mode}));
    // The second write has to replace an existing file. The explicit length 7 keeps the NUL inside
    // the string; without it the text would end after "sec".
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
  // A regular file cannot be renamed over a directory, so the write gets as far as its last step
  // and must then clean up after itself.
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
  // Read and execute still allow listing the folder and opening its file, but without the write
  // bit no temp file can be created or renamed in it.
  stdfs::permissions(sub, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto result = write_durably(target, "new");
  // Restored before the first ASSERT: a failing one returns at once and would leave a folder whose
  // contents cannot be deleted.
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
  // The temp name is the target's name behind a dot, then the writer's pid, which lets a later
  // cleanup tell whether that writer still runs.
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
  // Plants a link at a name durable_temp_path has given for this target. The write must succeed
  // all the same, leaving both the link and the file it points to as they were.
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

// Special files and oversized files are refused at once, naming the path, before any byte is read.
TEST(FsReadFile, RefusesSpecialAndOversizedFilesPromptly) {
  TempDir dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir / "zero";
  stdfs::create_symlink("/dev/zero", zero);
  auto sparse = dir / "sparse";
  {
    // The file is created empty and closed, then truncate extends it to 1 << 30 bytes without
    // writing data. Its reported size alone must get it refused.
    std::ofstream(sparse).close();
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
  }
  stdfs::create_directory(dir / "subdir");
  // These two sit on either side of the 4096 limit used below: 4096 bytes are accepted, 4097 are
  // not, so the limit is inclusive.
  auto at_cap = dir.write("at_cap", std::string(4096, 'a'));
  auto over_cap = dir.write("over_cap", std::string(4097, 'a'));
  auto linked = dir / "link_to_regular";
  // read_file follows a symlink and judges what it leads to: this one is accepted, while the link
  // to /dev/zero is refused.
  stdfs::create_symlink(at_cap, linked);

  struct Case {
    stdfs::path path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {fifo, fifo.string() + ": not a regular file"},
      {zero, zero.string() + ": not a regular file"},
      {sparse, sparse.string() + ": larger than 4096 bytes"},
      {dir / "subdir", (dir / "subdir").string() + ": not a regular file"},
      {over_cap, over_cap.string() + ": larger than 4096 bytes"},
      {at_cap, ""},
      {linked, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto started = std::chrono::steady_clock::now();
    // Runs on its own thread, because opening a FIFO for reading blocks until a writer appears and
    // would otherwise hang the whole test program.
    auto reading =
        std::async(std::launch::async, [path = c.path] { return read_file(path, 4096); });
    // The future of std::async waits for its task in the destructor, so returning from here with
    // the reader still blocked would hang. With O_NONBLOCK the writer's open fails at once when no
    // reader is waiting, instead of blocking too.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release a reader stuck in the FIFO's open before failing.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      FAIL() << "read_file did not return";
    }
    auto read = reading.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->size(), 4096u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
      // A refusal must not look like a missing file, or a caller that tolerates absence would pass
      // over it.
      EXPECT_FALSE(read.error().not_found());
    }
  }
}

TEST(FsReadFile, ProcFilesWithoutASizeAreReadToTheirEnd) {
  auto stat = read_file("/proc/self/stat", 4096);
  ASSERT_TRUE(stat) << stat.error().to_string();
  // rfind with position 0 can match only at the start, which makes it a prefix test: the line
  // begins with the pid and the command name in parentheses.
  EXPECT_EQ(stat->rfind(std::to_string(::getpid()) + " (", 0), 0u) << *stat;
  // A size the inode does not report is still capped while reading.
  auto capped = read_file("/proc/self/stat", 8);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().to_string(), "/proc/self/stat: larger than 8 bytes");
}

TEST(FsSecretFile, RefusesForeignOwnersAndWarnsAboutOpenModes) {
  TempDir dir;
  auto key = dir.write("key.pem", "secret");
  test::LogCapture logs("path");

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  auto file = read_regular_file(key, 1024);
  ASSERT_TRUE(file);
  EXPECT_TRUE(check_secret_file(key, *file));
  EXPECT_TRUE(logs.lines().empty());

  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  // check_secret_file is handed the result of a read, so the file is read again after each chmod
  // to let the check see the new mode.
  file = read_regular_file(key, 1024);
  ASSERT_TRUE(file);
  EXPECT_TRUE(check_secret_file(key, *file));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, log::Level::kWarn);
  EXPECT_EQ(logs.lines()[0].field, key.string());
  // Read again (a reload pass), it does not warn again until its mode changes.
  EXPECT_TRUE(check_secret_file(key, *file));
  EXPECT_EQ(logs.lines().size(), 1u);
  // 0640 still lets the group read the key, so the changed mode brings a second warning.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  file = read_regular_file(key, 1024);
  ASSERT_TRUE(file);
  EXPECT_TRUE(check_secret_file(key, *file));
  EXPECT_EQ(logs.lines().size(), 2u);

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // Past the skip the effective uid is 0, which is why the expected message names uid 0 next to
  // root.
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  file = read_regular_file(key, 1024);
  ASSERT_TRUE(file);
  auto refused = check_secret_file(key, *file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            key.string() + " is owned by uid 65534, expected root or uid 0");
}

// Temp files of a writer that is gone (SIGKILLed mid-write) are removed; a live writer's and
// look-alike names are kept.
TEST(FsStaleTemporaries, RemovesOnlyOurNamesOfDeadWriters) {
  TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _Exit skips destructors and buffered output; a normal exit path in the child could delete the
  // parent's TempDir or print test output twice.
  if (child == 0) std::_Exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its pid names no process now
  auto orphan = dir.write(fmt::format(".data_token.{}.7.tmp", child), "copy of a secret");
  // This pid is the test's own, so its writer is certainly alive.
  auto live = dir.write(fmt::format(".data_token.{}.3.tmp", ::getpid()), "mid-write");
  const std::vector<std::string> kept_names = {
      fmt::format(".data_token.{}.tmp", child),      // no sequence number
      fmt::format("data_token.{}.1.tmp", child),     // no leading dot
      fmt::format(".data_token.{}.1.tmp.x", child),  // another suffix
      fmt::format("..{}.1.tmp", child),              // no file name
      fmt::format(".data_token.{}x.1.tmp", child),   // not a number
  };
  for (const auto& name : kept_names) dir.write(name, "x");
  // The name has the right shape and a dead pid, but it is a folder. The exact comparison of the
  // removed list below would show it if it were taken.
  stdfs::create_directory(dir / fmt::format(".dir.{}.1.tmp", child));

  auto removed = remove_stale_temporaries(dir.path());
  EXPECT_EQ(removed, std::vector<stdfs::path>{orphan});
  EXPECT_FALSE(stdfs::exists(orphan));
  EXPECT_TRUE(stdfs::exists(live));
  for (const auto& name : kept_names) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
}

TEST(FsIo, WriteAllAndReadSomeMoveEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  std::string payload(1 << 20, 'p');  // larger than the pipe: write_all must loop
  // Writing needs its own thread: with nobody reading, the pipe fills up and write_all would block
  // forever.
  std::thread producer([&] {
    EXPECT_EQ(write_all(writer.get(), payload), 0);
    // Closing the write end is what gives the reader its end of file; otherwise the loop below
    // would wait for more bytes after the last one.
    writer.reset();
  });
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read_some(reader.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  producer.join();
  EXPECT_EQ(got, payload);
  // write_all returns the errno value itself, with 0 for success.
  EXPECT_EQ(write_all(-1, "x"), EBADF);
}

TEST(FsOpenPrivate, ChecksTheOpenedInode) {
  TempDir dir;
  auto good = dir.write("good", "x");
  // Sets 0600 explicitly, since the table below depends on that exact mode for both the matching
  // and the mismatching case.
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
  // An empty set of checks already refuses hard links, symlinks and folders. The allowed folder
  // has to switch off two checks, because a directory commonly has more than one link: its name in
  // the parent and its own "." entry.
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
      // No case asks for close-on-exec in its flags, so open_private has to add it itself.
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
  // create_mode is what a new file is made with, and mode is what the opened file must then have.
  // The usual umasks clear only group and other bits, so 0600 passes unchanged.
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
  // The same file opens once the owner check is off, which shows that the owner was the only
  // reason for the refusal.
  EXPECT_TRUE(open_private(foreign, {.owner_root_or_euid = false}));
}

TEST(FsLocks, SecondOpenFileDescriptionWouldBlock) {
  TempDir dir;
  auto path = dir.write("lock", "");
  // Two separate opens give two open file descriptions, so the locks conflict even inside one
  // process. A descriptor made with dup would share the first one's description and show no
  // conflict.
  Fd a(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  Fd b(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(try_lock_exclusive(a.get()), LockResult::kLocked);
  EXPECT_EQ(try_lock_exclusive(b.get()), LockResult::kWouldBlock);
  // Closing the only descriptor of the first description releases its lock, so the second can take
  // it without an explicit unlock.
  a.reset();
  EXPECT_EQ(try_lock_exclusive(b.get()), LockResult::kLocked);

  // An unusable descriptor yields an error, distinct from kWouldBlock, so a caller does not take
  // it for a lock held elsewhere.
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
  // F_GETFD fails only on a descriptor that is not open, so -1 proves the close. It holds because
  // nothing else in the process opens a file in between and reuses the number.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(FsPaths, ParentOrDot) {
  // A bare name has an empty parent path, which could not be opened as a folder; "." names the
  // same place.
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
  // In the unresolvable cases "." and doubled or trailing slashes are ignored, but ".." is kept:
  // if "a" were a link, "a/../b" could lie somewhere other than "b", so the two count as
  // different.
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
    // The comparison has to be symmetric, also when only one side is a link or a relative path.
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
