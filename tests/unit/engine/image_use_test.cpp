#include "engine/image_use.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorv::engine {
namespace {

TEST(ImageUseTest, MarkerNamedByTheReferenceHash) {
  test::TempDir dir;
  // FNV-1a 64 of the empty text is its offset basis.
  EXPECT_EQ(image_use_marker_path("/state", ""), std::filesystem::path("/state/image-use/cbf29ce484222325"));
  touch_image_use_marker(dir.path(), "registry.local/engine:1");
  const auto marker = image_use_marker_path(dir.path(), "registry.local/engine:1");
  EXPECT_EQ(test::read_file(marker), "registry.local/engine:1");
  // A state directory that cannot hold it: ignored.
  dir.write("file", "x");
  touch_image_use_marker(dir / "file", "img");
  EXPECT_FALSE(std::filesystem::exists(image_use_marker_path(dir / "file", "img")));
}

}  // namespace
}  // namespace zorv::engine
