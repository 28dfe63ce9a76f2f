/*
 * Exercises the small JSON file that keeps a worker's local settings beside its manifest: where it
 * lives, which contents are accepted, and how it is replaced. Most tests go through
 * set_local_models_path, which reads the current state, changes the path and saves, and then look
 * at the result through the readers, the raw text and lstat. Inode numbers serve as evidence of a
 * rewrite, because a save puts a new file in place of the old one. A missing file counts as the
 * default state, but a file that is present and cannot be read blocks updates and stays as it was.
 */
#include "core/worker_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace bj = boost::json;

// Uses lstat, so a symlink is described itself rather than its target. A failed call is recorded
// as a test failure and yields a zeroed struct, so callers may still read its fields.
struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Sorted because directory iteration has no defined order. Hidden names are listed too, so a
// leftover temporary file would show up in the comparisons.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so no state file carries over. dir_ must stay
// declared first, since the two paths are initialised from it.
class WorkerStateFile : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::filesystem::path manifest_ = dir_ / "etc" / "manifest.json";
  std::filesystem::path state_ = dir_ / "etc" / "worker-state.json";
};

TEST(WorkerStatePath, BesideTheManifest) {
  test::ScopedEnv root("ZORV_TEST_ROOT", std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/gpu-zorvane/manifest.json", "/etc/gpu-zorvane/worker-state.json"},
      {"/srv/zorv/m.json", "/srv/zorv/worker-state.json"},
      {"/m.json", "/worker-state.json"},
      {"./m.json", "./worker-state.json"},
      {"conf/m.json", "conf/worker-state.json"},
      {"conf/sub/", "conf/worker-state.json"},
      // No directory part: the current directory.
      {"manifest.json", "worker-state.json"},
      // No parent at all: the fixed default.
      {"/", "/etc/gpu-zorvane/worker-state.json"},
      {"", "/etc/gpu-zorvane/worker-state.json"},
  };
  // The last component is replaced whatever it is: "conf/sub/" gives "conf/worker-state.json", so
  // a trailing slash does not make "sub" the directory.
  for (auto [manifest, state] : cases) {
    EXPECT_EQ(worker_state_path(manifest), std::filesystem::path(state)) << manifest;
  }
}

TEST_F(WorkerStateFile, NoFileReadsAsDefaultAndFirstSaveWritesOnlyWhatIsSet) {
  // A missing file is a success with the default state here, and a success holding no path in
  // load_worker_local_state below; neither reports an error.
  auto read = read_worker_local_state(state_);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, WorkerLocalState{});
  auto loaded = load_worker_local_state(manifest_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_FALSE(file_mode_is_0600(state_));

  // The directory is missing too: it is created. A wide umask does not widen the file.
  const mode_t old_umask = ::umask(0);
  auto set = set_local_models_path(manifest_, "/var/lib/models");
  ::umask(old_umask);
  // The umask belongs to the whole process and is restored before this check, because a failing
  // ASSERT_TRUE returns at once and would leave it at 0 for later tests.
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(test::read_file(state_),
            "{\n  \"version\": 1,\n  \"localModelsPath\": \"/var/lib/models\"\n}\n");
  // The mask 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky
  // bits, so a stray special bit fails the check as well.
  EXPECT_EQ(stat_of(state_).st_mode & 07777, 0600u);
  EXPECT_TRUE(file_mode_is_0600(state_));
  EXPECT_EQ(load_worker_local_state(manifest_).value(), "/var/lib/models");
  // Nothing but the state file is left in the directory.
  EXPECT_EQ(names_in(state_.parent_path()), std::vector<std::string>{"worker-state.json"});
}

TEST_F(WorkerStateFile, SamePathIsNotRewrittenUnlessTheModeDrifted) {
  ASSERT_TRUE(set_local_models_path(manifest_, "/models"));
  const auto first = stat_of(state_);
  // The path is trimmed before it is compared with the stored one, so the added blanks do not
  // count as a change.
  ASSERT_TRUE(set_local_models_path(manifest_, "  /models\t"));
  EXPECT_EQ(stat_of(state_).st_ino, first.st_ino) << "rewritten although nothing changed";

  // chmod keeps both the inode and the content, which leaves the mode as the sole reason for the
  // rewrite expected next.
  ASSERT_EQ(::chmod(state_.c_str(), 0644), 0);
  const std::string content = test::read_file(state_);
  ASSERT_TRUE(set_local_models_path(manifest_, "/models"));
  const auto repaired = stat_of(state_);
  EXPECT_NE(repaired.st_ino, first.st_ino) << "a 0644 file must be rewritten";
  EXPECT_EQ(repaired.st_mode & 07777, 0600u);
  EXPECT_EQ(test::read_file(state_), content);

  // The counterpart of the unchanged cases: a different path must reach the file.
  ASSERT_TRUE(set_local_models_path(manifest_, "/other"));
  EXPECT_EQ(load_worker_local_state(manifest_).value(), "/other");
}

TEST_F(WorkerStateFile, PathIsTrimmedAndABlankPathLeavesTheFileAlone) {
  ASSERT_TRUE(set_local_models_path(manifest_, " \t/models/a b \n"));
  EXPECT_EQ(load_worker_local_state(manifest_).value(), "/models/a b");
  const std::string before = test::read_file(state_);
  // Content alone could not show a rewrite with identical text, so the inode is remembered as
  // well.
  const auto ino = stat_of(state_).st_ino;
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = set_local_models_path(manifest_, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "local models path is empty");
    // Compared with the code of a freshly built error, so the test does not depend on the number
    // behind it.
    EXPECT_EQ(r.error().code, fs::Error::invalid_input("").code);
  }
  EXPECT_EQ(test::read_file(state_), before);
  EXPECT_EQ(stat_of(state_).st_ino, ino);
}

TEST_F(WorkerStateFile, RefusedFilesAreReportedAndNeverOverwritten) {
  struct Case {
    std::string text;
    std::string error;  // the reader's text before " at line "
  };
  // The two large versions sit on either side of the u32 limit: 4294967295 still parses and is
  // refused as an unsupported version, while 4294967296 already fails as a value that does not
  // fit.
  const Case cases[] = {
      {R"({"version": 2})", "unsupported worker state version 2"},
      {R"({"version": 4294967295, "localModelsPath": "/m"})",
       "unsupported worker state version 4294967295"},
      {R"({"version": 1, "extra": true})",
       "unknown field `extra`, expected one of `version`, `localModelsPath`, `ledEffects`"},
      {R"({"version": 1, "version": 1})", "duplicate field `version`"},
      {R"({"version": 1, "localModelsPath": "/a", "localModelsPath": "/b"})",
       "duplicate field `localModelsPath`"},
      {R"({"localModelsPath": "/m"})", "missing field `version`"},
      {R"({"version": 1, "ledEffects": {}})", "invalid type: map, expected a sequence"},
      {R"({"version": 1, "ledEffects": null})", "invalid type: null, expected a sequence"},
      {R"({"version": "1"})", "invalid type: string \"1\", expected u32"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version": 1, "localModelsPath": 7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct WorkerLocalState with 3 elements"},
      {R"({"version": 1)", "EOF while parsing an object"},
      {R"({"version": 1} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir_.write("etc/worker-state.json", c.text);
    auto read = read_worker_local_state(state_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, fs::Error::invalid_data("").code);
    const std::string& message = read.error().to_string();
    // If the message has no " at line " part, find returns npos and substr keeps the whole text,
    // so messages with and without a position go through the same comparison.
    EXPECT_EQ(message.substr(0, message.find(" at line ")), c.error);

    auto loaded = load_worker_local_state(manifest_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), message);
    // A file that could not be read is left for an operator to repair.
    auto set = set_local_models_path(manifest_, "/models");
    ASSERT_FALSE(set);
    // The update passes on the reader's own message, which shows that it stops at reading and does
    // not fall back to a default state that would wipe the file.
    EXPECT_EQ(set.error().to_string(), message);
    EXPECT_EQ(test::read_file(state_), c.text);
  }
}

TEST_F(WorkerStateFile, InvalidFileIsLoggedWithItsPathAndSpecialFilesRefused) {
  dir_.write("etc/worker-state.json", "{");
  // The capture must exist before the read that logs. "path" selects the log field that is
  // compared below with the state file's path.
  test::LogCapture logs("path");
  EXPECT_FALSE(read_worker_local_state(state_));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "local state file is invalid");
  EXPECT_EQ(lines[0].field, state_.string());

  std::filesystem::remove(state_);
  // Reading /dev/zero has no end, so the file type has to be checked before the content is read.
  // The expected message names the link, not its target.
  std::filesystem::create_symlink("/dev/zero", state_);
  auto zero = read_worker_local_state(state_);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), state_.string() + ": not a regular file");
}

TEST_F(WorkerStateFile, UnreadableFileIsAnErrorNotTheDefault) {
  std::filesystem::create_directories(state_);  // a directory where the file belongs
  auto read = read_worker_local_state(state_);
  ASSERT_FALSE(read);
  // A missing file stands for the default state, so this error must not look like one; otherwise
  // an update could take the directory for a fresh start.
  EXPECT_FALSE(read.error().not_found());
  EXPECT_FALSE(set_local_models_path(manifest_, "/models"));
  EXPECT_TRUE(std::filesystem::is_directory(state_));
}

TEST_F(WorkerStateFile, AcceptedFormsAndTheirRewrite) {
  // Null means none and disappears on the next save; an empty effect list is not written.
  dir_.write("etc/worker-state.json",
             R"({"ledEffects": [], "localModelsPath": null, "version": 1})");
  auto read = read_worker_local_state(state_);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, WorkerLocalState{});
  {
    // save_worker_local_state is called directly here, so the test takes the lock itself;
    // set_local_models_path is called throughout without the caller holding it.
    std::lock_guard lock(worker_state_lock());
    ASSERT_TRUE(save_worker_local_state(state_, *read));
  }
  EXPECT_EQ(test::read_file(state_), "{\n  \"version\": 1\n}\n");

  // The positional form, in field order; missing trailing elements take their defaults.
  dir_.write("etc/worker-state.json", R"([1, "/m", [{"gpu": 0}]])");
  read = read_worker_local_state(state_);
  ASSERT_TRUE(read) << read.error().to_string();
  // The array positions are version, localModelsPath, ledEffects, so the second element is the
  // path and the third the list of effects.
  EXPECT_EQ(read->local_models_path, "/m");
  ASSERT_EQ(read->led_effects.size(), 1u);
  EXPECT_EQ(read->led_effects[0], bj::parse(R"({"gpu": 0})"));
  // The version alone is enough, whereas "[]" is refused above because the version has no default.
  dir_.write("etc/worker-state.json", "[1]");
  EXPECT_EQ(read_worker_local_state(state_).value(), WorkerLocalState{});
}

TEST_F(WorkerStateFile, EffectsSurviveAModelsPathUpdateUnchangedAndInOrder) {
  // Entries are opaque: their key order, number kinds and nesting are kept as written.
  const std::string effects =
      R"([{"zone": "b", "color": [255, 0, 16], "speed": 1.5, "extra": {"z": null, "a": -3}},)"
      R"("not-an-object", {"zone": "a", "brightness": 18446744073709551615, "on": true}])";
  dir_.write("etc/worker-state.json",
             R"({"version": 1, "localModelsPath": "/old", "ledEffects": )" + effects + "}");
  ASSERT_TRUE(set_local_models_path(manifest_, "/new"));
  auto read = read_worker_local_state(state_);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->local_models_path, "/new");
  const bj::array want = bj::parse(effects).as_array();
  // Must be fatal: with fewer effects than expected, the loop below would index past the end.
  ASSERT_EQ(read->led_effects.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Serialized text is compared because equality of Boost.JSON objects ignores key order, which
    // has to survive here.
    EXPECT_EQ(bj::serialize(read->led_effects[i]), bj::serialize(want[i])) << i;
  }
  // Boost.JSON's serializer spells 1.5 as 1.5E0, so the comparison above cannot show how the file
  // spells it; the raw text is searched instead.
  EXPECT_NE(test::read_file(state_).find("\"speed\": 1.5,"), std::string::npos);

  // The same path with the effects in place is no change.
  const auto ino = stat_of(state_).st_ino;
  ASSERT_TRUE(set_local_models_path(manifest_, "/new"));
  EXPECT_EQ(stat_of(state_).st_ino, ino);
}

TEST_F(WorkerStateFile, TextRoundTripsByteForByte) {
  WorkerLocalState state;
  // Covers both kinds of character: the quote and the newline must come out escaped, while the
  // accented letter stays as plain UTF-8.
  state.local_models_path = "/models/\"quoted\"\n\u00e9";
  state.led_effects = {bj::parse(R"({"zone": "top", "rgb": [1, 2, 3], "pct": 0.25})"),
                       bj::value(nullptr)};
  const std::string text = worker_local_state_text(state);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"localModelsPath\": \"/models/\\\"quoted\\\"\\n\u00e9\",\n"
            "  \"ledEffects\": [\n"
            "    {\n"
            "      \"zone\": \"top\",\n"
            "      \"rgb\": [\n"
            "        1,\n"
            "        2,\n"
            "        3\n"
            "      ],\n"
            "      \"pct\": 0.25\n"
            "    },\n"
            "    null\n"
            "  ]\n"
            "}\n");
  auto again = parse_worker_local_state_text(text);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, state);
  // Writing the parsed state again must give the same bytes, which also catches a lost key order
  // that the equality check would let pass.
  EXPECT_EQ(worker_local_state_text(*again), text);
}

TEST_F(WorkerStateFile, SaveFailuresKeepThePreviousFile) {
  {
    std::lock_guard lock(worker_state_lock());
    auto r = save_worker_local_state("/", WorkerLocalState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "worker state path has no parent");
    EXPECT_EQ(r.error().code, fs::Error::invalid_input("").code);
  }
  // The parent "directory" is a regular file: it cannot be created.
  dir_.write("blocker", "x");
  // The state path becomes blocker/worker-state.json, whose parent exists but is no directory.
  EXPECT_FALSE(set_local_models_path(dir_ / "blocker" / "manifest.json", "/m"));

  ASSERT_TRUE(set_local_models_path(manifest_, "/kept"));
  // Root is not held back by directory permissions, so the save would succeed and the check would
  // fail for the wrong reason.
  if (::geteuid() != 0) {
    // An unwritable directory: the save fails and the old file stays.
    ASSERT_EQ(::chmod(state_.parent_path().c_str(), 0500), 0);
    // Not an ASSERT, so that the chmod after it still runs on failure; the directory would
    // otherwise stay unwritable when the temporary directory is cleaned up.
    EXPECT_FALSE(set_local_models_path(manifest_, "/lost"));
    ASSERT_EQ(::chmod(state_.parent_path().c_str(), 0700), 0);
    EXPECT_EQ(load_worker_local_state(manifest_).value(), "/kept");
  }
}

// Two worker generations save during a hand-over: each save has its own temporary file, so a
// reader only ever sees one whole state, and a file planted at the old fixed temporary name is
// neither written through nor disturbed.
TEST_F(WorkerStateFile, ConcurrentSaversNeverInterleave) {
  std::filesystem::create_directories(state_.parent_path());
  auto victim = dir_.write("victim", "untouched");
  // Writing through this link would change the victim file, and renaming over it would remove the
  // link; both are checked at the end.
  std::filesystem::create_symlink(victim, state_.parent_path() / "worker-state.json.tmp");

  WorkerLocalState a;
  // The two states differ strongly in shape and size, one string of 65536 characters against 2000
  // small objects, so a mixture of them would match neither.
  a.local_models_path = std::string(64 << 10, 'a');
  WorkerLocalState b;
  b.local_models_path = "/b";
  b.led_effects.assign(2000, bj::parse(R"({"zone": "ring", "rgb": [1, 2, 3]})"));

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> failed_saves{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = read_worker_local_state(state_);
      // The default state is accepted because the reader may run before the first save. The test
      // of s comes first, so a failed read is counted without being dereferenced.
      if (!s || !(*s == a || *s == b || *s == WorkerLocalState{})) ++bad_reads;
    }
  });
  // Deliberately without the in-process lock: two processes do not share it.
  auto saver = [&](const WorkerLocalState& s) {
    for (int i = 0; i < 60; ++i) {
      if (!save_worker_local_state(state_, s)) ++failed_saves;
    }
  };
  std::thread t1(saver, std::cref(a));
  std::thread t2(saver, std::cref(b));
  t1.join();
  t2.join();
  // Set after both savers are joined, so the reader keeps polling until the last save; it is
  // joined in turn before the captured locals go away.
  stop = true;
  reader.join();

  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(test::read_file(victim), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(state_.parent_path() / "worker-state.json.tmp"));
  // With 120 saves done, any temporary file left behind would appear as an extra name.
  EXPECT_EQ(names_in(state_.parent_path()),
            (std::vector<std::string>{"worker-state.json", "worker-state.json.tmp"}));
  EXPECT_EQ(stat_of(state_).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zorv
