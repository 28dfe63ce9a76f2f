// Durable publication cost: temp file, write, fsync, rename, directory fsync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/fs/fs.h"

namespace {

// Times repeated durable writes of one payload to one path inside a temporary directory that lives
// as long as the benchmark function. Because the target stays the same, iterations after the first
// replace an existing file.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorv-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal without throwing, which would terminate the
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_WriteDurably(benchmark::State& state) {
  BenchDir dir;
  std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  auto target = dir.path() / "state.json";
  for (auto _ : state) {
    auto written = zorv::fs::write_durably(target, payload);
    if (!written) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError(written.error().to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteDurably)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
