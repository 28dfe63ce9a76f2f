/*
 * Answers two requests about model weights: the manifest of one exact revision in the primary
 * cache, and the state, speed and content of the shared origin. A description checks the ids,
 * takes the model's target lock, finds the snapshot on the blocking pool, then builds the listing
 * and bounds its size before any JSON is written. A probe loads the cache paths and checks that
 * the origin is readable before it measures or lists anything. The measurement has a mounted-path
 * and an NFS form, which choose the file by the same rule and share the rate formula. Disk work
 * that blocks is handed to async::blocking, with copies of what it needs.
 */
#include "staging/describe.h"

#include <fcntl.h>
#include <fmt/format.h>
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
#include "common/fs/tree_dir.h"
#include "common/text/text.h"
#include "nfs/read.h"
#include "staging/model.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;
namespace dbj = boost::json;

ModuleError describe_failure(std::string text) { return ModuleError::failed(std::move(text)); }

// A probe payload key counts only with its own JSON type.
const dbj::value* probe_payload_key(const dbj::value& payload, std::string_view key) {
  // A payload that is not an object reads as one without keys. The pointer returned points into
  // the payload, so it must not outlive it.
  const auto* object = payload.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// A value of another type counts as absent: an hfRepo of 7 gives none, not an error.
std::optional<std::string> probe_payload_text(const dbj::value& payload, std::string_view key) {
  const auto* v = probe_payload_key(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The largest candidate wins; a later one replaces it only when strictly larger.
template <class T>
void probe_keep_largest(std::optional<std::pair<T, std::uint64_t>>& kept, T candidate,
                        std::uint64_t size) {
  // With sizes 5, 9 and 9 in that order, the second candidate is kept: equal sizes leave the
  // choice to the order in which the caller walks.
  if (!kept || size > kept->second) kept.emplace(std::move(candidate), size);
}

// Where the requested revision's snapshot lies in the primary cache: the repository and the
// snapshot folder, walked from the cache root without following a link (engines write the
// cache). Blocking: it reads the manifest and walks the disk.
struct DescribedSnapshot {
  stdfs::path repo;
  stdfs::path snapshot;
};

// Opens one level at a time, root, hub, repository, so that each failure gets its own message. The
// revision stored in the cache must match the requested one before the snapshot folder is looked
// at.
std::expected<DescribedSnapshot, ModuleError> find_described_snapshot(
    const stdfs::path& manifest_path, const DescribeModelFilesPayload& request) {
  const auto paths = load_manifest_cache_paths(manifest_path);
  if (!paths) return std::unexpected(describe_failure(paths.error()));
  const auto& root_path = paths->primary.host_path;
  auto root = fs::TreeDir::open_root(root_path);
  if (!root) {
    return std::unexpected(
        describe_failure("resolve primary model hub: " + root.error().code.message()));
  }
  // A link as the hub, the repository or the snapshot folder is refused (an engine can plant the
  // same), and the answer names it: the operator may have moved a folder to another disk.
  const std::string folder = hf_repo_folder_name(request.hf_repo);
  const std::string repo_rel = join_tree_rel(kHubDirName, folder);
  auto hub = root->open_dir(kHubDirName);
  if (!hub) {
    // Split from the other errors because here the message can name the folder that is a link,
    // where the plain error code gives just its text.
    if (hub.error().code == fs::TreeErrc::kLinkInPath) {
      return std::unexpected(describe_failure("resolve primary model hub: " +
                                              linked_cache_folder_refusal(root_path, kHubDirName)));
    }
    return std::unexpected(
        describe_failure("resolve primary model hub: " + hub.error().code.message()));
  }
  auto repo_dir = hub->open_dir(folder);
  // Tested before the general failure below, which would report a linked repository folder as not
  // present.
  if (!repo_dir && repo_dir.error().code == fs::TreeErrc::kLinkInPath) {
    return std::unexpected(describe_failure(linked_cache_folder_refusal(root_path, repo_rel)));
  }
  if (!repo_dir) {
    return std::unexpected(describe_failure(
        "model " + request.hf_repo +
        " is not present in the primary cache: " + repo_dir.error().code.message()));
  }
  // Joined from the configured root, not resolved. By now the hub and the repository folder have
  // both been opened through the tree, which refuses links.
  auto canonical_repo = root_path / kHubDirName / folder;
  const auto stored = read_repo_ref(*repo_dir, "");
  if (!stored) {
    return std::unexpected(
        describe_failure("model " + request.hf_repo + " has no complete exact revision"));
  }
  // Case is ignored, so a request in upper-case digits matches a revision stored in lower case.
  if (!text::iequals(*stored, request.revision)) {
    return std::unexpected(describe_failure("model " + request.hf_repo + " holds revision " +
                                            *stored + ", not " + request.revision));
  }
  // Uses the stored spelling, not the request's: the two may differ in case, and a folder name on
  // a case-sensitive file system would then not be found.
  auto snapshot = canonical_repo / "snapshots" / *stored;
  // Looked up through the open repository handle, not through the joined path. A failed stat, an
  // empty result and an entry that is not a directory are all refused.
  auto snapshot_st = repo_dir->stat("snapshots/" + *stored);
  if (!snapshot_st || !*snapshot_st || !S_ISDIR((*snapshot_st)->st_mode)) {
    const std::string prefix = "model " + request.hf_repo + " revision " + *stored;
    // Searched after the check has failed, just to choose the message: a link on the way is named,
    // and anything else is reported as incomplete.
    if (auto linked = linked_cache_folder(*root, join_tree_rel(repo_rel, "snapshots/" + *stored))) {
      return std::unexpected(
          describe_failure(prefix + ": " + linked_cache_folder_refusal(root_path, *linked)));
    }
    return std::unexpected(describe_failure(prefix + " is incomplete"));
  }
  return DescribedSnapshot{std::move(canonical_repo), std::move(snapshot)};
}

// The bytes the manifest's JSON takes, escapes included (a control character is six).
std::uint64_t manifest_answer_bytes(const WeightsManifest& manifest) {
  // A flat allowance for each file, so the size is an estimate made without building the JSON. One
  // file with the path a"b counts 256 + 128 + 4 = 388 bytes, the quote taking two.
  constexpr std::uint64_t kPerFileBytes = 128;  // keys, digest, size and punctuation
  std::uint64_t bytes = 256;
  for (const auto& f : manifest.files) {
    bytes += kPerFileBytes;
    for (const unsigned char c : f.path) bytes += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  }
  return bytes;
}

// Fills answer on success and leaves it untouched on every error. It holds request and answer by
// reference, so the caller must keep both alive until it has been awaited.
boost::asio::awaitable<std::expected<void, ModuleError>> describe_checks_and_listing(
    const DescribeModelFilesPayload& request, const ContextPtr& ctx, std::uint64_t max_answer_bytes,
    dbj::value& answer) {
  // The job captures its own copies of the manifest path and the request, so it does not depend on
  // this coroutine's frame while it runs on another thread.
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
    // Handled before classification: here the task itself failed, which the message says instead
    // of blaming the weights.
    if (error.kind == WeightsError::Kind::kTaskFailure) {
      co_return std::unexpected(describe_failure("model description task failed: " + error.text));
    }
    // An error that classify_weights_error recognises carries its tag to the caller. The rest go
    // out as plain failures with the same text.
    if (const auto tag = staging::classify_weights_error(error)) {
      co_return std::unexpected(ModuleError::failed(error.display(), *tag));
    }
    co_return std::unexpected(describe_failure(error.display()));
  }
  // Engines can fill a snapshot with files of long paths: a list too large for one answer is
  // refused with its size, never sent cut (a partial manifest would plan a wrong transfer).
  if (const auto bytes = manifest_answer_bytes(listing->manifest); bytes > max_answer_bytes) {
    co_return std::unexpected(describe_failure(fmt::format(
        "model {} revision {}: its file list takes {} bytes, more than an answer carries ({})",
        request.hf_repo, request.revision, bytes, max_answer_bytes)));
  }
  answer = write_weights_manifest_json(listing->manifest);
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

bool is_safe_complete_repo_id(std::string_view id) {
  // The slash is required here whatever check_repo_id accepts, so a bare name without an owner is
  // refused.
  return id.find('/') != std::string_view::npos && check_repo_id(id).has_value();
}

bool is_exact_revision_id(std::string_view revision) {
  // The length is settled first, so a branch name or a shortened id fails here even when its
  // characters are all hexadecimal.
  if (revision.size() != 40 && revision.size() != 64) return false;
  return std::ranges::all_of(revision, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

double origin_read_rate_mbps(std::uint64_t bytes, double seconds) {
  // The floor on the time keeps a zero duration from dividing by zero. 8,388,608 bytes in 0.5 s
  // give 16.777216, which the next line rounds to 16.78.
  const double rate = (static_cast<double>(bytes) / 1'000'000.0) / std::max(seconds, 0.000001);
  return std::round(rate * 100.0) / 100.0;
}

// Picks the largest regular file among the blobs folders of all model repositories, then times a
// sequential read from its start. The bytes are only counted; their content is not used.
std::optional<double> measure_path_origin_read(const stdfs::path& host_path) {
  // The origin's tree is written by other nodes (and their engines): walked from its root without
  // following a link, and the file read opened without blocking on a FIFO put in its place.
  auto root = fs::TreeDir::open_root(host_path);
  if (!root) return std::nullopt;
  auto listed = root->list(kHubDirName);
  if (!listed) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    if (S_ISDIR(entry.st.st_mode) && entry.name.starts_with(kRepoFolderPrefix))
      names.push_back(entry.name);
  }
  // Sorted because equal sizes keep the first one seen: between repositories the choice then
  // follows their names, not the order of the listing.
  std::sort(names.begin(), names.end());
  std::optional<std::pair<std::string, std::uint64_t>> largest;
  for (const auto& name : names) {
    const std::string blobs = fmt::format("{}/{}/blobs", kHubDirName, name);
    auto entries = root->list(blobs);
    // One repository whose blobs cannot be listed is passed over, and the others can still supply
    // a file.
    if (!entries) continue;
    for (const auto& entry : *entries) {
      // Empty files would give nothing to time, and a size that is not positive must not reach the
      // unsigned cast below.
      if (!S_ISREG(entry.st.st_mode) || entry.st.st_size <= 0) continue;
      probe_keep_largest(largest, blobs + "/" + entry.name,
                         static_cast<std::uint64_t>(entry.st.st_size));
    }
  }
  if (!largest) return std::nullopt;
  auto opened = root->open_file(largest->first, O_RDONLY);
  if (!opened) return std::nullopt;
  // From here the descriptor belongs to this function, so the read loop leaves by break, not by
  // return, to reach the close after it.
  const int fd = opened->release();
  std::vector<char> buffer(kOriginProbeReadChunk);
  std::uint64_t total = 0;
  bool failed = false;
  // The clock starts after the search, the open and the buffer's allocation, so the rate covers
  // the reads alone.
  const auto start = std::chrono::steady_clock::now();
  while (total < kOriginProbeReadLimit) {
    const auto n = fs::read_some(fd, buffer.data(), buffer.size());
    if (n < 0) {
      failed = true;
      break;
    }
    // End of file: a blob shorter than the limit is measured over the bytes it has.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // A failed read discards the whole measurement, including bytes already counted, rather than
  // report a rate from part of it.
  if (failed || total == 0) return std::nullopt;
  return origin_read_rate_mbps(total, elapsed.count());
}

// Follows the same steps as the mounted-path form, but awaits each NFS call instead of blocking.
// An absent hub gives none, like a failed call.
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
    // The directory listing must have supplied a handle, since the blobs lookup starts from it.
    // Entries without one are skipped.
    if (repo.kind != nfs::kNfsDirectory || !repo.handle || !repo.name.starts_with("models--")) {
      continue;
    }
    auto find_blobs = nfs::nfs_lookup_dir(session, *repo.handle, "blobs");
    auto blobs = co_await std::move(find_blobs);
    // A failed lookup ends the measurement, while a repository that simply has no blobs folder is
    // skipped by the next line.
    if (!blobs) co_return std::nullopt;
    if (!*blobs) continue;
    auto list_blobs = nfs::nfs_readdir_all(session, **blobs);
    auto files = co_await std::move(list_blobs);
    if (!files) co_return std::nullopt;
    for (const auto& file : *files) {
      if (file.kind != nfs::kNfsRegular || !file.handle || file.size == 0) continue;
      // The handle is kept by value, because the listing it comes from is gone before the read
      // starts.
      probe_keep_largest(largest, *file.handle, file.size);
    }
  }
  if (!largest) co_return std::nullopt;
  // Fixes the amount in advance from the listed size: a 3 MiB file is read whole, a 10 MiB one up
  // to 8 MiB.
  const std::uint64_t n = std::min(largest->second, kOriginProbeReadLimit);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t offset = 0;
  while (offset < n) {
    // No request exceeds the session's read size, and the last takes the remainder. With n =
    // 2,500,000 and a read size of 1,048,576 the lengths are 1,048,576, 1,048,576 and 402,848.
    const auto length = std::min<std::uint64_t>(n - offset, session.read_size);
    auto read = nfs::nfs_read_exact(session, largest->first, offset, length);
    auto data = co_await std::move(read);
    if (!data) co_return std::nullopt;
    offset += length;
  }
  // Taken before the session closes, so that closing does not lower the rate. The result of the
  // close is not looked at, as the measurement is already complete.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  auto close = nfs::nfs_close_origin(std::move(session));
  co_await std::move(close);
  co_return origin_read_rate_mbps(n, elapsed.count());
}

// Both ids are checked before the lock is requested, so a malformed request does not wait behind
// other work on the model.
boost::asio::awaitable<HandlerResult> describe_model_files(ContextPtr ctx, dbj::value payload,
                                                           std::uint64_t max_answer_bytes) {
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
  // Stays in scope until the coroutine returns, so the revision check and the listing run under
  // the same hold. Releasing it between them would let the listing describe something other than
  // what was checked.
  auto held = co_await std::move(lock);
  dbj::value answer;
  auto run = describe_checks_and_listing(request, ctx, max_answer_bytes, answer);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return answer;
}

// An invalid hfRepo or cache paths that do not load end in an error. Trouble with the origin
// itself goes into the reply.
boost::asio::awaitable<HandlerResult> probe_origin(ContextPtr ctx, dbj::value payload) {
  const auto* measure_value = probe_payload_key(payload, "measure");
  // Only a JSON true asks for a measurement; the string "true" or the number 1 does not.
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
    // Without a shared origin the reply holds this one key; the others are left out, not set to
    // null.
    reply["configured"] = false;
    co_return reply;
  }
  const auto origin = *paths->shared_origin;
  auto check = check_origin_readable(origin);
  auto readable = co_await std::move(check);

  // Stays null when no measurement was asked for, the origin is unreadable or the measurement
  // failed, so the caller cannot tell these apart by this field alone.
  dbj::value read_mbps = nullptr;
  if (readable && measure) {
    std::optional<double> rate;
    if (const auto* host = std::get_if<stdfs::path>(&origin.value)) {
      // The mounted-path form blocks, so it runs on the pool with its own copy of the path. The
      // NFS form is a coroutine and is awaited directly.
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
    // A failed listing leaves repo null, which differs from present: false, the answer when the
    // listing worked but found no snapshot.
    if (listed) {
      dbj::object report;
      if (!*listed) {
        report["present"] = false;
        report["revision"] = nullptr;
      } else {
        const auto& found = (*listed)->revision;
        // Without a requested revision, any snapshot counts as present. If another revision was
        // asked for, present is false, and the next line still names the one found.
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
