// zorv_sha256 FILE [BLOCK_BYTES]: prints "<hex digest>  FILE" like sha256sum, hashing through
// crypto::sha256_file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crypto/crypto.h"

// Hashes the file with a block size of 64 KiB unless another is given, and exits with 0 on
// success, 1 when hashing fails and 2 on a wrong argument count.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zorv_sha256 FILE [BLOCK_BYTES]\n");
    return 2;
  }
  std::size_t block = 64 * 1024;
  if (argc == 3) block = std::strtoull(argv[2], nullptr, 10);
  auto digest = zorv::crypto::sha256_file(argv[1], block);
  if (!digest) {
    std::fprintf(stderr, "zorv_sha256: %s\n", digest.error().to_string().c_str());
    return 1;
  }
  std::printf("%s  %s\n", zorv::crypto::hex(*digest).c_str(), argv[1]);
  return 0;
}
