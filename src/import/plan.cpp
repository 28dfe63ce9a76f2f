/*
 * Builds the import plan of one hub repository. build_import_plan walks the active snapshot into a
 * sorted file list, sorts those files into classes, groups the quantisation files, checks whether
 * the folder holds anything the plan does not list, and turns the groups or the whole list into
 * units with their modes. Later steps refer to files by index into the sorted list, so its order
 * is fixed before grouping starts. The walk also fills the link state that the listing check
 * reads, so it must come first. A failed read or a cancellation ends the plan with an error.
 */
#include "import/plan.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "cache/hub_layout.h"
#include "common/crypto/crypto.h"
#include "common/panic.h"
#include "common/text/text.h"

namespace zorv::model_import {

namespace {

// The explicit length keeps the trailing zero byte in the view: 32 characters plus one. Built from
// the bare literal, the view would stop before it. These bytes go into every unit id, so changing
// one changes all ids.
constexpr std::string_view kUnitIdNamespace{"gpu-zorvane-model-import-unit-v1\0", 33};
constexpr std::string_view kGgufSuffix = ".gguf";

ModuleError plan_error(std::string text) { return ModuleError::failed(std::move(text)); }

// Paths may hold bytes that are not UTF-8, so error texts go through this conversion instead of
// quoting the raw path.
std::string plan_path_text(std::string_view path) { return text::lossy_utf8(path); }

std::string_view file_name_of(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// The path without a trailing ".gguf" in any case.
std::string_view without_gguf_suffix(std::string_view path) {
  // The size test must come first: the subtraction is unsigned and would wrap for a path shorter
  // than the suffix.
  if (path.size() >= kGgufSuffix.size() &&
      text::iequals(path.substr(path.size() - kGgufSuffix.size()), kGgufSuffix)) {
    path.remove_suffix(kGgufSuffix.size());
  }
  return path;
}

bool is_token_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// The first listing problem of a repository, or none when it holds exactly what the plan lists.
ProbeResult<std::optional<std::string>> listing_problem(ProbeFs& fs, const std::string& repo,
                                                        bool has_groups, std::size_t other_weights,
                                                        const SnapshotLinkState& links,
                                                        const ImportCancelCheck& cancel) {
  using Problem = std::optional<std::string>;
  // Two kinds of bad news leave this function. A folder that cannot be read is an error and ends
  // the plan, while content the plan does not list is a text that the caller passes on to the move
  // mode and the repository record. The checks run in a fixed order and the first problem found is
  // the one reported.
  const std::string snapshots = join_path(repo, "snapshots");
  auto listed = fs.list(snapshots);
  if (!listed)
    return std::unexpected(
        plan_error("cannot read repository snapshots: " + os_error_text(listed.error())));
  std::size_t revisions = 0;
  for (const auto& e : **listed) {
    if (e.error != 0) continue;
    if (e.meta.is_dir()) {
      ++revisions;
    } else if (e.meta.is_symlink()) {
      auto st = fs.stat(join_path(snapshots, e.name));  // a link: does it lead to a folder?
      if (st && st->is_dir()) ++revisions;
    }
  }
  // The active snapshot is itself one of the counted folders, so exactly one is expected. Links
  // that lead to folders count as revisions too.
  if (revisions != 1)
    return Problem("repository contains another snapshot revision that is not listed");
  // Once there are GGUF groups, units take only quantisation, projector and shared files, so a
  // .safetensors file beside them would be in no unit. Without groups the single repository unit
  // takes every file and there is nothing to report.
  if (has_groups && other_weights > 0) {
    return Problem("repository contains weights in another format that are not listed");
  }
  // The link targets were collected by the snapshot walk. With an empty set every blob would look
  // unreferenced, so the walk has to be finished by now.
  auto unlisted = inspect_repository_blobs(fs, join_path(repo, "blobs"), links.targets, 0, cancel);
  if (!unlisted) return std::unexpected(std::move(unlisted.error()));
  if (*unlisted) {
    return Problem(
        "repository contains cached model blobs that are not referenced by the listed "
        "snapshot");
  }
  constexpr std::string_view kUnrepresented =
      "repository contains cache content that is not represented by the listed revision";
  auto root = fs.list(repo);
  if (!root) {
    return std::unexpected(
        plan_error("cannot read repository root: " + os_error_text(root.error())));
  }
  for (const auto& e : **root) {
    if (e.error != 0) {
      return std::unexpected(
          plan_error("cannot inspect repository root: " + os_error_text(e.error)));
    }
    // Only real folders with these three names pass. A link called "blobs" or a stray file in the
    // root is reported as a problem.
    if (!e.meta.is_dir() || (e.name != "blobs" && e.name != "refs" && e.name != "snapshots")) {
      return Problem(std::string(kUnrepresented));
    }
  }
  auto refs = fs.list(join_path(repo, "refs"));
  if (!refs) {
    return std::unexpected(
        plan_error("cannot read repository refs: " + os_error_text(refs.error())));
  }
  for (const auto& e : **refs) {
    if (e.error != 0) {
      return std::unexpected(
          plan_error("cannot inspect repository refs: " + os_error_text(e.error)));
    }
    // The plan covers one revision, so a single regular file "main" is the only ref accepted. A
    // subfolder of refs is a problem as well.
    if (!e.meta.is_regular() || e.name != "main") return Problem(std::string(kUnrepresented));
  }
  if (links.links_outside_repository) {
    return Problem("repository links to model content outside its own root");
  }
  return Problem();
}

bool all_on_primary(const std::vector<SnapshotFile>& files, const std::vector<std::size_t>& idx) {
  return std::all_of(idx.begin(), idx.end(),
                     [&](std::size_t i) { return files[i].on_primary_filesystem; });
}

}  // namespace

// The first test compares against the room left below the 64-bit maximum, because adding first
// could wrap to a small number that passes the limit. The limit itself is excluded: a sum of 2^53
// - 1 is returned, 2^53 is refused.
ProbeResult<std::uint64_t> add_source_size(std::uint64_t total, std::uint64_t size) {
  if (size > UINT64_MAX - total) return std::unexpected(plan_error("source size overflow"));
  const std::uint64_t sum = total + size;
  if (sum >= kSafeSizeLimit) {
    return std::unexpected(plan_error("source size exceeds the protocol's safe integer range"));
  }
  return sum;
}

std::string import_unit_id(std::string_view kind_word, std::string_view subject,
                           std::string_view revision, std::string_view key) {
  std::string buffer(kUnitIdNamespace);
  // The length before each field keeps the boundaries apart: "ab" then "c" and "a" then "bc" would
  // otherwise give the same bytes and the same id. For "gguf_quant" the prefix is seven zero bytes
  // and then 10. The order of the fields is part of the id.
  for (std::string_view field : {kind_word, subject, revision, key}) {
    const std::uint64_t n = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
      buffer.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    buffer.append(field);
  }
  return crypto::hex(crypto::sha256(buffer));
}

const RE2& gguf_quant_regex() {
  // Compiled on first use, which the language makes safe across threads, and deliberately not
  // deleted, so the reference stays valid until the process ends. The single capture spans the
  // whole token, and "(?i)" lets "Q4_K_M" and "q4_k_m" both match.
  static const RE2* pattern = [] {
    auto* re = new RE2(R"((?i)^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))");
    if (!re->ok()) panic("the static GGUF quantization pattern is valid");
    return re;
  }();
  return *pattern;
}

std::string gguf_quant_label(std::string_view relative_path) {
  const std::string_view stem = without_gguf_suffix(file_name_of(relative_path));
  const RE2& re = gguf_quant_regex();
  std::optional<std::string_view> label;
  // Tries each token start from left to right and lets a later match replace an earlier one, which
  // yields the rightmost. For "Model-7B-Q4_K_M.gguf" the stem is "Model-7B-Q4_K_M"; starts 0 and 6
  // do not match, start 9 matches up to 15, the stem's end, and the starts at "K" and "M" fail, so
  // the label is "Q4_K_M" with its case kept.
  for (std::size_t pos = 0; pos < stem.size(); ++pos) {
    if (pos > 0 && !is_token_separator(stem[pos - 1])) continue;
    // Matched on the text from the token start: RE2 anchors "^" only at the text's beginning.
    const re2::StringPiece rest(stem.data() + pos, stem.size() - pos);
    re2::StringPiece groups[2];
    if (!re.Match(rest, 0, rest.size(), RE2::ANCHOR_START, groups, 2)) continue;
    if (groups[1].data() == nullptr) panic("the quant pattern has one capture");
    const std::size_t end = pos + groups[0].size();
    // The pattern can stop in the middle of a word: in "Q4bit" it matches "Q4", but the next
    // character is "b", so this is not a token and is dropped.
    if (end == stem.size() || is_token_separator(stem[end])) {
      label = std::string_view(groups[1].data(), groups[1].size());
    }
  }
  // The label and the stem are views into the caller's path, so the result is copied out here.
  return std::string(label.value_or(stem));
}

bool is_gguf_file_name(std::string_view relative_path) {
  const std::string_view name = file_name_of(relative_path);
  return name.size() >= kGgufSuffix.size() &&
         text::iequals(name.substr(name.size() - kGgufSuffix.size()), kGgufSuffix);
}

bool is_mmproj_file_name(std::string_view relative_path) {
  return is_gguf_file_name(relative_path) &&
         text::starts_with_ignore_case(file_name_of(relative_path), "mmproj");
}

bool is_weights_file_name(std::string_view relative_path) {
  const std::string lower = text::to_lower_ascii(file_name_of(relative_path));
  return lower.ends_with(".safetensors") || lower.ends_with(".bin") || lower.ends_with(".pt") ||
         lower.ends_with(".pth");
}

SnapshotFileClass classify_snapshot_file(std::string_view relative_path) {
  // GGUF is tested first, then the projector prefix. "mmproj-model-f16.gguf" is a projector, while
  // "model-mmproj.gguf" counts as a quantisation because only the start of the name is checked.
  if (is_gguf_file_name(relative_path)) {
    return is_mmproj_file_name(relative_path) ? SnapshotFileClass::kProjector
                                              : SnapshotFileClass::kQuantisation;
  }
  if (is_weights_file_name(relative_path)) return SnapshotFileClass::kOtherWeights;
  return SnapshotFileClass::kShared;
}

ProbeResult<void> walk_snapshot_files(ProbeFs& fs, const std::string& dir,
                                      const std::string& snapshot_root,
                                      const std::string& repository_folder,
                                      const std::string& source_root, dev_t primary_device,
                                      unsigned depth, SnapshotLinkState& state,
                                      std::vector<SnapshotFile>& files,
                                      const ImportCancelCheck& cancel) {
  // The snapshot folder is depth 0 and each subfolder adds one, so folders at depth 16 are still
  // read and one at depth 17 fails the plan. This bounds the recursion.
  if (depth > kMaxWalkDepth) {
    return std::unexpected(
        plan_error("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth)));
  }
  auto listed = fs.list(dir);
  if (!listed) {
    return std::unexpected(
        plan_error("cannot read " + plan_path_text(dir) + ": " + os_error_text(listed.error())));
  }
  // One buffer is reused for all entries of this folder. Views into it, such as the relative path
  // below, last only until the next entry, so they are copied when a file is stored.
  std::string path;
  for (const auto& entry : **listed) {
    if (auto go_on = cancel(); !go_on) return go_on;
    join_path_into(path, dir, entry.name);
    // The relative path is cut one character past the root, so the path must lie strictly below
    // it; for the root itself the cut would throw. With the root "/s/snap", "/s/snap/a/b.gguf"
    // becomes "a/b.gguf".
    if (!path_text_within(path, snapshot_root) || path == snapshot_root) {
      return std::unexpected(plan_error("snapshot path escaped its root"));
    }
    const std::string_view relative = std::string_view(path).substr(snapshot_root.size() + 1);
    // The folders above passed these checks on the way down: only the name is new.
    if (!text::is_valid_utf8(entry.name)) {
      return std::unexpected(plan_error("snapshot contains a non-UTF-8 path"));
    }
    if (auto ok = cache::validate_canonical_relative_path(entry.name, "snapshot file path"); !ok) {
      return std::unexpected(plan_error(std::move(ok.error())));
    }
    if (entry.error != 0) {
      return std::unexpected(
          plan_error("cannot inspect " + plan_path_text(path) + ": " + os_error_text(entry.error)));
    }
    if (entry.meta.is_dir()) {
      auto walked = walk_snapshot_files(fs, path, snapshot_root, repository_folder, source_root,
                                        primary_device, depth + 1, state, files, cancel);
      if (!walked) return walked;
    } else if (entry.meta.is_regular()) {
      files.push_back(SnapshotFile{std::string(relative), path, entry.meta.size,
                                   entry.meta.device == primary_device});
    } else if (entry.meta.is_symlink()) {
      // The link's own text is read as well as its target, because the resolved path no longer
      // shows whether the link was written as absolute. That flag later goes into the move mode.
      auto target = fs.readlink(path, entry);
      if (!target) {
        return std::unexpected(plan_error("cannot read " + plan_path_text(path) + ": " +
                                          os_error_text(target.error())));
      }
      if (target->starts_with('/')) state.has_absolute_symlink = true;
      auto resolution = fs.resolve(path, entry);
      if (!resolution) {
        return std::unexpected(plan_error("cannot resolve symlink " + plan_path_text(path) + ": " +
                                          os_error_text(resolution.error())));
      }
      const ProbeFs::Resolved* resolved = *resolution;
      // Two borders with different results: a target outside the source folder ends the walk, one
      // inside the source but outside this repository is only recorded. With source "/m" and
      // repository "/m/a", a link to "/m/b/x" sets the flag and a link to "/n/x" is an error.
      if (!path_text_within(resolved->path, source_root)) {
        return std::unexpected(
            plan_error("symlink " + plan_path_text(path) + " escapes the selected source folder"));
      }
      if (!resolved->meta.is_regular()) {
        return std::unexpected(
            plan_error("symlink " + plan_path_text(path) + " does not target a regular file"));
      }
      if (!path_text_within(resolved->path, repository_folder)) {
        state.links_outside_repository = true;
      }
      // The set keeps a view of text owned by `fs`, so `fs` must outlive the link state. The file
      // stored next takes the target's path, size and device, since the content lies there and not
      // at the link.
      state.targets.insert(resolved->path);
      files.push_back(SnapshotFile{std::string(relative), resolved->path, resolved->meta.size,
                                   resolved->meta.device == primary_device});
    } else {
      return std::unexpected(plan_error("unsupported snapshot entry " + plan_path_text(path)));
    }
  }
  return {};
}

ProbeResult<bool> inspect_repository_blobs(ProbeFs& fs, const std::string& folder,
                                           const std::unordered_set<std::string_view>& link_targets,
                                           unsigned depth, const ImportCancelCheck& cancel) {
  if (depth > kMaxWalkDepth) {
    return std::unexpected(
        plan_error("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth)));
  }
  auto listed = fs.list(folder);
  if (!listed) {
    // A missing folder holds nothing unlisted, so a repository without a blobs folder passes.
    if (listed.error() == ENOENT) return false;
    return std::unexpected(
        plan_error("cannot inspect repository blobs: " + os_error_text(listed.error())));
  }
  // In a folder that is its own canonical path, a regular file resolves to its own path: no need
  // to resolve each blob.
  auto folder_resolved = fs.real_path(folder);
  // The link targets are fully resolved paths, so plain joined paths can be compared with them
  // only when this folder is canonical. If its real path cannot be found, the slower branch
  // resolves each blob instead.
  const bool canonical_folder = folder_resolved && *folder_resolved == folder;
  std::string path;
  for (const auto& entry : **listed) {
    if (auto go_on = cancel(); !go_on) return std::unexpected(std::move(go_on.error()));
    if (entry.error != 0) {
      return std::unexpected(
          plan_error("cannot inspect repository blob: " + os_error_text(entry.error)));
    }
    join_path_into(path, folder, entry.name);
    if (entry.meta.is_dir()) {
      auto inner = inspect_repository_blobs(fs, path, link_targets, depth + 1, cancel);
      // Stops at the first error or the first unreferenced blob; only a clear subfolder lets the
      // loop go on.
      if (!inner || *inner) return inner;
    } else if (entry.meta.is_regular()) {
      if (canonical_folder) {
        if (!link_targets.contains(path)) return true;
        continue;
      }
      auto resolved = fs.resolve(path);
      if (!resolved) {
        return std::unexpected(
            plan_error("cannot resolve repository blob: " + os_error_text(resolved.error())));
      }
      if (!link_targets.contains((*resolved)->path)) return true;
    } else {
      // Links and special files among the blobs count as unlisted without being followed.
      return true;
    }
  }
  return false;
}

ProbeResult<RepositoryPlan> build_import_plan(const PlanInputs& in,
                                              const ImportCancelCheck& cancel) {
  // The view can end with this call because the plan holds its own copies of the paths and sizes.
  ProbeFs fs;
  return build_import_plan(in, fs, cancel);
}

ProbeResult<RepositoryPlan> build_import_plan(const PlanInputs& in, ProbeFs& fs,
                                              const ImportCancelCheck& cancel) {
  const std::string repo = in.repository_folder.string();
  const std::string source_root = in.source_root.string();

  // The active snapshot, walked.
  const std::string snapshot = join_path(join_path(repo, "snapshots"), in.revision);
  auto snapshot_type = fs.type_of(snapshot);
  if (!snapshot_type) {
    return std::unexpected(plan_error("cannot inspect active snapshot " + plan_path_text(snapshot) +
                                      ": " + os_error_text(snapshot_type.error())));
  }
  if (!S_ISDIR(*snapshot_type)) {
    return std::unexpected(
        plan_error("active snapshot " + plan_path_text(snapshot) + " is not a real directory"));
  }
  SnapshotLinkState links;
  std::vector<SnapshotFile> files;
  auto walked = walk_snapshot_files(fs, snapshot, snapshot, repo, source_root, in.primary_device, 0,
                                    links, files, cancel);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Listing order must not affect the plan, so files are ordered by the bytes of their relative
  // path. All indexes below point into this order; reordering or removing files afterwards would
  // make units take the wrong ones.
  std::sort(files.begin(), files.end(), [](const SnapshotFile& a, const SnapshotFile& b) {
    return a.relative_path < b.relative_path;
  });
  if (files.empty()) {
    return std::unexpected(
        plan_error("repository " + in.hf_repo + " active snapshot contains no regular files"));
  }

  // Classes and groups.
  std::map<std::string, GgufQuantGroup> groups;
  std::vector<std::size_t> shared_files;  // projectors and shared files
  std::uint64_t shared_bytes = 0;
  std::size_t other_weights = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    switch (classify_snapshot_file(f.relative_path)) {
      case SnapshotFileClass::kQuantisation: {
        // Files that derive the same key form one group, counted later as its shards. Indexes are
        // added in ascending order, so the first file of a group is the one with the smallest
        // path.
        auto key = cache::derive_gguf_shard_group(f.relative_path);
        auto& g = groups[key];
        g.group_key = std::move(key);
        g.files.push_back(i);
        auto sum = add_source_size(g.weight_bytes, f.size);
        if (!sum) return std::unexpected(std::move(sum.error()));
        g.weight_bytes = *sum;
        break;
      }
      case SnapshotFileClass::kProjector:
      case SnapshotFileClass::kShared: {
        // Projectors and shared files go with every quantisation, so their bytes are summed once
        // here and added to each unit later.
        shared_files.push_back(i);
        auto sum = add_source_size(shared_bytes, f.size);
        if (!sum) return std::unexpected(std::move(sum.error()));
        shared_bytes = *sum;
        break;
      }
      case SnapshotFileClass::kOtherWeights:
        // These files are only counted. With GGUF groups present they end up as a listing problem;
        // without groups the repository unit picks them up from the full list.
        ++other_weights;
        break;
    }
  }

  // Labels, unique within the repository, then the unit order.
  std::vector<GgufQuantGroup> ordered;
  ordered.reserve(groups.size());
  std::unordered_map<std::string, std::size_t> label_uses;
  for (auto& [key, g] : groups) {
    // The label must be read and counted before the group is moved away on the last line of the
    // loop.
    g.label = gguf_quant_label(files[g.files.front()].relative_path);
    ++label_uses[g.label];
    ordered.push_back(std::move(g));
  }
  for (auto& g : ordered) {
    // The counts are left as they were, so every group sharing a label is renamed, not just the
    // later ones. If two groups start with "a/m-Q8_0.gguf" and "b/m-Q8_0.gguf", both get "Q8_0" at
    // first and then become "a/m-Q8_0" and "b/m-Q8_0".
    if (label_uses[g.label] > 1) {
      g.label = std::string(without_gguf_suffix(files[g.files.front()].relative_path));
    }
  }
  // Smallest weights first, with the label deciding between equal sizes. Units and their ids keep
  // this order.
  std::sort(ordered.begin(), ordered.end(), [](const GgufQuantGroup& a, const GgufQuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });

  // Listing checks and modes.
  auto problem = listing_problem(fs, repo, !ordered.empty(), other_weights, links, cancel);
  if (!problem) return std::unexpected(std::move(problem.error()));
  auto folder_meta = fs.stat(repo);
  // A folder whose metadata cannot be read counts as not being on the primary filesystem, and the
  // plan goes on.
  const bool folder_on_primary = folder_meta && folder_meta->device == in.primary_device;
  // Computed once for the folder and given to all units and the record alike, since it depends on
  // the whole repository and not on one unit's files.
  const ModeAvailability move = repository_move_mode(
      in.ownership, *problem, in.folder_has_absolute_symlink || links.has_absolute_symlink,
      folder_on_primary);

  // Units.
  RepositoryPlan plan;
  plan.source_root = in.source_root;
  plan.repository_folder = in.repository_folder;
  bool repository_files_on_primary = true;
  // Appends to both lists together, which keeps them parallel. The id is copied into the planned
  // unit before the unit is moved; swapping those two lines would store a moved-from id. Link
  // availability follows the unit's own files, and the running flag remembers whether any unit had
  // a file elsewhere.
  auto add_unit = [&](ProbeImportUnit unit, std::vector<std::size_t> unit_files) {
    const bool on_primary = all_on_primary(files, unit_files);
    repository_files_on_primary = repository_files_on_primary && on_primary;
    unit.modes.link = hub_link_mode(on_primary);
    unit.modes.move = move;
    unit.modes.copy = ModeAvailability::yes();
    plan.unit_files.push_back(PlannedUnit{unit.id, std::move(unit_files)});
    plan.units.push_back(std::move(unit));
  };
  if (!ordered.empty()) {
    for (const auto& g : ordered) {
      // Each part is already below the limit, but their sum need not be: 2^52 of weights and 2^52
      // of shared files reach 2^53 and are refused.
      if (g.weight_bytes > UINT64_MAX - shared_bytes ||
          g.weight_bytes + shared_bytes >= kSafeSizeLimit) {
        return std::unexpected(plan_error("import unit size overflow"));
      }
      ProbeImportUnit unit;
      unit.kind = ImportUnitKind::kGgufQuant;
      unit.id = import_unit_id("gguf_quant", in.hf_repo, in.revision, g.group_key);
      unit.label = g.label;
      unit.size_bytes = g.weight_bytes + shared_bytes;
      unit.hf_repo = in.hf_repo;
      unit.revision = in.revision;
      unit.group_key = g.group_key;
      unit.weight_bytes = g.weight_bytes;
      unit.shared_bytes = shared_bytes;
      unit.shard_count = g.files.size();
      // A file has one class, so the two lists do not overlap and the sorted result has no
      // repeats. With files 0 "config.json", 1 "m-Q4.gguf" and 2 "m-Q8.gguf", the units take 0,1
      // and 0,2. Shared files thus count in the size of both.
      std::vector<std::size_t> unit_files = g.files;
      unit_files.insert(unit_files.end(), shared_files.begin(), shared_files.end());
      std::sort(unit_files.begin(), unit_files.end());
      add_unit(std::move(unit), std::move(unit_files));
    }
  } else {
    // Reached when there is no quantisation file, which includes a repository whose only GGUF
    // files are projectors. One unit takes all files, and its id has an empty key because there is
    // no group to name.
    std::uint64_t total = 0;
    for (const auto& f : files) {
      auto sum = add_source_size(total, f.size);
      if (!sum) return std::unexpected(std::move(sum.error()));
      total = *sum;
    }
    ProbeImportUnit unit;
    unit.kind = ImportUnitKind::kRepository;
    unit.id = import_unit_id("repository", in.hf_repo, in.revision, "");
    unit.label = in.hf_repo;
    unit.size_bytes = total;
    unit.hf_repo = in.hf_repo;
    unit.revision = in.revision;
    std::vector<std::size_t> all(files.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    add_unit(std::move(unit), std::move(all));
  }

  // The unit cap.
  if (plan.units.size() > kMaxRepositoryUnits) {
    return std::unexpected(plan_error("repository " + in.hf_repo + " contains more than " +
                                      std::to_string(kMaxRepositoryUnits) + " importable units"));
  }

  // The repository record.
  std::string relative;
  if (!path_text_within(repo, source_root)) {
    return std::unexpected(plan_error("repository escaped the selected source folder"));
  }
  if (repo.size() == source_root.size()) {
    relative = ".";
  } else {
    // The root "/" already ends in the separator, so one character is cut from "/a/r" to get
    // "a/r". Another root needs its separator cut as well: "/m" and "/m/a/r" cut three characters
    // and also give "a/r".
    relative = repo.substr(source_root == "/" ? 1 : source_root.size() + 1);
  }
  if (!text::is_valid_utf8(relative)) {
    return std::unexpected(plan_error("repository path is not valid UTF-8"));
  }
  auto& record = plan.repository;
  record.hf_repo = in.hf_repo;
  record.revision = in.revision;
  // This is the folder's total from the source walk, not a sum over units, which would count
  // shared files once per quantisation.
  record.size_bytes = in.repository_size;
  record.source_relative_path = std::move(relative);
  for (const auto& u : plan.units) record.unit_ids.push_back(u.id);
  record.root_fully_listed = !problem->has_value();
  // Covers the files of all units together, so one unit with a file on another filesystem decides
  // the repository's link mode, even when other units can be linked.
  record.modes.link = hub_link_mode(repository_files_on_primary);
  record.modes.move = move;
  record.modes.copy = ModeAvailability::yes();
  // Moved last, because the steps above read the list by reference. The move keeps the order, so
  // the indexes stored in the units stay valid.
  plan.files = std::move(files);
  return plan;
}

}  // namespace zorv::model_import
