// zorv_download URL DEST SIZE [MAX_CONNECTIONS] [BEARER]: downloads URL to DEST the way the worker
// fetches model files (ranged parts within the connection budget, the SHA-256 on the way) and
// prints "<hex digest or ->  DEST"; without a digest on the way it hashes the file afterwards,
// as the worker's verification would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "staging/chunked.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: zorv_download URL DEST SIZE [MAX_CONNECTIONS] [BEARER]\n");
    return 2;
  }
  using namespace zorv;
  staging::RangedDownloadRequest req;
  req.url = argv[1];
  const auto dest = std::filesystem::absolute(argv[2]);
  auto target = staging::DownloadTarget::below(dest.parent_path(), dest);
  if (!target) {
    std::fprintf(stderr, "zorv_download: %s\n", target.error().message.c_str());
    return 2;
  }
  req.destination = std::move(*target);
  req.size = std::strtoull(argv[3], nullptr, 10);
  if (argc >= 5 && std::strtoull(argv[4], nullptr, 10) > 0) {
    req.transfer.connections =
        std::make_shared<staging::StageConnectionLimit>(std::strtoull(argv[4], nullptr, 10));
  }
  if (argc >= 6) req.authorization = std::string("Bearer ") + argv[5];
  // As the worker's staging client: the download's floors, not a time limit of the client's,
  // bound a body's reads.
  req.client = std::make_shared<http::StreamClient>(
      http::StreamClientOptions{.read_timeout = time::Clock::duration::zero()});
  async::Runtime rt;
  auto result = rt.block_on(staging::download_ranged_file(req));
  if (!result) {
    std::fprintf(stderr, "zorv_download: %s\n",
                 result.error().text.empty() ? "failed" : result.error().text.c_str());
    return 1;
  }
  std::string digest;
  if (result->has_value()) {
    digest = **result;
  } else {
    auto hashed = crypto::sha256_file(dest, 8 << 20);
    if (!hashed) return 1;
    digest = crypto::hex(*hashed) + " (hashed after)";
  }
  std::printf("%s  %s\n", digest.c_str(), argv[2]);
  return 0;
}
