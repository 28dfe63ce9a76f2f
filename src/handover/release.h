// Release artifacts: where the controller publishes them, downloading one into memory under a
// byte cap, and checking its minisign signature against the key embedded at build time and the
// running build.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/registry.h"

namespace zorv::handover {

// The worker binary's release name; its artifacts are "<name>" and "<name>.minisig".
inline constexpr std::string_view kWorkerReleaseName = "gpu-zorvane-worker";
inline constexpr std::size_t kReleaseBinaryCap = std::size_t{512} << 20;
inline constexpr std::size_t kReleaseSignatureCap = 8192;
inline constexpr std::chrono::seconds kReleaseDownloadTimeout{600};

// The release base of the controller's last registration acknowledgement (process-wide).
async::Registry<std::optional<std::string>>& release_base_registry();
std::optional<std::string> release_base();
void set_release_base(std::optional<std::string> base);

// The release endpoint, first match wins: ZORV_CONTROLLER_RELEASE_URL without its trailing "/";
// the stored release base; the session's controller URL turned into https (or http) and
// "<origin>/api/releases"; else none.
std::optional<std::string> controller_release_url(const std::optional<std::string>& controller_url);

// GETs `url` into memory: an announced length above `cap` is refused before the body is read, and
// a body that grows past it is cut off. Error texts begin "download <url>: " (or "read body <url>:
// " for a failed read).
boost::asio::awaitable<std::expected<std::string, std::string>> download_release_artifact(
    std::string url, std::size_t cap);

struct VerifiedRelease {
  std::string release;  // before "@" in the trusted comment
  std::string build;    // after it, "-dirty" kept
  bool operator==(const VerifiedRelease&) const = default;
};

// Verifies `signature` (a .minisig text) over `artifact` with `public_key`, then requires a trusted
// comment "<expected_release>@<build id>" whose build is not older than `minimum_build` (the
// running build id when none is given); only the time-stamp parts are compared. CPU-bound over the
// whole artifact: call it from the blocking pool.
std::expected<VerifiedRelease, std::string> verify_release_signature(
    std::string_view public_key, std::string_view artifact, std::string_view signature,
    std::string_view expected_release,
    std::optional<std::string_view> minimum_build = std::nullopt);

// The update key compiled into this binary; none when the build embeds none (self-update is then
// not configured).
std::optional<std::string_view> embedded_update_public_key();

// `text` in double quotes with quotes, backslashes and control characters escaped ("a\"b\n").
std::string quoted_debug(std::string_view text);

}  // namespace zorv::handover
