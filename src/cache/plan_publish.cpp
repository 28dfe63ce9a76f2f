#include "cache/plan_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "cache/copy.h"

namespace zorv::cache {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::unexpected<std::string> publish_failure(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<void, std::string> publish_staged_files(const std::filesystem::path& repo_dir,
                                                      const std::string& revision,
                                                      const std::vector<StagedPublishFile>& entries) {
  for (const auto& e : entries) {
    if (auto ec = sync_path_to_disk(e.staged)) {
      return publish_failure("flush staged file " + e.staged.string() + ": " + ec.message());
    }
  }
  std::set<std::filesystem::path> dirs;  // ordered component by component
  for (const auto& e : entries) {
    if (::rename(e.staged.c_str(), e.destination.c_str()) != 0) {
      return publish_failure("publish staged file " + e.destination.string() + ": " + errno_text(errno));
    }
    for (auto dir = e.destination.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      dirs.insert(dir);
      if (dir == repo_dir || dir == dir.parent_path()) break;
    }
  }
  const auto refs = repo_dir / "refs";
  {
    std::error_code ec;
    std::filesystem::create_directories(refs, ec);
    if (ec) return publish_failure("create refs directory: " + ec.message());
  }
  dirs.insert(repo_dir);
  dirs.insert(fs::parent_or_dot(repo_dir));
  for (const auto& dir : dirs) {
    if (auto ec = sync_path_to_disk(dir)) {
      return publish_failure("flush directory " + dir.string() + ": " + ec.message());
    }
  }
  const auto next = refs / std::string(kRefPublishName);
  {
    fs::Fd fd(fs::open_retry(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    const int err = !fd ? errno : fs::write_all(fd.get(), revision);
    if (err != 0) return publish_failure("write next refs/main: " + errno_text(err));
  }
  if (auto ec = sync_path_to_disk(next)) return publish_failure("flush next refs/main: " + ec.message());
  if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
    return publish_failure("publish refs/main: " + errno_text(errno));
  }
  if (auto ec = sync_path_to_disk(refs)) return publish_failure("flush refs directory: " + ec.message());
  return {};
}

namespace {

// The checks before a publication and the snapshot folders it writes into; what is to be
// published, the files already there left out. Blocking: it inspects every file.
std::expected<std::vector<StagedPublishFile>, std::string> prepare_plan_publication(
    const std::filesystem::path& staging_dir, const std::filesystem::path& repo_dir,
    const std::string& revision, const std::vector<PlannedPublishFile>& files) {
  std::error_code ec;
  if (is_linked_repo_dir(repo_dir) ||
      (std::filesystem::exists(repo_dir, ec) && !has_cache_lock_marker(repo_dir))) {
    return publish_failure("refusing to write into a model cache not owned by GPU Zorvane");
  }
  const auto snapshot = repo_dir / "snapshots" / revision;
  std::vector<bool> published(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (auto ok = validate_canonical_relative_path(f.path, "published model file path"); !ok) {
      return publish_failure(ok.error());
    }
    const auto dest = snapshot / f.path;
    struct ::stat st {};
    if (::lstat(dest.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        return publish_failure("publish conflict: destination file " + dest.string() +
                               " is not a regular file");
      }
      if (static_cast<std::uint64_t>(st.st_size) != f.size) {
        return publish_failure("publish conflict: destination file " + dest.string() + " is " +
                               std::to_string(st.st_size) + " bytes, expected " +
                               std::to_string(f.size));
      }
      published[i] = true;
      continue;
    }
    if (errno != ENOENT) {
      return publish_failure("inspect destination file " + dest.string() +
                             " before publication: " + errno_text(errno));
    }
    const auto staged = staging_dir / f.path;
    if (::lstat(staged.c_str(), &st) != 0) {
      return publish_failure("inspect publish source " + staged.string() +
                             " before publication: " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size) {
      return publish_failure("publish source " + staged.string() + " is not an exact regular file");
    }
  }
  std::filesystem::create_directories(snapshot, ec);
  if (ec) return publish_failure("create destination snapshot: " + ec.message());
  std::vector<StagedPublishFile> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (published[i]) continue;
    const auto dest = snapshot / files[i].path;
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec) return publish_failure("create snapshot subdirectory: " + ec.message());
    entries.push_back({files[i].path, staging_dir / files[i].path, dest});
  }
  return entries;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> publish_plan_into_cache(
    std::filesystem::path staging_dir, std::filesystem::path repo_dir, std::string revision,
    std::vector<PlannedPublishFile> files) {
  auto job = async::blocking(
      [staging_dir, repo_dir, revision,
       files = std::move(files)]() -> std::expected<void, std::string> {
        auto entries = prepare_plan_publication(staging_dir, repo_dir, revision, files);
        if (!entries) return std::unexpected(std::move(entries.error()));
        return publish_staged_files(repo_dir, revision, *entries);
      },
      [](std::string what) -> std::expected<void, std::string> {
        return std::unexpected("publish task failed: " + std::move(what));
      });
  auto result = co_await std::move(job);
  if (!result) co_return result;
  auto cleaning = async::blocking([staging_dir] {
    std::error_code ignored;
    std::filesystem::remove_all(staging_dir, ignored);
  });
  co_await std::move(cleaning);
  co_return result;
}

}  // namespace zorv::cache
