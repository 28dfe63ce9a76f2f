// The worker's cache write and verification paths as a command-line tool, for scripts/bench-cache
// to time beside openssl dgst, cp -r and cp -al on the same files.
//
//   zorv_cache_tool verify <repo dir> <files dir> <manifest.json>   (always hashes: forced)
//   zorv_cache_tool hash-parallel <file>...                         (one thread per file)
//   zorv_cache_tool copy <source repo> <destination repo>
//   zorv_cache_tool link <source dir> <destination dir>
//   zorv_cache_tool publish <staging dir> <repo dir> <revision> <path> <size> [<path> <size>]...
//   zorv_cache_tool remove <dir>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cache/copy.h"
#include "cache/plan_publish.h"
#include "cache/weights_verify.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/json/read.h"

namespace {

namespace cache = zorv::cache;

template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

int verify(char** argv) {
  auto text = zorv::fs::read_file(argv[4], std::size_t{256} << 20);
  if (!text) return std::cerr << text.error().to_string() << "\n", 1;
  auto manifest = zorv::json::parse_as<cache::WeightsManifest>(*text);
  if (!manifest) return std::cerr << "manifest: " << manifest.error().message << "\n", 1;
  const cache::HashProgress none = [](std::uint64_t) -> cache::WeightsResult<void> { return {}; };
  auto ok = cache::verify_weights_files(argv[2], argv[3], *manifest, "bench", true, none);
  if (!ok) return std::cerr << ok.error().display() << "\n", 1;
  return 0;
}

int hash_parallel(int argc, char** argv) {
  std::vector<std::string> digests(static_cast<std::size_t>(argc - 2));
  std::vector<std::thread> threads;
  for (int i = 2; i < argc; ++i) {
    threads.emplace_back([&, i] {
      auto d = cache::hash_file_with_progress(
          argv[i], [](std::uint64_t) -> cache::WeightsResult<void> { return {}; });
      digests[static_cast<std::size_t>(i - 2)] = d ? *d : "error: " + d.error().display();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 2; i < argc; ++i)
    std::cout << digests[static_cast<std::size_t>(i - 2)] << "  " << argv[i] << "\n";
  return 0;
}

int copy(char** argv) {
  auto ok =
      run_awaitable(cache::copy_repo_into_cache(argv[2], argv[3], nullptr, [](auto, auto) {}));
  if (!ok) return std::cerr << ok.error().display() << "\n", 1;
  return 0;
}

int link(char** argv) {
  auto ok = cache::link_or_copy_tree(argv[2], argv[3], {});
  if (!ok) return std::cerr << ok.error().display() << "\n", 1;
  return 0;
}

int publish(int argc, char** argv) {
  std::vector<cache::PlannedPublishFile> files;
  for (int i = 5; i + 1 < argc; i += 2) files.push_back({argv[i], std::stoull(argv[i + 1])});
  auto ok =
      run_awaitable(cache::publish_plan_into_cache(argv[2], argv[3], argv[4], std::move(files)));
  if (!ok) return std::cerr << ok.error() << "\n", 1;
  return 0;
}

}  // namespace

// Removes a tree as deletion and eviction do: beneath its parent's descriptor, no link followed.
int remove(char** argv) {
  const std::filesystem::path path(argv[2]);
  auto parent = zorv::fs::TreeDir::open_root(path.parent_path());
  if (!parent) return std::cerr << parent.error().to_string() << "\n", 1;
  auto removed = parent->remove_tree(path.filename().string());
  if (!removed) return std::cerr << removed.error().to_string() << "\n", 1;
  return 0;
}

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "verify" && argc == 5) return verify(argv);
  if (cmd == "hash-parallel" && argc > 2) return hash_parallel(argc, argv);
  if (cmd == "copy" && argc == 4) return copy(argv);
  if (cmd == "link" && argc == 4) return link(argv);
  if (cmd == "publish" && argc >= 5) return publish(argc, argv);
  if (cmd == "remove" && argc == 3) return remove(argv);
  std::cerr << "usage: zorv_cache_tool verify|hash-parallel|copy|link|publish|remove ...\n";
  return 2;
}
