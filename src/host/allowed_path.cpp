/*
 * Turns host path text into a canonical path that the policy calls selectable, or into an error
 * whose kind decides which fields are filled and how to_string words it.
 */
#include "host/allowed_path.h"

#include "common/text/text.h"
#include "host/path_policy.h"

namespace zorv::host {

std::string AllowedPathError::to_string() const {
  switch (kind) {
    case Kind::kEmpty:
      return "refusing an empty bind-mount source";
    case Kind::kRefused:
      return reason;
    case Kind::kUnresolvable:
      break;
  }
  return "refusing to bind-mount " + text::lossy_utf8(path) + ": cannot resolve path (" +
         os_error_text(error.value()) + ")";
}

std::expected<std::filesystem::path, AllowedPathError> resolve_allowed_host_path(
    std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // The default error already has kind kEmpty.
  if (trimmed.empty()) return std::unexpected(AllowedPathError{});
  std::error_code ec;
  // The path must exist; a relative one resolves against the working directory.
  auto canonical = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
  if (ec) {
    return std::unexpected(AllowedPathError{
        .kind = AllowedPathError::Kind::kUnresolvable, .path = std::string(trimmed), .error = ec});
  }
  // Judged after links and ".." are resolved: a link /srv/x to /etc is refused as /etc.
  auto verdict = host_path_browse_verdict(canonical);
  // Traversable is refused too: /home fails, /home/data passes.
  if (verdict.kind != HostPathVerdictKind::kSelectable) {
    return std::unexpected(AllowedPathError{.kind = AllowedPathError::Kind::kRefused,
                                            .reason = std::move(verdict.reason)});
  }
  return canonical;
}

}  // namespace zorv::host
