/*
 * Derives the processor model and core count from cpuinfo text, and the logical count from the
 * runtime's usable processors. host_cpu_description() reads the file once and hands the text to
 * both parsers, which share the line splitter and touch no files themselves. What the file does
 * not supply keeps its fallback.
 */
#include "core/host_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <utility>

#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv {

namespace {

// procfs files are small; a fixture that is not keeps the reader bounded all the same.
constexpr std::size_t kProcfsTextCap = 16 * 1024 * 1024;

// Calls fn(line) for every line of `text` (split at "\n").
template <class F>
void for_each_cpuinfo_line(std::string_view text, F fn) {
  // A last line without a newline is still passed on, while a trailing newline adds no empty line:
  // "a\nb" gives two calls, "a\n" one.
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The trimmed text after the first ":", none without one.
std::optional<std::string_view> cpuinfo_value(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return text::trim(line.substr(colon + 1));
}

std::int32_t clamp_cpu_count(std::size_t n) {
  return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
}

}  // namespace

std::int32_t logical_cpu_count() {
  return clamp_cpu_count(async::usable_cpu_count());
}

std::string cpu_model_from_cpuinfo(std::string_view cpuinfo) {
  std::optional<std::string> model;
  for_each_cpuinfo_line(cpuinfo, [&](std::string_view line) {
    // Once a model is found, the entries of the other processors are skipped.
    if (model || !line.starts_with("model name")) return;
    auto value = cpuinfo_value(line);
    if (value && !value->empty()) model = std::string(*value);
  });
  return model.value_or("");
}

std::int32_t physical_cores_from_cpuinfo(std::string_view cpuinfo) {
  // Core ids repeat across packages and hardware threads share a pair: two packages of two cores
  // with two threads each list eight processors but leave four pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical;
  for_each_cpuinfo_line(cpuinfo, [&](std::string_view line) {
    if (line.starts_with("physical id")) {
      auto value = cpuinfo_value(line);
      // Remembered for the "core id" lines that follow; one that comes before any "physical id" is
      // not counted.
      physical = value ? std::optional<std::string>(*value) : std::nullopt;
    } else if (line.starts_with("core id") && physical) {
      if (auto value = cpuinfo_value(line)) cores.emplace(*physical, *value);
    }
  });
  return clamp_cpu_count(cores.size());
}

std::optional<std::string> read_procfs_text(const std::filesystem::path& path) {
  int raw = fs::open_retry(path.c_str(), O_RDONLY);
  if (raw < 0) return std::nullopt;
  fs::Fd fd(raw);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = fs::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Checked before appending, so the text never grows past the cap.
    if (out.size() + static_cast<std::size_t>(n) > kProcfsTextCap) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

HostCpuDescription host_cpu_description(std::int32_t logical_count,
                                        const std::filesystem::path& cpuinfo) {
  HostCpuDescription out;
  // Set before reading, so the early return below already carries a usable count.
  out.physical_cores = logical_count;
  auto text = read_procfs_text(cpuinfo);
  if (!text) return out;
  if (auto model = cpu_model_from_cpuinfo(*text); !model.empty()) out.model = std::move(model);
  // No "physical id" lines (common on AArch64): the logical processors stand in.
  if (auto cores = physical_cores_from_cpuinfo(*text); cores > 0) out.physical_cores = cores;
  return out;
}

}  // namespace zorv
