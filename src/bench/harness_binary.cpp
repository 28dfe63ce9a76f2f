/*
 * Produces a checked, executable copy of the benchmark harness for one run. prepare_bench_binary
 * drives the steps: look on the host, download binary and signature if nothing is there, verify,
 * then write the copy. The bytes are held in memory throughout, so what gets written is the very
 * buffer that was verified and not a second read of the source file. The first step that fails
 * ends the preparation with its error text; a local harness that cannot be read or verified is not
 * replaced by a download.
 */
#include "bench/harness_binary.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

#include "bench/artifact_file.h"
#include "common/async/runtime.h"
#include "common/env/host_root.h"
#include "common/time/time.h"
#include "core/build_identity.h"
#include "core/config.h"
#include "handover/release.h"

namespace zorv::bench {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

std::expected<LocalBenchBinary, std::string> read_local_bench_binary(stdfs::path path) {
  auto bytes = read_bench_artifact(path, kBenchBinaryCap);
  if (!bytes)
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), bytes.error()));
  // Has to run before path is moved into the result, as the signature's default location is
  // derived from it.
  auto signature = bench_signature_text(path);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return LocalBenchBinary{std::move(path), std::move(*bytes), std::move(*signature)};
}

// The harness chosen in the search directory; none when it cannot be listed or holds none.
std::optional<stdfs::path> pick_bench_binary_in(const stdfs::path& dir) {
  std::error_code ec;
  const stdfs::path plain = dir / kBenchArtifactName;
  // The plain name wins over every versioned one, whatever their versions. An error from this test
  // counts as "not there" and the listing goes on.
  if (stdfs::is_regular_file(plain, ec)) return plain;
  std::optional<std::string> best;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway is not an error: the greatest name seen so far is used.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!check_bench_utf8(name)) continue;
    // The prefix ends in a hyphen, so staged copies named "gpu-zorvane-bench.verified.…" are not
    // picked up as candidates. The suffix test drops names such as "gpu-zorvane-bench-2.minisig",
    // which would otherwise sort above their own binary.
    if (!name.starts_with(kBenchVersionedPrefix) || name.ends_with(kBenchSignatureSuffix)) continue;
    // Bytewise: "gpu-zorvane-bench-2" is greater than "gpu-zorvane-bench-10".
    if (!best || name > *best) best = name;
  }
  if (!best) return std::nullopt;
  return dir / *best;
}

}  // namespace

std::optional<std::string> bench_release_url(const ModuleContext& ctx) {
  std::optional<std::string> controller;
  // Only the first configured controller is asked for; with an empty list the lookup is given
  // none.
  if (!ctx.config.controller_urls.empty()) controller = ctx.config.controller_urls.front();
  return handover::controller_release_url(controller);
}

std::expected<std::string, std::string> bench_signature_text(const stdfs::path& binary) {
  // A path given here is binding: if it cannot be read or is not UTF-8, the error is returned and
  // the file beside the binary is not tried.
  if (auto given = env_text("ZORV_BENCH_SIG", "the signature beside the binary")) {
    auto text = read_bench_artifact(*given, kBenchSignatureCap);
    if (!text)
      return std::unexpected(fmt::format("cannot read signature {}: {}", *given, text.error()));
    if (auto utf8 = check_bench_utf8(*text); !utf8) {
      return std::unexpected(fmt::format("cannot read signature {}: {}", *given, utf8.error()));
    }
    return std::move(*text);
  }
  // The suffix is appended to the full name, so "gpu-zorvane-bench-2" is paired with
  // "gpu-zorvane-bench-2.minisig" in the same directory.
  const std::string path = binary.string() + std::string(kBenchSignatureSuffix);
  auto text = read_bench_artifact(path, kBenchSignatureCap);
  if (text) {
    // Bad UTF-8 is turned into a read error, so one message below covers both cases and its tail
    // tells which it was.
    if (auto utf8 = check_bench_utf8(*text); !utf8) text = std::unexpected(utf8.error());
  }
  if (!text) {
    return std::unexpected(
        fmt::format("bench signature {} missing (fail-closed): {}", path, text.error()));
  }
  return std::move(*text);
}

std::expected<LocalBenchLookup, std::string> find_local_bench_binary() {
  // An explicit binary that fails to load is an error; neither the search directory nor a download
  // stands in for it.
  if (auto given = env_text("ZORV_BENCH_BIN", "the search directory")) {
    auto found = read_local_bench_binary(*given);
    if (!found) return std::unexpected(std::move(found.error()));
    return LocalBenchLookup(std::move(*found));
  }
  const stdfs::path dir = env_text("ZORV_BENCH_DIR", kBenchDefaultSearchDir)
                              .value_or(env::fixed_path(kBenchDefaultSearchDir).string());
  auto chosen = pick_bench_binary_in(dir);
  // Finding nothing is a normal result, not an error, and it is what leads prepare_bench_binary to
  // download. A harness that was chosen but cannot be loaded returns an error below instead.
  if (!chosen) return LocalBenchLookup(BenchBinaryNotLocal{});
  auto found = read_local_bench_binary(std::move(*chosen));
  if (!found) return std::unexpected(std::move(found.error()));
  return LocalBenchLookup(std::move(*found));
}

std::expected<void, std::string> verify_bench_binary(std::string_view public_key,
                                                     std::string_view bytes,
                                                     std::string_view signature,
                                                     std::string_view own_build) {
  auto checked = handover::verify_release_signature(public_key, bytes, signature,
                                                    kBenchArtifactName, own_build);
  if (checked) return {};
  // Genuine but older than this worker? An empty minimum admits every build.
  auto genuine = handover::verify_release_signature(public_key, bytes, signature,
                                                    kBenchArtifactName, std::string_view());
  // Same key, bytes, signature and name as before, with only the minimum build dropped. Passing
  // now means the build alone was refused, so the message can name both builds. If this fails too,
  // the first check's error is reported.
  if (genuine) {
    return std::unexpected(fmt::format(
        "downgrade refused: the controller serves gpu-zorvane-bench build {}, older than this "
        "worker (build {}) — the controller runs an older release than its workers (rolled "
        "back?). A worker never runs an older bench: reinstall this worker from the controller's "
        "release, or move the controller back up to the worker's release",
        genuine->build, own_build));
  }
  return std::unexpected("bench signature verification failed: " + checked.error());
}

std::vector<stdfs::path> bench_exec_dirs(const stdfs::path& runtime_dir) {
  std::vector<stdfs::path> dirs;
  // The order of the list is the order of preference. A directory given here stands alone, so a
  // failure in it has no fallback.
  if (auto given = env_nonempty("ZORV_BENCH_EXEC_DIR", "/var/lib/gpu-zorvane")) {
    dirs.emplace_back(*given);
  } else {
    dirs.push_back(env::fixed_path(kBenchStateDir));
    dirs.push_back(runtime_dir);
  }
  return dirs;
}

std::expected<stdfs::path, std::string> stage_verified_bench_binary(
    std::string_view bytes, const stdfs::path& runtime_dir) {
  const std::vector<stdfs::path> dirs = bench_exec_dirs(runtime_dir);
  // Holds only the latest failure: if both directories fail, the returned text speaks of the
  // second. This first value would show only for an empty list, which bench_exec_dirs does not
  // produce.
  std::string last_error = "no stage dir candidate";
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A directory that already exists is no error here.
    stdfs::create_directories(dir, ec);
    if (ec) {
      last_error = fmt::format("cannot create {}: {}", dir.string(), bench_os_error(ec.value()));
      continue;
    }
    // The pid and a counter beside the time: two runs in one millisecond get files of their own.
    const stdfs::path path = dir / fmt::format("{}{}-{}-{}", kBenchVerifiedPrefix, time::unix_ms(),
                                               ::getpid(), next_bench_file_number());
    auto written = write_new_bench_file(path, bytes, 0700);
    if (written) return path;
    // A failed chmod ends the staging at once, whereas other write errors move on to the next
    // directory.
    if (written.error().chmod_failed) {
      return std::unexpected("cannot chmod bench binary: " + written.error().text);
    }
    last_error =
        fmt::format("cannot stage bench binary in {}: {}", dir.string(), written.error().text);
  }
  return std::unexpected(std::move(last_error));
}

asio::awaitable<std::expected<stdfs::path, std::string>> prepare_bench_binary(
    std::optional<std::string> public_key, ContextPtr ctx) {
  using Out = std::expected<stdfs::path, std::string>;
  // Refused before anything is read or downloaded.
  if (!public_key) co_return Out(std::unexpect, std::string(kBenchNoKeyText));

  // Runs through async::blocking because the lookup reads the whole binary, up to 512 MiB, and
  // would hold up the coroutine's thread.
  auto looking = async::blocking([] { return find_local_bench_binary(); });
  auto lookup = co_await std::move(looking);
  if (!lookup) co_return Out(std::unexpect, std::move(lookup.error()));

  // Shared so that the verifying and staging jobs each capture a pointer rather than a copy of the
  // binary, and the buffer lives as long as either job needs it.
  auto bytes = std::make_shared<std::string>();
  auto signature = std::make_shared<std::string>();
  if (auto* local = std::get_if<LocalBenchBinary>(&*lookup)) {
    *bytes = std::move(local->bytes);
    *signature = std::move(local->signature);
  } else {
    auto endpoint = bench_release_url(*ctx);
    if (!endpoint) {
      co_return Out(std::unexpect,
                    std::string("no controller release endpoint to fetch gpu-zorvane-bench from"));
    }
    // The signature's address is this one plus ".minisig", the same pairing as on the host.
    const std::string url = *endpoint + "/" + std::string(kBenchArtifactName);
    auto fetching = handover::download_release_artifact(url, kBenchBinaryCap);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return Out(std::unexpect, std::move(fetched.error()));
    *bytes = std::move(*fetched);
    auto fetching_sig = handover::download_release_artifact(
        url + std::string(kBenchSignatureSuffix), kBenchSignatureCap);
    auto fetched_sig = co_await std::move(fetching_sig);
    if (!fetched_sig) co_return Out(std::unexpect, std::move(fetched_sig.error()));
    // A local signature has passed this check in bench_signature_text; a downloaded one gets it
    // here.
    if (auto utf8 = check_bench_utf8(*fetched_sig); !utf8) {
      co_return Out(std::unexpect, "signature not UTF-8: " + utf8.error());
    }
    *signature = std::move(*fetched_sig);
  }

  auto verifying = async::blocking([key = *public_key, bytes, signature] {
    return verify_bench_binary(key, *bytes, *signature, kBuildId);
  });
  auto verified = co_await std::move(verifying);
  // Staging comes after this return, so bytes that fail verification are never written to an
  // executable file.
  if (!verified) co_return Out(std::unexpect, std::move(verified.error()));

  auto staging = async::blocking([bytes, runtime_dir = ctx->runtime_dir] {
    return stage_verified_bench_binary(*bytes, runtime_dir);
  });
  co_return co_await std::move(staging);
}

}  // namespace zorv::bench
