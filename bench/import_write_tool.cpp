// zorv_import_write: the import's write paths as commands, timed whole by
// scripts/bench-import-write beside sha256sum, openssl dgst and cp.
//   hash DIR                  hashes a raw model folder as a private import does; prints the root
//   copy SRC DST              digest-less resumable copy (a hub file) with progress reporting;
//                             prints the progress messages sent and the seconds taken
//   checked-copy SRC DST SHA  resumable copy checked against SHA (a private model file)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "cache/activity.h"
#include "cache/disk_reservation.h"
#include "core/event_queue.h"
#include "core/module.h"
#include "import/private_import.h"
#include "import/resumable_copy.h"

namespace {

namespace mi = zorv::model_import;

int fail(const std::string& text) {
  std::fprintf(stderr, "zorv_import_write: %s\n", text.c_str());
  return 1;
}

int timed_copy(const std::filesystem::path& source, const std::filesystem::path& target,
               std::optional<std::string_view> digest) {
  const auto size = std::filesystem::file_size(source);
  auto reservation = zorv::cache::reserve_disk_space(target.parent_path(), size);
  if (!reservation) return fail(reservation.error());
  zorv::ModuleContext ctx;
  ctx.worker_id = "bench";
  ctx.events = std::make_shared<zorv::OutboundQueue>(zorv::kOutboundQueueCapacity);
  const auto activity = zorv::staging::start_model_activity(ctx, "bench", "bench/model");
  const mi::CopyStep step{nullptr, &activity, "copying selected model files", size};
  const auto start = std::chrono::steady_clock::now();
  auto copied = mi::resumable_copy_file(source, target, size, step, **reservation, digest);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!copied) return fail(copied.error().display());
  std::size_t messages = 0;
  while (auto m = ctx.events->try_receive()) messages += m->type == "worker:activity" ? 1 : 0;
  // The activity's opening message is not a progress update.
  std::printf("progress messages %zu in %.2f s\n", messages > 0 ? messages - 1 : 0, took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "hash" && argc == 3) {
    auto hash = mi::hash_private_model(nullptr, nullptr, argv[2], std::string("bench"));
    if (!hash) return fail(hash.error().display());
    std::printf("root %s, %zu files, %llu bytes\n", hash->root_sha256.c_str(), hash->files.size(),
                static_cast<unsigned long long>(hash->total_size));
    return 0;
  }
  if (command == "copy" && argc == 4) return timed_copy(argv[2], argv[3], std::nullopt);
  if (command == "checked-copy" && argc == 5) return timed_copy(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: zorv_import_write hash DIR | copy SRC DST | checked-copy SRC DST SHA256\n");
  return 2;
}
