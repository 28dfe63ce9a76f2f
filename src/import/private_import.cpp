/*
 * Imports a local model folder as a hub repository by copying, hard-linking or renaming its files.
 * A walk lists the regular files and the symlinks that lead to regular files, hashing gives each
 * entry a digest and a file identity, and the sorted manifest yields the root hash that names the
 * snapshot folder. Hashing must come first, because staging and publication read its digests,
 * identities and absolute-symlink flag. Staging then builds metadata, a ref and the snapshot, and
 * publication syncs them, writes a verification marker and hands the tree over. Link and move
 * compare identities with the hashed ones, while a copy is given the digest. A move that fails to
 * publish tries to put the source folder back.
 */
#include "import/private_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "cache/copy.h"
#include "cache/hub_layout.h"
#include "cache/weights_verify.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "import/import_staging.h"
#include "import/import_tree.h"
#include "import/probe_fs.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

// The source root is depth 0, so sixteen levels of nested folders are accepted and a folder on the
// seventeenth is refused. This also bounds the recursion of the walk.
constexpr unsigned kPrivateMaxDepth = 16;
// Equals 9007199254740991 and applies to the sum of all listed files, not to one file. A total
// exactly at the limit is accepted.
constexpr std::uint64_t kPrivateSizeLimit = (std::uint64_t{1} << 53) - 1;
constexpr std::int64_t kMaxConfigCount = 2147483647;

// For messages only: the lossy text can differ from the bytes on disk, so it must not be used to
// open a file.
std::string private_path_text(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

ImportError private_io(std::string text) { return ImportError::io_failure(std::move(text)); }

// A null operation means there is nobody to cancel, so the check passes.
ImportResultOf<void> private_cancel_check(const ImportOperation* operation) {
  if (operation != nullptr && operation->cancelled()) {
    return std::unexpected(ImportError::cancelled());
  }
  return {};
}

// The identity covers device, inode, size, modification time and change time, so a rewrite in
// place that keeps the size still shows through the times.
bool same_identity(const struct ::stat& a, const struct ::stat& b) {
  return cache::file_identity_of(a) == cache::file_identity_of(b);
}

// Fills the file's digest and the identity it had while it was read.
ImportResultOf<void> hash_one_file(const fs::TreeDir& root, PrivateModelFile& file,
                                   ChunkBuffer& buffer, const CopyStep& step) {
  const std::string shown = private_path_text(root.path() / file.source_rel);
  auto before = root.stat(file.source_rel);
  // The lookup has two ways to fail: an error, or a success that holds nothing because the name is
  // gone. The second carries no error of its own, so ENOENT is reported for it.
  if (!before || !*before) {
    return std::unexpected(private_io(
        "inspect " + shown +
        " before hashing: " + (before ? os_error_text(ENOENT) : fs_error_text(before.error()))));
  }
  // The size from the walk has already been added to the total and goes into the manifest, so a
  // file that no longer has it cannot be hashed under that entry.
  if (!S_ISREG((**before).st_mode) || static_cast<std::uint64_t>((**before).st_size) != file.size) {
    return std::unexpected(ImportError::integrity_failure(
        shown + " changed size before hashing; probe the folder again"));
  }
  auto fd = root.open_file(file.source_rel, O_RDONLY);
  if (!fd) {
    return std::unexpected(
        private_io("open " + shown + " for hashing: " + fs_error_text(fd.error())));
  }
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto::Sha256 digest;
  for (;;) {
    // The zero-byte step before each read lets a refusal stop the loop before more data is read,
    // even for an empty file or after an interrupted read.
    if (auto go_on = copy_step_check(step, 0); !go_on) return std::unexpected(go_on.error());
    const ssize_t n = ::read(fd->get(), buffer.data, kCopyChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(private_io("read " + shown + " for hashing: " + os_error_text(errno)));
    }
    // Reading runs to the end of the file, not to the expected size. Bytes appended meanwhile
    // would enter the digest, and the identity comparison below then rejects the file.
    if (n == 0) break;
    digest.update(std::string_view(buffer.data, static_cast<std::size_t>(n)));
    if (auto go_on = copy_step_check(step, static_cast<std::uint64_t>(n)); !go_on) {
      return std::unexpected(go_on.error());
    }
  }
  struct ::stat opened {};
  // The name is looked at again after the last read. If another file was renamed over it
  // meanwhile, the descriptor still shows the old inode and the name shows the new one.
  auto after = root.stat(file.source_rel);
  if (!after || !*after) {
    return std::unexpected(private_io(
        "inspect " + shown +
        " after hashing: " + (after ? os_error_text(ENOENT) : fs_error_text(after.error()))));
  }
  // The descriptor's file is the one looked at before: a swap between the look and the open fails.
  if (::fstat(fd->get(), &opened) != 0 || !same_identity(**before, opened) ||
      !same_identity(**before, **after)) {
    return std::unexpected(ImportError::integrity_failure(
        shown + " changed while it was being hashed; probe the folder again"));
  }
  // Both fields are set only after the checks passed, so a failed file keeps no digest. The
  // identity is the one later steps compare a linked or moved file with.
  file.sha256 = crypto::hex(digest.finish());
  file.identity = cache::file_identity_of(opened);
  return {};
}

// A count as the config gives it: a non-negative JSON integer, or a decimal text with an
// optional "+", in 1..2^31-1.
std::optional<std::int64_t> config_count(const boost::json::value& v) {
  std::uint64_t n = 0;
  // A JSON integer may be held as unsigned or signed, so both forms are read. A floating-point
  // value such as 32.0 reaches the last branch and gives no count.
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_string()) {
    std::string_view s = text::trim(std::string_view(v.get_string()));
    // One sign is dropped after trimming: " +12 " gives 12, while "++12" and "+ 12" fail the digit
    // test.
    if (s.starts_with('+')) s.remove_prefix(1);
    // The empty test is needed because all_of is true for an empty range; without it a lone "+"
    // would pass as digits.
    if (s.empty() ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Digits alone can still overflow 64 bits: "99999999999999999999" passes the test above and is
    // refused here.
    const auto parsed = std::from_chars(s.data(), s.data() + s.size(), n);
    if (parsed.ec != std::errc() || parsed.ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Zero and 2147483648 are refused, 1 and 2147483647 pass. The bound also makes the cast to a
  // signed value lossless.
  if (n < 1 || n > static_cast<std::uint64_t>(kMaxConfigCount)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// Writes `bytes` as the new file `name` in `dir` and flushes its data. Whatever an earlier
// attempt (or anyone writing the hub) left at the name is removed first, never written through.
std::optional<fs::Error> write_flushed(const fs::TreeDir& dir, const std::string& name,
                                       std::string_view bytes) {
  if (auto removed = dir.remove_tree(name); !removed) return std::move(removed.error());
  // O_EXCL makes the open fail if something, even a symlink, appears at the name after the
  // removal, so the bytes go into a file created here.
  auto fd = dir.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return std::move(fd.error());
  if (const int err = fs::write_all(fd->get(), bytes); err != 0) {
    return fs::Error::from_errno(err, "write " + name);
  }
  // This flushes the file's data, not the folder entry that names it. The entries are covered by
  // the tree sync that runs before a move's rename and before the marker is written.
  if (::fdatasync(fd->get()) != 0) return fs::Error::from_errno(errno, "flush " + name);
  // An empty result means success, which is why callers test the returned value for a failure.
  return std::nullopt;
}

}  // namespace

// Appends to the list depth first and does not clear it; after an error the list may be partly
// filled. Each entry has two paths: source_rel is where the bytes are read, relative_path is the
// name in the snapshot. They are equal for a regular file and differ for a symlink, whose
// source_rel is its resolved target. Folders get no entry, so an empty one adds nothing to the
// manifest.
ImportResultOf<void> collect_private_model_files(const fs::TreeDir& root,
                                                 const std::string& folder_rel, unsigned depth,
                                                 const ImportOperation* operation,
                                                 std::vector<PrivateModelFile>& files,
                                                 bool& has_absolute_symlink) {
  if (depth > kPrivateMaxDepth) {
    return std::unexpected(ImportError::rejected("source tree exceeds the maximum depth of " +
                                                 std::to_string(kPrivateMaxDepth)));
  }
  auto entries = root.list(folder_rel);
  if (!entries) {
    return std::unexpected(
        private_io("read private model folder: " + fs_error_text(entries.error())));
  }
  // Sorting each folder makes the walk repeatable, so with several bad entries the same one is
  // reported each time, whatever order the listing had.
  std::sort(entries->begin(), entries->end(),
            [](const fs::TreeEntry& a, const fs::TreeEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    if (auto go_on = private_cancel_check(operation); !go_on) return go_on;
    const std::string& name = entry.name;
    // The root is passed as an empty string, so top-level names must not get a leading slash.
    const std::string relative = folder_rel.empty() ? name : folder_rel + "/" + name;
    if (!text::is_valid_utf8(relative)) {
      return std::unexpected(ImportError::rejected("private model path is not valid UTF-8"));
    }
    if (auto ok = cache::validate_canonical_relative_path(relative, "private model file path");
        !ok) {
      return std::unexpected(ImportError::rejected(ok.error()));
    }
    // The test is on the single name, and the recursion repeats it at each level, so a reserved
    // name is refused in a subfolder as well as at the top.
    if (name.starts_with(cache::kInternalComponentPrefix)) {
      return std::unexpected(ImportError::rejected(
          "private model source contains reserved GPU Zorvane entry " + relative));
    }
    const struct ::stat& st = entry.st;
    // The entry's own type decides. A symlink to a folder therefore goes to the link branch and is
    // refused there, not walked, so a link cycle cannot drive the recursion.
    if (S_ISDIR(st.st_mode)) {
      if (auto inner = collect_private_model_files(root, relative, depth + 1, operation, files,
                                                   has_absolute_symlink);
          !inner) {
        return inner;
      }
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({relative, relative, static_cast<std::uint64_t>(st.st_size), {}});
    } else if (S_ISLNK(st.st_mode)) {
      auto stored = root.read_link(relative);
      // Only noted here, because copy and link read the resolved target and do not need the stored
      // text. A move keeps the link itself and refuses the model when this flag is set.
      if (stored && stored->starts_with('/')) has_absolute_symlink = true;
      // Resolved by the worker inside the source: one that leads out is refused, not followed.
      auto target = root.resolve_inner_links(relative, fs::TreeDir::AbsoluteLinks::kBelowPath);
      if (!target) {
        const auto& code = target.error().code;
        if (code == fs::TreeErrc::kOutsideTree || code == fs::TreeErrc::kLinkInPath) {
          return std::unexpected(
              ImportError::rejected("private model symlink " + relative + " escapes its source"));
        }
        return std::unexpected(
            private_io("resolve private model symlink: " + fs_error_text(target.error())));
      }
      // An empty relative path stands for the source root in this walk, so such a link leads to no
      // file below it.
      if (target->empty()) {
        return std::unexpected(
            ImportError::rejected("private model symlink " + relative + " escapes its source"));
      }
      auto target_st = root.stat(*target);
      if (!target_st || !*target_st) {
        return std::unexpected(
            private_io("inspect private model symlink target: " +
                       (target_st ? os_error_text(ENOENT) : fs_error_text(target_st.error()))));
      }
      if (!S_ISREG((**target_st).st_mode)) {
        return std::unexpected(ImportError::rejected("private model symlink " + relative +
                                                     " does not target a regular file"));
      }
      // The target's size is counted, not the length of the link text. A 100-byte file with one
      // symlink to it gives two entries and adds 200 bytes to the total.
      files.push_back({*target, relative, static_cast<std::uint64_t>((**target_st).st_size), {}});
    } else {
      // Anything else, such as a socket, a FIFO or a device, stops the whole import instead of
      // being left out of the manifest.
      return std::unexpected(ImportError::rejected("unsupported private model entry " + relative));
    }
  }
  return {};
}

// The nested object goes first with all its keys, so any usable nested value beats the root's.
// With n_head 8 nested and num_attention_heads 16 at the root, the result is 8. A value that is
// not a usable count, such as 0, is passed over and the search goes on. Either object may be null.
std::optional<std::int64_t> lookup_config_count(const boost::json::object* nested,
                                                const boost::json::object* root,
                                                std::span<const std::string_view> keys) {
  for (const boost::json::object* object : {nested, root}) {
    if (object == nullptr) continue;
    for (const auto key : keys) {
      const auto* value = object->if_contains(key);
      if (value == nullptr) continue;
      if (auto count = config_count(*value)) return count;
    }
  }
  return std::nullopt;
}

// Does not report errors: text that fails to parse, or whose top level is not an object, gives an
// architecture without counts, and the import goes on.
cache::PrivateModelArchitecture parse_private_config_architecture(std::string_view text) {
  cache::PrivateModelArchitecture a;
  auto parsed = json::parse(text);
  if (!parsed) return a;
  const boost::json::object* root = parsed->if_object();
  const boost::json::object* nested = nullptr;
  if (root != nullptr) {
    // The first key that holds an object wins. If text_config is present but null, llm_config is
    // tried next.
    for (const std::string_view key : {"text_config", "llm_config", "language_config"}) {
      const auto* value = root->if_contains(key);
      if (value != nullptr && value->is_object()) {
        nested = &value->get_object();
        break;
      }
    }
  }
  static constexpr std::array<std::string_view, 3> kHeads = {"num_attention_heads", "n_head",
                                                             "num_heads"};
  static constexpr std::array<std::string_view, 3> kKvHeads = {"num_key_value_heads",
                                                               "num_kv_heads", "n_head_kv"};
  static constexpr std::array<std::string_view, 5> kPositions = {
      "max_position_embeddings", "n_positions", "max_sequence_length", "seq_length", "n_ctx"};
  static constexpr std::array<std::string_view, 3> kHidden = {"hidden_size", "n_embd", "d_model"};
  static constexpr std::array<std::string_view, 3> kLayers = {"num_hidden_layers", "n_layer",
                                                              "num_layers"};
  a.num_attention_heads = lookup_config_count(nested, root, kHeads);
  a.num_key_value_heads = lookup_config_count(nested, root, kKvHeads);
  // Runs after both objects were searched: a config with 32 attention heads and no usable
  // key/value count gets 32. If the attention heads are unknown too, both stay empty.
  if (!a.num_key_value_heads) a.num_key_value_heads = a.num_attention_heads;
  a.max_position_embeddings = lookup_config_count(nested, root, kPositions);
  a.hidden_size = lookup_config_count(nested, root, kHidden);
  a.num_hidden_layers = lookup_config_count(nested, root, kLayers);
  return a;
}

ImportResultOf<PrivateModelHash> hash_private_model(const ImportOperation* operation,
                                                    const staging::ActivityRecord* activity,
                                                    const stdfs::path& source,
                                                    const std::optional<std::string>& slug) {
  if (activity != nullptr)
    staging::import_activity_touch(*activity, std::string(kHashPrivatePhase));
  auto root = open_link_free_dir(source);
  if (!root) {
    return std::unexpected(private_io("read private model folder: " + fs_error_text(root.error())));
  }
  PrivateModelHash hash;
  if (auto walked = collect_private_model_files(*root, "", 0, operation, hash.files,
                                                hash.has_absolute_symlink);
      !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // The walk sorts by name within a folder, which is not path order. Folder "a" sorts before
  // "a.txt", so "a/x" is listed first, yet "a.txt" is less than "a/x" because '.' comes before
  // '/'. Manifest rows need one fixed order, so the full paths are sorted again.
  std::sort(hash.files.begin(), hash.files.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  if (hash.files.empty()) {
    return std::unexpected(ImportError::rejected("raw model folder contains no files to import"));
  }
  for (const auto& f : hash.files) {
    // Compares with the room left instead of adding first, so the sum cannot overflow. With 10
    // bytes of room, a 10-byte file passes and an 11-byte file is refused. The total stays within
    // the limit, so the subtraction cannot wrap.
    if (f.size > kPrivateSizeLimit - hash.total_size) {
      return std::unexpected(
          ImportError::rejected("private model size exceeds the protocol limit"));
    }
    hash.total_size += f.size;
  }
  const CopyStep step{operation, activity, std::string(kHashPrivatePhase), hash.total_size};
  ChunkBuffer buffer;
  for (auto& f : hash.files) {
    if (auto hashed = hash_one_file(*root, f, buffer, step); !hashed) {
      return std::unexpected(std::move(hashed.error()));
    }
    // Rows are added in path order and only after the file's hash succeeded, so the root hash
    // below is computed from a complete list.
    hash.manifest.files.push_back({f.relative_path, f.sha256, f.size});
  }
  import_test_pause("after-hash");
  hash.manifest.version = 1;
  hash.manifest.total_size = hash.total_size;
  hash.manifest.root_sha256 = cache::compute_weights_root_hash(hash.manifest.files);
  hash.root_sha256 = hash.manifest.root_sha256;
  auto config_rel =
      root->resolve_inner_links("config.json", fs::TreeDir::AbsoluteLinks::kBelowPath);
  // The config is optional: if it is missing, leads out of the folder or cannot be read within the
  // size limit, the architecture keeps its defaults and the hash still succeeds.
  if (config_rel && !config_rel->empty()) {
    if (auto config = root->read_file(*config_rel, kPrivateConfigMaxBytes)) {
      hash.architecture = parse_private_config_architecture(*config);
    }
  }
  if (!slug) return std::unexpected(ImportError::rejected("private import lost its slug"));
  hash.handle = "zorv/" + *slug;
  return hash;
}

ImportResultOf<void> create_private_repository_staging(
    const stdfs::path& staging, const cache::PrivateModelMetadata& metadata) {
  // The parent comes first in the list, since the two subfolders are made inside it. The
  // snapshot's own folder is left out: a copy or link makes it later, and a move renames the
  // source into that place.
  for (const stdfs::path& dir : {staging, staging / "refs", staging / "snapshots"}) {
    if (auto made = ensure_import_directory(dir); !made) return made;
  }
  auto folder = open_link_free_dir(staging);
  if (!folder) {
    return std::unexpected(
        private_io("create private repository staging: " + fs_error_text(folder.error())));
  }
  const std::string document = cache::write_private_model_metadata(metadata);
  const std::string tmp(cache::kPrivateMetadataTmpName);
  // The metadata is written and flushed under a temporary name and then renamed, so a half-written
  // document does not appear under the final name.
  if (auto failed = write_flushed(*folder, tmp, document)) {
    return std::unexpected(private_io("write private model metadata: " + fs_error_text(*failed)));
  }
  if (auto renamed = folder->rename(tmp, std::string(cache::kPrivateMetadataName)); !renamed) {
    return std::unexpected(
        private_io("publish private model metadata: " + fs_error_text(renamed.error())));
  }
  // The ref holds the root hash, the same text that names the folder below snapshots, which is how
  // main leads to the snapshot.
  if (auto failed = write_flushed(*folder, "refs/main", metadata.manifest.root_sha256)) {
    return std::unexpected(private_io("write private model revision: " + fs_error_text(*failed)));
  }
  return {};
}

// The result runs parallel to the file list: one identity per entry, in the same order, even when
// two entries share an inode. Any error ends the call and leaves what was already placed in the
// snapshot folder.
ImportResultOf<std::vector<cache::FileIdentity>> materialise_private_files(
    const stdfs::path& source, const std::vector<PrivateModelFile>& files,
    const stdfs::path& snapshot, bool copy, std::uint64_t total_size,
    const staging::ActivityRecord* activity, const ImportOperation* operation,
    cache::DiskReservation* reservation) {
  if (auto made = ensure_import_directory(snapshot); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // The source folder, opened once along its probed path: every file is read below it.
  auto root = open_link_free_dir(source);
  if (!root) {
    return std::unexpected(private_io("read private model folder: " + fs_error_text(root.error())));
  }
  // The two steps differ only in the phase they carry: the first serves the check between files in
  // both modes, the second goes with the copied bytes.
  const CopyStep check{operation, activity, std::string(kMaterialisePrivatePhase), total_size};
  const CopyStep copying{operation, activity, std::string(kCopyPrivatePhase), total_size};
  std::vector<cache::FileIdentity> staged;
  staged.reserve(files.size());
  // Each inode linked so far, as its last link left it.
  std::map<std::pair<std::uint64_t, std::uint64_t>, cache::FileIdentity> linked_by_us;
  for (const auto& f : files) {
    if (auto go_on = copy_step_check(check, 0); !go_on) {
      return std::unexpected(std::move(go_on.error()));
    }
    const stdfs::path target = snapshot / f.relative_path;
    if (auto made = create_staging_parent_dirs(snapshot, f.relative_path); !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (copy) {
      if (reservation == nullptr) {
        return std::unexpected(ImportError::rejected("copy has no disk reservation"));
      }
      // Nothing is removed at the target first, unlike in the link branch, so a partial file from
      // an earlier attempt can be continued. The hashed digest is passed along as the expected
      // content.
      auto copied = resumable_copy_file(*root, f.source_rel, target, f.size, copying, *reservation,
                                        std::string_view(f.sha256));
      if (!copied) return std::unexpected(std::move(copied.error()));
      staged.push_back(*copied);
      continue;
    }
    // Creating a hard link fails if the name exists, so a leftover must go first.
    if (auto removed = remove_stale_import_entry(target); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    auto linked = hard_link_source_file(*root, f.source_rel, target);
    // There is no switch to copying here: a link across file systems, for example, fails the
    // import.
    if (!linked) {
      return std::unexpected(private_io("hardlink " +
                                        private_path_text(root->path() / f.source_rel) +
                                        " without fallback: " + fs_error_text(linked.error())));
    }
    // A link moves the file's change time: the file is checked as it was opened (against the
    // hashed identity, or the one our own earlier link of it left), and what stands at the target
    // must be that inode with the hashed size and modification time.
    const auto opened = cache::file_identity_of(linked->opened);
    const auto now = cache::file_identity_of(linked->linked);
    auto expected = f.identity;
    // Example: a.bin is hashed with change time 100, and b.bin is a symlink to it. Linking a.bin
    // moves the time to 200, so when b.bin is linked the opened file shows 200, not 100. The map
    // supplies 200 as the expected value, and the second link may leave 300. Without the map, our
    // own first link would look like a change to the file.
    const auto ours = linked_by_us.find({expected.dev, expected.ino});
    if (ours != linked_by_us.end()) expected.ctime_ns = ours->second.ctime_ns;
    // The change time is compared between the opened file and the expected identity, but not
    // between the link and the opened file, because making the link alters it.
    if (opened != expected || now.dev != opened.dev || now.ino != opened.ino ||
        now.size != opened.size || now.mtime_ns != opened.mtime_ns) {
      return std::unexpected(planned_digest_mismatch("linked", target));
    }
    linked_by_us[{now.dev, now.ino}] = now;
    staged.push_back(now);
    if (activity != nullptr) {
      staging::report_byte_progress(*activity, kLinkPrivatePhase, f.size, total_size);
    }
  }
  // A file reached by several names was linked more than once: each name records its last state.
  for (auto& id : staged) {
    // In the example above this raises a.bin's recorded time from 200 to 300, the state a later
    // check will find. After a copy the map is empty and the identities stay as they are.
    if (const auto last = linked_by_us.find({id.dev, id.ino}); last != linked_by_us.end()) {
      id = last->second;
    }
  }
  return staged;
}

namespace {

ImportResultOf<std::unique_ptr<cache::DiskReservation>> private_reserve(const stdfs::path& at,
                                                                        std::uint64_t bytes) {
  auto granted = cache::reserve_disk_space(at, bytes);
  if (!granted) return std::unexpected(private_io(std::move(granted.error())));
  return std::move(*granted);
}

// Builds the staging repository with the files in place; the reservation lives as long as the
// caller keeps it. A copy or a link leaves in `staged` the identity of each staged file; a move
// leaves it empty (its files are checked once they are in place).
ImportResultOf<void> stage_private_model(const ImportOperation* operation,
                                         const staging::ActivityRecord* activity,
                                         const PrivateModelHash& hash, const stdfs::path& source,
                                         const stdfs::path& staging, ImportMode mode,
                                         const cache::PrivateModelMetadata& metadata,
                                         std::unique_ptr<cache::DiskReservation>& reservation,
                                         std::vector<cache::FileIdentity>& staged) {
  const stdfs::path snapshot = staging / "snapshots" / hash.root_sha256;
  // Stores the reservation in the caller's pointer, so the space stays claimed after this function
  // returns and through publication.
  auto reserve = [&](std::uint64_t bytes) -> ImportResultOf<void> {
    auto granted = private_reserve(staging, bytes);
    if (!granted) return std::unexpected(std::move(granted.error()));
    reservation = std::move(*granted);
    return {};
  };
  switch (mode) {
    case ImportMode::kCopy: {
      if (activity != nullptr)
        staging::begin_import_phase(*activity, std::string(kCopyPrivatePhase));
      if (auto prepared = prepare_import_staging(staging, hash.root_sha256); !prepared) {
        return prepared;
      }
      if (auto made = create_private_repository_staging(staging, metadata); !made) return made;
      // Bytes kept from an earlier attempt already occupy the disk, so only the rest is reserved:
      // with 10 GB in total and 4 GB staged, 6 GB. The comparison below keeps the unsigned
      // subtraction from wrapping when the staged bytes reach or exceed the total.
      const auto already = bytes_already_staged(snapshot, hash.files, "private copy");
      if (!already) return std::unexpected(already.error());
      const std::uint64_t kept = *already;
      if (auto ok = reserve(kept >= hash.total_size ? 0 : hash.total_size - kept); !ok) {
        return ok;
      }
      auto made = materialise_private_files(source, hash.files, snapshot, true, hash.total_size,
                                            activity, operation, reservation.get());
      if (!made) return std::unexpected(std::move(made.error()));
      staged = std::move(*made);
      auto identity = import_staging_identity_path(staging);
      if (!identity) return std::unexpected(std::move(identity.error()));
      auto hub = open_link_free_parent(*identity);
      if (!hub) {
        return std::unexpected(
            private_io("remove import staging identity: " + fs_error_text(hub.error())));
      }
      // The staging identity is removed only after all files are copied. An earlier error returns
      // before this point and leaves it for the next attempt.
      if (auto removed = hub->dir.unlink(hub->name); !removed) {
        return std::unexpected(
            private_io("remove import staging identity: " + fs_error_text(removed.error())));
      }
      return {};
    }
    case ImportMode::kLink: {
      if (activity != nullptr)
        staging::begin_import_phase(*activity, std::string(kLinkPrivatePhase));
      if (auto reset = reset_import_staging(staging); !reset) return reset;
      // A link adds a name and no file data, so zero bytes are requested; the move below does the
      // same for its rename.
      if (auto ok = reserve(0); !ok) return ok;
      if (auto made = create_private_repository_staging(staging, metadata); !made) return made;
      auto made = materialise_private_files(source, hash.files, snapshot, false, hash.total_size,
                                            activity, operation, reservation.get());
      if (!made) return std::unexpected(std::move(made.error()));
      staged = std::move(*made);
      return {};
    }
    case ImportMode::kMove:
      break;
  }
  if (activity != nullptr) staging::begin_import_phase(*activity, std::string(kMovePrivatePhase));
  // An absolute link spells out the old folder's path, and after the rename that path no longer
  // leads to the files. The refusal comes before the staging folder is touched.
  if (hash.has_absolute_symlink) {
    return std::unexpected(ImportError::rejected(
        "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy"));
  }
  // Must run before the reset, while an earlier attempt's staging can still be inspected. A
  // refusal returns here, so a snapshot that may be the only copy of a model is not cleared away.
  if (auto cleared = clear_stale_move_identity(staging, snapshot); !cleared) return cleared;
  if (auto reset = reset_import_staging(staging); !reset) return reset;
  if (auto ok = reserve(0); !ok) return ok;
  if (auto made = create_private_repository_staging(staging, metadata); !made) return made;
  const CopyStep step{operation, activity, std::string(kMovePrivatePhase), hash.total_size};
  // The last cancellation check in this function: once the rename is done, nothing below it can
  // return an error.
  if (auto go_on = copy_step_check(step, 0); !go_on) return go_on;
  // The skeleton and the record reach the disk first: after the rename the snapshot folder holds
  // the only copy, and a retry after a crash publishes it from what they say.
  if (auto synced = cache::sync_tree_to_disk(staging); !synced) {
    return std::unexpected(private_io("sync import staging " +
                                      private_path_text(synced.error().first) + ": " +
                                      os_error_text(synced.error().second.value())));
  }
  if (auto recorded = write_move_identity(
          staging, MoveIdentity{source.string(), hash.handle, hash.root_sha256});
      !recorded) {
    return recorded;
  }
  if (auto moved = move_link_free_folder(source, snapshot); !moved) {
    // The source is still at its old place, so the record would describe a move that did not
    // happen.
    remove_move_identity(staging);
    return std::unexpected(
        private_io("move private model folder: " + fs_error_text(moved.error())));
  }
  import_test_pause("after-move-rename");
  if (activity != nullptr) {
    // One rename moves the whole folder, so progress goes to the full total in a single step.
    staging::report_byte_progress(*activity, kMovePrivatePhase, hash.total_size, hash.total_size);
  }
  return {};
}

// The moved files, below the snapshot folder at the places they were hashed at, are still the
// files that were hashed: the folder's rename leaves its files' identities as they were.
ImportResultOf<std::vector<cache::FileIdentity>> check_moved_files(
    const std::vector<PrivateModelFile>& files, const stdfs::path& snapshot) {
  auto moved = open_link_free_dir(snapshot);
  if (!moved) {
    return std::unexpected(
        private_io("inspect moved private model folder: " + fs_error_text(moved.error())));
  }
  std::vector<cache::FileIdentity> staged;
  staged.reserve(files.size());
  for (const auto& f : files) {
    auto st = moved->stat(f.source_rel);
    // A missing file, a failed lookup and a changed identity all end in the same mismatch error,
    // because none of them confirms the hashed file.
    if (!st || !*st || cache::file_identity_of(**st) != f.identity) {
      return std::unexpected(planned_digest_mismatch("moved", snapshot / f.relative_path));
    }
    staged.push_back(f.identity);
  }
  return staged;
}

// What cannot be looked at counts as there.
bool entry_exists(const stdfs::path& path) {
  auto st = link_free_stat(path);
  // False only when the lookup worked and found nothing. The rollback relies on this: a source
  // that cannot be inspected counts as occupied and is not moved onto, and a snapshot that cannot
  // be inspected keeps its staging folder from being deleted.
  return !st || *st;
}

}  // namespace

ImportResultOf<void> import_private_model(const ImportOperation* operation,
                                          const staging::ActivityRecord* activity,
                                          const PrivateModelHash& hash, const stdfs::path& source,
                                          const stdfs::path& staging,
                                          const stdfs::path& destination, ImportMode mode,
                                          const std::string& node_id) {
  cache::PrivateModelMetadata metadata;
  metadata.version = 1;
  metadata.handle = hash.handle;
  metadata.manifest = hash.manifest;
  metadata.architecture = hash.architecture;
  std::unique_ptr<cache::DiskReservation> reservation;
  std::vector<cache::FileIdentity> staged;
  // A failure here needs no restore: in move mode the rename is the last step that can fail, so
  // the source is still in place. The staging folder is left as it stands.
  if (auto built = stage_private_model(operation, activity, hash, source, staging, mode, metadata,
                                       reservation, staged);
      !built) {
    return built;
  }

  const stdfs::path snapshot = staging / "snapshots" / hash.root_sha256;
  // The verification marker vouches for the staged files: they and every folder entry leading to
  // them reach the disk first.
  auto publish = [&]() -> ImportResultOf<void> {
    if (auto synced = cache::sync_tree_to_disk(staging); !synced) {
      return std::unexpected(private_io("sync import staging " +
                                        private_path_text(synced.error().first) + ": " +
                                        os_error_text(synced.error().second.value())));
    }
    // The tree sync covers what is inside the staging folder; this one covers the entry in the
    // parent that names it.
    if (auto ec = cache::sync_path_to_disk(staging.parent_path())) {
      return std::unexpected(private_io("sync primary hub " +
                                        private_path_text(staging.parent_path()) + ": " +
                                        os_error_text(ec.value())));
    }
    // A file swapped or written since it was hashed fails here, and the marker records the
    // identity that was checked, so a later write through a hard link shows at the next check.
    if (mode == ImportMode::kMove) {
      auto moved = check_moved_files(hash.files, snapshot);
      if (!moved) return std::unexpected(std::move(moved.error()));
      staged = std::move(*moved);
    }
    // The marker is written for the destination while the files still lie in staging, so it exists
    // before the repository is published. That order is why a failure has to clear it again.
    if (auto marked =
            cache::write_weights_marker(destination, snapshot, hash.manifest, node_id, staged);
        !marked) {
      return std::unexpected(ImportError::weights(std::move(marked.error())));
    }
    return publish_staged_repository(staging, destination, hash.handle, hash.root_sha256, node_id,
                                     operation, mode != ImportMode::kMove);
  };
  auto published = publish();
  if (published) {
    // The record is kept until publication has succeeded, since until then a retry may need it to
    // find the moved model.
    if (mode == ImportMode::kMove) remove_move_identity(staging);
    return published;
  }

  // Without this the marker would go on vouching for a destination whose publication failed.
  import_clear_verification_marker(destination);
  // Copy and link did not take the source away, so there is nothing to restore and the staging
  // folder stays.
  if (mode != ImportMode::kMove) return published;
  ImportError failed = std::move(published.error());
  // The folder goes back only if it is still in staging and its old place is free. Anything that
  // has appeared at the source path meanwhile is not overwritten.
  if (entry_exists(snapshot) && !entry_exists(source)) {
    if (auto restored = move_link_free_folder(snapshot, source); restored) {
      // The record is dropped only after the folder is back. If the restore fails, it stays beside
      // the model's only copy.
      remove_move_identity(staging);
    } else {
      // The staging folder holds the only copy of the model now: it stays, and the operator
      // learns where.
      return std::unexpected(
          failed
              .followed_by("restore private source after failed publication: " +
                           fs_error_text(restored.error()))
              .followed_by("the model's files are kept in " + private_path_text(snapshot)));
    }
  }
  // Staging is deleted only when the snapshot is known to be gone from it, as after a successful
  // restore.
  if (entry_exists(staging) && !entry_exists(snapshot)) {
    if (auto removed = remove_stale_import_entry(staging); !removed) {
      return std::unexpected(
          failed.followed_by("remove failed private import staging: " + removed.error().display()));
    }
  } else if (entry_exists(snapshot)) {
    return std::unexpected(
        failed.followed_by("the model's files are kept in " + private_path_text(snapshot)));
  }
  // The publication failure is what the caller gets; trouble during the rollback is appended to it
  // and does not replace it.
  return std::unexpected(std::move(failed));
}

}  // namespace zorv::model_import
