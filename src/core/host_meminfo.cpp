/*
 * Turns meminfo text into total, used and available memory in GiB. The reader loads the file whole
 * and passes it to the parser; a file it cannot open, read or accept gives a default HostMeminfo.
 */
#include "core/host_meminfo.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv {

namespace {

// One GiB is 1048576 KiB: 16303428 KiB is about 15.548 GiB and comes out as 15.5.
double gib_one_decimal_from_kib(std::uint64_t kib) {
  return std::round(static_cast<double>(kib) / 1048576.0 * 10.0) / 10.0;
}

}  // namespace

HostMeminfo meminfo_from_text(std::string_view meminfo) {
  std::uint64_t total = 0, available = 0, free = 0;
  while (!meminfo.empty()) {
    const auto nl = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, nl);
    // Advances before the line is examined, so the continue below cannot loop forever on a line
    // without a colon.
    meminfo.remove_prefix(nl == std::string_view::npos ? meminfo.size() : nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = text::trim(line.substr(colon + 1));
    if (value.ends_with("kB")) value = text::trim(value.substr(0, value.size() - 2));
    std::uint64_t number = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The whole value must be a number: an empty one, trailing characters or an overflow count as
    // 0.
    if (ec != std::errc() || ptr != value.data() + value.size()) number = 0;
    if (key == "MemTotal") total = number;
    if (key == "MemAvailable") available = number;
    if (key == "MemFree") free = number;
  }
  // A missing, unreadable or zero MemAvailable falls back to MemFree.
  const std::uint64_t avail = available > 0 ? available : free;
  // A file that claims more available than total memory must not wrap the used figure around.
  const std::uint64_t used = total > avail ? total - avail : 0;
  return {gib_one_decimal_from_kib(total), gib_one_decimal_from_kib(used),
          gib_one_decimal_from_kib(avail)};
}

HostMeminfo read_host_meminfo(const std::filesystem::path& meminfo_file) {
  int raw = fs::open_retry(meminfo_file.c_str(), O_RDONLY);
  if (raw < 0) return {};
  fs::Fd fd(raw);
  // A procfs file reports size 0: read to the end, within a cap.
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = fs::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return {};
    if (n == 0) break;
    // Over 1 MiB the text is rejected rather than parsed in part.
    if (text.size() + static_cast<std::size_t>(n) > (std::size_t{1} << 20)) return {};
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(text)) return {};
  return meminfo_from_text(text);
}

}  // namespace zorv
