#include "cache/link_target.h"

#include <gtest/gtest.h>

namespace zorv::cache {
namespace {

TEST(LinkTargetTest, OnlyTargetsInsideTheRepositoryPass) {
  struct Case {
    std::string link, target;
    bool ok;
  } cases[] = {
      {"snapshots/rev/model.safetensors", "../../blobs/abc", true},
      {"snapshots/rev/sub/w.bin", "../../../blobs/abc", true},
      {"snapshots/rev/a", "b", true},
      {"snapshots/rev/a", "./sub/./b", true},
      {"snapshots/rev/a", "../other-rev/x", true},
      {"snapshots/rev/a", "/etc/passwd", false},
      {"snapshots/rev/a", "../../../../etc/shadow", false},
      {"snapshots/rev/a", "../../..", false},
      {"snapshots/rev/a", "sub/../../../..", false},  // climbing after a name
      {"snapshots/rev/a", "s/x/../..", false},
      {"snapshots/rev/a", "", false},
      {"a", "..", false},
      {"a", "b", true},
      {"../a", "b", false},
  };
  for (const auto& c : cases) {
    auto r = check_link_target(c.link, c.target);
    EXPECT_EQ(r.has_value(), c.ok) << c.link << " -> " << c.target;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("refusing symbolic link " + c.link + " -> " + c.target))
          << r.error();
    }
  }
}

}  // namespace
}  // namespace zorv::cache
