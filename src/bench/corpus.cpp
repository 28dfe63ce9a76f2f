/*
 * Gets the prompt corpus of a run into a host folder and returns that folder. prepare_bench_corpus
 * drives the rest: it checks the digest and the profile name, searches the candidate folders, and
 * only when none holds a matching copy downloads the file, hashes it and stores it. The checks
 * have to come first, because both strings become parts of paths and the profile also goes into
 * the download URL. The search and the store share one folder list, so a stored copy can be found
 * by a later run that has the same folders.
 */
#include "bench/corpus.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "bench/artifact_file.h"
#include "bench/harness_binary.h"
#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/env/host_root.h"
#include "core/config.h"
#include "handover/release.h"

namespace zorv::bench {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

// Folder names take 16 of the 64 digest characters, so two corpora could share a folder; the full
// digest is compared before a file found there is used.
constexpr std::size_t kCorpusDigestPrefix = 16;

std::string corpus_file_name(std::string_view profile) { return std::string(profile) + ".jsonl"; }

}  // namespace

std::expected<void, std::string> check_corpus_digest(std::string_view sha256) {
  // Upper-case digits are refused because the digest is later compared as text; the fixed length
  // also guarantees a whole 16-character prefix.
  const bool ok =
      sha256.size() == 64 && sha256.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (ok) return {};
  return std::unexpected(fmt::format("controller sent a malformed corpus sha256 ({})", sha256));
}

std::expected<void, std::string> check_corpus_profile(std::string_view profile) {
  // With no dot or slash allowed, the name cannot leave its folder or change the download path:
  // "chat_8k" passes and gives chat_8k.jsonl, "../x" is refused.
  const bool ok =
      !profile.empty() &&
      profile.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
  if (ok) return {};
  return std::unexpected(fmt::format("invalid corpus profile name ({})", profile));
}

std::vector<stdfs::path> bench_corpus_dirs(const stdfs::path& runtime_dir) {
  // A folder given here replaces both defaults; there is no fallback to them when it cannot be
  // used.
  if (auto given = env_nonempty("ZORV_BENCH_CORPUS_DIR", "/var/lib/gpu-zorvane/prompt-corpus")) {
    return {stdfs::path(*given)};
  }
  return {env::fixed_path(kBenchCorpusDefaultDir), runtime_dir / "prompt-corpus"};
}

std::optional<stdfs::path> find_local_corpus(const std::vector<stdfs::path>& dirs,
                                             std::string_view sha256, std::string_view profile) {
  const std::string prefix(sha256.substr(0, kCorpusDigestPrefix));
  for (const auto& dir : dirs) {
    const stdfs::path folder = dir / prefix;
    // A file that gives no digest is passed over just like one with other content, and the search
    // goes on to the next folder.
    auto digest = crypto::sha256_file(folder / corpus_file_name(profile));
    if (digest && crypto::hex(*digest) == sha256) return folder;
  }
  return std::nullopt;
}

std::expected<stdfs::path, std::string> store_corpus(const std::vector<stdfs::path>& dirs,
                                                     std::string_view sha256,
                                                     std::string_view profile,
                                                     std::string_view bytes) {
  const std::string suffix = unique_bench_suffix();
  const std::string name = corpus_file_name(profile);
  // Stays the answer only when `dirs` is empty; each folder that fails overwrites it, so the
  // caller sees the last failure.
  std::string last_error = "no corpus dir candidate";
  for (const auto& dir : dirs) {
    const stdfs::path folder = dir / std::string(sha256.substr(0, kCorpusDigestPrefix));
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) {
      last_error = fmt::format("cannot create {}: {}", folder.string(), bench_os_error(ec.value()));
      continue;
    }
    // The temporary file sits in the target folder, so the rename stays on one file system and a
    // reader sees either the old file or the complete new one.
    const stdfs::path temp = folder / (name + ".tmp-" + suffix);
    auto written = write_new_bench_file(temp, bytes, 0644);
    if (!written) {
      last_error = fmt::format("cannot write {}: {}", temp.string(), written.error().text);
      continue;
    }
    if (::rename(temp.c_str(), (folder / name).c_str()) != 0) {
      // Saved before the unlink, which may overwrite errno.
      const int err = errno;
      ::unlink(temp.c_str());
      last_error =
          fmt::format("cannot move corpus into {}: {}", folder.string(), bench_os_error(err));
      continue;
    }
    return folder;
  }
  return std::unexpected(std::move(last_error));
}

asio::awaitable<std::expected<stdfs::path, std::string>> prepare_bench_corpus(BenchRun run,
                                                                              ContextPtr ctx) {
  using Out = std::expected<stdfs::path, std::string>;
  if (!run.corpus) co_return Out(std::unexpect, std::string("run carries no corpus"));
  const std::string sha256 = run.corpus->sha256;
  const std::string profile = run.load_profile;
  if (auto ok = check_corpus_digest(sha256); !ok) co_return Out(std::unexpect, ok.error());
  if (auto ok = check_corpus_profile(profile); !ok) co_return Out(std::unexpect, ok.error());

  // Shared ownership lets the blocking jobs hold the list themselves, apart from this coroutine's
  // frame.
  auto dirs = std::make_shared<std::vector<stdfs::path>>(bench_corpus_dirs(ctx->runtime_dir));
  auto looking = async::blocking(
      [dirs, sha256, profile] { return find_local_corpus(*dirs, sha256, profile); });
  if (auto found = co_await std::move(looking)) co_return *found;

  const std::string name = corpus_file_name(profile);
  auto endpoint = bench_release_url(*ctx);
  if (!endpoint) {
    co_return Out(std::unexpect,
                  fmt::format("corpus {} not staged locally and no controller release endpoint to "
                              "fetch it from",
                              name));
  }
  // The size the controller sent becomes the cap; without one the cap is 64 MiB, 67108864 bytes.
  const std::size_t cap =
      run.corpus->size ? static_cast<std::size_t>(*run.corpus->size) : kBenchCorpusDefaultCap;
  auto fetching = handover::download_release_artifact(*endpoint + "/corpus/" + name, cap);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return Out(std::unexpect, std::move(fetched.error()));
  auto bytes = std::make_shared<std::string>(std::move(*fetched));

  auto hashing = async::blocking([bytes] { return crypto::hex(crypto::sha256(*bytes)); });
  const std::string got = co_await std::move(hashing);
  // The cap bounds only the length; this comparison ties the bytes to the digest, and store_corpus
  // runs only after it holds.
  if (got != sha256) {
    co_return Out(std::unexpect,
                  fmt::format("corpus {} download hash mismatch (expected {}, got {}) — refusing "
                              "to bench on a divergent corpus",
                              name, sha256, got));
  }
  auto storing = async::blocking(
      [dirs, sha256, profile, bytes] { return store_corpus(*dirs, sha256, profile, *bytes); });
  co_return co_await std::move(storing);
}

}  // namespace zorv::bench
