// The worker's striped NFS reader as a command, for scripts/bench-nfs: copies one file of an
// NFSv3 export into a local file and prints the figures.
//
//   zorv_nfs_stripe_tool HOST EXPORT PATH_IN_EXPORT DEST [NFS_PORT MOUNT_PORT]
//
// ZORV_LOG (e.g. "info" or "gpu_zorvane_worker::modules::cache=debug") shows the fan-out steps on
// standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/async/runtime.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/config.h"
#include "nfs/read.h"
#include "nfs/stripe.h"

namespace {

namespace asio = boost::asio;
using zorv::cache::nfs::NfsFileHandle;
using zorv::cache::nfs::NfsOriginConfig;

// Two steps share one runtime: find_file resolves the path to a handle and a size over a session
// it then closes, and run passes both to the striped reader, timing only that call. The size has
// to be known beforehand, since the reader takes it as an argument and the printed rate is
// computed from it. Errors come back as strings in std::expected, and run prints them and turns
// them into exit status 1.
struct Target {
  NfsFileHandle file;
  std::uint64_t size = 0;
};

// Walks PATH_IN_EXPORT from the export root with one session of its own.
asio::awaitable<std::expected<Target, std::string>> find_file(NfsOriginConfig config,
                                                              std::string path) {
  namespace nfs = zorv::cache::nfs;
  auto opening = nfs::nfs_open_origin(config);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  NfsFileHandle at = session->working_dir;
  std::optional<std::uint64_t> size;
  std::size_t from = 0;
  // The clamp to path.size() lets the last name end without a slash, and from then passes the size
  // and ends the loop. For "a//b" the names are "a", "" and "b", with from going 0, 2, 3, 5; empty
  // ones are skipped.
  while (from <= path.size()) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    const std::string name = path.substr(from, slash - from);
    from = slash + 1;
    if (name.empty()) continue;
    auto looking = nfs::nfs_lookup(*session, at, name);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::unexpected("no such file on the export: " + path);
    at = (*found)->handle;
    // Overwritten at each step, so a directory's size never stands in for the file's when the last
    // reply carries no attributes.
    size = (*found)->attributes ? std::optional((*found)->attributes->size) : std::nullopt;
  }
  // Also reached when the path held no names, with at still the working directory.
  if (!size) {
    auto stat = nfs::nfs_getattr(*session, at);
    auto attrs = co_await std::move(stat);
    if (!attrs) co_return std::unexpected(attrs.error());
    size = attrs->size;
  }
  // The handle outlives this session: the striped reader gets it together with config.
  auto closing = nfs::nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return Target{at, *size};
}

asio::awaitable<int> run(NfsOriginConfig config, std::string path, std::string dest) {
  auto finding = find_file(config, path);
  auto target = co_await std::move(finding);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().c_str());
    co_return 1;
  }
  const auto began = std::chrono::steady_clock::now();
  auto reading =
      zorv::cache::nfs::nfs_read_striped(config, target->file, dest, 0, target->size, {}, nullptr);
  auto done = co_await std::move(reading);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    co_return 1;
  }
  // MB here means 10^6 bytes: 500,000,000 bytes in 0.5 s print as 1000 MB/s.
  std::printf("%llu bytes in %.3f s: %.0f MB/s\n", static_cast<unsigned long long>(target->size),
              seconds, static_cast<double>(target->size) / seconds / 1e6);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The two ports are given together or not at all.
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s HOST EXPORT PATH_IN_EXPORT DEST [NFS_PORT MOUNT_PORT]\n",
                 argv[0]);
    return 2;
  }
  zorv::init_logging_from_env();
  NfsOriginConfig config;
  config.host = argv[1];
  config.export_path = argv[2];
  if (argc == 7) {
    config.nfs_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
    config.mount_port = static_cast<std::uint16_t>(std::atoi(argv[6]));
  }
  zorv::async::Runtime runtime;
  return runtime.block_on(run(config, argv[3], argv[4]));
}
