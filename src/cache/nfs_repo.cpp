#include "cache/nfs_repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/link_target.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "nfs/stripe.h"
#include "cache/nfs_walk.h"

namespace zorv::cache::nfs {

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using staging::FileBytesUpdate;

std::string repo_errno_text(int err) { return std::system_category().message(err); }

// What the origin holds for the model, read in steps 1 to 6.
struct OriginRepoListing {
  std::string revision;
  NfsRepoTree tree;
};

struct RepoFetchFailure {
  std::string text;
  bool retry = true;  // false: the origin's content is refused, another attempt cannot help
};

void report(const CopyProgressSink& progress, FileBytesUpdate mode, std::uint64_t bytes) {
  if (progress) progress(mode, bytes);
}

std::uint64_t staged_length(const stdfs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

boost::asio::awaitable<std::expected<OriginRepoListing, RepoFetchFailure>> list_origin_repo(
    const NfsSessionOpener& open, const NfsOriginConfig& origin, const std::string& model_id) {
  auto opening = open(origin);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(RepoFetchFailure{std::move(session.error())});
  std::expected<OriginRepoListing, RepoFetchFailure> out{OriginRepoListing{}};
  auto fail = [&](std::string text) { out = std::unexpected(RepoFetchFailure{std::move(text)}); };
  {
    auto hub_lookup = nfs_lookup_dir(*session, session->working_dir, std::string(kHubDirName));
    auto hub = co_await std::move(hub_lookup);
    if (!hub) {
      fail(std::move(hub.error()));
    } else if (!*hub) {
      fail("nfs origin: hub dir not found");
    } else {
      auto repo_lookup = nfs_lookup_dir(*session, **hub, hf_repo_folder_name(model_id));
      auto repo = co_await std::move(repo_lookup);
      if (!repo) {
        fail(std::move(repo.error()));
      } else if (!*repo) {
        fail(fmt::format("nfs origin: repo {} not found", model_id));
      } else {
        auto resolving = nfs_resolve_repo_ref(*session, **repo);
        auto revision = co_await std::move(resolving);
        if (!revision) {
          fail(std::move(revision.error()));
        } else if (!*revision) {
          fail(fmt::format("nfs origin: repo {} has no valid revision", model_id));
        } else {
          out->revision = std::move(**revision);
          auto walking = nfs_walk_repo_tree(*session, **repo, "", out->tree);
          if (auto walked = co_await std::move(walking); !walked) fail(std::move(walked.error()));
        }
      }
    }
  }
  auto closing = nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return out;
}

// Every path the origin named is a plain relative path, and every link stays inside the
// repository: a link is recreated as text, so anything else would point into the host.
std::optional<RepoFetchFailure> check_origin_tree(const NfsRepoTree& tree) {
  auto bad_path = [](const std::string& p) -> std::optional<RepoFetchFailure> {
    if (auto ok = validate_canonical_relative_path(p, "origin path"); !ok)
      return RepoFetchFailure{"nfs origin: " + ok.error() + ": " + p, false};
    return std::nullopt;
  };
  for (const auto& d : tree.directories)
    if (auto bad = bad_path(d)) return bad;
  for (const auto& f : tree.files)
    if (auto bad = bad_path(f.path)) return bad;
  for (const auto& [path, target] : tree.links) {
    if (auto bad = bad_path(path)) return bad;
    if (auto inside = check_link_target(path, target); !inside)
      return RepoFetchFailure{"nfs origin: " + inside.error(), false};
  }
  return std::nullopt;
}

// One reader's own session on one origin file, for the striped reader.
class NfsStripeSource final : public StripeSource {
 public:
  NfsStripeSource(NfsOriginSession session, NfsFileHandle file)
      : session_(std::move(session)), file_(std::move(file)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> read(
      std::uint64_t offset, std::uint64_t length) override {
    auto reading = nfs_read_exact(session_, file_, offset, length);
    co_return co_await std::move(reading);
  }
  boost::asio::awaitable<void> close() override {
    auto closing = nfs_close_origin(std::move(session_));
    co_await std::move(closing);
  }

 private:
  NfsOriginSession session_;
  NfsFileHandle file_;
};

struct RepoFetchShared {
  NfsSessionOpener open;
  NfsOriginConfig origin;
  std::shared_ptr<traffic::BandwidthLimiter> limiter;
  CopyProgressSink progress;
  std::uint64_t stripe_unit = 0;
};

boost::asio::awaitable<std::expected<void, std::string>> copy_small_remainder(
    std::shared_ptr<const RepoFetchShared> shared, NfsRepoTreeFile file, stdfs::path staged,
    std::uint64_t existing) {
  auto opening = shared->open(shared->origin);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto fd = std::make_shared<fs::Fd>();
  auto open_job = async::blocking([fd, staged, existing]() -> std::optional<std::string> {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (existing > 0 ? O_APPEND : O_TRUNC);
    *fd = fs::Fd(::open(staged.c_str(), flags, 0644));
    if (!*fd) return "open file: " + repo_errno_text(errno);
    return std::nullopt;
  });
  std::optional<std::string> failure = co_await std::move(open_job);
  std::uint64_t offset = existing;
  while (!failure && offset < file.size) {
    const std::uint64_t chunk = std::min<std::uint64_t>(file.size - offset, session->read_size);
    auto reading = nfs_read_exact(*session, file.handle, offset, chunk);
    auto data = co_await std::move(reading);
    if (!data) {
      failure = std::move(data.error());
      break;
    }
    if (shared->limiter) {
      auto pacing = traffic::throttle_bandwidth(shared->limiter, data->size());
      co_await std::move(pacing);
    }
    auto bytes = std::make_shared<std::string>(std::move(*data));
    auto write_job = async::blocking([fd, bytes]() -> std::optional<std::string> {
      if (int err = fs::write_all(fd->get(), *bytes); err != 0)
        return "write file: " + repo_errno_text(err);
      return std::nullopt;
    });
    failure = co_await std::move(write_job);
    if (failure) break;
    offset += bytes->size();
    report(shared->progress, FileBytesUpdate::kAdd, bytes->size());
  }
  if (!failure) {
    auto flush_job = async::blocking([fd]() -> std::optional<std::string> {
      if (::close(fd->release()) != 0) return "flush file: " + repo_errno_text(errno);
      return std::nullopt;
    });
    failure = co_await std::move(flush_job);
  }
  auto closing = nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> copy_one_file(
    std::shared_ptr<const RepoFetchShared> shared, NfsRepoTreeFile file, stdfs::path staged) {
  std::uint64_t existing = staged_length(staged);
  if (existing > file.size) {
    auto removing = async::blocking([staged]() -> std::optional<std::string> {
      if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
        return "reset oversized partial: " + repo_errno_text(errno);
      return std::nullopt;
    });
    if (auto failed = co_await std::move(removing)) co_return std::unexpected(std::move(*failed));
    report(shared->progress, FileBytesUpdate::kRewind, file.size);
    existing = 0;
  }
  if (existing == file.size) {
    // An empty file still has to exist.
    if (file.size == 0 && ::access(staged.c_str(), F_OK) != 0) {
      fs::Fd created(::open(staged.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!created) co_return std::unexpected("open file: " + repo_errno_text(errno));
    }
    co_return std::expected<void, std::string>{};
  }
  if (file.size - existing >= kStripedRemainderBytes) {
    StripeSourceOpener opener = [shared, handle = file.handle]()
        -> boost::asio::awaitable<std::expected<std::unique_ptr<StripeSource>, std::string>> {
      auto opening = shared->open(shared->origin);
      auto session = co_await std::move(opening);
      if (!session) co_return std::unexpected(std::move(session.error()));
      co_return std::make_unique<NfsStripeSource>(std::move(*session), handle);
    };
    StripeRequest request;
    request.partial_path = staged;
    request.start = existing;
    request.end = file.size;
    if (shared->progress) {
      request.progress = [progress = shared->progress](std::uint64_t bytes) {
        progress(FileBytesUpdate::kAdd, bytes);
      };
    }
    request.limiter = shared->limiter;
    auto striping = shared->stripe_unit != 0
                        ? read_striped(std::move(opener), std::move(request), shared->stripe_unit)
                        : read_striped(std::move(opener), std::move(request));
    co_return co_await std::move(striping);
  }
  auto copying = copy_small_remainder(shared, std::move(file), std::move(staged), existing);
  co_return co_await std::move(copying);
}

// The files at most kRepoFetchParallelFiles at a time; the first failure drops the others.
struct ParallelCopies {
  std::vector<NfsRepoTreeFile> files;
  stdfs::path staging;
  std::size_t next = 0;
  std::optional<std::string> failure;
  std::vector<async::TaskHandle> tasks;
  ~ParallelCopies() {
    for (auto& t : tasks) t.abort();
  }
};

boost::asio::awaitable<void> copy_worker(std::shared_ptr<const RepoFetchShared> shared,
                                         std::shared_ptr<ParallelCopies> state,
                                         std::size_t self) {
  while (!state->failure && state->next < state->files.size()) {
    const auto& file = state->files[state->next++];
    auto copying = copy_one_file(shared, file, state->staging / file.path);
    auto copied = co_await std::move(copying);
    if (!copied && !state->failure) {
      state->failure = std::move(copied.error());
      for (std::size_t i = 0; i < state->tasks.size(); ++i)
        if (i != self) state->tasks[i].abort();
    }
  }
}

boost::asio::awaitable<std::expected<void, RepoFetchFailure>> fetch_attempt(
    std::shared_ptr<const RepoFetchShared> shared, const std::string& model_id,
    const stdfs::path& destination, bool first_attempt) {
  auto listing = list_origin_repo(shared->open, shared->origin, model_id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (auto bad = check_origin_tree(listed->tree)) co_return std::unexpected(std::move(*bad));
  const std::string revision = listed->revision;
  const NfsRepoTree& tree = listed->tree;

  auto staging = destination;
  staging += std::string(kStagingTmpSuffix);
  const auto identity = staging / std::string(kStagingRevisionName);

  auto prepare = async::blocking([staging, identity, revision]()
                                     -> std::expected<bool, std::string> {
    bool reset = false;
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(staging, ec))) {
      auto held = fs::read_file(identity, 4096);
      if (!held || text::trim(*held) != revision) {
        stdfs::remove_all(staging, ec);
        if (ec) return std::unexpected("reset stale staging dir: " + ec.message());
        reset = true;
      }
    }
    stdfs::create_directories(staging, ec);
    if (ec) return std::unexpected("create staging dir: " + ec.message());
    auto written = fs::write_durably(identity, revision);
    if (!written) return std::unexpected("write staging identity: " + written.error().to_string());
    return reset;
  });
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(RepoFetchFailure{std::move(prepared.error())});
  if (*prepared) report(shared->progress, FileBytesUpdate::kReset, 0);

  std::vector<std::pair<stdfs::path, std::uint64_t>> sized;
  for (const auto& f : tree.files) sized.emplace_back(staging / f.path, f.size);
  auto dirs_job = async::blocking([staging, dirs = tree.directories, sized, first_attempt]()
                                      -> std::expected<std::uint64_t, std::string> {
    std::uint64_t present = 0;
    if (first_attempt) {
      for (const auto& [path, size] : sized) {
        const std::uint64_t have = std::min(staged_length(path), size);
        present = have > UINT64_MAX - present ? UINT64_MAX : present + have;
      }
    }
    for (const auto& d : dirs) {
      std::error_code ec;
      stdfs::create_directories(staging / d, ec);
      if (ec) return std::unexpected("create dir: " + ec.message());
    }
    return present;
  });
  auto present = co_await std::move(dirs_job);
  if (!present) co_return std::unexpected(RepoFetchFailure{std::move(present.error())});
  if (first_attempt) report(shared->progress, FileBytesUpdate::kResume, *present);

  auto state = std::make_shared<ParallelCopies>();
  state->files = tree.files;
  state->staging = staging;
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(kRepoFetchParallelFiles, state->files.size());
  for (std::size_t i = 0; i < workers; ++i)
    state->tasks.push_back(async::spawn(ex, copy_worker(shared, state, i), "nfs-repo-copy"));
  for (std::size_t i = 0; i < workers; ++i) {
    auto joining = state->tasks[i].join();
    co_await std::move(joining);
  }
  if (state->failure) co_return std::unexpected(RepoFetchFailure{*state->failure});

  auto links_job = async::blocking([staging, identity, links = tree.links]()
                                       -> std::optional<std::string> {
    for (const auto& [path, target] : links) {
      std::error_code ignored;
      stdfs::remove_all(staging / path, ignored);
      std::error_code ec;
      stdfs::create_symlink(target, staging / path, ec);
      if (ec) return "recreate symlink: " + ec.message();
    }
    if (::unlink(identity.c_str()) != 0)
      return "remove staging identity: " + repo_errno_text(errno);
    return std::nullopt;
  });
  if (auto failed = co_await std::move(links_job))
    co_return std::unexpected(RepoFetchFailure{std::move(*failed)});
  co_return std::expected<void, RepoFetchFailure>{};
}

boost::asio::awaitable<void> repo_fetch_pause() {
  time::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kRepoFetchRetryPause);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> nfs_fetch_whole_repo(
    std::string model_id, stdfs::path destination, NfsOriginConfig origin,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink progress,
    RepoFetchOptions options) {
  auto shared = std::make_shared<RepoFetchShared>();
  shared->open = options.open ? options.open
                              : NfsSessionOpener([](NfsOriginConfig c) {
                                  return nfs_open_origin(std::move(c));
                                });
  shared->origin = std::move(origin);
  shared->limiter = std::move(limiter);
  shared->progress = std::move(progress);
  shared->stripe_unit = options.stripe_unit_bytes;

  std::optional<std::string> last;
  for (unsigned attempt = 1; attempt <= kRepoFetchAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kRepoFetchLogTarget,
                "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                {{"attempt", static_cast<std::uint64_t>(attempt)}, {"error", last.value_or("")}});
      auto pausing = repo_fetch_pause();
      co_await std::move(pausing);
    }
    auto attempting = fetch_attempt(shared, model_id, destination, attempt == 1);
    auto done = co_await std::move(attempting);
    if (done) {
      auto finish = async::blocking([destination]() -> std::optional<std::string> {
        auto staging = destination;
        staging += std::string(kStagingTmpSuffix);
        std::error_code ignored;
        stdfs::remove_all(destination, ignored);
        std::error_code ec;
        stdfs::rename(staging, destination, ec);
        if (ec) return "rename staged dir failed: " + ec.message();
        return std::nullopt;
      });
      if (auto failed = co_await std::move(finish)) co_return std::unexpected(std::move(*failed));
      co_return std::expected<void, std::string>{};
    }
    if (!done.error().retry) co_return std::unexpected(std::move(done.error().text));
    last = std::move(done.error().text);
  }
  co_return std::unexpected(fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}",
                                        kRepoFetchAttempts, last.value_or("")));
}

}  // namespace zorv::cache::nfs
