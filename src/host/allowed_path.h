// A host path the controller names as a bind-mount source or cache root: trimmed, canonicalised
// through the file system, and allowed by the fixed host path policy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv::host {

struct AllowedPathError {
  enum class Kind {
    kEmpty,         // nothing left after trimming
    kRefused,       // the policy denies the canonical path or wants a subdirectory
    kUnresolvable,  // the path cannot be canonicalised (missing, a dangling link, ...)
  };
  Kind kind = Kind::kEmpty;
  std::string path;       // the trimmed path as given (kUnresolvable)
  std::string reason;     // the verdict's reason (kRefused)
  std::error_code error;  // the file system's error (kUnresolvable)

  // "refusing an empty bind-mount source"; the verdict's reason as it stands; "refusing to
  // bind-mount <path>: cannot resolve path (<system error>)".
  std::string to_string() const;
};

// Blocks (file-system calls).
std::expected<std::filesystem::path, AllowedPathError> resolve_allowed_host_path(
    std::string_view text);

}  // namespace zorv::host
