/*
 * Works out where releases are published, downloads an artifact into memory under a byte cap, and
 * checks that a signature binds it to the expected release and to a build that is not too old.
 * Downloading and verifying are separate steps: the download looks only at status, size and time,
 * so the caller must pass the bytes and their signature to the verification before using them. The
 * release base is process-wide state that the address lookup consults. Failures come back as text
 * for the caller to report.
 */
#include "handover/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

#include "common/async/timeout.h"
#include "common/http/stream.h"
#include "common/text/text.h"
#include "core/build_info.h"
#include "core/config.h"
#include "handover/minisign.h"

namespace zorv::handover {
namespace {

// Large reads keep the number of awaits down for a 512 MiB binary.
constexpr std::size_t kReleaseReadChunk = 256 * 1024;
constexpr std::size_t kBuildStampDigits = 14;
constexpr std::size_t kBuildCommitDigits = 40;

// `pos` moves past the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, or the search would match forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "<14 digits>-<40 lower-case hex>", with one "-dirty" allowed after it.
bool is_build_id(std::string_view build) {
  // Only one suffix is removed: with "-dirty" twice, the commit part is 46 characters long instead
  // of 40 and fails.
  if (build.ends_with("-dirty")) build.remove_suffix(6);
  const auto dash = build.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view stamp = build.substr(0, dash);
  const std::string_view commit = build.substr(dash + 1);
  return stamp.size() == kBuildStampDigits && all_of(stamp, is_digit) &&
         commit.size() == kBuildCommitDigits && all_of(commit, is_lower_hex);
}

// The time-stamp part a downgrade is judged by; an id shorter than that counts as empty.
std::string_view build_stamp(std::string_view build) {
  return build.size() < kBuildStampDigits ? std::string_view() : build.substr(0, kBuildStampDigits);
}

// "GET <url>: cause" from the stream client becomes "cause".
std::string without_request_prefix(std::string text, const std::string& url) {
  const std::string prefix = "GET " + url + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch(std::string url,
                                                                      std::size_t cap) {
  http::StreamClient client(http::StreamClientOptions{.connect_timeout = kReleaseDownloadTimeout,
                                                      .read_timeout = kReleaseDownloadTimeout});
  auto getting = client.get(url, {});
  auto response = co_await std::move(getting);
  if (!response) {
    co_return std::unexpected(
        fmt::format("download {}: {}", url, without_request_prefix(response.error().text, url)));
  }
  // Only 2xx passes; a redirect status that arrives here is an error like any other.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fmt::format("download {}: HTTP {}", url, response->status));
  }
  // The announced length is only a hint. When it is missing or malformed this stays 0, and the
  // read loop enforces the cap by itself.
  std::size_t announced = 0;
  if (auto length = http::find_header(response->headers, "content-length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) {
      // Refuses before any of the body is read, and keeps the reservation below from exceeding the
      // cap.
      if (value > cap) {
        co_return std::unexpected(
            fmt::format("download {}: body announces {} bytes, cap is {}", url, value, cap));
      }
      announced = static_cast<std::size_t>(value);
    }
  }
  std::string body;
  body.reserve(announced);
  // One byte more than a small cap lets a single read reveal an oversized body, and keeps the
  // buffer from being empty when the cap is 0.
  std::vector<std::uint8_t> chunk(std::min(kReleaseReadChunk, cap + 1));
  for (;;) {
    auto reading = response->body->read(chunk);
    auto got = co_await std::move(reading);
    if (!got) {
      co_return std::unexpected(
          fmt::format("read body {}: {}", url, without_request_prefix(got.error().text, url)));
    }
    if (*got == 0) break;
    // The body never grows past the cap, so the subtraction cannot wrap. With a cap of 100 and 90
    // bytes held, a read of 10 still fits and one of 11 fails.
    if (*got > cap - body.size()) {
      co_return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  co_return body;
}

}  // namespace

async::Registry<std::optional<std::string>>& release_base_registry() {
  static auto* registry = new async::Registry<std::optional<std::string>>();  // read at exit
  return *registry;
}

std::optional<std::string> release_base() { return release_base_registry().get(); }

void set_release_base(std::optional<std::string> base) {
  release_base_registry().set(std::move(base));
}

std::optional<std::string> controller_release_url(
    const std::optional<std::string>& controller_url) {
  // The environment comes first, then the registered base, then an address derived from the
  // controller's. The first two must already be complete, since only the derived one gets
  // "/api/releases" appended.
  if (auto configured =
          env_nonempty("ZORV_CONTROLLER_RELEASE_URL", "the controller's release address")) {
    return std::string(trim_trailing_slashes(*configured));
  }
  if (auto base = release_base()) return base;
  if (!controller_url || controller_url->empty()) return std::nullopt;
  std::string url = *controller_url;
  replace_all(url, "wss://", "https://");
  replace_all(url, "ws://", "http://");
  // Cuts the WebSocket path, from "/ws/" to the end, so that only what precedes it is kept as the
  // base.
  if (const auto ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
  return std::string(trim_trailing_slashes(url)) + "/api/releases";
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_release_artifact(
    std::string url, std::size_t cap) {
  // Bounds the transfer as a whole; the client's own limits cover connecting and reading, which a
  // slow but steady body could satisfy for much longer. `url` is copied, not moved, because the
  // timeout message still needs it.
  auto fetching = async::with_timeout(fetch(url, cap), kReleaseDownloadTimeout);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    co_return std::unexpected(
        fmt::format("download {}: timed out after {}s", url, kReleaseDownloadTimeout.count()));
  }
  // The outer result only tells whether time ran out; the inner one, body or error, is passed on
  // unchanged.
  co_return std::move(*fetched);
}

std::expected<VerifiedRelease, std::string> verify_release_signature(
    std::string_view public_key, std::string_view artifact, std::string_view signature,
    std::string_view expected_release, std::optional<std::string_view> minimum_build) {
  auto key = decode_minisign_public_key(public_key);
  if (!key) return std::unexpected("embedded public key invalid: " + key.error());
  auto sig = decode_minisign_signature(signature);
  if (!sig) return std::unexpected("invalid signature format: " + sig.error());
  // The signature is checked before the trusted comment is interpreted, so nothing below runs for
  // an artifact that fails it.
  if (!minisign_verify(*key, *sig, artifact)) {
    return std::unexpected(std::string("signature verification failed"));
  }

  const std::string_view comment = text::trim(sig->trusted_comment);
  // The comment has the form "<release>@<build>", split at the first "@". A second one would land
  // in the build part and fail the build id check.
  const auto at = comment.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected("signature is not bound to a release (trusted comment " +
                           quoted_debug(comment) + ")");
  }
  const std::string_view release = comment.substr(0, at);
  const std::string_view build = comment.substr(at + 1);
  if (!is_build_id(build)) {
    return std::unexpected("signature binds no build id (trusted comment " + quoted_debug(comment) +
                           ")");
  }
  // A valid signature is not enough: one made for another release under the same key is refused
  // here.
  if (release != expected_release) {
    return std::unexpected(fmt::format("signature is for {}, not {}", release, expected_release));
  }
  // Without a minimum from the caller, this program's own build id is the floor.
  const std::string_view minimum = minimum_build.value_or(kBuildId);
  // Stamps of 14 digits have equal width, so comparing them as text orders them as numbers. Equal
  // stamps pass, which allows the same build again; the commit and "-dirty" play no part.
  if (build_stamp(build) < build_stamp(minimum)) {
    return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}",
                                       release, build, minimum));
  }
  // `release` and `build` are views into the local `sig`, so they are copied before it goes away.
  return VerifiedRelease{std::string(release), std::string(build)};
}

std::optional<std::string_view> embedded_update_public_key() {
  if (kEmbeddedUpdatePublicKey.empty()) return std::nullopt;
  return kEmbeddedUpdatePublicKey;
}

// Quotes and escapes the trusted comment for error messages, as its content comes from the
// signature text.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  text::append_escaped(out, text, text::kDebugString);
  out += '"';
  return out;
}

}  // namespace zorv::handover
