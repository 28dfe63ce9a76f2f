#include "host/path_policy.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorv::host {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBrowseReason =
    "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kAllowedReason = "Allowed by the fixed node policy.";

TEST(PathPolicyTest, Verdicts) {
  struct Case {
    const char* path;
    HostPathVerdictKind kind;
    const char* tree;  // the tree a denial names
  };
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
      EXPECT_FALSE(tree.has_value()) << c.path << " -> " << *tree;
    }
  }
}

TEST(PathPolicyTest, SyntaxChecks) {
  EXPECT_EQ(check_host_path_syntax("   ").error().to_string(), "bad payload: path is required");
  EXPECT_EQ(check_host_path_syntax(" /data").error().to_string(),
            "bad payload: path must be absolute");
  EXPECT_EQ(check_host_path_syntax("/data/../etc").error().to_string(),
            "path traversal ('..') is not allowed");
  EXPECT_EQ(check_host_path_syntax("/data/./x"), "/data/./x");
}

TEST(PathPolicyTest, ResolvesThroughExistingLinks) {
  test::TempDir dir;
  stdfs::create_directories(dir / "srv");
  const auto real = stdfs::canonical(dir / "srv");
  EXPECT_EQ(resolve_host_path_ancestor(dir / "srv/new/deeper"), real / "new/deeper");
  EXPECT_EQ(resolve_host_path_ancestor(dir / "srv"), real);
  stdfs::create_directory_symlink("/usr", dir / "link");
  const auto resolved = resolve_host_path_ancestor(dir / "link/new");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(host_path_browse_verdict(*resolved).kind, HostPathVerdictKind::kDenied);
}

}  // namespace
}  // namespace zorv::host
