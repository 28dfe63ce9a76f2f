#include "core/cache_roots.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

TEST(CacheRootsTest, TheLongestKnownRootHoldingAPathWins) {
  reset_known_cache_roots_for_tests();
  note_cache_root("/x/srv");
  note_cache_root("/x/srv/hub/.cache/huggingface/");
  note_cache_root("/x/other/./cache");
  struct Case {
    const char* path;
    std::optional<stdfs::path> root;
  };
  const Case cases[] = {
      {"/x/srv/hub/.cache/huggingface/hub/models--o--n", "/x/srv/hub/.cache/huggingface"},
      {"/x/srv/hub/.cache/huggingface", "/x/srv/hub/.cache/huggingface"},
      {"/x/srv/hub/models--o--n", "/x/srv"},
      {"/x/srv/./hub/../hub/.staging-tmp", "/x/srv"},
      {"/x/other/cache/hub", "/x/other/cache"},
      {"/x/srv2/hub/models--o--n", std::nullopt},  // a root is whole components, not text
      {"/x/sr", std::nullopt},
      {"/y/hub/models--o--n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(known_cache_root_of(c.path), c.root) << c.path;
  reset_known_cache_roots_for_tests();
  EXPECT_EQ(known_cache_root_of("/x/srv/hub"), std::nullopt);
}

TEST(CacheRootsTest, ALinkedRootIsKnownByWhereItLeads) {
  test::TempDir dir;
  reset_known_cache_roots_for_tests();
  stdfs::create_directories(dir / "disk/hf");
  stdfs::create_directories(dir / "srv/hub");
  stdfs::create_directory_symlink(dir / "disk/hf", dir / "srv/hub/cache");
  note_cache_root(dir / "srv/hub/cache");
  EXPECT_EQ(known_cache_root_of(dir / "srv/hub/cache/hub/x"), dir / "srv/hub/cache");
  EXPECT_EQ(known_cache_root_of(stdfs::canonical(dir / "disk/hf") / "hub/x"),
            stdfs::canonical(dir / "disk/hf"));
  reset_known_cache_roots_for_tests();
}

}  // namespace
}  // namespace zorv
