// File steps shared by the harness binary and the prompt corpora: reading an artifact whole,
// private file names that two requests in the same millisecond cannot share, and the texts their
// system errors take in failure messages. Everything here blocks: call it from the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::bench {

// "<description> (os error N)".
std::string bench_os_error(int err);

// The whole regular file (a symbolic link is followed); larger than `cap` fails. The error is
// the system error text alone.
std::expected<std::string, std::string> read_bench_artifact(const std::filesystem::path& path,
                                                            std::size_t cap);

// A process-wide counter, raised on every call (the first call gives 1).
std::uint64_t next_bench_file_number();
// "<pid>-<unix ms>-<n>", n from next_bench_file_number().
std::string unique_bench_suffix();

// Creates `path` with O_EXCL|O_NOFOLLOW (never an existing file or a link planted there) and
// `mode` applied whatever the umask, writes `bytes` and closes it. On a failure the file is
// removed again. The error is the system error text; `chmod_failed` tells a failure of the mode.
struct BenchFileWriteError {
  std::string text;
  bool chmod_failed = false;
};
std::expected<void, BenchFileWriteError> write_new_bench_file(const std::filesystem::path& path,
                                                              std::string_view bytes,
                                                              unsigned mode);

// Whether `s` is valid UTF-8; otherwise where the first bad sequence starts.
std::expected<void, std::string> check_bench_utf8(std::string_view s);

}  // namespace zorv::bench
