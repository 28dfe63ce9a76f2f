// The partial file of a download and its resume sidecar: which byte ranges have arrived.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "staging/chunked.h"

namespace zorv::staging {
namespace {

namespace stdfs = std::filesystem;

std::string partial_errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

boost::json::value to_json(const SidecarState& state) {
  boost::json::array parts;
  for (const auto& p : state.parts) {
    boost::json::object o;
    o["start"] = p.start;
    o["end"] = p.end;
    o["done"] = p.done;
    parts.push_back(std::move(o));
  }
  boost::json::object out;
  out["size"] = state.size;
  out["parts"] = std::move(parts);
  return out;
}

std::optional<SidecarState> parse_download_sidecar(std::string_view text, std::uint64_t size) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto state = json::read<SidecarState>(*value);
  if (!state || state->size != size || state->parts.empty()) return std::nullopt;
  for (const auto& p : state->parts) {
    if (p.end < p.start || p.done > p.end - p.start) return std::nullopt;
  }
  return std::move(*state);
}

stdfs::path download_sidecar_path(const stdfs::path& destination) {
  std::string name = destination.has_filename() ? text::lossy_utf8(destination.filename().native())
                                                : std::string("file");
  return destination.parent_path() / ("." + name + ".zorv-parts");
}

namespace {
stdfs::path sidecar_temp_path(const stdfs::path& destination) {
  auto p = download_sidecar_path(destination);
  p += ".tmp";
  return p;
}
}  // namespace

std::optional<SidecarState> load_download_sidecar(const stdfs::path& destination,
                                                  std::uint64_t size) {
  auto text = fs::read_file(download_sidecar_path(destination), 1u << 20);
  if (!text) return std::nullopt;
  return parse_download_sidecar(*text, size);
}

std::expected<void, std::string> save_download_sidecar(
    const stdfs::path& destination, std::uint64_t size,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
    const std::vector<std::atomic<std::uint64_t>>& done) {
  SidecarState state{size, {}};
  const std::size_t n = std::min(ranges.size(), done.size());
  for (std::size_t i = 0; i < n; ++i) {
    state.parts.push_back({ranges[i].first, ranges[i].second, done[i].load()});
  }
  const std::string text = json::to_compact(to_json(state));
  const auto temp = sidecar_temp_path(destination);
  auto fail = [&](std::string what, int err) -> std::expected<void, std::string> {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return std::unexpected(fmt::format("{}: {}", what, partial_errno_text(err)));
  };
  {
    fs::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fail("write download sidecar", errno);
    if (const int err = fs::write_all(fd.get(), text); err != 0) {
      return fail("write download sidecar", err);
    }
  }
  if (::rename(temp.c_str(), download_sidecar_path(destination).c_str()) != 0) {
    return fail("rename download sidecar", errno);
  }
  return {};
}

void remove_download_sidecar(const stdfs::path& destination) {
  std::error_code ignored;
  stdfs::remove(download_sidecar_path(destination), ignored);
  stdfs::remove(sidecar_temp_path(destination), ignored);
}

std::expected<void, std::string> reset_partial_file(const stdfs::path& destination) {
  remove_download_sidecar(destination);
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("reset partial file: {}", partial_errno_text(errno)));
  }
  return {};
}

std::uint64_t partial_file_length(const stdfs::path& destination) {
  struct stat info {};
  if (::stat(destination.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::string> make_empty_partial(const stdfs::path& destination) {
  fs::Fd fd(fs::open_retry(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected("create empty file: " + partial_errno_text(errno));
  return {};
}

}  // namespace zorv::staging
