#include "import/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cache/hub_layout.h"
#include "common/async/detached_job.h"
#include "common/text/text.h"
#include "host/path_policy.h"
#include "import/import_tree.h"

namespace zorv::model_import {

namespace {

ModuleError source_error(std::string text) { return ModuleError::failed(std::move(text)); }

std::string source_path_text(std::string_view path) { return text::lossy_utf8(path); }

// A folder that could not be opened, or an entry of it that could not be read.
ModuleError listing_error(const ProbeFs& fs, const std::string& dir, Errno err) {
  if (fs.failed_on_entry(dir)) {
    return source_error("cannot read entry in " + source_path_text(dir) + ": " +
                        os_error_text(err));
  }
  return source_error("cannot read " + source_path_text(dir) + ": " + os_error_text(err));
}

std::string depth_error_text() {
  return "source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth);
}

// Work on the indexes below `count`, shared by up to `walkers` threads: this one and jobs on the
// blocking pool. Indexes are taken in order; work(i) returns false when `i` failed, and no index
// after the first failed one is taken then (callers read the outcomes in order and stop there).
// This thread takes indexes too and waits only for those a job has taken, so it ends even when no
// pool thread is free, and a job that starts late finds nothing left: the jobs share the queue,
// and `work` owns what it touches. An exception from `work` is a bug: it is thrown here once no
// index is being worked on.
struct WalkQueue {
  WalkQueue(std::size_t n, std::function<bool(std::size_t)> fn)
      : count(n), work(std::move(fn)), first_failed(n) {}

  const std::size_t count;
  const std::function<bool(std::size_t)> work;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t next = 0;     // the first index nobody has taken
  std::size_t running = 0;  // taken and not finished
  std::size_t first_failed;
  std::exception_ptr bug;
};

void take_walks(WalkQueue& q) {
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard lock(q.mutex);
      if (q.next >= q.count || q.next > q.first_failed) return;
      i = q.next++;
      ++q.running;
    }
    bool ok = false;
    std::exception_ptr bug;
    try {
      ok = q.work(i);
    } catch (...) {
      bug = std::current_exception();
    }
    std::lock_guard lock(q.mutex);
    if (!ok) q.first_failed = std::min(q.first_failed, i);
    if (bug && !q.bug) q.bug = bug;
    if (--q.running == 0) q.idle.notify_all();
  }
}

void run_walks(std::size_t count, unsigned walkers, std::function<bool(std::size_t)> work) {
  auto queue = std::make_shared<WalkQueue>(count, std::move(work));
  for (std::size_t i = 1; i < std::min<std::size_t>(walkers, count); ++i) {
    async::post_detached_blocking([queue] { take_walks(*queue); });
  }
  take_walks(*queue);
  std::unique_lock lock(queue->mutex);
  queue->idle.wait(lock, [&] { return queue->running == 0; });
  if (queue->bug) std::rethrow_exception(queue->bug);
}

bool is_revision_text(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The revision a source repository's refs point at, as the hub layout reads it (refs/main when
// present, else the bytewise first ref; 40 or 64 hexadecimal digits after trimming), with the
// folder reached and the ref read without following a link: a ref that is a link, a FIFO or a
// device is no revision.
std::optional<std::string> read_source_ref(const std::string& folder) {
  constexpr std::size_t kSourceRefLimit = 4096;
  auto repo = open_link_free_dir(folder);
  if (!repo) return std::nullopt;
  auto refs = repo->list("refs");
  if (!refs) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *refs) {
    if (text::is_valid_utf8(e.name)) names.push_back(e.name);
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  const std::string chosen =
      std::find(names.begin(), names.end(), "main") != names.end() ? "main" : names.front();
  auto content = repo->read_file("refs/" + chosen, kSourceRefLimit);
  if (!content) return std::nullopt;
  const std::string_view trimmed = text::trim(*content);
  if (!is_revision_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// The repository folder when it is complete (a revision, and its snapshot folder), none when it
// is not. The same as is_repo_dir_complete and then parse_repository_dir, with the refs read once.
// A snapshot folder that a link stands for counts as there: the plan then refuses it by name.
ProbeResult<std::optional<HubRepositoryDir>> read_complete_repository(const std::string& folder) {
  auto revision = read_source_ref(folder);
  if (!revision) return std::nullopt;
  auto snapshot = link_free_stat(join_path(join_path(folder, "snapshots"), *revision));
  if (!snapshot || !*snapshot ||
      !(S_ISDIR((**snapshot).st_mode) || S_ISLNK((**snapshot).st_mode))) {
    return std::nullopt;
  }
  const std::string_view name = base_name(folder);
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(source_error("repository path is not valid UTF-8"));
  }
  auto repo_id = cache::hub_folder_to_repo_id(name);
  if (!repo_id) return std::unexpected(source_error("invalid Hugging Face repository directory"));
  return HubRepositoryDir{std::move(*repo_id), std::move(*revision), folder};
}

// The hub repositories of a hub cache, complete ones only, sorted by repository id.
ProbeResult<std::vector<HubRepositoryDir>> list_hub_repositories(ProbeFs& fs,
                                                                 const std::string& hub_root,
                                                                 const ImportCancelCheck& cancel,
                                                                 unsigned walkers) {
  auto listed = fs.list(hub_root);
  if (!listed) return std::unexpected(listing_error(fs, hub_root, listed.error()));
  std::vector<std::string> folders;
  for (const auto& entry : **listed) {
    if (auto go_on = cancel(); !go_on) return std::unexpected(std::move(go_on.error()));
    if (!text::is_valid_utf8(entry.name)) {
      return std::unexpected(source_error("source contains a non-UTF-8 path"));
    }
    if (!entry.name.starts_with(cache::kRepoFolderPrefix)) continue;
    const std::string path = join_path(hub_root, entry.name);
    if (entry.error != 0) {
      return std::unexpected(source_error("cannot inspect " + source_path_text(path) + ": " +
                                          os_error_text(entry.error)));
    }
    if (entry.meta.is_symlink()) {
      return std::unexpected(
          source_error("repository directory " + source_path_text(path) + " cannot be a symlink"));
    }
    folders.push_back(path);
  }
  std::sort(folders.begin(), folders.end());
  if (folders.size() > kMaxHubRepositories) {
    return std::unexpected(source_error("source contains more than " +
                                        std::to_string(kMaxHubRepositories) +
                                        " Hugging Face repositories"));
  }
  // Each folder's refs and snapshot read by the walkers, the outcomes taken in folder order.
  struct Reads {
    std::vector<std::string> folders;
    std::vector<std::optional<ProbeResult<std::optional<HubRepositoryDir>>>> outcomes;
  };
  auto reads = std::make_shared<Reads>(Reads{std::move(folders), {}});
  reads->outcomes.resize(reads->folders.size());
  run_walks(reads->folders.size(), walkers, [reads](std::size_t i) {
    return reads->outcomes[i].emplace(read_complete_repository(reads->folders[i])).has_value();
  });
  std::vector<HubRepositoryDir> repositories;
  for (auto& parsed : reads->outcomes) {
    if (!*parsed) return std::unexpected(std::move(parsed->error()));
    if (**parsed) repositories.push_back(std::move(***parsed));
  }
  if (repositories.empty()) {
    return std::unexpected(source_error("Hugging Face cache contains no complete repositories"));
  }
  std::sort(
      repositories.begin(), repositories.end(),
      [](const HubRepositoryDir& a, const HubRepositoryDir& b) { return a.hf_repo < b.hf_repo; });
  return repositories;
}

// The one character of a name the slug rule keeps, or none for a character that stands for a
// dash. Full lower-casing can only give a character the rule keeps from ASCII capitals, the Kelvin
// sign (k) and the capital I with a dot (i and a combining dot, which stands for a dash).
void lower_for_slug(char32_t cp, std::u32string& out) {
  if (cp >= U'A' && cp <= U'Z') {
    out.push_back(cp - U'A' + U'a');
  } else if (cp == U'\u212A') {
    out.push_back(U'k');
  } else if (cp == U'\u0130') {
    out.push_back(U'i');
    out.push_back(U'\u0307');
  } else {
    out.push_back(cp);
  }
}

// Decodes one UTF-8 character at `i`; an invalid byte decodes as itself (a character the slug
// rule turns into a dash) and moves on by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    i += 2;
    return cp;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    i += 3;
    return cp;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    i += 4;
    return cp;
  }
  ++i;
  return 0xFFFD;
}

std::string_view trim_slug_marks(std::string_view s, bool front) {
  auto mark = [](char c) { return c == '-' || c == '.' || c == '_'; };
  if (front) {
    while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  }
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string suggest_model_slug(std::string_view text) {
  std::string_view name = text;
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  std::u32string lowered;
  for (std::size_t i = 0; i < name.size();) lower_for_slug(next_code_point(name, i), lowered);
  std::string slug;
  for (char32_t c : lowered) {
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_') {
      slug.push_back(static_cast<char>(c));
    } else if (c == U'.') {
      if (slug.empty() || slug.back() != '.') slug.push_back('.');
    } else if (slug.empty() || slug.back() != '-') {
      slug.push_back('-');
    }
  }
  std::string_view trimmed = trim_slug_marks(slug, true);
  if (trimmed.size() > kMaxSlugBytes)
    trimmed = trim_slug_marks(trimmed.substr(0, kMaxSlugBytes), false);
  if (trimmed.empty()) return "model";
  return std::string(trimmed);
}

ProbeResult<bool> dir_has_hub_repositories(ProbeFs& fs, const std::string& folder,
                                           const ImportCancelCheck& cancel) {
  auto meta = fs.lstat(folder);
  if (!meta) {
    if (meta.error() == ENOENT) return false;
    return std::unexpected(source_error("cannot inspect " + source_path_text(folder) + ": " +
                                        os_error_text(meta.error())));
  }
  if (meta->is_symlink()) {
    auto target = fs.stat(folder);
    if (target && target->is_dir()) {
      return std::unexpected(source_error("symlinked directory " + source_path_text(folder) +
                                          " is not allowed in an import source"));
    }
    return false;
  }
  if (!meta->is_dir()) return false;
  auto listed = fs.list(folder);
  if (!listed) return std::unexpected(listing_error(fs, folder, listed.error()));
  for (const auto& entry : **listed) {
    if (auto go_on = cancel(); !go_on) return std::unexpected(std::move(go_on.error()));
    if (!text::is_valid_utf8(entry.name)) {
      return std::unexpected(source_error("source contains a non-UTF-8 path"));
    }
    if (entry.name.starts_with(cache::kRepoFolderPrefix)) return true;
  }
  return false;
}

ProbeResult<HubRepositoryDir> parse_repository_dir(ProbeFs&, const std::string& folder) {
  return parse_repository_dir(std::filesystem::path(folder));
}

ProbeResult<HubRepositoryDir> parse_repository_dir(const std::filesystem::path& folder) {
  const std::string name = folder.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(source_error("repository path is not valid UTF-8"));
  }
  auto repo_id = cache::hub_folder_to_repo_id(name);
  if (!repo_id) return std::unexpected(source_error("invalid Hugging Face repository directory"));
  auto revision = read_source_ref(folder.string());
  if (!revision) {
    return std::unexpected(source_error("repository " + *repo_id + " has no valid revision"));
  }
  return HubRepositoryDir{std::move(*repo_id), std::move(*revision), folder};
}

ProbeResult<void> walk_import_source(ProbeFs& fs, const std::string& dir, const std::string& root,
                                     const std::string& source_root, dev_t primary_device,
                                     bool count_link_targets, unsigned depth,
                                     SourceScanStats& stats, const ImportCancelCheck& cancel) {
  if (depth > kMaxWalkDepth) return std::unexpected(source_error(depth_error_text()));
  auto listed = fs.list(dir);
  if (!listed) {
    return std::unexpected(source_error("cannot read " + source_path_text(dir) + ": " +
                                        os_error_text(listed.error())));
  }
  std::string path;
  for (const auto& entry : **listed) {
    if (auto go_on = cancel(); !go_on) return go_on;
    join_path_into(path, dir, entry.name);
    if (!path_text_within(path, root) || path.size() == root.size()) {
      return std::unexpected(source_error("source path escaped its root"));
    }
    // The folders above passed these checks on the way down: only the name is new.
    if (!text::is_valid_utf8(entry.name)) {
      return std::unexpected(source_error("source contains a non-UTF-8 path"));
    }
    if (auto ok = cache::validate_canonical_relative_path(entry.name, "source path"); !ok) {
      return std::unexpected(source_error(std::move(ok.error())));
    }
    if (entry.error != 0) {
      return std::unexpected(source_error("cannot inspect " + source_path_text(path) + ": " +
                                          os_error_text(entry.error)));
    }
    if (entry.meta.is_dir()) {
      auto walked = walk_import_source(fs, path, root, source_root, primary_device,
                                       count_link_targets, depth + 1, stats, cancel);
      if (!walked) return walked;
    } else if (entry.meta.is_regular()) {
      auto total = add_source_size(stats.total_bytes, entry.meta.size);
      if (!total) return std::unexpected(std::move(total.error()));
      stats.total_bytes = *total;
      if (stats.file_count != UINT64_MAX) ++stats.file_count;
      if (entry.meta.device != primary_device) stats.on_primary_filesystem = false;
    } else if (entry.meta.is_symlink()) {
      auto target = fs.readlink(path, entry);
      if (!target || target->starts_with('/')) stats.has_absolute_symlink = true;
      auto resolution = fs.resolve(path, entry);
      if (!resolution) {
        return std::unexpected(source_error("cannot resolve symlink " + source_path_text(path) +
                                            ": " + os_error_text(resolution.error())));
      }
      const ProbeFs::Resolved* resolved = *resolution;
      if (!path_text_within(resolved->path, source_root)) {
        return std::unexpected(source_error("symlink " + source_path_text(path) +
                                            " escapes the selected source folder"));
      }
      if (!resolved->meta.is_regular()) {
        return std::unexpected(
            source_error("symlink " + source_path_text(path) + " does not target a regular file"));
      }
      if (resolved->meta.device != primary_device) stats.on_primary_filesystem = false;
      if (stats.file_count != UINT64_MAX) ++stats.file_count;
      if (count_link_targets) {
        auto total = add_source_size(stats.total_bytes, resolved->meta.size);
        if (!total) return std::unexpected(std::move(total.error()));
        stats.total_bytes = *total;
      }
    } else {
      return std::unexpected(source_error("unsupported source entry " + source_path_text(path)));
    }
  }
  return {};
}

ProbeResult<SourceScanStats> scan_import_source(ProbeFs& fs, const std::string& root,
                                                const std::string& source_root,
                                                dev_t primary_device, bool count_link_targets,
                                                const ImportCancelCheck& cancel) {
  SourceScanStats stats;
  auto walked = walk_import_source(fs, root, root, source_root, primary_device, count_link_targets,
                                   0, stats, cancel);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return stats;
}

ProbeResult<SourceScanStats> scan_import_source(const std::filesystem::path& root,
                                                const std::filesystem::path& source_root,
                                                dev_t primary_device, bool count_link_targets,
                                                const ImportCancelCheck& cancel) {
  ProbeFs fs;
  return scan_import_source(fs, root.string(), source_root.string(), primary_device,
                            count_link_targets, cancel);
}

namespace {

// What one repository's walk and plan give the answer. The two failures are kept apart because
// the answer checks the running total between them.
struct RepositoryWalk {
  std::optional<ModuleError> scan_error;
  std::uint64_t size = 0;
  std::optional<ModuleError> plan_error;
  RepositoryPlan plan;
};

// What the walks of a hub's repositories read and give: shared by the jobs that walk them.
struct HubWalks {
  HubWalks(std::vector<HubRepositoryDir> repos, std::string source_root, dev_t device,
           SourceOwnership owner, ImportCancelCheck cancel_check)
      : repositories(std::move(repos)),
        source(std::move(source_root)),
        primary_device(device),
        ownership(owner),
        cancel(std::move(cancel_check)),
        outcomes(repositories.size()) {}

  const std::vector<HubRepositoryDir> repositories;
  const std::string source;
  const dev_t primary_device;
  const SourceOwnership ownership;
  const ImportCancelCheck cancel;
  std::vector<RepositoryWalk> outcomes;  // parallel to repositories
};

RepositoryWalk walk_repository(const HubWalks& w, const HubRepositoryDir& repo) {
  RepositoryWalk out;
  const std::string folder = repo.path.string();
  // A view of its own: what the walk read serves the plan, and goes with the walk.
  ProbeFs fs;
  // A real folder below the canonical source (repository links are refused before).
  fs.set_canonical_dir(folder);
  auto stats = scan_import_source(fs, folder, w.source, w.primary_device, false, w.cancel);
  if (!stats) {
    out.scan_error = std::move(stats.error());
    return out;
  }
  out.size = stats->total_bytes;
  PlanInputs in{repo.hf_repo,     repo.revision, repo.path,          w.source,
                w.primary_device, w.ownership,   stats->total_bytes, stats->has_absolute_symlink};
  auto plan = build_import_plan(in, fs, w.cancel);
  if (!plan) {
    out.plan_error = std::move(plan.error());
    return out;
  }
  out.plan = std::move(*plan);
  return out;
}

}  // namespace

unsigned default_probe_walkers() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxProbeWalkers);
}

ProbeResult<ProbeModelFolderResponse> validate_import_source(
    const std::optional<Manifest>& manifest, std::string_view path, const ImportCancelCheck& cancel,
    unsigned walkers, std::vector<RepositoryPlan>* plans) {
  if (plans != nullptr) plans->clear();
  // The request path and the folder it names.
  if (auto ok = check_request_path(path); !ok) return std::unexpected(std::move(ok.error()));
  if (auto go_on = cancel(); !go_on) return std::unexpected(std::move(go_on.error()));
  auto canonical = real_path(std::string(path));
  if (!canonical) {
    return std::unexpected(
        source_error("cannot resolve source folder: " + os_error_text(canonical.error())));
  }
  const std::string& source = *canonical;
  auto source_meta = link_free_stat(source);
  if (!source_meta || !*source_meta || !S_ISDIR((**source_meta).st_mode)) {
    return std::unexpected(source_error("source path is not a directory"));
  }
  const struct ::stat source_st = **source_meta;
  if (!text::is_valid_utf8(source)) {
    return std::unexpected(source_error("source path is not valid UTF-8"));
  }

  // The primary cache, which the source may neither be, contain, nor lie in the hub of.
  const CacheAuthorizationRoots roots = cache_authorization_roots(manifest);
  auto primary = real_path(roots.primary.string());
  if (!primary) {
    return std::unexpected(source_error("cannot resolve primary cache folder " +
                                        source_path_text(roots.primary.string()) + ": " +
                                        os_error_text(primary.error())));
  }
  struct ::stat primary_st {};
  if (::stat(primary->c_str(), &primary_st) != 0 || !S_ISDIR(primary_st.st_mode)) {
    return std::unexpected(source_error("primary cache path is not a directory"));
  }
  if (path_text_within(*primary, source)) {
    return std::unexpected(source_error("source folder cannot be the primary cache or contain it"));
  }
  const std::string hub = join_path(*primary, cache::kHubDirName);
  // The hub as named and, when it is a link, where it leads: both are the managed hub.
  const auto real_hub = real_path(hub);
  if (path_text_within(source, hub) || (real_hub && path_text_within(source, *real_hub))) {
    return std::unexpected(source_error("source folder is already inside the managed primary hub"));
  }

  // Ownership, and no protected system tree anywhere below the source.
  const PathAuthorization auth = classify_path_authorization(roots, source, *primary);
  if (!auth.authorised) {
    return std::unexpected(
        source_error("source folder is outside the fixed browse scope and cache roots"));
  }
  if (auto tree = host::protected_tree_within(source)) {
    return std::unexpected(source_error("source folder contains the protected system directory " +
                                        std::string(*tree)));
  }

  // The primary cache's device, which decides link and move.
  // (primary_st is the metadata of the canonical primary folder, links followed.)
  const dev_t primary_device = primary_st.st_dev;

  ProbeModelFolderResponse answer;
  answer.canonical_path = source;
  answer.source_ownership = auth.ownership;
  ProbeFs fs;
  fs.set_canonical_dir(source);

  // The kind.
  std::vector<HubRepositoryDir> repositories;
  const std::string_view name = base_name(source);
  if (source != "/" && text::is_valid_utf8(name) && name.starts_with(cache::kRepoFolderPrefix)) {
    answer.kind = ImportSourceKind::kHubRepository;
    auto parsed = read_complete_repository(source);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) {
      return std::unexpected(source_error("selected Hugging Face repository is incomplete"));
    }
    repositories.push_back(std::move(**parsed));
  } else {
    std::optional<std::string> hub_root;
    const std::string hub_folder = join_path(source, cache::kHubDirName);
    auto in_hub = dir_has_hub_repositories(fs, hub_folder, cancel);
    if (!in_hub) return std::unexpected(std::move(in_hub.error()));
    if (*in_hub) {
      hub_root = hub_folder;
    } else {
      auto in_source = dir_has_hub_repositories(fs, source, cancel);
      if (!in_source) return std::unexpected(std::move(in_source.error()));
      if (*in_source) hub_root = source;
    }
    if (hub_root) {
      answer.kind = ImportSourceKind::kHubCache;
      // The complete repositories of the hub.
      auto listed = list_hub_repositories(fs, *hub_root, cancel, walkers);
      if (!listed) return std::unexpected(std::move(listed.error()));
      repositories = std::move(*listed);
    } else {
      answer.kind = ImportSourceKind::kRawWeights;
    }
  }

  if (answer.kind == ImportSourceKind::kRawWeights) {
    // One anonymous unit over the whole folder, link targets counted.
    auto stats = scan_import_source(fs, source, source, primary_device, true, cancel);
    if (!stats) return std::unexpected(std::move(stats.error()));
    if (stats->file_count == 0) {
      return std::unexpected(source_error("raw model folder contains no regular files"));
    }
    const std::string slug = suggest_model_slug(source);
    const bool folder_on_primary = source_st.st_dev == primary_device;
    const ProbeModes modes = raw_source_modes(auth.ownership, stats->on_primary_filesystem,
                                              folder_on_primary, stats->has_absolute_symlink);
    ProbeImportUnit unit;
    unit.kind = ImportUnitKind::kRawWeights;
    unit.id = import_unit_id("raw_weights", source, "", "");
    unit.label = slug;
    unit.size_bytes = stats->total_bytes;
    unit.modes = modes;
    answer.repo_count = 1;
    answer.total_bytes = stats->total_bytes;
    answer.suggested_slug = slug;
    answer.units.push_back(std::move(unit));
    answer.modes = modes;
    return answer;
  }

  // Walk and plan the repositories, several at once; the answer takes them in repository order,
  // so it and its first failure are those of one walk after the other.
  auto walks = std::make_shared<HubWalks>(std::move(repositories), source, primary_device,
                                          auth.ownership, cancel);
  run_walks(walks->repositories.size(), walkers, [walks](std::size_t i) {
    RepositoryWalk& out = walks->outcomes[i];
    out = walk_repository(*walks, walks->repositories[i]);
    return !out.scan_error && !out.plan_error;
  });
  for (std::size_t i = 0; i < walks->repositories.size(); ++i) {
    RepositoryWalk& walk = walks->outcomes[i];
    if (walk.scan_error) return std::unexpected(std::move(*walk.scan_error));
    auto total = add_source_size(answer.total_bytes, walk.size);
    if (!total) return std::unexpected(std::move(total.error()));
    answer.total_bytes = *total;
    if (walk.plan_error) return std::unexpected(std::move(*walk.plan_error));
    answer.repositories.push_back(walk.plan.repository);
    for (const auto& unit : walk.plan.units) answer.units.push_back(unit);
    if (plans != nullptr) plans->push_back(std::move(walk.plan));
    if (answer.units.size() > kMaxSourceUnits) {
      return std::unexpected(source_error("source contains more than " +
                                          std::to_string(kMaxSourceUnits) + " importable units"));
    }
  }
  // The hub answer.
  answer.repo_count = answer.repositories.size();
  answer.modes = hub_source_modes(answer.repositories, answer.units);
  return answer;
}

}  // namespace zorv::model_import
