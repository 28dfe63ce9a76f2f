// The pieces of cmd:launch_recipe that stand alone: the GGUF file an engine loads from a synthetic
// hub, the host port search, and the served model name of a /v1/models body.
#include "staging/launch_recipe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zorv::staging {
namespace {

constexpr std::string_view kGgufRev = "0123456789abcdef0123456789abcdef01234567";

class GgufSelectionTest : public ::testing::Test {
 protected:
  // A repository whose ref names kGgufRev, holding `files` in that snapshot.
  void stage(const std::vector<std::string>& files) {
    dir_.write("hub/models--org--m/refs/main", std::string(kGgufRev));
    std::filesystem::create_directories(dir_ / "hub/models--org--m/snapshots" / kGgufRev);
    for (const auto& f : files) {
      dir_.write(std::string("hub/models--org--m/snapshots/") + std::string(kGgufRev) + "/" + f,
                 "GGUF");
    }
  }
  std::expected<std::string, std::string> select(
      std::optional<std::string> pin, std::optional<std::string> revision = std::nullopt) {
    return select_local_gguf_file(dir_.path(), "/engine-cache/", "org/m", revision, pin);
  }
  test::TempDir dir_;
};

TEST_F(GgufSelectionTest, ChoosesOneQuantisationOrSaysWhy) {
  EXPECT_EQ(select(std::nullopt).error(), "model org/m is not staged (no revision ref)");
  stage({});
  EXPECT_EQ(select(std::nullopt).error(),
            "model org/m has no .gguf file in its staged snapshot — this engine loads a local GGUF "
            "file");
  EXPECT_EQ(select("q4.gguf").error(),
            "model org/m does not stage the pinned GGUF file \"q4.gguf\"; staged: none");

  stage({"m-Q4_K_M-00002-of-00002.gguf", "m-Q4_K_M-00001-of-00002.gguf", "sub/m-Q8_0.gguf"});
  EXPECT_EQ(select(std::nullopt).error(),
            "model org/m stages 2 GGUF quantisations side by side (m-q4_k_m.gguf, "
            "sub/m-Q8_0.gguf); pin the file to launch on the recipe (gguf_file) or keep a single "
            "quantisation");
  const std::string snapshot =
      "/engine-cache/hub/models--org--m/snapshots/" + std::string(kGgufRev);
  // A shard pins its whole group, whose first shard is loaded; a bare file name finds its folder.
  EXPECT_EQ(select(" m-Q4_K_M-00002-of-00002.gguf ").value(),
            snapshot + "/m-Q4_K_M-00001-of-00002.gguf");
  EXPECT_EQ(select("m-Q8_0.gguf").value(), snapshot + "/sub/m-Q8_0.gguf");
  EXPECT_EQ(select("m-Q2_K.gguf").error(),
            "model org/m does not stage the pinned GGUF file \"m-Q2_K.gguf\"; staged: "
            "m-q4_k_m.gguf, sub/m-Q8_0.gguf");
  // A revision that is not staged falls back to the ref; a blank pin counts as none.
  EXPECT_EQ(select("sub/m-Q8_0.gguf", "ffff").value(), snapshot + "/sub/m-Q8_0.gguf");
  dir_.write("hub/models--org--m/snapshots/rev2/only.gguf", "GGUF");
  EXPECT_EQ(select("  ", "rev2").value(),
            "/engine-cache/hub/models--org--m/snapshots/rev2/only.gguf");

  dir_.write("hub/models--org--m/refs/main", "fedcba9876543210fedcba9876543210fedcba98");
  EXPECT_EQ(
      select(std::nullopt).error(),
      "model org/m snapshot fedcba9876543210fedcba9876543210fedcba98 is missing from the cache");
}

// A snapshot folder an engine replaced with a link to a folder of the host is not a staged
// snapshot: nothing behind the link is offered to the engine.
TEST_F(GgufSelectionTest, ALinkedSnapshotIsNotFollowed) {
  stage({});
  test::TempDir host;
  host.write("host.gguf", "GGUF");
  const auto snapshot = dir_ / "hub/models--org--m/snapshots" / kGgufRev;
  std::filesystem::remove(snapshot);
  std::filesystem::create_directory_symlink(host.path(), snapshot);
  EXPECT_EQ(select(std::nullopt).error(),
            "model org/m snapshot " + std::string(kGgufRev) + " is missing from the cache");
  EXPECT_EQ(select("host.gguf", std::string(kGgufRev)).error(),
            "model org/m snapshot " + std::string(kGgufRev) + " is missing from the cache");
}

TEST(LaunchRecipeTest, PortSearchSkipsTakenPorts) {
  auto first = find_free_host_port(20000);
  ASSERT_TRUE(first.has_value());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(*first);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto next = find_free_host_port(*first);
  ::close(fd);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, *first);
  // 65535 is never chosen.
  EXPECT_EQ(find_free_host_port(65535), std::nullopt);
}

TEST(LaunchRecipeTest, ServedModelName) {
  EXPECT_EQ(served_model_name_of(R"({"object":"list","data":[{"id":"org/m"},{"id":"x"}]})"),
            "org/m");
  for (const char* body : {R"({"data":[]})", R"({"data":[{"id":5}]})", R"([1])", "not json", ""}) {
    EXPECT_EQ(served_model_name_of(body), std::nullopt) << body;
  }
}

}  // namespace
}  // namespace zorv::staging
