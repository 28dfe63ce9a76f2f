/*
 * Answers read-only container registry requests (paths under /v2/) from peer workers out of
 * containerd's content. A request passes the on/off switch and the method check, then its Basic
 * password must be a transfer grant made out to the calling worker, and only then is its path
 * taken apart. Manifests are read whole into memory up to a limit, while blobs are streamed, paced
 * on the context's shared timeline. Both ask containerd for the content's size and prefer its
 * store file on this host, falling back to the gRPC API when that file cannot be used.
 */
#include "gateway/registry_v2.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "core/manifest.h"
#include "gateway/containerd.h"
#include "gateway/errors.h"
#include "gateway/file_pieces.h"
#include "gateway/grant.h"
#include "gateway/peer_files.h"
#include "gateway/proto/containerd_content.pb.h"
#include "gateway/proto/containerd_images.pb.h"
#include "gateway/router.h"

namespace zorv::gateway {

namespace asio = boost::asio;
namespace images = containerd::services::images::v1;
namespace content = containerd::services::content::v1;

namespace {

// Off until set_lan_registry_enabled(true); while off, lan_registry_early_refusal answers 404 to
// any method. Atomic, so the switch can be flipped while other threads serve requests.
std::atomic<bool> registry_enabled{false};

constexpr std::string_view kLanNamePrefix = "zorv/";
// Two digits make one byte, so a decoded name has at most 255 bytes.
constexpr std::size_t kLanNameMaxHexDigits = 510;
constexpr std::string_view kBlobMediaType = "application/octet-stream";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard alphabet, with "+" and "/" for 62 and 63. "=" gives -1 like any foreign character,
// so decode_strict_base64 has to deal with padding before it calls this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Tab, space, visible ASCII and bytes above it: what a header value may carry.
bool valid_header_value(std::string_view value) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // fail the lower bound. CR and LF are refused, so a value that passes cannot end its header line
  // early.
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Visible ASCII and spaces only: an authorization value read as text.
bool visible_ascii(std::string_view value) {
  // Tab passes as well. Unlike valid_header_value, bytes from 0x80 up do not.
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7F);
  });
}

http::Response refusal(GatewayError error) { return gateway_error_response(std::move(error)); }

http::Response ok_response(std::vector<http::Header> headers) {
  http::Response response;
  response.status = 200;
  response.headers = std::move(headers);
  return response;
}

// A channel to containerd whose calls run in the gateway's share of the blocking pool.
asio::awaitable<std::expected<ContainerdChannel, std::string>> registry_channel() {
  auto connecting = connect_containerd_channel();
  auto channel = co_await std::move(connecting);
  if (channel) channel->set_share(async::shares::data_gateway());
  co_return channel;
}

// The digest a tag of `repository` points at, as containerd reports it.
asio::awaitable<std::optional<std::string>> tag_digest(std::string repository,
                                                       std::string_view tag) {
  // The tag is a view, so the caller's string must live until this coroutine ends; serve_manifest
  // keeps it in its own frame while it waits. An unreachable containerd, an unknown image and an
  // image without a target digest all come back as none.
  auto connecting = registry_channel();
  auto channel = co_await std::move(connecting);
  if (!channel) co_return std::nullopt;
  images::GetImageRequest request;
  // Images are looked up by their full name: repository "example/app" and tag "1.2" ask for
  // "example/app:1.2".
  request.set_name(repository + ":" + std::string(tag));
  auto calling = call_containerd<images::GetImageResponse>(std::move(*channel),
                                                           std::string(kImagesGetMethod), request);
  auto got = co_await std::move(calling);
  if (!got || !got->has_image() || !got->image().has_target() ||
      got->image().target().digest().empty()) {
    co_return std::nullopt;
  }
  co_return got->image().target().digest();
}

// The whole content of `digest` through containerd's API, at most the manifest limit.
asio::awaitable<std::optional<std::string>> read_manifest_bytes(ContainerdChannel channel,
                                                                std::string digest) {
  auto starting = read_content(std::move(channel), std::move(digest));
  auto stream = co_await std::move(starting);
  if (!stream) co_return std::nullopt;
  std::string bytes;
  for (;;) {
    auto reading = stream->next();
    auto message = co_await std::move(reading);
    if (!message) co_return std::nullopt;
    // An empty optional is the regular end of the content, unlike the error above, which throws
    // away what was gathered so far.
    if (!*message) co_return bytes;
    // Checked before appending, so the buffer never grows past the limit; content of exactly the
    // limit passes. The check is needed here because read_manifest also comes this way when it got
    // no usable size from containerd.
    if (bytes.size() + (*message)->size() > kRegistryManifestLimit) co_return std::nullopt;
    for (const auto piece : (*message)->data) bytes.append(piece);
  }
}

// The descriptor is shared so that a job in the blocking pool can hold it open on its own, as
// read_manifest's reading job does.
struct StoreFile {
  std::shared_ptr<const fs::Fd> fd;
  bool local = false;  // cached_pages_read_locally
};

// The store file of `digest` when containerd's store is on this host and the file is the
// content's (`size` bytes); none sends the caller to the API. A root whose blobs are missing is
// asked for again next time.
asio::awaitable<std::optional<StoreFile>> open_store_file(const ContainerdChannel& channel,
                                                          std::string digest, std::uint64_t size) {
  // The channel comes by reference and is used again after the waits, so a caller must keep it
  // alive and may move it away only once this coroutine has finished, as both callers do.
  auto rooting = content_store_root(channel);
  auto root = co_await std::move(rooting);
  if (!root) co_return std::nullopt;
  auto opening =
      async::blocking(async::shares::data_gateway(),
                      [root = *root, digest = std::move(digest),
                       size]() -> std::expected<StoreFile, ContentFileMiss> {
                        // The job works on its own copy of the root, because the original is
                        // compared with the remembered one further down.
                        auto file = open_content_file(root, digest, size);
                        if (!file) return std::unexpected(file.error());
                        const bool local = cached_pages_read_locally(file->get());
                        return StoreFile{std::make_shared<const fs::Fd>(std::move(*file)), local};
                      });
  auto opened = co_await std::move(opening);
  if (opened) co_return std::move(*opened);
  // Only a missing file casts doubt on the remembered root. After any other miss the root stays
  // and just this request goes to the API.
  if (opened.error() == ContentFileMiss::kMissing) {
    content_store_roots().update([&](auto& roots) {
      // Another task may have stored a different root for this socket during the wait, so the
      // entry goes only if it still holds the root tried here.
      if (auto at = roots.find(channel.socket_path()); at != roots.end() && at->second == *root) {
        roots.erase(at);
      }
    });
  }
  co_return std::nullopt;
}

// All `size` bytes of an open file; none when it ends sooner or fails.
std::optional<std::string> read_whole(const fs::Fd& file, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  // One pread may return less than asked for, so the loop goes on from the bytes already read.
  // With a size of 0 nothing is read and the result is an empty string, not none.
  while (done < size) {
    const ssize_t n =
        ::pread(file.get(), bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before `size` bytes. Returning none instead of a shortened string
    // lets read_manifest turn to the API.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The manifest `digest`: from containerd's store file when it can be, else through the API.
asio::awaitable<std::optional<std::string>> read_manifest(std::string digest) {
  auto connecting = registry_channel();
  auto channel = co_await std::move(connecting);
  if (!channel) co_return std::nullopt;
  content::InfoRequest request;
  request.set_digest(digest);
  auto calling =
      call_containerd<content::InfoResponse>(*channel, std::string(kContentInfoMethod), request);
  auto info = co_await std::move(calling);
  // If the call failed or the size is negative, the store file is not tried, since opening it
  // needs the size to compare with.
  if (info && info->has_info() && info->info().size() >= 0) {
    const auto size = static_cast<std::uint64_t>(info->info().size());
    // Too large is final: the API would deliver the same content only for read_manifest_bytes to
    // give up at the same limit.
    if (size > kRegistryManifestLimit) co_return std::nullopt;
    auto opening = open_store_file(*channel, digest, size);
    auto file = co_await std::move(opening);
    if (file) {
      auto reading = async::blocking(async::shares::data_gateway(),
                                     [fd = file->fd, size] { return read_whole(*fd, size); });
      auto bytes = co_await std::move(reading);
      // A failed read is not the end; control falls through to the API below.
      if (bytes) co_return bytes;
    }
  }
  auto reading = read_manifest_bytes(std::move(*channel), std::move(digest));
  co_return co_await std::move(reading);
}

// Turns the reference into a digest, reads the manifest and derives its headers from the bytes.
// HEAD therefore costs the same reading as GET and only leaves out the body. Each failure on the
// way is answered with 404.
asio::awaitable<http::Response> serve_manifest(std::string repository, std::string reference,
                                               bool head) {
  std::string digest;
  // A tag cannot contain a colon, so this prefix marks a digest without doubt. A malformed digest
  // is refused at once and not looked up as a tag.
  if (reference.starts_with("sha256:")) {
    if (!is_sha256_digest(reference)) co_return refusal(GatewayError::NotFound{});
    digest = std::move(reference);
  } else {
    auto looking = tag_digest(std::move(repository), reference);
    auto found = co_await std::move(looking);
    if (!found) co_return refusal(GatewayError::NotFound{});
    digest = std::move(*found);
  }
  auto reading = read_manifest(digest);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return refusal(GatewayError::NotFound{});
  // Parsing a manifest of up to the limit's megabytes would hold a runtime thread.
  auto typing =
      async::blocking(async::shares::data_gateway(), [bytes = std::move(*bytes)]() mutable {
        // The type must be worked out before the next line moves the bytes, which
        // manifest_media_type reads through a view. Moving them into the job and back out spares
        // copies of the whole manifest.
        auto type = manifest_media_type(bytes);
        return std::pair{std::move(type), std::move(bytes)};
      });
  auto [media_type, manifest] = co_await std::move(typing);
  // The media type is text from inside the manifest, where a JSON escape such as \n becomes a real
  // line break, and a digest found through a tag is whatever containerd reported. Neither may
  // reach a header unchecked.
  if (!valid_header_value(media_type) || !valid_header_value(digest)) {
    co_return refusal(GatewayError::NotFound{});
  }
  auto response = ok_response({{"content-type", std::move(media_type)},
                               {"content-length", std::to_string(manifest.size())},
                               {"docker-content-digest", std::move(digest)}});
  if (!head) response.body = std::move(manifest);
  co_return response;
}

// A blob body through containerd's API: each message waits for its turn on the gateway's timeline,
// then goes out as it came, straight from the buffers gRPC received it in. One message is held at
// a time.
class LanBlobStream final : public http::BodySource {
 public:
  LanBlobStream(ContentReadStream stream, std::uint32_t cap_mib,
                std::shared_ptr<PacingTimeline> timeline)
      : stream_(std::move(stream)), cap_mib_(cap_mib), timeline_(std::move(timeline)) {}

  asio::awaitable<std::expected<std::optional<http::BodyChunk>, std::string>> next() override {
    // The pieces lie in message_'s buffers, so the message is replaced only when next() is called
    // after its last piece was handed out.
    if (next_piece_ >= message_.data.size()) {
      message_.data.clear();
      next_piece_ = 0;
      for (;;) {
        auto reading = stream_.next();
        auto message = co_await std::move(reading);
        if (!message) co_return std::unexpected("containerd: " + message.error().text());
        if (!*message) co_return std::nullopt;
        if ((*message)->size() == 0) continue;  // nothing to pace or send
        message_ = std::move(**message);
        break;
      }
      // The turn is taken once for the whole message, before its first piece. At a cap of 1 MiB/s
      // with an idle timeline and a free gate, a 3 MiB message in three pieces waits 3 seconds,
      // and then all three go out without further waiting.
      auto pacing = pace_peer_chunk(message_.size(), cap_mib_, timeline_);
      co_await std::move(pacing);
    }
    const auto view = message_.data[next_piece_++];
    co_return http::BodyChunk{{view.data(), view.size()}, std::nullopt};
  }

  // True only while pieces of an already paced message are left; those need neither containerd nor
  // the timeline. At the end of a message next() may have to wait for both.
  bool ready() const override { return next_piece_ < message_.data.size(); }

 private:
  ContentReadStream stream_;
  std::uint32_t cap_mib_;
  std::shared_ptr<PacingTimeline> timeline_;
  ContentReadMessage message_;
  std::size_t next_piece_ = 0;
};

// A blob body from containerd's store file: pieces of the file (read on a runtime thread when
// they are in the page cache, else within the gateway's share of the blocking pool), each waiting
// for its turn on the gateway's timeline as the API's messages do.
class LanBlobFileStream final : public http::BodySource {
 public:
  LanBlobFileStream(StoreFile file, std::uint64_t size, std::uint32_t cap_mib,
                    std::shared_ptr<PacingTimeline> timeline)
      : pieces_(std::move(file.fd), file.local, async::shares::data_gateway()),
        remaining_(size),
        cap_mib_(cap_mib),
        timeline_(std::move(timeline)) {}

  asio::awaitable<std::expected<std::optional<http::BodyChunk>, std::string>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    // A blob of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB, each with its own turn on the
    // timeline.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPeerChunkBytes));
    auto pacing = pace_peer_chunk(n, cap_mib_, timeline_);
    co_await std::move(pacing);
    // A store file that ends early fails as the server sends it: the body ends short.
    http::FileRange piece = pieces_.piece(offset_, n);
    // Both move by the same amount, so offset_ plus remaining_ stays equal to the blob's size and
    // the last piece ends exactly there.
    offset_ += n;
    remaining_ -= n;
    co_return http::BodyChunk{{}, std::move(piece)};
  }

 private:
  FilePieces pieces_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_;
  std::uint32_t cap_mib_;
  std::shared_ptr<PacingTimeline> timeline_;
};

// Asks containerd for the blob's size, which is all that HEAD needs, then opens the store file or
// starts the API read and picks the matching stream. The source is opened before the response is
// returned, so a failure there can still become a 404 and not a broken body.
asio::awaitable<http::Response> serve_blob(std::string digest, bool head,
                                           std::shared_ptr<GatewayContext> context) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  if (digest.size() != 71 || !is_sha256_digest(digest)) {
    co_return refusal(GatewayError::NotFound{});
  }
  auto connecting = registry_channel();
  auto channel = co_await std::move(connecting);
  if (!channel) co_return refusal(GatewayError::NotFound{});
  content::InfoRequest request;
  request.set_digest(digest);
  auto calling =
      call_containerd<content::InfoResponse>(*channel, std::string(kContentInfoMethod), request);
  auto info = co_await std::move(calling);
  if (!info || !info->has_info()) co_return refusal(GatewayError::NotFound{});
  // A negative size counts as 0, so that neither content-length nor the unsigned conversions below
  // turn into nonsense.
  const std::int64_t size = std::max<std::int64_t>(info->info().size(), 0);
  auto response = ok_response({{"content-length", std::to_string(size)},
                               {"content-type", std::string(kBlobMediaType)},
                               {"docker-content-digest", digest}});
  // HEAD reads no content.
  if (head) co_return response;

  auto opening = open_store_file(*channel, digest, static_cast<std::uint64_t>(size));
  auto file = co_await std::move(opening);
  std::optional<ContentReadStream> stream;
  if (!file) {
    // The last use of both the channel and the digest, which is why they can be moved here;
    // open_store_file above got a reference and a copy.
    auto starting = read_content(std::move(*channel), std::move(digest));
    auto started = co_await std::move(starting);
    if (!started) co_return refusal(GatewayError::NotFound{});
    stream = std::move(*started);
  }
  auto reading_manifest = async::blocking(
      async::shares::data_gateway(), [path = context->manifest_path]() -> std::uint32_t {
        // Read anew for each blob, so a changed cap applies from the next request on. An
        // unreadable manifest gives 0, which pace_peer_chunk takes as no cap, leaving the pace to
        // the traffic gate.
        auto manifest = deserialize_manifest(path);
        return manifest ? manifest->peer_serve.aggregate_mibps : 0;
      });
  const std::uint32_t cap_mib = co_await std::move(reading_manifest);
  // Exactly one source exists at this point: stream was filled if and only if file is empty. Both
  // kinds of body get the context's one timeline, so the cap bounds the sum of the parallel blob
  // bodies and not each one separately.
  if (file) {
    response.stream = std::make_shared<LanBlobFileStream>(
        std::move(*file), static_cast<std::uint64_t>(size), cap_mib, context->pacing);
  } else {
    response.stream = std::make_shared<LanBlobStream>(std::move(*stream), cap_mib, context->pacing);
  }
  co_return response;
}

}  // namespace

bool lan_registry_enabled() { return registry_enabled.load(); }
void set_lan_registry_enabled(bool enabled) { registry_enabled.store(enabled); }

// The repository name travels as hex after the prefix: "zorv/6162" decodes to "ab". None is
// returned for a missing prefix, no digits, an odd count, too many digits or a character that is
// not hex.
std::optional<std::string> decode_lan_repository_name(std::string_view name) {
  if (!name.starts_with(kLanNamePrefix)) return std::nullopt;
  const std::string_view hex = name.substr(kLanNamePrefix.size());
  if (hex.empty() || hex.size() > kLanNameMaxHexDigits || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  // The name ends up in a protobuf string field of the image lookup, and such fields must hold
  // UTF-8.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Decodes groups of four characters into up to three bytes and accepts only the canonical form:
// full groups, padding at the very end and no whitespace. Empty text gives an empty string, not
// none.
std::optional<std::string> decode_strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // "=" counts as padding only in the third or fourth place of the last group. Anywhere else
      // it falls through to base64_value and is refused there.
      if (c == '=' && last && j >= 2) {
        ++padding;
        v[j] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // "YWI=" gives the values 24, 22, 8 and 0, which join to 0x616200 and yield "ab". "YWJ=" would
    // yield the same two bytes but joins to 0x616240, so the check below refuses it and each byte
    // string keeps a single spelling.
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // The bits that padding leaves unused must be zero.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// Takes the password out of a Basic authorization value whose user is kRegistryUser. The split is
// at the first colon, so the password may itself contain colons; an empty one is refused before
// anybody tries to verify it.
std::optional<std::string> registry_basic_password(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  auto decoded = decode_strict_base64(authorization.substr(kScheme.size()));
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  if (std::string_view(*decoded).substr(0, colon) != kRegistryUser) return std::nullopt;
  std::string password = decoded->substr(colon + 1);
  if (password.empty()) return std::nullopt;
  return password;
}

// Splits at the first marker found: "/v2/zorv/6162/manifests/latest" gives the name "zorv/6162"
// and the reference "latest". The name may contain slashes, which is why the marker is searched
// for instead of counting segments. Manifests are tried first, so a path holding both markers is a
// manifest path.
std::optional<RegistryPath> parse_registry_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v2/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  for (const auto& [marker, kind] :
       {std::pair{std::string_view("/manifests/"), RegistryPath::Kind::kManifest},
        std::pair{std::string_view("/blobs/"), RegistryPath::Kind::kBlob}}) {
    const auto at = rest.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view name = rest.substr(0, at);
    const std::string_view reference = rest.substr(at + marker.size());
    if (name.empty() || reference.empty()) return std::nullopt;
    return RegistryPath{kind, std::string(name), std::string(reference)};
  }
  return std::nullopt;
}

// The algorithm name must be in lower case, while the hex digits pass in either case.
bool is_sha256_digest(std::string_view text) {
  constexpr std::string_view kAlgorithm = "sha256:";
  if (!text.starts_with(kAlgorithm) || text.size() != kAlgorithm.size() + 64) return false;
  return std::ranges::all_of(text.substr(kAlgorithm.size()),
                             [](char c) { return hex_value(c) >= 0; });
}

// Only the top-level member counts, not the types of the config or layers nested below it. Text
// that is not a JSON object, or has no string there, gets the default type, so there is no failure
// to handle. The value comes back unescaped, and the caller must check it before using it as a
// header.
std::string manifest_media_type(std::string_view manifest) {
  auto parsed = json::parse(manifest, {.reject_duplicates = false});
  if (parsed && parsed->is_object()) {
    const auto* member = parsed->as_object().if_contains("mediaType");
    if (member != nullptr && member->is_string()) return std::string(member->as_string());
  }
  return std::string(kDefaultManifestMediaType);
}

// Needs nothing but the method, so it can run before the rest of the request is looked at. The
// switch comes first: while the registry is off, even a POST gets 404 and not 405. None means go
// on.
std::optional<http::Response> lan_registry_early_refusal(std::string_view method) {
  if (!lan_registry_enabled()) return refusal(GatewayError::NotFound{});
  if (method != "GET" && method != "HEAD") return refusal(GatewayError::MethodNotAllowed{});
  return std::nullopt;
}

// The Basic password is itself a transfer grant, verified with the data token, this node's id and
// the current time. Its kind must be the registry's, so a grant for model files does not pass, and
// it must name the worker the connection belongs to. Without a known peer worker id the answer is
// false even for a valid grant.
bool lan_registry_authenticated(const http::Request& request,
                                const std::optional<std::string>& peer_worker_id,
                                const GatewayContext& context) {
  const auto header = http::find_header(request.headers, "authorization");
  if (!header || !visible_ascii(*header)) return false;
  const auto password = registry_basic_password(*header);
  if (!password) return false;
  const auto key = context.data_token->load();
  const auto source = context.source_node_id->load();
  const auto grant = verify_transfer_grant(*password, *key, *source, now_unix_millis());
  if (!grant || grant->kind != kRegistryGrantKind) return false;
  return peer_worker_id.has_value() && grant->dest_node_id == *peer_worker_id;
}

asio::awaitable<http::Response> serve_lan_registry_request(
    http::Request request, std::optional<std::string> peer_worker_id,
    std::shared_ptr<GatewayContext> context) {
  if (auto early = lan_registry_early_refusal(request.method)) co_return std::move(*early);
  const bool head = request.method == "HEAD";
  // Comes before the path is parsed, so a caller without a valid grant gets the same answer for
  // every path and cannot tell which names exist.
  if (!lan_registry_authenticated(request, peer_worker_id, *context)) {
    co_return refusal(GatewayError::RegistryAuthRequired{});
  }
  const std::string path = request_path(request.target);
  // The registry protocol's version check, which clients use to find out whether the registry is
  // there and accepts their credentials.
  if (path == "/v2/") co_return ok_response({{"docker-distribution-api-version", "registry/2.0"}});
  auto parsed = parse_registry_path(path);
  if (!parsed) co_return refusal(GatewayError::NotFound{});
  // The name must decode for blobs too, although serve_blob is given only the digest.
  auto repository = decode_lan_repository_name(parsed->name);
  if (!repository) co_return refusal(GatewayError::NotFound{});
  if (parsed->kind == RegistryPath::Kind::kManifest) {
    auto serving = serve_manifest(std::move(*repository), std::move(parsed->reference), head);
    co_return co_await std::move(serving);
  }
  auto serving = serve_blob(std::move(parsed->reference), head, std::move(context));
  co_return co_await std::move(serving);
}

}  // namespace zorv::gateway
