// The benchmark harness program: found on the host or fetched from the controller's release
// endpoint, checked against the update key built into the worker (no key, no benchmark) and the
// worker's own build (never an older harness), and run only from a private copy made for one run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/module.h"

namespace zorv::bench {

inline constexpr std::string_view kBenchArtifactName = "gpu-zorvane-bench";
inline constexpr std::string_view kBenchVersionedPrefix = "gpu-zorvane-bench-";
inline constexpr std::string_view kBenchSignatureSuffix = ".minisig";
inline constexpr std::string_view kBenchVerifiedPrefix = "gpu-zorvane-bench.verified.";
inline constexpr std::string_view kBenchDefaultSearchDir = "/usr/local/lib/gpu-zorvane";
inline constexpr std::string_view kBenchStateDir = "/var/lib/gpu-zorvane";
inline constexpr std::size_t kBenchBinaryCap = std::size_t{512} << 20;
inline constexpr std::size_t kBenchSignatureCap = 8192;

inline constexpr std::string_view kBenchNoKeyText =
    "bench execution refused: no signing key embedded (fail-closed)";

// The release endpoint of the session's controller (none when there is none).
std::optional<std::string> bench_release_url(const ModuleContext& ctx);

// The signature of a harness found on the host: ZORV_BENCH_SIG when set, else "<binary>.minisig".
// Blocking.
std::expected<std::string, std::string> bench_signature_text(const std::filesystem::path& binary);

// A harness found on the host, with its signature text.
struct LocalBenchBinary {
  std::filesystem::path path;
  std::string bytes;
  std::string signature;
};
// Nothing on the host: the harness is to be downloaded.
struct BenchBinaryNotLocal {};
using LocalBenchLookup = std::variant<LocalBenchBinary, BenchBinaryNotLocal>;
// ZORV_BENCH_BIN; else in ZORV_BENCH_DIR (or the default) "gpu-zorvane-bench" when it is a regular
// file, else the bytewise greatest "gpu-zorvane-bench-*" that is no signature. Blocking.
std::expected<LocalBenchLookup, std::string> find_local_bench_binary();

// Checks `bytes` against `signature` with `public_key`, requiring a build not older than
// `own_build`; tells a genuine but older harness apart (the downgrade text). CPU-bound over the
// whole binary: call it from the blocking pool.
std::expected<void, std::string> verify_bench_binary(std::string_view public_key,
                                                     std::string_view bytes,
                                                     std::string_view signature,
                                                     std::string_view own_build);

// Where verified copies go: ZORV_BENCH_EXEC_DIR alone when set, else /var/lib/gpu-zorvane then
// `runtime_dir`.
std::vector<std::filesystem::path> bench_exec_dirs(const std::filesystem::path& runtime_dir);

// Writes the verified bytes to a new private file "gpu-zorvane-bench.verified.<ms>-<pid>-<n>"
// (n a process-wide counter),
// mode 0700, in ZORV_BENCH_EXEC_DIR alone when set, else /var/lib/gpu-zorvane then
// `runtime_dir`. The file is closed before this returns. Blocking.
std::expected<std::filesystem::path, std::string> stage_verified_bench_binary(
    std::string_view bytes, const std::filesystem::path& runtime_dir);

// The whole step: the path of a verified, executable private copy of the harness, or the
// failure text. The caller removes the copy after its run.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_bench_binary(
    std::optional<std::string> public_key, ContextPtr ctx);

}  // namespace zorv::bench
