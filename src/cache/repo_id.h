// Repository ids as every command that names a model reads them. An id becomes a folder name of
// the hub ("models--" + the id with "/" as "--") and a lock key, so only ids that map to one
// folder, and to no other id's folder, are accepted.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zorv::cache {

inline constexpr std::size_t kRepoIdPieceMaxBytes = 96;

// "owner/name" or "name", as the hub spells them: each piece 1 to 96 characters of ASCII letters,
// digits, "-", "_" and ".", neither beginning nor ending with "-" or ".", and holding neither
// "--" (the folder separator) nor "..". Anything else (a NUL, a control character, a second "/",
// "models--x", "..") fails with "invalid repository id \"<id>\": <why>", the id escaped and cut
// to 200 bytes.
std::expected<void, std::string> check_repo_id(std::string_view id);

}  // namespace zorv::cache
