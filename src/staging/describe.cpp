#include "staging/describe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/repo_id.h"
#include "cache/shared_origin.h"
#include "cache/snapshot_listing.h"
#include "cache/target_lock.h"
#include "cache/weights_verify.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "nfs/read.h"
#include "staging/model.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;
namespace dbj = boost::json;

ModuleError describe_failure(std::string text) { return ModuleError::failed(std::move(text)); }

// Component by component, and equal paths do not count.
bool describe_strictly_below(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// A probe payload key counts only with its own JSON type.
const dbj::value* probe_payload_key(const dbj::value& payload, std::string_view key) {
  const auto* object = payload.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> probe_payload_text(const dbj::value& payload, std::string_view key) {
  const auto* v = probe_payload_key(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The largest candidate wins; a later one replaces it only when strictly larger.
template <class T>
void probe_keep_largest(std::optional<std::pair<T, std::uint64_t>>& kept, T candidate,
                        std::uint64_t size) {
  if (!kept || size > kept->second) kept.emplace(std::move(candidate), size);
}

// Where the requested revision's snapshot lies in the primary cache: the repository and the
// snapshot folder, both resolved. Blocking: it reads the manifest and resolves paths on the disk.
struct DescribedSnapshot {
  stdfs::path repo;
  stdfs::path snapshot;
};

std::expected<DescribedSnapshot, ModuleError> find_described_snapshot(
    const stdfs::path& manifest_path, const DescribeModelFilesPayload& request) {
  const auto paths = load_manifest_cache_paths(manifest_path);
  if (!paths) return std::unexpected(describe_failure(paths.error()));
  const auto hub = hf_hub_subdir(paths->primary.host_path);
  std::error_code ec;
  const auto canonical_hub = stdfs::canonical(hub, ec);
  if (ec) return std::unexpected(describe_failure("resolve primary model hub: " + ec.message()));
  auto canonical_repo = stdfs::canonical(hub / hf_repo_folder_name(request.hf_repo), ec);
  if (ec) {
    return std::unexpected(describe_failure(
        "model " + request.hf_repo + " is not present in the primary cache: " + ec.message()));
  }
  if (!describe_strictly_below(canonical_repo, canonical_hub)) {
    return std::unexpected(describe_failure("model repository resolves outside the primary cache"));
  }
  const auto stored = read_repo_ref(canonical_repo);
  if (!stored) {
    return std::unexpected(
        describe_failure("model " + request.hf_repo + " has no complete exact revision"));
  }
  if (!text::iequals(*stored, request.revision)) {
    return std::unexpected(describe_failure("model " + request.hf_repo + " holds revision " +
                                            *stored + ", not " + request.revision));
  }
  auto snapshot = canonical_repo / "snapshots" / *stored;
  if (!stdfs::is_directory(snapshot, ec)) {
    return std::unexpected(
        describe_failure("model " + request.hf_repo + " revision " + *stored + " is incomplete"));
  }
  return DescribedSnapshot{std::move(canonical_repo), std::move(snapshot)};
}

boost::asio::awaitable<std::expected<void, ModuleError>> describe_checks_and_listing(
    const DescribeModelFilesPayload& request, const ContextPtr& ctx, dbj::value& answer) {
  auto find = async::blocking([manifest = ctx->manifest_path, request] {
    return find_described_snapshot(manifest, request);
  });
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto build = build_model_snapshot_listing(std::move(found->repo), std::move(found->snapshot),
                                            ctx->worker_id);
  auto listing = co_await std::move(build);
  if (!listing) {
    const auto& error = listing.error();
    if (error.kind == WeightsError::Kind::kTaskFailure) {
      co_return std::unexpected(describe_failure("model description task failed: " + error.text));
    }
    if (const auto tag = staging::classify_weights_error(error)) {
      co_return std::unexpected(ModuleError::failed(error.display(), *tag));
    }
    co_return std::unexpected(describe_failure(error.display()));
  }
  answer = write_weights_manifest_json(listing->manifest);
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

bool is_safe_complete_repo_id(std::string_view id) {
  return id.find('/') != std::string_view::npos && check_repo_id(id).has_value();
}

bool is_exact_revision_id(std::string_view revision) {
  if (revision.size() != 40 && revision.size() != 64) return false;
  return std::ranges::all_of(revision, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

double origin_read_rate_mbps(std::uint64_t bytes, double seconds) {
  const double rate = (static_cast<double>(bytes) / 1'000'000.0) / std::max(seconds, 0.000001);
  return std::round(rate * 100.0) / 100.0;
}

std::optional<double> measure_path_origin_read(const stdfs::path& host_path) {
  const auto hub = hf_hub_subdir(host_path);
  auto names = list_hub_repo_dirs(hub);
  std::sort(names.begin(), names.end());
  std::optional<std::pair<stdfs::path, std::uint64_t>> largest;
  for (const auto& name : names) {
    std::error_code ec;
    stdfs::directory_iterator it(hub / name / "blobs", ec);
    if (ec) continue;
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      struct ::stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      probe_keep_largest(largest, it->path(), static_cast<std::uint64_t>(st.st_size));
    }
  }
  if (!largest) return std::nullopt;
  const int fd = fs::open_retry(largest->first.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(kOriginProbeReadChunk);
  std::uint64_t total = 0;
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  while (total < kOriginProbeReadLimit) {
    const auto n = fs::read_some(fd, buffer.data(), buffer.size());
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  if (failed || total == 0) return std::nullopt;
  return origin_read_rate_mbps(total, elapsed.count());
}

boost::asio::awaitable<std::optional<double>> measure_nfs_origin_read(ResolvedNfsOrigin origin) {
  auto open = nfs::nfs_open_origin(std::move(origin));
  auto opened = co_await std::move(open);
  if (!opened) co_return std::nullopt;
  auto session = std::move(*opened);

  auto find_hub = nfs::nfs_lookup_dir(session, session.working_dir, "hub");
  auto hub = co_await std::move(find_hub);
  if (!hub || !*hub) co_return std::nullopt;
  auto list_hub = nfs::nfs_readdir_all(session, **hub);
  auto repos = co_await std::move(list_hub);
  if (!repos) co_return std::nullopt;
  std::optional<std::pair<nfs::NfsFileHandle, std::uint64_t>> largest;
  for (const auto& repo : *repos) {
    if (repo.kind != nfs::kNfsDirectory || !repo.handle || !repo.name.starts_with("models--")) {
      continue;
    }
    auto find_blobs = nfs::nfs_lookup_dir(session, *repo.handle, "blobs");
    auto blobs = co_await std::move(find_blobs);
    if (!blobs) co_return std::nullopt;
    if (!*blobs) continue;
    auto list_blobs = nfs::nfs_readdir_all(session, **blobs);
    auto files = co_await std::move(list_blobs);
    if (!files) co_return std::nullopt;
    for (const auto& file : *files) {
      if (file.kind != nfs::kNfsRegular || !file.handle || file.size == 0) continue;
      probe_keep_largest(largest, *file.handle, file.size);
    }
  }
  if (!largest) co_return std::nullopt;
  const std::uint64_t n = std::min(largest->second, kOriginProbeReadLimit);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t offset = 0;
  while (offset < n) {
    const auto length = std::min<std::uint64_t>(n - offset, session.read_size);
    auto read = nfs::nfs_read_exact(session, largest->first, offset, length);
    auto data = co_await std::move(read);
    if (!data) co_return std::nullopt;
    offset += length;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  auto close = nfs::nfs_close_origin(std::move(session));
  co_await std::move(close);
  co_return origin_read_rate_mbps(n, elapsed.count());
}

boost::asio::awaitable<HandlerResult> describe_model_files(ContextPtr ctx, dbj::value payload) {
  auto read = json::read<DescribeModelFilesPayload>(payload);
  if (!read) co_return std::unexpected(describe_failure(read.error().message));
  const auto request = std::move(*read);
  if (!is_safe_complete_repo_id(request.hf_repo)) {
    co_return std::unexpected(describe_failure("hfRepo must be a complete safe repository id"));
  }
  if (!is_exact_revision_id(request.revision)) {
    co_return std::unexpected(
        describe_failure("revision must be an exact 40- or 64-character hexadecimal id"));
  }
  auto target = acquire_model_target_lock(CacheStorageKind::kPrimary, request.hf_repo);
  auto lock = target->lock();
  auto held = co_await std::move(lock);
  dbj::value answer;
  auto run = describe_checks_and_listing(request, ctx, answer);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return answer;
}

boost::asio::awaitable<HandlerResult> probe_origin(ContextPtr ctx, dbj::value payload) {
  const auto* measure_value = probe_payload_key(payload, "measure");
  const bool measure = measure_value && measure_value->is_bool() && measure_value->get_bool();
  const auto hf_repo = probe_payload_text(payload, "hfRepo");
  if (hf_repo) {
    if (auto valid = check_repo_id(*hf_repo); !valid) {
      co_return std::unexpected(describe_failure(std::move(valid.error())));
    }
  }
  const auto revision = probe_payload_text(payload, "revision");
  auto load = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  const auto paths = co_await std::move(load);
  if (!paths) co_return std::unexpected(describe_failure(paths.error()));
  dbj::object reply;
  if (!paths->shared_origin) {
    reply["configured"] = false;
    co_return reply;
  }
  const auto origin = *paths->shared_origin;
  auto check = check_origin_readable(origin);
  auto readable = co_await std::move(check);

  dbj::value read_mbps = nullptr;
  if (readable && measure) {
    std::optional<double> rate;
    if (const auto* host = std::get_if<stdfs::path>(&origin.value)) {
      auto job = async::blocking([host = *host] { return measure_path_origin_read(host); });
      rate = co_await std::move(job);
    } else {
      auto run = measure_nfs_origin_read(std::get<ResolvedNfsOrigin>(origin.value));
      rate = co_await std::move(run);
    }
    if (rate) read_mbps = *rate;
  }

  dbj::value repo = nullptr;
  if (readable && hf_repo) {
    auto list = list_origin_snapshot(origin, *hf_repo);
    auto listed = co_await std::move(list);
    if (listed) {
      dbj::object report;
      if (!*listed) {
        report["present"] = false;
        report["revision"] = nullptr;
      } else {
        const auto& found = (*listed)->revision;
        report["present"] = revision ? *revision == found : true;
        report["revision"] = found;
      }
      repo = std::move(report);
    }
  }

  reply["configured"] = true;
  reply["ok"] = readable.has_value();
  if (readable) {
    reply["detail"] = nullptr;
  } else {
    reply["detail"] = readable.error();
  }
  reply["origin"] = format_shared_origin_url(origin);
  reply["readMbps"] = std::move(read_mbps);
  reply["repo"] = std::move(repo);
  co_return reply;
}

}  // namespace zorv::cache
