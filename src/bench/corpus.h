// The prompt corpus of a run: <loadProfile>.jsonl in a folder named by the first 16 characters of
// its SHA-256, found on the host when a copy there has the digest the controller sent, otherwise
// downloaded from the release endpoint under a byte cap and published by a rename.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/run_request.h"
#include "core/module.h"

namespace zorv::bench {

inline constexpr std::size_t kBenchCorpusDefaultCap = std::size_t{64} << 20;
inline constexpr std::string_view kBenchCorpusDefaultDir = "/var/lib/gpu-zorvane/prompt-corpus";

// 64 characters of lower-case hexadecimal; else the malformed-digest text.
std::expected<void, std::string> check_corpus_digest(std::string_view sha256);
// Not empty, "a"-"z", "0"-"9" and "_" only; else the invalid-profile text.
std::expected<void, std::string> check_corpus_profile(std::string_view profile);

// ZORV_BENCH_CORPUS_DIR alone when set and not empty, else the default then
// `runtime_dir`/prompt-corpus.
std::vector<std::filesystem::path> bench_corpus_dirs(const std::filesystem::path& runtime_dir);

// The first <dir>/<digest prefix> whose <profile>.jsonl has the digest; none otherwise. Blocking.
std::optional<std::filesystem::path> find_local_corpus(
    const std::vector<std::filesystem::path>& dirs, std::string_view sha256,
    std::string_view profile);

// Writes `bytes` under a temporary name and renames it to <dir>/<digest prefix>/<profile>.jsonl in
// the first folder where that works; that folder, or the last failure. Blocking.
std::expected<std::filesystem::path, std::string> store_corpus(
    const std::vector<std::filesystem::path>& dirs, std::string_view sha256,
    std::string_view profile, std::string_view bytes);

// The corpus folder of a run that carries a corpus, or the failure text (without the
// "corpus staging: " that the failure outcome adds).
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_bench_corpus(
    BenchRun run, ContextPtr ctx);

}  // namespace zorv::bench
