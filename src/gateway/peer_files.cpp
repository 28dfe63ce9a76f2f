#include "gateway/peer_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "common/async/runtime.h"
#include "common/fs/tree_dir.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/key_throttle.h"
#include "common/time/time.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "gateway/file_pieces.h"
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

http::Response refuse(GatewayError error) { return gateway_error_response(std::move(error)); }

struct OpenedPeerFile {
  std::shared_ptr<const fs::Fd> fd;
  std::uint64_t size = 0;
  bool local = false;  // cached_pages_read_locally
  Manifest manifest;
};

constexpr std::string_view kPeerFilesLogTarget = "gpu_zorvane_worker::gateway::peer_files";

// The refusal for a walk of the cache that failed: a link where none may be, a way out of the
// repository, or something other than a regular file is refused; anything missing is not found.
// A refusal is logged with the file's path and the reason, once per path a minute: the peer only
// sees 403, and only the serving node's operator can remove what an engine planted. Past as many
// paths as the log remembers in a minute, the rest are counted in a summary line.
GatewayError peer_walk_refusal(const fs::Error& error, const stdfs::path& file) {
  const auto& code = error.code;
  if (code == fs::TreeErrc::kLinkInPath || code == fs::TreeErrc::kOutsideTree ||
      code == fs::TreeErrc::kNotRegularFile || code == fs::TreeErrc::kNotPlainPath) {
    static auto* logged = new time::KeyThrottle(std::chrono::minutes(1));
    const auto verdict = logged->check(file.native());
    if (verdict.pass) {
      log::warn(kPeerFilesLogTarget, "refusing a peer file request",
                {{"path", text::lossy_utf8(file.string())}, {"reason", error.message}});
    }
    if (verdict.unnamed > 0) {
      log::warn(kPeerFilesLogTarget, "refusing more peer file requests than the log names",
                {{"unnamed", verdict.unnamed},
                 {"reason", "too many distinct paths refused within a minute to name each"}});
    }
    return GatewayError::Forbidden{};
  }
  return GatewayError::NotFound{};
}

// Everything that touches the disk, as one job of the blocking pool: the manifest, the cache
// paths, the repository folder, the file's kind, length and descriptor.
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

  // Engines write the cache as root: below its root (the operator's), no link is followed, so a
  // link planted as `hub` or as the repository folder cannot move the repository to a host folder
  // or onto another repository. Everything below is walked from the repository's descriptor.
  auto root = fs::TreeDir::open_root(paths.primary.host_path);
  if (!root) return std::unexpected(GatewayError::NotFound{});
  std::string rel = "snapshots/" + revision;
  for (const auto& segment : segments) rel += "/" + segment;
  const stdfs::path requested = paths.primary.host_path / "hub" / folder / rel;
  auto repo = root->open_dir("hub/" + folder);
  if (!repo) return std::unexpected(peer_walk_refusal(repo.error(), requested));
  // Snapshot entries link into ../../blobs, relative or absolute: the worker resolves them beneath
  // the repository, and a link that leads out of it is refused.
  auto resolved = repo->resolve_inner_links(rel, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!resolved) return std::unexpected(peer_walk_refusal(resolved.error(), requested));
  // A FIFO, socket or device put in the file's place is refused before anything opens it for
  // I/O, so no open waits for a writer.
  auto file = repo->open_file(*resolved, O_RDONLY);
  if (!file) return std::unexpected(peer_walk_refusal(file.error(), requested));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(GatewayError::NotFound{});
  const bool local = cached_pages_read_locally(file->get());
  return OpenedPeerFile{std::make_shared<const fs::Fd>(std::move(*file)),
                        static_cast<std::uint64_t>(st.st_size), local, std::move(*manifest)};
}

// The body of one peer file response. Under a rate (the cap, or a throttling gate) it goes in
// chunks of at most 1 MiB, each released by pace_peer_chunk; free and uncapped, it goes in larger
// pieces with nothing to wait for, and the gate is looked at again before each. Every piece is a
// file range (sendfile on the plain listener): straight from the page cache where it is known to
// be there, else moved within the listener's share of the blocking pool. Holds the session
// request until dropped.
class PeerFileStream : public http::BodySource {
 public:
  PeerFileStream(FilePieces pieces, ByteRange range, PeerSessionGuard guard,
                 std::shared_ptr<PacingTimeline> timeline, std::uint32_t cap_mib)
      : pieces_(std::move(pieces)),
        offset_(range.start),
        remaining_(range.count),
        guard_(std::move(guard)),
        timeline_(std::move(timeline)),
        cap_mib_(cap_mib) {}

  asio::awaitable<std::expected<std::optional<http::BodyChunk>, std::string>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    // The verdict ready() gave holds for the piece it announced, so that one never waits.
    const bool free = std::exchange(free_verdict_, false) || unpaced();
    const std::uint64_t limit = free ? kPeerFreePieceBytes : kPeerChunkBytes;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limit));
    if (!free) {
      auto pacing = pace_peer_chunk(n, cap_mib_, timeline_);
      co_await std::move(pacing);
    }
    // A file that ends early fails as the server sends it: the body ends short.
    http::FileRange piece = pieces_.piece(offset_, n);
    offset_ += n;
    remaining_ -= n;
    co_return http::BodyChunk{{}, std::move(piece)};
  }

  // Unpaced, a piece is at hand at once, whether or not its pages are.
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

  FilePieces pieces_;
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
      async::shares::model_transfer(),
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
  response.stream = std::make_shared<PeerFileStream>(
      FilePieces(std::move(opened->fd), opened->local, async::shares::model_transfer()), range,
      std::move(*guard), context->pacing, opened->manifest.peer_serve.aggregate_mibps);
  co_return response;
}

}  // namespace zorv::gateway
