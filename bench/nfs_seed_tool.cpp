// Seeds one local hub repository into an NFS export the way the worker does, for
// scripts/bench-nfs-seed to time beside nfs-cp of the same tree.
//
//   zorv_nfs_seed_tool <host> <export> <subpath> <local repo dir> <repo id>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "cache/nfs_seed.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <host> <export> <subpath> <local repo dir> <repo id>\n", argv[0]);
    return 2;
  }
  zorv::cache::nfs::NfsOriginConfig config;
  config.host = argv[1];
  config.export_path = argv[2];
  config.subpath = std::string(argv[3]);
  boost::asio::io_context io;
  std::optional<zorv::cache::nfs::SeedResult<void>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto seeding = zorv::cache::nfs::nfs_seed_repository(config, argv[4], argv[5],
                                                             R"({"by":"bench"})", nullptr);
        out.emplace(co_await std::move(seeding));
      },
      boost::asio::detached);
  io.run();
  if (!out || !*out) {
    std::fprintf(stderr, "seed failed: %s\n", out ? (*out).error().text.c_str() : "no result");
    return 1;
  }
  return 0;
}
