/*
 * Puts a rendered manifest in place, either merged into the one that is there or, on a reset,
 * instead of it once the old file has been moved to an archive. install_manifest parses the
 * options, then reads and validates the rendered file before it touches the target, takes the
 * manifest lock and hands over to merge_install or reset_install. Both read the old file and write
 * the new one under that lock, which they do not take themselves. A missing old file counts as a
 * first install, while one that cannot be read ends the command before the manifest is written.
 */
#include "startup/manifest_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "core/manifest_lock.h"
#include "core/manifest_patch.h"
#include "host/path_policy.h"
#include "hostapps/app_container.h"

namespace zorv {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kInstallUsage = "(expected: --from <file> [--own-env K1,K2] [--reset])";

// `from` is optional only while parsing: parse_install_options fails without it, so
// install_manifest dereferences it unchecked.
struct InstallOptions {
  std::optional<std::string> from;
  std::vector<std::string> own_env;
  bool reset = false;
};

// Comma-separated names, not trimmed; empty pieces dropped.
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = list.find(',');
    // Without a further comma, substr takes the whole rest, so the last name needs no case of its
    // own: "A,,B" gives A and B.
    const std::string_view piece = list.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The last use of an option wins, and a second --own-env replaces the first list instead of adding
// to it. A value is taken as it stands even if it looks like an option: `--from --reset` names a
// file "--reset" and leaves the flag unset.
std::expected<InstallOptions, std::string> parse_install_options(
    std::span<const std::string> args) {
  InstallOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--from") {
      // A trailing --from without a value also clears an earlier one, so the check after the loop
      // reports it as missing.
      o.from = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--own-env") {
      o.own_env = has_value ? split_names(args[++i]) : std::vector<std::string>{};
    } else if (a == "--reset") {
      o.reset = true;
    } else {
      return std::unexpected("unknown install-manifest option '" + a + "' " +
                             std::string(kInstallUsage));
    }
  }
  if (!o.from) return std::unexpected("install-manifest needs --from <rendered manifest>");
  return o;
}

std::string unreadable_existing(const stdfs::path& target, const std::string& error) {
  return "existing manifest is unreadable at " + target.string() + " (" + error +
         "); fix or remove it before reinstalling";
}

std::string persist_failure(const stdfs::path& target, const fs::Error& error) {
  return "cannot persist manifest at " + target.string() + ": " + error.to_string();
}

std::string result_line(bj::object result) { return json::to_compact(result) + "\n"; }

// Moves the manifest to the archive without ever replacing an archive that is there, also one a
// concurrent reset made in the same second: 0, or the errno.
int archive_without_replacing(const stdfs::path& manifest, const stdfs::path& archive) {
  // The test for the name and the move are one step in the kernel, which leaves no gap for another
  // process to create the archive in between.
  if (::renameat2(AT_FDCWD, manifest.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // Only EINVAL leads to the fallback; EEXIST goes straight back, and reset_install gives it a
  // message of its own.
  if (errno != EINVAL) return errno;
  // A file system without the flag: a hard link fails just the same on an existing name.
  if (::link(manifest.c_str(), archive.c_str()) != 0) return errno;
  // Between link and unlink the file has both names, so its content stays reachable throughout. If
  // the old name cannot be removed, the new one is withdrawn and the manifest stays where it was.
  if (::unlink(manifest.c_str()) != 0) {
    // Saved first, because the unlink that undoes the link may overwrite errno.
    const int err = errno;
    ::unlink(archive.c_str());
    return err;
  }
  return 0;
}

std::expected<ManifestCommandOutput, std::string> merge_install(const InstallOptions& options,
                                                                const Manifest& rendered,
                                                                const stdfs::path& target) {
  // Without an existing file this copy is installed as it is, and `own_env` has no effect.
  Manifest installed = rendered;
  bool merged = false;
  auto existing = deserialize_manifest(target);
  if (existing) {
    installed = merge_rendered_manifest(*existing, rendered, options.own_env);
    merged = true;
  } else if (!existing.error().not_found()) {
    // Going on here would overwrite settings that the merge is there to keep.
    return std::unexpected(unreadable_existing(target, existing.error().to_string()));
  }
  // install_manifest has checked the rendered manifest alone; the merged one also holds values
  // from the existing file and needs its own check.
  if (auto valid = hostapps::validate_app_container_manifest(installed); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto written = write_manifest_json(target, installed); !written) {
    return std::unexpected(persist_failure(target, written.error()));
  }
  bj::object result;
  result.emplace("ok", true);
  result.emplace("merged", merged);
  result.emplace("manifest", manifest_summary(installed));
  return ManifestCommandOutput{.out = result_line(std::move(result)), .err = ""};
}

std::expected<ManifestCommandOutput, std::string> reset_install(const Manifest& rendered,
                                                                const stdfs::path& target,
                                                                std::uint64_t unix_seconds) {
  std::optional<std::string> previous;
  // Read as bytes, not as a Manifest, so that a file that no longer parses can still be archived
  // and replaced.
  if (auto bytes = fs::read_file(target); bytes) {
    previous = std::move(*bytes);
  } else if (!bytes.error().not_found()) {
    return std::unexpected(unreadable_existing(target, bytes.error().to_string()));
  }
  std::optional<stdfs::path> archive;
  std::vector<std::string> lost;
  if (previous) {
    archive = reset_archive_path(target, unix_seconds);
    // The archive must exist before the new manifest is written, since that write takes the old
    // file's name.
    if (int err = archive_without_replacing(target, *archive); err != 0) {
      if (err == EEXIST) return std::unexpected("archive already exists: " + archive->string());
      return std::unexpected("cannot archive " + target.string() + " as " + archive->string() +
                             ": " + host::os_error_text(err));
    }
    lost = reset_loss_list(*previous, rendered);
  }
  if (auto written = write_manifest_json(target, rendered); !written) {
    // Tries to give the previous manifest its name back after a failed write. The result is
    // dropped because the write error is the one to report.
    if (archive) (void)::rename(archive->c_str(), target.c_str());
    return std::unexpected(persist_failure(target, written.error()));
  }
  ManifestCommandOutput output;
  // Notes for a person go to `err`; `out` carries just the JSON line, so a program can parse it.
  output.err = archive ? "[worker] previous manifest archived at " + archive->string() + "\n"
                       : "[worker] no previous manifest; the fresh one is written\n";
  if (lost.empty()) {
    output.err += "[worker] nothing from the previous manifest is lost\n";
  } else {
    std::string joined;
    for (const auto& entry : lost) {
      if (!joined.empty()) joined += ", ";
      joined += entry;
    }
    output.err +=
        "[worker] NOT carried over (recover them from the archive, then set them again "
        "from the UI): " +
        joined + "\n";
  }
  bj::array lost_json;
  for (auto& entry : lost) lost_json.emplace_back(entry);
  bj::object result;
  result.emplace("ok", true);
  result.emplace("reset", true);
  result.emplace("archive", archive ? bj::value(archive->string()) : bj::value(nullptr));
  result.emplace("lost", std::move(lost_json));
  result.emplace("manifest", manifest_summary(rendered));
  output.out = result_line(std::move(result));
  return output;
}

}  // namespace

Manifest merge_rendered_manifest(const Manifest& existing, const Manifest& rendered,
                                 std::span<const std::string> own_env) {
  // Starting from the existing manifest means that whatever is not assigned below survives the
  // install.
  Manifest out = existing;
  out.schema_version = rendered.schema_version;
  out.image = rendered.image;
  out.mode = rendered.mode;
  out.cluster = rendered.cluster;
  out.network_mode = rendered.network_mode;
  out.data_root = rendered.data_root;
  out.ports = rendered.ports;
  out.secrets_ref = rendered.secrets_ref;
  if (!rendered.cache_disks.empty()) {
    const CacheDisk& disk = rendered.cache_disks.front();
    // Existing disks [/a, /b] with a rendered /a get a fresh first entry and keep /b; with a
    // rendered /c the list stays unchanged.
    if (out.cache_disks.empty()) {
      out.cache_disks.push_back(disk);
    } else if (out.cache_disks.front().host_path == disk.host_path) {
      out.cache_disks.front() = disk;
    }
  }
  // Erasing comes before setting, so a name in both lists ends with the rendered value. Existing
  // A=1, B=2, C=3 with own_env A,B and a rendered A=9 becomes A=9, C=3.
  for (const auto& name : own_env) out.env.erase(name);
  for (const auto& [name, value] : rendered.env) out.env.insert_or_assign(name, value);
  return out;
}

std::vector<std::string> reset_loss_list(std::string_view previous, const Manifest& rendered) {
  // Duplicate keys are tolerated here, since the text is only compared and reported, not
  // installed.
  auto parsed = json::parse(previous, {.reject_duplicates = false});
  if (!parsed) return {"(the previous file is not valid JSON \u2014 read the archive by hand)"};
  std::vector<std::string> lost;
  const bj::object* before = parsed->if_object();
  if (before == nullptr) return lost;
  // Compares against the form the manifest has as JSON, so key names and value types line up with
  // those in the previous file.
  const bj::object after = manifest_to_value(rendered);
  for (const auto& [key, old_value] : *before) {
    const bj::value* new_value = after.if_contains(key);
    // An owned key may change its value without being listed, because the rendered file is meant
    // to decide it; for the other keys a difference counts as a loss.
    const bool owned = std::find(kRenderedManifestKeys.begin(), kRenderedManifestKeys.end(),
                                 std::string_view(key)) != kRenderedManifestKeys.end();
    if (new_value == nullptr || new_value->is_null()) {
      // A key the previous file held as null (as every file the worker writes does for an unset
      // optional) had nothing to lose.
      if (!old_value.is_null()) lost.emplace_back(key);
    } else if (!owned) {
      // As JSON values: 50 and 50.0 differ.
      if (old_value != *new_value) lost.emplace_back(key);
    } else if ((key == "env" || key == "secretsRef") && old_value.is_object() &&
               new_value->is_object()) {
      // Looks at entry names only: env with A and B against a rendered env with a different A
      // lists just "env.B".
      for (const auto& entry : old_value.get_object()) {
        if (!new_value->get_object().contains(entry.key())) {
          lost.push_back(std::string(key) + "." + std::string(entry.key()));
        }
      }
    } else if (key == "cacheDisks" && old_value.is_array()) {
      // Disks are matched by position: three old ones against one rendered disk list cacheDisks[1]
      // and cacheDisks[2].
      const std::size_t kept = new_value->is_array() ? new_value->get_array().size() : 0;
      const bj::array& disks = old_value.get_array();
      for (std::size_t i = kept; i < disks.size(); ++i) {
        const bj::value* host_path =
            disks[i].is_object() ? disks[i].get_object().if_contains("hostPath") : nullptr;
        const std::string shown = host_path != nullptr && host_path->is_string()
                                      ? std::string(host_path->get_string())
                                      : std::string("?");
        lost.push_back("cacheDisks[" + std::to_string(i) + "] (" + shown + ")");
      }
    }
  }
  // Makes the order independent of the key order in the previous file. It is text order, so
  // cacheDisks[10] comes before cacheDisks[2].
  std::sort(lost.begin(), lost.end());
  return lost;
}

// Staying in the manifest's directory lets the archive be made by a rename. Two resets within one
// second get the same path, and the second then fails with EEXIST in archive_without_replacing. A
// path that ends in a slash has no file name and falls back to "manifest.json".
stdfs::path reset_archive_path(const stdfs::path& manifest_path, std::uint64_t unix_seconds) {
  const std::string name =
      manifest_path.has_filename() ? manifest_path.filename().string() : "manifest.json";
  return fs::parent_or_dot(manifest_path) /
         (name + ".before-reset." + std::to_string(unix_seconds));
}

std::expected<ManifestCommandOutput, std::string> install_manifest(
    std::span<const std::string> args, const stdfs::path& target, std::uint64_t unix_seconds) {
  auto options = parse_install_options(args);
  if (!options) return std::unexpected(std::move(options.error()));
  auto rendered = deserialize_manifest(*options->from);
  if (!rendered) {
    return std::unexpected("cannot read the rendered manifest " + *options->from + ": " +
                           rendered.error().to_string());
  }
  // Checked before the lock and before a reset archives anything, so an invalid rendered file
  // leaves the present manifest untouched.
  if (auto valid = hostapps::validate_app_container_manifest(*rendered); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // A first install on a fresh host: the manifest's directory (and so the lock's) may not exist.
  std::error_code ignored;
  // The error can be ignored: if the directory is still missing, taking the lock fails and reports
  // the path.
  stdfs::create_directories(fs::parent_or_dot(target), ignored);
  // The guard lives until this function returns, so reading the old manifest, archiving it and
  // writing the new one happen under one hold of the lock.
  auto guard = manifest_lock_acquire(target);
  if (!guard) {
    return std::unexpected("cannot lock the manifest at " + target.string() + ": " +
                           guard.error().to_string());
  }
  if (options->reset) return reset_install(*rendered, target, unix_seconds);
  return merge_install(*options, *rendered, target);
}

}  // namespace zorv
