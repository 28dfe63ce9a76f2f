#include "startup/artifact_record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/json/read.h"

namespace zorv {
namespace {

constexpr std::string_view kRecordFileName = "worker-artifact.json";
// A record is some 200 bytes; anything much larger is not one.
constexpr std::size_t kRecordReadCap = 4096;
constexpr std::size_t kDigestBlock = 64 * 1024;

struct WireRecord {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::string sha256;
};

constexpr auto json_record(json::Tag<WireRecord>) {
  using W = WireRecord;
  return json::record<W>(
      "ArtifactRecord", json::Unknown::kDeny, json::field("dev", &W::dev, json::kRequired),
      json::field("ino", &W::ino, json::kRequired), json::field("size", &W::size, json::kRequired),
      json::field("ctimeSec", &W::ctime_sec, json::kRequired),
      json::field("ctimeNsec", &W::ctime_nsec, json::kRequired),
      json::field("sha256", &W::sha256, json::kRequired));
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The record at `path` when it is one of ours; a missing, foreign or damaged one is no record.
std::optional<ArtifactRecord> load_record(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted in its place must not hold the start.
  auto fd = fs::open_private(path, {.flags = O_RDONLY | O_NONBLOCK, .mode = 0600});
  if (!fd) return std::nullopt;
  std::string text(kRecordReadCap + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = fs::read_some(fd->get(), text.data() + got, text.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kRecordReadCap) return std::nullopt;
  text.resize(got);
  return decode_artifact_record(text);
}

// The file system stamps a change with the coarse clock: a file changed in the tick it is hashed in
// may change again in that tick under the same stamp, so its digest is not recorded.
bool changed_before_this_tick(const struct stat& st) {
  timespec now{};
  timespec tick{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
      ::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) {
    return false;
  }
  const auto ns = [](const timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return ns(st.st_ctim) + ns(tick) < ns(now);
}

}  // namespace

ExecutableStamp executable_stamp(const struct stat& st) {
  return ExecutableStamp{.dev = static_cast<std::uint64_t>(st.st_dev),
                         .ino = static_cast<std::uint64_t>(st.st_ino),
                         .size = static_cast<std::uint64_t>(st.st_size),
                         .ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
                         .ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::optional<ArtifactRecord> decode_artifact_record(std::string_view text) {
  auto wire = json::parse_as<WireRecord>(text);
  if (!wire) return std::nullopt;
  if (wire->ctime_nsec < 0 || wire->ctime_nsec >= 1'000'000'000) return std::nullopt;
  if (!is_lower_hex_digest(wire->sha256)) return std::nullopt;
  return ArtifactRecord{.stamp = {.dev = wire->dev,
                                  .ino = wire->ino,
                                  .size = wire->size,
                                  .ctime_sec = wire->ctime_sec,
                                  .ctime_nsec = wire->ctime_nsec},
                        .sha256 = std::move(wire->sha256)};
}

std::string encode_artifact_record(const ArtifactRecord& record) {
  const WireRecord wire{.dev = record.stamp.dev,
                        .ino = record.stamp.ino,
                        .size = record.stamp.size,
                        .ctime_sec = record.stamp.ctime_sec,
                        .ctime_nsec = record.stamp.ctime_nsec,
                        .sha256 = record.sha256};
  return json::to_compact(json::to_value(wire)) + "\n";
}

std::filesystem::path artifact_record_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kRecordFileName;
}

fs::Result<RecordedDigest> recorded_artifact_digest(const std::filesystem::path& executable,
                                                    const std::filesystem::path& record_path) {
  // The stamp is that of the opened file, so the digest read below is of the file it names.
  const int raw = fs::open_retry(executable.c_str(), O_RDONLY);
  if (raw < 0) {
    return std::unexpected(
        fs::Error::from_errno(errno, fmt::format("cannot open {}", executable.string())));
  }
  fs::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        fs::Error::from_errno(errno, fmt::format("cannot inspect {}", executable.string())));
  }
  const ExecutableStamp stamp = executable_stamp(st);
  if (auto record = load_record(record_path); record && record->stamp == stamp) {
    return RecordedDigest{.sha256 = std::move(record->sha256)};
  }
  const bool settled = changed_before_this_tick(st);
  auto digest = crypto::sha256_fd(fd.get(), kDigestBlock);
  if (!digest) return std::unexpected(std::move(digest.error()));
  RecordedDigest out{.sha256 = crypto::hex(*digest), .hashed = true};
  if (!settled) return out;
  // A cache, not state: it need not survive a crash, only never be seen half written.
  auto written =
      fs::write_durably(record_path, encode_artifact_record({.stamp = stamp, .sha256 = out.sha256}),
                        {.mode = 0600, .create_parents = true, .directory_sync_required = false});
  if (!written) out.record_error = std::move(written.error());
  return out;
}

}  // namespace zorv
