// SHA-256 throughput: in-memory streaming and streaming a 256 MiB file from the page cache (the
// comparison with sha256sum and openssl on one such file is scripts/bench-sha256).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto/crypto.h"

namespace {

// Times the same digest at two levels: blocks already in memory fed to one incremental hasher, and
// a whole temporary file handed to the library by path. Each benchmark turns its iteration count
// into bytes hashed, so the reported rates compare directly. File creation and removal stay
// outside the timed loop.
void BM_Sha256Stream(benchmark::State& state) {
  std::string block(static_cast<std::size_t>(state.range(0)), '\x5a');
  for (auto _ : state) {
    zorv::crypto::Sha256 hasher;
    for (int i = 0; i < 16; ++i) hasher.update(block);
    benchmark::DoNotOptimize(hasher.finish());
  }
  // Sixteen updates make one digest, so the 64 KiB argument hashes 1 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * 16 * state.range(0));
}
BENCHMARK(BM_Sha256Stream)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_Sha256File(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorv-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  std::filesystem::path dir = tmpl;
  auto file = dir / "blob";
  constexpr std::size_t kSize = 256 << 20;
  {
    // The stream's scope ends before the timing starts, which closes it and flushes its last
    // bytes.
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < kSize / chunk.size(); ++i) out << chunk;
  }
  for (auto _ : state) {
    auto digest = zorv::crypto::sha256_file(file, static_cast<std::size_t>(state.range(0)));
    if (!digest) {
      state.SkipWithError(digest.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Sha256File)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
