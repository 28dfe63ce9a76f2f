// The engine-image age sweep against the real Docker daemon of the test services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "docker/client.h"
#include "engine/image_use.h"
#include "cache/eviction.h"
#include "support/module_context.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

const std::string kEvictDocker = "/usr/bin/docker";

// Runs docker and returns its output without trailing line ends, so that a number or id can be
// parsed directly. A failing command is recorded as a test failure, but the function still returns
// what was printed.
std::string evict_docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kEvictDocker};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << fmt::format("docker {}: {}", fmt::join(args, " "), result.err);
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Calls the process directly because a non-zero exit is a valid answer here, not a test failure.
bool evict_image_exists(const std::string& ref) {
  return test::run_process({kEvictDocker, "image", "inspect", ref}).exit_code == 0;
}

// The file clock may have another epoch than the system clock, so the Unix time is converted
// through from_sys.
void evict_set_mtime(const stdfs::path& p, std::int64_t unix_seconds) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::from_sys(
                                std::chrono::system_clock::from_time_t(unix_seconds)));
}

// Gives each test three small images and a container made from the third, under names unique to
// the run. The sweep sees every image of the daemon, so the tests must choose times that spare the
// others.
class ImageAgeSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(docker::Client::connect(docker::local_socket_path()).has_value())
        << "the Docker daemon of the test services is not there; start it with "
           "scripts/test-services start";
    // Process id and random number keep parallel or aborted runs from meeting each other's tags.
    suffix_ = fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
    for (const char* which : {"old", "new", "used"}) {
      // Each image its own content, so that each has its own id and its own only tag.
      const auto rootfs = dir_ / which / "rootfs";
      stdfs::create_directories(rootfs / "bin");
      stdfs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
      dir_.write(stdfs::relative(rootfs / "which", dir_.path()), which);
      const auto tar = dir_ / which / "rootfs.tar";
      auto packed = test::run_process({"/bin/tar", "-C", rootfs.string(), "-cf", tar.string(), "."});
      ASSERT_EQ(packed.exit_code, 0) << packed.err;
      const std::string ref = fmt::format("zorv-itest/evict-{}:{}", which, suffix_);
      evict_docker({"import", tar.string(), ref});
      refs_.push_back(ref);
    }
    container_ = "zorv-itest-evict-" + suffix_;
    // The container is created but not started; its existence is enough to make the image count as
    // used.
    evict_docker({"create", "--name", container_, refs_[2], "/bin/busybox", "true"});
  }

  // Also runs when SetUp stops early, hence the check for an empty container name. The container
  // goes before its image, and exit codes are ignored because the test may already have removed an
  // image.
  void TearDown() override {
    if (!container_.empty()) test::run_process({kEvictDocker, "rm", "-f", container_});
    for (const auto& ref : refs_) test::run_process({kEvictDocker, "rmi", "-f", ref});
  }

  test::TempDir dir_;
  test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (dir_ / "cache").string()};
  test::ScopedEnv runtime_env_{"ZORV_ENGINE_RUNTIME", std::nullopt};
  std::string suffix_, container_;
  std::vector<std::string> refs_;  // old, new, used
  async::Runtime runtime_{2};
};

TEST_F(ImageAgeSweepTest, RemovesImagesLastUsedAtOrBeforeTheCutOnly) {
  // A wall clock in 1990 puts the cut in 1980: images without a use marker (every other image of
  // the daemon, created long after) are newer and stay.
  constexpr std::int64_t kSweepNow = 631152000;
  // 631152000 - 3650 * 86400 = 315792000, which falls in January 1980.
  constexpr std::int64_t kSweepCut = kSweepNow - 3650LL * 86400;
  time::ManualClock clock(static_cast<std::uint64_t>(kSweepNow) * 1000);
  auto ctx = test::module_context("node-i");
  ctx->manifest_path = dir_ / "manifest.json";  // the state directory is the manifest's
  // One image exactly at the cut, one a second newer, and one old enough but held by the
  // container, so each outcome has a single cause.
  for (const auto& [ref, last_use] : {std::pair{refs_[0], kSweepCut}, std::pair{refs_[1], kSweepCut + 1},
                                      std::pair{refs_[2], kSweepCut - 100}}) {
    // The marker must exist before its time can be set back; touching it afterwards would make the
    // image look recently used.
    engine::touch_image_use_marker(dir_.path(), ref);
    evict_set_mtime(engine::image_use_marker_path(dir_.path(), ref), last_use);
  }
  // Read before the sweep, since the image can no longer be inspected once it is removed.
  const auto old_size = std::stoull(evict_docker({"image", "inspect", "--format", "{{.Size}}", refs_[0]}));

  auto answer = runtime_.block_on(
      evict_stale(json::parse(R"({"imagesOlderThanDays":3650})").value(), ctx));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(json::to_compact(*answer),
            fmt::format(R"({{"removed":1,"freedBytes":{}}})", old_size));
  EXPECT_FALSE(evict_image_exists(refs_[0]));
  EXPECT_TRUE(evict_image_exists(refs_[1]));
  EXPECT_TRUE(evict_image_exists(refs_[2]));  // a container uses it
  // The use marker goes together with its image, while the marker of a kept image stays.
  EXPECT_FALSE(stdfs::exists(engine::image_use_marker_path(dir_.path(), refs_[0])));
  EXPECT_TRUE(stdfs::exists(engine::image_use_marker_path(dir_.path(), refs_[1])));
  // The loop empties the whole queue, so the event is found wherever it stands among other
  // messages.
  bool images_event = false;
  while (auto m = ctx->events->try_receive()) images_event |= m->type == "worker:images_event";
  EXPECT_TRUE(images_event);
}

}  // namespace
}  // namespace zorv::cache
