// The engine-metrics round against real containers of the test services' Docker daemon: one
// busybox engine serving /metrics and one that accepts every connection and never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/async/runtime.h"
#include "docker/client.h"
#include "engine/engine_metrics.h"
#include "engine/engine_stock.h"
#include "modules/monitor/telemetry.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv::monitor {
namespace {

// Runs the docker CLI and returns its standard output without trailing line ends, so that a
// printed id can be used directly as a map key. A non-zero exit marks the test as failed through
// EXPECT but does not stop it, so the caller still gets whatever was printed.
std::string engine_docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << fmt::format("docker {}: {}", fmt::join(args, " "), result.err);
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The labels are how a container becomes a probe target: the test passes no address or port to the
// metrics code by any other way. The port must match the one the container's server listens on,
// and the GPU id comes back in the sample.
std::vector<std::string> engine_labels(int port, int gpu) {
  return {"--label", "com.gpu-zorvane.engine-metrics.engine=vllm",
          "--label", "com.gpu-zorvane.engine-metrics.image=vllm/vllm-openai:v0.26.0",
          "--label", fmt::format("com.gpu-zorvane.engine-metrics.port={}", port),
          "--label", fmt::format("com.gpu-zorvane.engine-metrics.gpu-ids={}", gpu)};
}

TEST(EngineMetricsContainers, HungEngineIsOmittedWithinTheBoundAndTheGoodOneSampled) {
  auto client = docker::Client::connect(docker::local_socket_path());
  ASSERT_TRUE(client) << "the Docker daemon of the test services is not there ("
                      << client.error().message << "); start it with scripts/test-services start";
  // Process id plus a random number keeps image and container names apart when runs overlap on the
  // same daemon or an earlier one left something behind.
  const std::string suffix = fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
  const std::string image = "zorv-itest/busybox-metrics:" + suffix;
  const std::string good = "infer-zorv-metrics-good-" + suffix;
  const std::string hung = "infer-zorv-metrics-hung-" + suffix;
  test::TempDir dir;
  std::filesystem::create_directories(dir / "rootfs" / "bin");
  // The image holds this one file and no libraries, so the host's busybox has to be statically
  // linked to start in the container.
  std::filesystem::copy_file("/bin/busybox", dir / "rootfs" / "bin" / "busybox");
  auto tar = test::run_process(
      {"/bin/tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "rootfs.tar").string(), "."});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  engine_docker({"import", (dir / "rootfs.tar").string(), image});
  // Declared before the first docker run, so containers and image go away even when an ASSERT
  // returns early. Containers are removed before the image they use. It calls run_process directly
  // because removing a container that was never started must not fail the test.
  struct Cleanup {
    std::string image, good, hung;
    ~Cleanup() {
      test::run_process({"/usr/bin/docker", "rm", "-f", good, hung});
      test::run_process({"/usr/bin/docker", "rmi", "-f", image});
    }
  } cleanup{image, good, hung};

  std::vector<std::string> run_good = {"run", "-d", "--name", good};
  for (auto& l : engine_labels(18001, 0)) run_good.push_back(l);
  // The exec and the foreground flag keep httpd as the container's main process; if it went to the
  // background, the container would exit.
  for (std::string a : {image, std::string("/bin/busybox"), std::string("sh"), std::string("-c"),
                        std::string("mkdir /www && printf 'vllm:num_requests_running 4\\n"
                                    "vllm:kv_cache_usage_perc 0.5\\n' > /www/metrics && "
                                    "exec /bin/busybox httpd -f -p 18001 -h /www")}) {
    run_good.push_back(a);
  }
  engine_docker(run_good);
  std::vector<std::string> run_hung = {"run", "-d", "--name", hung};
  for (auto& l : engine_labels(18002, 1)) run_hung.push_back(l);
  // With -ll the listener stays up after a connection, and each one is handed to a sleep that
  // writes nothing: connecting succeeds, reading waits.
  for (std::string a :
       {image, std::string("/bin/busybox"), std::string("sh"), std::string("-c"),
        std::string("exec /bin/busybox nc -ll -p 18002 -e /bin/busybox sleep 3600")}) {
    run_hung.push_back(a);
  }
  engine_docker(run_hung);

  async::Runtime rt(2);
  auto stock = rt.block_on(take_engine_stock(*client));
  ASSERT_TRUE(stock.listed);
  apply_engine_stock(stock, false);
  const auto targets = engine_metrics_targets_snapshot();
  // Targets are keyed by the full container id, not by the name given to docker run, so both ids
  // are looked up first.
  const std::string good_id = engine_docker({"inspect", "-f", "{{.Id}}", good});
  const std::string hung_id = engine_docker({"inspect", "-f", "{{.Id}}", hung});
  ASSERT_TRUE(targets.contains(good_id) && targets.contains(hung_id));

  // The hung engine must really be listening, or its probe would fail fast with a refusal.
  const auto hung_target = targets.at(hung_id);
  bool listening = false;
  // Up to 100 tries with 50 ms between them, so about five seconds of waiting. Each try takes a
  // fresh socket, since one whose connect failed cannot be reused portably. The host must be a
  // numeric IPv4 address, as inet_pton resolves no names.
  for (int i = 0; i < 100 && !listening; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(hung_target.port);
    ::inet_pton(AF_INET, hung_target.host.c_str(), &addr.sin_addr);
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << "the hung engine never listened on " << hung_target.host;

  test::LogCapture logs("error");
  // The servers inside the containers may need a moment: retry the round until the good one
  // answers, each round bounded.
  std::vector<gpu::EngineMetricsSample> samples;
  std::chrono::steady_clock::duration slowest{};
  // No pause is needed between rounds: the hung probe makes a round last about as long as its
  // time-out.
  for (int attempt = 0; attempt < 5 && samples.empty(); ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    samples = rt.block_on(engine_metrics_round(1234));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  }
  // Never late: a round ends within the probe bound, well inside the sampler's 5 s period.
  EXPECT_LT(slowest, kEngineProbeTimeout + std::chrono::milliseconds(500));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].workload_id, good_id);
  EXPECT_EQ(samples[0].num_running, 4u);
  // The engine reports a fraction and the sample holds a percentage: 0.5 becomes 50.
  EXPECT_EQ(samples[0].kv_cache_pct, 50.0);
  EXPECT_EQ(samples[0].gpu_ids, std::vector<std::uint32_t>{0});
  bool timed_out = false;
  for (const auto& l : logs.lines()) {
    // One matching line is enough, because earlier rounds may also have logged failed probes of
    // the good engine while it was starting.
    if (l.message == "engine metrics probe omitted" &&
        l.field.find("timed out after 1s") != std::string::npos) {
      timed_out = true;
    }
  }
  std::string seen;
  for (const auto& l : logs.lines()) seen += l.message + ": " + l.field + "\n";
  EXPECT_TRUE(timed_out) << "no probe was omitted for its time-out:\n" << seen;
  EXPECT_FALSE(engine_metrics_samples_snapshot().contains(hung_id));
  // Targets and workloads are process-wide, so they are emptied before the containers disappear;
  // later tests would otherwise probe dead addresses.
  engine_metrics_replace_targets({});
  replace_workloads({});
}

}  // namespace
}  // namespace zorv::monitor
