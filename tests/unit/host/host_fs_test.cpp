/*
 * Checks how folders of the host are browsed, created and accepted as bind-mount sources under one
 * fixed path policy. A request is judged by where its links lead, not by how it is spelled, so the
 * tests set up links, missing folders and special files in temporary directories and also ask
 * about real system folders. Browsing returns a JSON object even for a refusal, with the error
 * inside it, while creating and resolving return either a value or an error. Several tests also
 * confirm that a refused or merely described path leaves the disk unchanged.
 */
#include "host/host_fs.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "common/json/json.h"
#include "host/allowed_path.h"
#include "support/test_support.h"

namespace zorv::host {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// Shared by browsing, creating and resolving: the reason given for a folder that may be walked
// through but not chosen.
constexpr std::string_view kBrowseFirst =
    "Browse to a specific subdirectory before selecting a cache folder.";

// Replies carry canonical paths, and the temporary directory may itself be reached through a link,
// so expected values are canonicalized too.
std::string canonical_text(const stdfs::path& p) { return stdfs::canonical(p).string(); }

// "/a/a/.../a/" of 400 KB, longer than any path the system can name; and how a refusal names it.
const std::string kLongPath = [] {
  // One leading slash plus 200,000 times two bytes makes the 400,001 bytes named in the refusal.
  std::string s = "/";
  for (int i = 0; i < 200000; ++i) s += "a/";
  return s;
}();
// The refusal quotes just the first 64 bytes and an ellipsis, so a huge request does not come back
// in full. The limit is PATH_MAX less the terminating null, 4096 - 1 = 4095.
const std::string kLongPathRefused =
    "bad payload: path \"" + kLongPath.substr(0, 64) +
    "\u2026\" is 400001 bytes long; the system allows at most 4095";

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> names(const bj::object& listing) {
  std::vector<std::string> out;
  for (const auto& d : listing.at("dirs").as_array()) {
    out.emplace_back(d.at("name").as_string());
  }
  return out;
}

// The pointer leads into the listing passed in, so that object must outlive it. Null means that no
// folder of that name is listed.
const bj::object* entry(const bj::object& listing, std::string_view name) {
  for (const auto& d : listing.at("dirs").as_array()) {
    if (d.at("name").as_string() == name) return &d.as_object();
  }
  return nullptr;
}

TEST(HostBrowseTest, RootListsTheTopFoldersButNotTheSystemTrees) {
  // An empty path and one of spaces both mean the root; host_mkdir, by contrast, refuses an empty
  // path.
  for (std::string_view path : {"", "   "}) {
    const bj::object root = host_browse(path);
    EXPECT_EQ(root.at("path"), "/");
    EXPECT_EQ(root.at("exists"), true);
    EXPECT_TRUE(root.at("parent").is_null());
    EXPECT_EQ(root.at("verdict"), "traversable");
    // data() is usable as a C string here because the view covers a whole literal, which ends in a
    // null.
    EXPECT_EQ(root.at("reason"), kBrowseFirst.data());
    EXPECT_EQ(
        json::to_compact(root.at("scope")),
        R"({"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})");
    // System trees are left out of the listing altogether, not shown with a refusing verdict.
    for (std::string_view hidden : {"etc", "proc", "usr"}) {
      EXPECT_EQ(entry(root, hidden), nullptr) << hidden;
    }
    for (std::string_view shown : {"root", "home", "var"}) {
      const bj::object* e = entry(root, shown);
      ASSERT_NE(e, nullptr) << shown;
      EXPECT_EQ(e->at("verdict"), "traversable");
    }
    // Keys in their order.
    std::vector<std::string> keys;
    // Boost.JSON objects keep insertion order, so this checks the order in which the reply is
    // written.
    for (const auto& kv : root) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "parent", "dirs", "scope",
                                              "verdict", "reason"}));
  }
  const bj::object var = host_browse("/var");
  ASSERT_NE(entry(var, "lib"), nullptr);
  // One level down the verdict changes: /var may only be walked through, while /var/lib may be
  // chosen.
  EXPECT_EQ(entry(var, "lib")->at("verdict"), "selectable");
  EXPECT_EQ(entry(var, "run"), nullptr);
}

TEST(HostBrowseTest, RefusalsAndErrorsTravelInTheReply) {
  test::TempDir dir;
  const auto file = dir.write("plain", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  // The ".." case would lead to /etc, yet the error speaks of traversal: the spelling is refused
  // before the path is resolved. The plain file passes the policy and fails only when it is read
  // as a directory.
  const std::vector<Case> cases = {
      {"/etc/ssh", "\"/etc/ssh\" is at or under the system directory /etc"},
      {"relative", "bad payload: path must be absolute"},
      {"/srv/../etc", "path traversal ('..') is not allowed"},
      {file.string(), "cannot read directory: Not a directory (os error 20)"},
      {kLongPath, kLongPathRefused},
  };
  for (const auto& c : cases) {
    const bj::object reply = host_browse(c.path);
    // The path is cut to 80 bytes in the failure message because one case is 400 KB long.
    EXPECT_EQ(reply.at("error"), c.error.c_str()) << c.path.substr(0, 80);
    EXPECT_EQ(reply.at("scope"), host_browse_scope());
    // Just the error and the scope: no partial listing or verdict accompanies a refusal.
    EXPECT_EQ(reply.size(), 2u);
  }
  // A link into a protected tree is judged where it leads.
  stdfs::create_symlink("/usr", dir / "sys-link");
  EXPECT_EQ(host_browse((dir / "sys-link").string()).at("error"),
            "\"/usr\" is at or under the system directory /usr");
}

TEST(HostBrowseTest, AMissingFolderIsDescribedNotCreated) {
  test::TempDir dir;
  const auto missing = dir / "new" / "deeper";
  const bj::object reply = host_browse(missing.string() + "/");
  // The existing part is canonicalized and the missing rest is appended as given, without the
  // trailing slash. The parent is derived the same way, although /new does not exist either.
  EXPECT_EQ(reply.at("path").as_string(), canonical_text(dir.path()) + "/new/deeper");
  EXPECT_EQ(reply.at("exists"), false);
  EXPECT_EQ(reply.at("parent").as_string(), canonical_text(dir.path()) + "/new");
  EXPECT_TRUE(reply.at("dirs").as_array().empty());
  EXPECT_EQ(reply.at("verdict"), "selectable");
  EXPECT_FALSE(stdfs::exists(dir / "new"));
}

TEST(HostBrowseTest, ListsDirectoriesByTheirTargetsSortedBytewise) {
  test::TempDir dir;
  // Covers hidden names as well: .git and .local are left out of the listing, while .cache is
  // shown.
  for (const char* d : {"B", "a", "Zed", ".git", ".local", ".cache", "elsewhere/inner"}) {
    stdfs::create_directories(dir / d);
  }
  dir.write("file.txt", "");
  stdfs::create_symlink(dir / "elsewhere" / "inner", dir / "linked");
  // An allowed name with a forbidden target: the entry is dropped because it leads to /usr. The
  // dangling link below is dropped because it leads to no directory.
  stdfs::create_symlink("/usr", dir / "data");
  stdfs::create_symlink(dir / "gone", dir / "dangling");
  const bj::object reply = host_browse(dir.path().string());
  EXPECT_EQ(reply.at("path").as_string(), canonical_text(dir.path()));
  // In byte order the dot comes before capitals and capitals before small letters, so "Zed" stands
  // ahead of "a".
  EXPECT_EQ(names(reply),
            (std::vector<std::string>{".cache", "B", "Zed", "a", "elsewhere", "linked"}));
  const bj::object* linked = entry(reply, "linked");
  ASSERT_NE(linked, nullptr);
  // The entry keeps the link's own name but gives the target's path, so choosing it selects the
  // real folder.
  EXPECT_EQ(json::to_compact(*linked),
            json::to_compact(bj::object{{"name", "linked"},
                                        {"path", canonical_text(dir / "elsewhere" / "inner")},
                                        {"verdict", "selectable"},
                                        {"reason", "Allowed by the fixed node policy."}}));
}

// A folder may hold any number of folders (engines make them in a cache): the listing holds the
// first by name up to its bound and says how many there are; what is not listed is not counted.
TEST(HostBrowseTest, TheListingIsCutAtItsBoundAndCounted) {
  test::TempDir dir;
  // Created out of order, so the first three can be a, b and c only if sorting comes before the
  // cut.
  for (const char* d : {"d", "b", ".hidden", "e", "a", "c"}) stdfs::create_directories(dir / d);
  dir.write("file.txt", "");
  const bj::object cut = host_browse(dir.path().string(), 3);
  EXPECT_EQ(names(cut), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cut.at("truncated"), true);
  // Six folders and a file exist; the hidden folder and the file are not counted, which leaves
  // five.
  EXPECT_EQ(cut.at("totalDirs"), 5u);
  std::vector<std::string> keys;
  for (const auto& kv : cut) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "parent", "dirs", "truncated",
                                            "totalDirs", "scope", "verdict", "reason"}));
  // A bound equal to the number of folders cuts nothing, and the two extra keys are then absent
  // rather than false or repeated.
  const bj::object whole = host_browse(dir.path().string(), 5);
  EXPECT_EQ(names(whole).size(), 5u);
  EXPECT_FALSE(whole.contains("truncated") || whole.contains("totalDirs"));
}

// A host folder others may write: a FIFO, a device node and links to them are passed over
// without being opened, and browsing one of them is an error reply, never a wait.
TEST(HostBrowseTest, FifosAndDevicesAreNeitherListedNorOpened) {
  test::TempDir dir;
  stdfs::create_directories(dir / "models");
  // Opening a FIFO for reading normally blocks until a writer appears, and none comes here, so a
  // listing that opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink(dir / "pipe", dir / "pipe-link");
  stdfs::create_symlink("/dev/null", dir / "device-link");
  const bj::object reply = host_browse(dir.path().string());
  EXPECT_EQ(names(reply), std::vector<std::string>{"models"});
  // The first two are matched by prefix, which leaves the system's own error text open. The device
  // link is refused by policy, with the target named instead of the link.
  const std::pair<const char*, std::string> browsed[] = {
      {"pipe", "cannot read directory: "},
      {"pipe-link", "cannot read directory: "},
      {"device-link", "\"/dev/null\" is at or under the system directory /dev"},
  };
  for (const auto& [leaf, error] : browsed) {
    SCOPED_TRACE(leaf);
    const bj::object refused = host_browse((dir / leaf).string());
    ASSERT_TRUE(refused.contains("error")) << json::to_compact(refused);
    EXPECT_TRUE(refused.at("error").as_string().starts_with(error)) << json::to_compact(refused);
  }
}

TEST(HostMkdirTest, CreatesNestedFoldersWhereThePolicyAllows) {
  test::TempDir dir;
  const auto target = dir / "apps" / "new";
  for (int i = 0; i < 2; ++i) {  // again: an existing folder is no error
    // Both rounds must give the same reply, so a caller can repeat a request without checking
    // first.
    auto made = host_mkdir(target.string());
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(json::to_compact(*made),
              json::to_compact(
                  bj::object{{"ok", true}, {"path", canonical_text(target)}, {"exists", true}}));
  }
  EXPECT_TRUE(stdfs::is_directory(target));
}

TEST(HostMkdirTest, Refusals) {
  test::TempDir dir;
  // Noted beforehand so that the final check also holds on a machine that already has /etc/x.
  const bool etc_x_existed = stdfs::exists("/etc/x");
  const auto file = dir.write("plain", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  // The root and /home may be browsed but not chosen, so creating them is refused with the same
  // advice. An existing plain file is an error, unlike an existing folder, and so is a path that
  // runs through one.
  const std::vector<Case> cases = {
      {"", "bad payload: path is required"},
      {"/", std::string(kBrowseFirst)},
      {"/home", std::string(kBrowseFirst)},
      {"/etc/x", "\"/etc/x\" is at or under the system directory /etc"},
      {"/srv/../etc/x", "path traversal ('..') is not allowed"},
      {kLongPath, kLongPathRefused},
      {file.string(), "cannot create " + file.string() + ": Not a directory (os error 20)"},
      {(file / "below").string(),
       "cannot create " + (file / "below").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto made = host_mkdir(c.path);
    ASSERT_FALSE(made) << c.path.substr(0, 80);
    EXPECT_EQ(made.error().to_string(), c.error);
  }
  EXPECT_EQ(stdfs::exists("/etc/x"), etc_x_existed);
}

// A link inside the judged path is never followed while creating: the levels are entered one by
// one from the canonical ancestor.
TEST(HostMkdirTest, ALinkInThePathIsJudgedWhereItLeads) {
  test::TempDir dir;
  stdfs::create_symlink("/etc", dir / "etc-link");
  auto made = host_mkdir((dir / "etc-link" / "x").string());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "\"/etc/x\" is at or under the system directory /etc");
}

// `base` followed by components of at most 200 bytes until the whole is `length` bytes long.
std::string path_of_length(const std::string& base, std::size_t length) {
  // Each round adds a slash and one component. With 500 bytes to go, the rounds add 201, 201 and
  // 98. The components stay below the usual limit of 255 bytes for a single name. A base that
  // already has the wanted length is returned as it is.
  std::string out = base;
  while (out.size() < length) {
    const std::size_t room = length - out.size();
    // Never leave a single byte over: it would have to be a bare separator.
    const std::size_t part = room <= 201 ? room - 1 : std::min<std::size_t>(200, room - 2);
    out += "/" + std::string(part, 'd');
  }
  return out;
}

// A request within the system's bound that leads, through a link to a deep folder, to a place
// past it: refused before anything is made, for the folder could be neither verified nor used.
// One that still fits is made and verified.
TEST(HostMkdirTest, APathThatLinksLeadPastTheSystemsBoundIsRefusedBeforeCreating) {
  struct Case {
    const char* name;
    std::size_t deep;      // the linked folder's path
    std::size_t resolved;  // where the request leads
  };
  // The lengths sit on both sides of the limit: PATH_MAX counts the terminating null, so a path of
  // PATH_MAX bytes is one too long and PATH_MAX - 1 is the longest that fits.
  const Case cases[] = {
      {"a 3,900-byte request to 6,874 bytes", 3000, 6874},
      {"one byte past the bound", 3000, PATH_MAX},
      {"the longest the system names", 3000, PATH_MAX - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since all of them use the same names for the link and the
    // deep folder.
    test::TempDir dir;
    const std::string deep = path_of_length(canonical_text(dir.path()) + "/deep", c.deep);
    stdfs::create_directories(deep);
    const std::string link = canonical_text(dir.path()) + "/l";
    stdfs::create_symlink(deep, link);
    const std::string resolved = path_of_length(deep, c.resolved);
    // Swaps the 3,000-byte prefix for the short link and keeps the rest, which begins with a
    // slash. For a resolved length of 4,096 bytes the rest is 1,096, so the request itself is far
    // shorter than the place it leads to.
    const std::string request = link + resolved.substr(deep.size());
    // Makes sure that a refusal comes from the resolved length and not from the length of the
    // request.
    ASSERT_LT(request.size(), std::size_t{PATH_MAX});
    auto made = host_mkdir(request);
    if (c.resolved < PATH_MAX) {
      ASSERT_TRUE(made) << made.error().to_string();
      EXPECT_EQ(made->at("path").as_string(), resolved);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(),
              "cannot create " + request + ": through its links it names a path of " +
                  std::to_string(c.resolved) + " bytes; the system allows at most " +
                  std::to_string(PATH_MAX - 1));
    // The check must come before the first folder is made; a failure halfway down would leave some
    // levels behind.
    EXPECT_TRUE(stdfs::is_empty(deep)) << "a level was made";
  }
}

TEST(AllowedHostPathTest, EmptyRefusedUnresolvableOrCanonical) {
  test::TempDir dir;
  stdfs::create_directories(dir / "real");
  stdfs::create_symlink(dir / "real", dir / "link");
  // Blank text is trimmed to nothing and refused here, whereas host_browse takes it as the root.
  EXPECT_EQ(resolve_allowed_host_path(" \t").error().to_string(),
            "refusing an empty bind-mount source");
  EXPECT_EQ(resolve_allowed_host_path("/").error().to_string(), kBrowseFirst);
  // kRefused means that the policy said no; kUnresolvable, below, means that the system could not
  // resolve the path, and it carries the system's error code.
  EXPECT_EQ(resolve_allowed_host_path("/etc").error().kind, AllowedPathError::Kind::kRefused);
  const auto missing = dir / "missing";
  // The surrounding spaces are removed before resolving, and the message names the trimmed path. A
  // missing folder is an error here because a source has to exist, while host_browse merely
  // describes it.
  const auto unresolvable = resolve_allowed_host_path(" " + missing.string() + " ");
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().kind, AllowedPathError::Kind::kUnresolvable);
  EXPECT_EQ(unresolvable.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(unresolvable.error().to_string(),
            "refusing to bind-mount " + missing.string() +
                ": cannot resolve path (No such file or directory (os error 2))");
  // The caller gets the link's target, so the path it goes on to use is the one that was judged.
  EXPECT_EQ(resolve_allowed_host_path((dir / "link").string()).value(),
            stdfs::canonical(dir / "real"));
}

}  // namespace
}  // namespace zorv::host
