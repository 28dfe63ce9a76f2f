/*
 * Feeds tables of paths to the host path policy and compares kinds, reasons and error texts word
 * for word. The verdict, protected tree and syntax tests use literal paths, while the ancestor
 * tests build directories, files and links in a temporary directory and expect results under its
 * canonical path. The last test joins both halves: it resolves a path through a link and then
 * judges the result, the order needed for a link into a system tree to be noticed.
 */
#include "host/path_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "support/test_support.h"

namespace zorv::host {
namespace {

namespace stdfs = std::filesystem;

// Compared whole for each traversable row, so a change of wording in the policy has to be made
// here too.
constexpr std::string_view kBrowseReason =
    "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kAllowedReason = "Allowed by the fixed node policy.";

TEST(PathPolicyTest, Verdicts) {
  struct Case {
    const char* path;
    HostPathVerdictKind kind;
    const char* tree;  // the tree a denial names
  };
  // The "/root" spellings with a trailing slash, a doubled slash or a "." must be judged alike.
  // "/etc2" and "/usrdata" begin with the letters of a protected tree but not with its whole
  // component, so they stay selectable.
  const std::vector<Case> cases = {
      {"/", HostPathVerdictKind::kTraversable, nullptr},
      {"/root/", HostPathVerdictKind::kTraversable, nullptr},
      {"//root", HostPathVerdictKind::kTraversable, nullptr},
      {"/root/.", HostPathVerdictKind::kTraversable, nullptr},
      {"/var", HostPathVerdictKind::kTraversable, nullptr},
      {"/var/lib", HostPathVerdictKind::kSelectable, nullptr},
      {"/home/user/models", HostPathVerdictKind::kSelectable, nullptr},
      {"/etc2", HostPathVerdictKind::kSelectable, nullptr},
      {"/usrdata", HostPathVerdictKind::kSelectable, nullptr},
      {"/etc", HostPathVerdictKind::kDenied, "/etc"},
      {"/usr/local", HostPathVerdictKind::kDenied, "/usr"},
      {"/lib64/x", HostPathVerdictKind::kDenied, "/lib64"},
      {"/var/lib/docker/volumes/x", HostPathVerdictKind::kDenied, "/var/lib/docker"},
      {"/var/run", HostPathVerdictKind::kDenied, "/var/run"},
  };
  for (const auto& c : cases) {
    const auto v = host_path_browse_verdict(c.path);
    EXPECT_EQ(v.kind, c.kind) << c.path;
    if (c.kind == HostPathVerdictKind::kTraversable) {
      EXPECT_EQ(v.reason, kBrowseReason);
    }
    if (c.kind == HostPathVerdictKind::kSelectable) {
      EXPECT_EQ(v.reason, kAllowedReason);
    }
    // The reason quotes the path as it was given but names the tree above it: "/usr/local" is
    // reported as being under /usr.
    if (c.tree) {
      EXPECT_EQ(v.reason,
                "\"" + std::string(c.path) + "\" is at or under the system directory " + c.tree);
    }
  }
  EXPECT_EQ(to_string(HostPathVerdictKind::kTraversable), "traversable");
}

TEST(PathPolicyTest, ProtectedTreeWithinAFolder) {
  struct Case {
    const char* path;
    const char* tree;  // the first protected tree at or below the path, in table order
  };
  // A match needs whole components: "/var/li" is a textual prefix of "/var/lib/containerd" and
  // still yields nothing.
  const std::vector<Case> cases = {
      {"/var/lib", "/var/lib/containerd"},  // before /var/lib/docker and /var/lib/kubelet
      {"/var/lib/", "/var/lib/containerd"},
      {"/var", "/var/lib/containerd"},
      {"/", "/bin"},
      {"/var/lib/docker", "/var/lib/docker"},
      {"/usr/local", nullptr},  // inside a tree, not above one: the verdict refuses it
      {"/var/li", nullptr},
      {"/var/lib/gpu-zorvane", nullptr},
      {"/home/user/models", nullptr},
  };
  for (const auto& c : cases) {
    const auto tree = protected_tree_within(c.path);
    if (c.tree) {
      EXPECT_EQ(tree, std::optional<std::string_view>(c.tree)) << c.path;
    } else {
      // The optional is dereferenced only when the expectation fails, which is just when it holds
      // a value.
      EXPECT_FALSE(tree.has_value()) << c.path << " -> " << *tree;
    }
  }
}

// Blanks around a path are not trimmed away: a path of blanks counts as missing, and " /data" is
// refused because its first byte is no slash. A "." component is accepted and handed back
// unchanged, while ".." is refused.
TEST(PathPolicyTest, SyntaxChecks) {
  EXPECT_EQ(check_host_path_syntax("   ").error().to_string(), "bad payload: path is required");
  EXPECT_EQ(check_host_path_syntax(" /data").error().to_string(),
            "bad payload: path must be absolute");
  EXPECT_EQ(check_host_path_syntax("/data/../etc").error().to_string(),
            "path traversal ('..') is not allowed");
  EXPECT_EQ(check_host_path_syntax("/data/./x"), "/data/./x");
}

// "/a/a/.../a" of exactly `bytes` bytes (the last component doubled when the count is odd).
std::string path_of(std::size_t bytes) {
  std::string out;
  while (out.size() + 2 <= bytes) out += "/a";
  // For 5 bytes the loop stops at "/a/a" and this makes it "/a/aa"; another "/a" would overshoot
  // to 6.
  if (out.size() < bytes) out += "a";
  return out;
}

// What the system cannot name is refused before anything looks at the disk, whichever of the two
// checks sees it first; what it can name passes.
TEST(PathPolicyTest, PathsBeyondTheSystemBoundsAreRefused) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // NAME_MAX is 255 on Linux, so this is the longest component allowed; the last row adds one more
  // "n" to reach 256.
  const std::string name_max(NAME_MAX, 'n');
  // PATH_MAX is 4096 and counts the terminating null byte, which leaves 4095 bytes for the path
  // itself. The messages quote the first 64 bytes of what was too long, followed by an ellipsis.
  const std::vector<Case> cases = {
      {path_of(PATH_MAX - 1), ""},
      {path_of(PATH_MAX), "bad payload: path \"" + path_of(64) +
                              "\u2026\" is 4096 bytes long; the system allows at most 4095"},
      {"/" +
           [] {
             // The leading slash and 200000 times two bytes give 400001 bytes. Each component has
             // a single byte, so the total length is what gets this path refused.
             std::string s;
             for (int i = 0; i < 200000; ++i) s += "a/";
             return s;
           }(),
       "bad payload: path \"" + path_of(64) +
           "\u2026\" is 400001 bytes long; "
           "the system allows at most 4095"},
      {"/data/" + name_max + "/x", ""},
      {"/data/" + name_max + "n/x",
       "bad payload: path component \"" + name_max.substr(0, 64) +
           "\u2026\" is 256 bytes long; the system allows at most 255"},
  };
  for (const auto& c : cases) {
    // Cut short, as the longest row would print 400001 bytes with each failure.
    SCOPED_TRACE(c.path.substr(0, 80));
    const auto checked = check_host_path_syntax(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value());
      // The test creates neither accepted path, so resolving has to give a value for a path whose
      // tail does not exist.
      EXPECT_TRUE(resolve_host_path_ancestor(c.path).has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), c.error);
      const auto resolved = resolve_host_path_ancestor(c.path);
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().to_string(), c.error);
    }
  }
}

// The walk down the path finds the same ancestor, and appends the same rest, as asking the file
// system about each prefix would: links followed where they stand, a file ends the walk.
TEST(PathPolicyTest, ResolvesTheDeepestExistingAncestor) {
  test::TempDir dir;
  // Inputs use the directory as named and expectations its canonical form, so the test also holds
  // when the temporary directory is itself reached through a link.
  const auto real = stdfs::canonical(dir.path());
  stdfs::create_directories(dir / "srv");
  dir.write("file", "x");
  // The relative target "srv" is meaningful only from the directory that holds the link, so the
  // walk must resolve it there and not from the working directory.
  stdfs::create_directory_symlink("srv", dir / "rel-link");
  stdfs::create_directory_symlink(dir / "gone", dir / "dangling");
  // Deep enough that a walk per prefix shows, shallow enough to clean up.
  std::string deep = "d";
  for (int i = 0; i < 300; ++i) deep += "/d";
  stdfs::create_directories(dir / deep);
  const std::string base = dir.path().string();
  struct Case {
    std::string path;
    stdfs::path expected;
  };
  // Doubled slashes and "." vanish from the result even in the part that does not exist. A
  // dangling link keeps its own name, giving "dangling/x" and not "gone/x", and a name below a
  // plain file is appended as it stands.
  const std::vector<Case> cases = {
      {base + "/srv", real / "srv"},
      {base + "/srv/", real / "srv"},
      {base + "//srv/./new//deeper", real / "srv/new/deeper"},
      {base + "/rel-link/new", real / "srv/new"},
      {base + "/file/below", real / "file/below"},
      {base + "/dangling/x", real / "dangling/x"},
      {base + "/" + deep + "/missing", real / deep / "missing"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 120));
    EXPECT_EQ(resolve_host_path_ancestor(c.path), c.expected);
  }
}

TEST(PathPolicyTest, ResolvesThroughExistingLinks) {
  test::TempDir dir;
  stdfs::create_directories(dir / "srv");
  const auto real = stdfs::canonical(dir / "srv");
  EXPECT_EQ(resolve_host_path_ancestor(dir / "srv/new/deeper"), real / "new/deeper");
  EXPECT_EQ(resolve_host_path_ancestor(dir / "srv"), real);
  // The path as written names only the temporary directory; the protected tree shows up once the
  // link to /usr is followed, so the verdict is asked about the resolved path.
  stdfs::create_directory_symlink("/usr", dir / "link");
  const auto resolved = resolve_host_path_ancestor(dir / "link/new");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(host_path_browse_verdict(*resolved).kind, HostPathVerdictKind::kDenied);
}

}  // namespace
}  // namespace zorv::host
