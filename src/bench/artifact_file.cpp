#include "bench/artifact_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/fs/fs.h"
#include "common/time/time.h"

namespace zorv::bench {

namespace {

std::atomic<std::uint64_t> bench_file_counter{0};

// Filling hundreds of MiB page by page is most of the cost of reading a harness: ask for huge
// pages over the whole pages of the buffer (a hint; nothing changes where they are not had).
void advise_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (buffer.size() < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + buffer.size()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

std::string bench_os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<std::string, std::string> read_bench_artifact(const std::filesystem::path& path,
                                                            std::size_t cap) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the job for ever.
  const int raw = fs::open_retry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (raw < 0) return std::unexpected(bench_os_error(errno));
  fs::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(bench_os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(bench_os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto too_large = [&] { return std::unexpected("larger than " + std::to_string(cap) + " bytes"); };
  if (static_cast<std::uint64_t>(st.st_size) > cap) return too_large();
  // The size fstat gave, left unfilled: the reads fill it (a harness is hundreds of MiB).
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(st.st_size),
                           [](char*, std::size_t n) { return n; });
  advise_huge_pages(out);
  std::size_t have = 0;
  std::array<char, 16384> spill;
  for (;;) {
    // Past that size only a file that grew since has more: read into a small buffer, never into
    // a doubled one that would be zero-filled for the answer "nothing more".
    const bool past_size = have == out.size();
    char* into = past_size ? spill.data() : out.data() + have;
    const std::size_t room = past_size ? spill.size() : out.size() - have;
    const ssize_t n = fs::read_some(fd.get(), into, room);
    if (n < 0) return std::unexpected(bench_os_error(errno));
    if (n == 0) break;
    if (past_size) out.append(spill.data(), static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
    if (have > cap) return too_large();
  }
  out.resize(have);
  return out;
}

std::uint64_t next_bench_file_number() { return bench_file_counter.fetch_add(1) + 1; }

std::string unique_bench_suffix() {
  return std::to_string(::getpid()) + "-" + std::to_string(time::unix_ms()) + "-" +
         std::to_string(next_bench_file_number());
}

std::expected<void, BenchFileWriteError> write_new_bench_file(const std::filesystem::path& path,
                                                              std::string_view bytes,
                                                              unsigned mode) {
  const int raw = fs::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                 static_cast<mode_t>(mode));
  if (raw < 0) return std::unexpected(BenchFileWriteError{bench_os_error(errno)});
  fs::Fd fd(raw);
  auto fail = [&](int err, bool chmod_failed) {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(BenchFileWriteError{bench_os_error(err), chmod_failed});
  };
  if (const int err = fs::write_all(fd.get(), bytes); err != 0) return fail(err, false);
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno, true);
  // Closed here, before anyone runs it: a descriptor open for writing makes exec fail (ETXTBSY).
  fd.reset();
  return {};
}

std::expected<void, std::string> check_bench_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && len == 3) ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    if (ok && len == 4) ok = cp >= 0x10000 && cp <= 0x10FFFF;
    if (!ok) return std::unexpected("invalid UTF-8 sequence at byte " + std::to_string(i));
    i += len;
  }
  return {};
}

}  // namespace zorv::bench
