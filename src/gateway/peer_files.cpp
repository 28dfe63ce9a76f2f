#include "gateway/peer_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "common/async/runtime.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "gateway/grant.h"
#include "gateway/router.h"
#include "traffic/traffic_gate.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kPeerFilesPrefix = "/files/models/";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = hex_digit(raw[i + 1]);
      const int lo = hex_digit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

// A decimal u64 with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string hub_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

http::Response refuse(GatewayError error) { return gateway_error_response(std::move(error)); }

// An open file descriptor owned by the response body.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `relative` (no link anywhere on the way, nothing above `dir`) beneath the open directory
// `dir`; kernels without openat2 take it one component at a time with O_NOFOLLOW.
int open_beneath(int dir, const stdfs::path& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  FileDescriptor current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return -1;
  std::vector<std::string> names;
  for (const auto& part : relative) names.push_back(part.string());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i] == "." || names[i] == ".." || names[i] == "/") {
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == names.size();
    const int next = ::openat(current.get(), names[i].c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    if (next < 0) return -1;
    if (last) return next;
    current = FileDescriptor(next);
  }
  errno = ENOENT;
  return -1;
}

struct OpenedPeerFile {
  std::shared_ptr<FileDescriptor> fd;
  std::uint64_t size = 0;
  Manifest manifest;
};

// Everything that touches the disk, as one job of the blocking pool: the manifest, the cache
// paths, the repository folder, canonical containment, the file's kind, length and descriptor.
std::expected<OpenedPeerFile, GatewayError> open_peer_file(stdfs::path manifest_path,
                                                           std::string folder, std::string revision,
                                                           std::vector<std::string> segments) {
  auto manifest = deserialize_manifest(manifest_path);
  if (!manifest) return std::unexpected(GatewayError::Forbidden{});
  if (!manifest->peer_serve.enabled || manifest->external_rental) {
    return std::unexpected(GatewayError::Forbidden{});
  }
  std::optional<std::filesystem::path> local_models;
  if (auto state = load_default_worker_local_state(); state && *state) local_models = **state;
  // Not created on a peer's behalf: a missing cache is a missing file.
  const NodeCachePaths paths = cache_host_path(*manifest, local_models, false);

  // The repository folder must be a real directory directly in the hub: anything that can write
  // the cache (an engine's container mounts it) could otherwise plant a link there that moves the
  // repository's root to any folder of the host, or onto another repository. Everything below is
  // opened from this descriptor, so a link put in the folder's place later is not followed either.
  std::error_code ec;
  const stdfs::path hub = stdfs::canonical(paths.primary.host_path / "hub", ec);
  if (ec) return std::unexpected(GatewayError::NotFound{});
  const FileDescriptor hub_fd(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (hub_fd.get() < 0) return std::unexpected(GatewayError::NotFound{});
  const FileDescriptor repo_fd(
      ::openat(hub_fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (repo_fd.get() < 0) {
    // A link there fails with ENOTDIR (O_DIRECTORY) or ELOOP: it is refused, not missing.
    struct stat entry {};
    if (::fstatat(hub_fd.get(), folder.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      return std::unexpected(GatewayError::Forbidden{});
    }
    return std::unexpected(GatewayError::NotFound{});
  }
  const stdfs::path repo_dir = hub / folder;
  stdfs::path file_path = repo_dir / "snapshots" / revision;
  for (const auto& segment : segments) file_path /= segment;

  // Snapshot entries link into ../../blobs: the link is resolved by path to learn where it leads,
  // and only a target inside the repository folder is opened, beneath its descriptor.
  const stdfs::path canonical_file = stdfs::canonical(file_path, ec);
  if (ec) return std::unexpected(GatewayError::NotFound{});
  if (!is_within(canonical_file, repo_dir)) return std::unexpected(GatewayError::Forbidden{});
  const auto status = stdfs::status(canonical_file, ec);
  if (ec || !stdfs::is_regular_file(status)) return std::unexpected(GatewayError::Forbidden{});

  // The canonical path has no link left: a link put in its place since is refused, not followed.
  const int fd = open_beneath(repo_fd.get(), canonical_file.lexically_relative(repo_dir));
  if (fd < 0) return std::unexpected(GatewayError::NotFound{});
  auto owned = std::make_shared<FileDescriptor>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(GatewayError::NotFound{});
  if (!S_ISREG(st.st_mode)) return std::unexpected(GatewayError::Forbidden{});
  return OpenedPeerFile{std::move(owned), static_cast<std::uint64_t>(st.st_size),
                        std::move(*manifest)};
}

// The body of one peer file response, straight from the file (sendfile on the plain listener).
// Under a rate (the cap, or a throttling gate) it goes in chunks of at most 1 MiB, each released
// by pace_peer_chunk; free and uncapped, it goes in larger pieces with nothing to wait for, and
// the gate is looked at again before each. Holds the session request until dropped.
class PeerFileStream : public http::BodySource {
 public:
  PeerFileStream(std::shared_ptr<FileDescriptor> fd, ByteRange range, PeerSessionGuard guard,
                 std::shared_ptr<PacingTimeline> timeline, std::uint32_t cap_mib)
      : fd_(std::move(fd)),
        offset_(range.start),
        remaining_(range.count),
        guard_(std::move(guard)),
        timeline_(std::move(timeline)),
        cap_mib_(cap_mib) {}

  asio::awaitable<std::expected<std::optional<http::BodyChunk>, std::string>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    // The verdict ready() gave holds for the piece it announced, so that one never waits.
    const bool free = std::exchange(free_verdict_, false) || unpaced();
    std::uint64_t limit = kPeerFreePieceBytes;
    if (!free) {
      limit = kPeerChunkBytes;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limit));
      auto pacing = pace_peer_chunk(n, cap_mib_, timeline_);
      co_await std::move(pacing);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limit));
    const http::FileRange range{fd_->get(), offset_, n};
    offset_ += n;
    remaining_ -= n;
    co_return http::BodyChunk{{}, range};
  }

  bool ready() const override {
    if (remaining_ == 0) return true;
    free_verdict_ = unpaced();
    return free_verdict_;
  }

 private:
  // No cap and a free gate: a piece needs no slot on the timeline.
  bool unpaced() const {
    return cap_mib_ == 0 &&
           traffic::evaluate_traffic_gate().kind == traffic::TrafficAllowance::Kind::kFree;
  }

  std::shared_ptr<FileDescriptor> fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  PeerSessionGuard guard_;
  std::shared_ptr<PacingTimeline> timeline_;
  std::uint32_t cap_mib_;
  mutable bool free_verdict_ = false;
};

}  // namespace

std::optional<std::string> next_safe_path_segment(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  if (decoded.empty() || decoded == "." || decoded == "..") return std::nullopt;
  if (decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return decoded;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size) {
  for (char c : value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (!value.starts_with("bytes=")) return std::nullopt;
  const std::string_view rest = value.substr(6);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = rest.substr(0, dash);
  const std::string_view end_text = rest.substr(dash + 1);
  const std::uint64_t last = size == 0 ? 0 : size - 1;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (start_text.empty()) {
    const auto suffix = parse_range_number(end_text);
    if (!suffix || *suffix == 0) return std::nullopt;
    start = size - std::min(*suffix, size);
    end = last;
  } else {
    const auto first = parse_range_number(start_text);
    if (!first) return std::nullopt;
    start = *first;
    if (end_text.empty()) {
      end = last;
    } else {
      const auto given = parse_range_number(end_text);
      if (!given) return std::nullopt;
      end = std::min(*given, last);
    }
  }
  if (start >= size || end < start) return std::nullopt;
  return ByteRange{start, end - start + 1};
}

PeerSessionGuard::PeerSessionGuard(std::shared_ptr<PeerSessions> sessions, PeerSessionKey key)
    : sessions_(std::move(sessions)), key_(std::move(key)) {}

PeerSessionGuard::PeerSessionGuard(PeerSessionGuard&& other) noexcept
    : sessions_(std::move(other.sessions_)), key_(std::move(other.key_)) {}

PeerSessionGuard::~PeerSessionGuard() {
  if (!sessions_) return;
  std::lock_guard lock(sessions_->mutex);
  auto& list = sessions_->sessions;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& s = list[i];
    if (s.dest_node_id != key_.dest_node_id || s.kind != key_.kind || s.hf_repo != key_.hf_repo ||
        s.revision != key_.revision) {
      continue;
    }
    if (s.requests <= 1) {
      if (i + 1 != list.size()) list[i] = std::move(list.back());
      list.pop_back();
    } else {
      --s.requests;
    }
    return;
  }
}

std::expected<PeerSessionGuard, GatewayError> register_peer_session(
    const std::shared_ptr<PeerSessions>& sessions, PeerSessionKey key, std::uint32_t max_sessions) {
  {
    std::lock_guard lock(sessions->mutex);
    auto& list = sessions->sessions;
    auto same = std::find_if(list.begin(), list.end(), [&](const PeerTransferSession& s) {
      return s.dest_node_id == key.dest_node_id && s.kind == key.kind && s.hf_repo == key.hf_repo &&
             s.revision == key.revision;
    });
    if (same != list.end()) {
      ++same->requests;
    } else if (list.size() >= std::max<std::uint32_t>(max_sessions, 1)) {
      return std::expected<PeerSessionGuard, GatewayError>(std::unexpect,
                                                           GatewayError::TooManyRequests{});
    } else {
      list.push_back({key.dest_node_id, key.kind, key.hf_repo, key.revision, 1});
    }
  }
  return PeerSessionGuard(sessions, std::move(key));
}

asio::awaitable<void> pace_peer_chunk(std::uint64_t bytes, std::uint32_t cap_mib,
                                      std::shared_ptr<PacingTimeline> timeline) {
  auto allowance = traffic::wait_for_traffic_allowance();
  const std::optional<std::uint64_t> throttled = co_await std::move(allowance);
  std::uint64_t rate = 0;
  if (cap_mib > 0) {
    const std::uint64_t cap = std::uint64_t{cap_mib} * 1024 * 1024;
    rate = throttled && *throttled < cap ? *throttled : cap;
  } else if (throttled) {
    rate = *throttled;
  } else {
    co_return;  // free and uncapped
  }
  const auto duration =
      std::chrono::duration_cast<time::Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(rate, 1))));
  time::Clock::duration wait{};
  {
    std::lock_guard lock(timeline->mutex);
    const auto now = time::Clock::now();
    const auto start = std::max(now, timeline->next_free_slot);
    timeline->next_free_slot = start + duration;
    wait = timeline->next_free_slot - now;
  }
  if (wait > time::Clock::duration::zero()) {
    auto sleeping = time::sleep_for(wait);
    co_await std::move(sleeping);
  }
}

asio::awaitable<http::Response> serve_peer_model_file(
    http::Request request, std::shared_ptr<const ModelTransferContext> context) {
  const std::string path = request_path(request.target);
  if (request.method == "GET" && path == kModelTransferProbePath) {
    co_return http::Response{204, "", {}, ""};
  }
  if (request.method != "GET") co_return refuse(GatewayError::NotFound{});
  const auto token = bearer_token_from_headers(request.headers);
  if (!token) co_return refuse(GatewayError::Unauthorized{});
  const auto key = context->token->load();
  const auto source = context->source_node_id->load();
  auto grant = verify_transfer_grant(*token, *key, *source, now_unix_millis());
  if (!grant) co_return refuse(GatewayError::Unauthorized{});

  // What needs no disk is checked first; the manifest's verdict (403) still comes before the
  // path's (404, 403) because the job below reads it before anything else.
  std::optional<GatewayError> path_refusal;
  std::vector<std::string> segments;
  if (grant->kind != "models") {
    path_refusal = GatewayError::Forbidden{};
  } else if (!path.starts_with(kPeerFilesPrefix) || path.size() == kPeerFilesPrefix.size()) {
    path_refusal = GatewayError::NotFound{};
  } else {
    std::string_view rest = std::string_view(path).substr(kPeerFilesPrefix.size());
    for (;;) {
      const auto slash = rest.find('/');
      auto segment = next_safe_path_segment(rest.substr(0, slash));
      if (!segment) {
        path_refusal = GatewayError::Forbidden{};
        break;
      }
      segments.push_back(std::move(*segment));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!path_refusal && segments.size() < 2) path_refusal = GatewayError::NotFound{};
    if (!path_refusal &&
        (!grant->hf_repo || !grant->revision || segments[0] != hub_folder_name(*grant->hf_repo))) {
      path_refusal = GatewayError::Forbidden{};
    }
  }

  std::string folder = segments.empty() ? std::string() : segments.front();
  if (!segments.empty()) segments.erase(segments.begin());
  auto opening = async::blocking(
      [manifest_path = context->manifest_path, folder = std::move(folder),
       revision = grant->revision.value_or(""), segments = std::move(segments),
       check_files = !path_refusal]() mutable -> std::expected<OpenedPeerFile, GatewayError> {
        if (!check_files) {
          // The manifest alone decides whether a refused path gets 403 from it first.
          auto manifest = deserialize_manifest(manifest_path);
          if (!manifest || !manifest->peer_serve.enabled || manifest->external_rental) {
            return std::unexpected(GatewayError::Forbidden{});
          }
          return std::unexpected(GatewayError::NotFound{});  // replaced by the path's refusal
        }
        return open_peer_file(std::move(manifest_path), std::move(folder), std::move(revision),
                              std::move(segments));
      });
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (path_refusal && !opened.error().is<GatewayError::Forbidden>()) {
      co_return refuse(std::move(*path_refusal));
    }
    co_return refuse(std::move(opened.error()));
  }

  ByteRange range{0, opened->size};
  bool partial = false;
  if (auto header = http::find_header(request.headers, "range")) {
    auto parsed = parse_byte_range(*header, opened->size);
    if (!parsed) co_return refuse(GatewayError::RangeNotSatisfiable{opened->size});
    range = *parsed;
    partial = true;
  }
  auto guard = register_peer_session(
      context->peer_sessions, {grant->dest_node_id, grant->kind, grant->hf_repo, grant->revision},
      opened->manifest.peer_serve.max_sessions);
  if (!guard) co_return refuse(std::move(guard.error()));

  http::Response response{partial ? 206u : 200u, "", {}, ""};
  response.headers.push_back({"accept-ranges", "bytes"});
  response.headers.push_back({"content-length", std::to_string(range.count)});
  if (partial) {
    response.headers.push_back({"content-range", "bytes " + std::to_string(range.start) + "-" +
                                                     std::to_string(range.start + range.count - 1) +
                                                     "/" + std::to_string(opened->size)});
  }
  response.stream = std::make_shared<PeerFileStream>(std::move(opened->fd), range,
                                                     std::move(*guard), context->pacing,
                                                     opened->manifest.peer_serve.aggregate_mibps);
  co_return response;
}

}  // namespace zorv::gateway
