// The command line's manifest subcommands: `install-manifest` puts a manifest rendered elsewhere
// in place (merged into the one there, or with --reset replacing it after archiving it), and
// `apply` (re)creates the node's application container from the manifest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"

namespace zorv {

// The top-level keys whose values the rendered file decides.
inline constexpr std::array<std::string_view, 13> kRenderedManifestKeys = {
    "schemaVersion", "image",    "containerName", "mode", "cluster",    "networkMode", "gpus",
    "restartPolicy", "dataRoot", "ports",         "env",  "secretsRef", "cacheDisks"};

// What a successful subcommand writes: `err` to standard error first, then `out`.
struct ManifestCommandOutput {
  std::string out;
  std::string err;
};

// The existing manifest with the rendered file's fields merged in: eight fields taken whole, the
// rendered first cache disk replacing or adding the existing first one only when it names the
// same host path (or there is none), and `env` rebuilt (the names in `own_env` dropped, then the
// rendered entries set).
Manifest merge_rendered_manifest(const Manifest& existing, const Manifest& rendered,
                                 std::span<const std::string> own_env);

// What a reset does not carry over from the previous file's bytes, sorted bytewise.
std::vector<std::string> reset_loss_list(std::string_view previous, const Manifest& rendered);

// "<manifest file name>.before-reset.<seconds>" beside the manifest.
std::filesystem::path reset_archive_path(const std::filesystem::path& manifest_path,
                                         std::uint64_t unix_seconds);

// `install-manifest` with the arguments that follow the subcommand; the error is the text of a
// configuration error. Blocks (the manifest lock, file I/O): run on the blocking pool.
std::expected<ManifestCommandOutput, std::string> install_manifest(
    std::span<const std::string> args, const std::filesystem::path& manifest_path,
    std::uint64_t unix_seconds);

}  // namespace zorv
