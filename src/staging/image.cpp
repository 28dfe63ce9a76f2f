/*
 * Makes an engine image available in the local Docker daemon and returns the name or id to use for
 * it. Sources are tried in order: the image under its own name, the id remembered from an earlier
 * LAN pull, the LAN registry if one was given, then the upstream registry. A LAN pull first
 * installs the worker's TLS files for that registry, and afterwards retags the image under its
 * canonical name and records its id in an alias file. Files are written to a temporary name and
 * renamed into place, so readers see whole files only.
 */
#include "staging/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/config.h"
#include "core/worker_state.h"
#include "docker/client.h"
#include "docker/image_reference.h"
#include "engine/image_use.h"
#include "engine/images_event.h"
#include "staging/peer_grant.h"
#include "trust/identity.h"

namespace zorv::staging {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

json::Result<LanRegistrySource> read_lan_registry_source(const boost::json::value& v,
                                                         const json::Context& ctx) {
  return json::read<LanRegistrySource>(v, ctx);
}

// ---- names ----

stdfs::path image_alias_path(const stdfs::path& base, std::string_view image) {
  // Hashing gives a fixed-length file name without the slashes and colons of a reference. The
  // reader still compares the stored reference with the one asked for.
  const auto digest = crypto::sha256(image);
  return base / "image-aliases" / (crypto::hex(digest) + ".json");
}

std::pair<std::string, std::string> image_pull_reference(std::string_view image) {
  auto parsed = docker::parse_image_reference(image);
  // A digest stays attached to the repository and the tag is left empty: repository "r" with
  // reference "sha256:ab" gives {"r@sha256:ab", ""}, while tag "1.2" gives {"r", "1.2"}.
  if (parsed.by_digest) return {parsed.repository + "@" + parsed.reference, std::string()};
  return {std::move(parsed.repository), std::move(parsed.reference)};
}

std::string lan_registry_address(std::string_view host, std::uint16_t port) {
  // A bare IPv6 address needs brackets, or its last group could not be told from the port:
  // "fe80::1" with port 5000 becomes "[fe80::1]:5000". A host that already starts with a bracket
  // is left alone.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::optional<std::string> lan_repository(std::string_view qualified_repository) {
  // Hex folds the whole qualified name, slashes, dots and port colon included, into one path
  // component of plain characters: "a/b" becomes "zorv/612f62". Each byte takes two characters, so
  // a name of n bytes needs 5 + 2n, and that total is what the limit applies to.
  std::string out = "zorv/" + crypto::hex(qualified_repository);
  if (out.size() > kMaxLanRepositoryLength) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> lan_image_reference(std::string_view address,
                                                            std::string_view image) {
  const auto parsed = docker::parse_image_reference(image);
  auto repository = lan_repository(parsed.repository);
  if (!repository) {
    return std::unexpected(
        std::string("image repository is too long for the LAN registry encoding"));
  }
  // Only the repository is encoded. The tag or digest is carried over unchanged, so the LAN
  // reference selects the same version as the original one.
  return fmt::format("{}/{}{}{}", address, *repository, parsed.by_digest ? "@" : ":",
                     parsed.reference);
}

std::pair<std::string, std::string> canonical_image_tag(std::string_view image) {
  auto parsed = docker::parse_image_reference(image);
  if (!parsed.by_digest) return {std::move(parsed.repository), std::move(parsed.reference)};
  // An image cannot be tagged with a digest, so a tag has to be found for it. The name is cut at
  // "@" first, because the digest has a colon of its own: "repo:1.2@sha256:ab" yields tag "1.2",
  // and "repo@sha256:ab" yields the fallback tag.
  const std::string_view name = image.substr(0, image.find('@'));
  if (const std::size_t colon = docker::tag_separator(name); colon != std::string_view::npos) {
    return {std::move(parsed.repository), std::string(name.substr(colon + 1))};
  }
  return {std::move(parsed.repository), std::string(kDigestFallbackTag)};
}

// ---- files ----

namespace {

// The largest alias file read back; a record is two short texts.
constexpr std::size_t kImageAliasReadCap = 64 * 1024;

// Both counters go into temporary file names next to the pid: the pid separates processes, the
// counter separates writers within one process.
std::atomic<std::uint64_t> registry_cert_counter{0};
std::atomic<std::uint64_t> image_alias_counter{0};

std::string image_errno_text(int err, const stdfs::path& path) {
  return fs::Error::from_errno(err, path.string()).message;
}

// The failure prefixes of writing a temporary file.
struct PublishSteps {
  std::string_view write;  // "write certs.d"
  std::string_view chmod;  // empty: no chmod
};

// Creates `tmp` exclusively with `mode` (0600 for secrets: never readable by others, not even
// before the content is written), writes `content`, flushes it and closes it. A leftover file of
// the same name (a dead process with the same pid) is replaced once. On a failure the temporary
// file is gone again.

std::expected<void, std::string> write_image_temp_file(const stdfs::path& tmp,
                                                       std::string_view content, mode_t mode,
                                                       const PublishSteps& steps) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  int raw = fs::open_retry(tmp.c_str(), flags, mode);
  // O_EXCL also reports EEXIST for a symbolic link under this name. The unlink then removes the
  // link itself, not the file it points to. A second EEXIST is returned as an error.
  if (raw < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    raw = fs::open_retry(tmp.c_str(), flags, mode);
  }
  if (raw < 0)
    return std::unexpected(fmt::format("{}: {}", steps.write, image_errno_text(errno, tmp)));
  fs::Fd fd(raw);
  // `err` is passed by value because closing and unlinking may overwrite errno before the message
  // is built.
  auto fail = [&](std::string_view step, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", step, image_errno_text(err, tmp)));
  };
  // The umask may have taken bits the owner needs; the mode is exact either way.
  if (!steps.chmod.empty() && ::fchmod(fd.get(), mode) != 0) return fail(steps.chmod, errno);
  if (int err = fs::write_all(fd.get(), content); err != 0) return fail(steps.write, err);
  // Flushed before the caller renames the file. Otherwise a crash could leave the final name
  // pointing at missing or partial content.
  if (::fsync(fd.get()) != 0) return fail(steps.write, errno);
  return {};
}

std::expected<void, std::string> publish_image_temp_file(const stdfs::path& tmp,
                                                         const stdfs::path& path,
                                                         std::string_view step) {
  // rename replaces an existing file in one step, but only within one filesystem, so both callers
  // create the temporary file in the target's own directory.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", step, image_errno_text(err, path)));
  }
  return {};
}

}  // namespace

std::optional<std::string> read_image_alias(const stdfs::path& path, std::string_view image) {
  auto text = fs::read_file(path, kImageAliasReadCap);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  auto alias = json::read<ImageAlias>(*doc);
  // A record for another reference or one without an id counts as no alias, just like an
  // unreadable or malformed file. The caller then goes on to pull the image.
  if (!alias || alias->canonical != image || alias->image_id.empty()) return std::nullopt;
  return std::move(alias->image_id);
}

std::expected<void, std::string> write_image_alias(const stdfs::path& path,
                                                   const ImageAlias& alias) {
  if (!path.has_parent_path()) return std::unexpected(std::string("alias path has no parent"));
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        fmt::format("create image alias dir: {}: {}", path.parent_path().string(), ec.message()));
  }
  boost::json::object record;
  record["canonical"] = alias.canonical;
  record["image_id"] = alias.image_id;
  const std::string text = json::to_compact(record);
  // Unique per writer: two pulls of one reference each publish a whole record, the later one
  // winning, and never a file the other is still writing.
  stdfs::path tmp = path;
  // The pid and counter take the place of ".json": "ab12.json" becomes "ab12.41.0.tmp" for pid 41
  // and counter 0.
  tmp.replace_extension(fmt::format("{}.{}.tmp", ::getpid(), image_alias_counter.fetch_add(1)));
  // The empty chmod step leaves 0644 subject to the umask, which is enough for a record that holds
  // no secret.
  if (auto written = write_image_temp_file(tmp, text, 0644, {"write image alias", {}}); !written) {
    return written;
  }
  return publish_image_temp_file(tmp, path, "publish image alias");
}

stdfs::path docker_certs_root() {
  constexpr std::string_view kDockerCertsDir = "/etc/docker/certs.d";
  if (auto dir = env_nonempty("ZORV_DOCKER_CERTS_DIR", kDockerCertsDir)) return *dir;
  return kDockerCertsDir;
}

std::expected<void, std::string> write_registry_cert_file(const stdfs::path& path,
                                                          std::string_view content,
                                                          bool private_key) {
  if (!path.has_parent_path() || !path.has_filename()) {
    return std::unexpected(std::string("certificate path has no parent"));
  }
  const stdfs::path dir = path.parent_path();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create certs.d: {}: {}", dir.string(), ec.message()));
  // For "client.key" this gives ".client.key.41.0.tmp". Docker picks up files in this directory by
  // their .crt, .cert and .key endings, so the unfinished file is not taken for a certificate or
  // key.
  const stdfs::path tmp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                            registry_cert_counter.fetch_add(1));
  const PublishSteps steps{"write certs.d", private_key ? "chmod client key" : ""};
  // The key is created as 0600 and then set to exactly that mode. The two certificates ask for
  // 0666 less the umask and get no chmod, since their step name is empty.
  if (auto written = write_image_temp_file(tmp, content, private_key ? 0600 : 0666, steps);
      !written) {
    return written;
  }
  return publish_image_temp_file(tmp, path, "publish certs.d");
}

// ---- progress ----

std::string image_pull_progress_text(const docker::PullRecord& record) {
  std::string out;
  // Absent and empty parts are skipped along with their separator, so a record with only a status
  // and an id gives "status · id". With no part at all a fixed text is used, so the message is
  // never blank.
  for (const auto* part : {&record.status, &record.id, &record.progress}) {
    if (!part->has_value() || (*part)->empty()) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += **part;
  }
  if (out.empty()) return "pulling image layers";
  return out;
}

void report_pull_progress(const ActivityRecord& record, std::string text) {
  {
    auto& cell = *record.progress_;
    std::lock_guard lock(cell.mutex);
    const auto now = time::Clock::now();
    // At most one message per second goes out. Those in between are dropped, not queued, so the
    // last record of a pull may never be shown.
    if (now - cell.last_emission < std::chrono::seconds(1)) return;
    cell.last_emission = now;
  }
  // Sent after the lock is released, so other threads reporting on this record do not wait for the
  // send.
  send_activity_progress(record, std::move(text), std::nullopt, std::nullopt);
}

std::string docker_registry_credentials(std::string_view grant) {
  return docker::registry_auth_header("registry", grant);
}

// ---- staging ----

namespace {

// What the steps of one pull share. The coroutines below take it by reference, so it must outlive
// them: it lives in the frame of pull_engine_image_from_sources, which awaits each one before
// going on. `record` is set only when the caller named an operation.
struct ImagePullJob {
  ContextPtr ctx;
  docker::Client client;
  std::string image;
  std::optional<ActivityRecord> record;
  stdfs::path state_dir;
};

void announce_image_phase(const ImagePullJob& job, const std::string& text) {
  // With an activity record the text updates that activity. Without one, a standalone phase
  // message naming the image is sent instead.
  if (job.record) {
    import_activity_touch(*job.record, text);
  } else {
    send_staging_phase_activity(*job.ctx, "pulling_image", text, "", job.image, std::nullopt);
  }
}

// A failed pull: the text for the operator, and the daemon's own words for telling causes apart.
struct PullFailure {
  std::string text;
  std::string cause;
};

asio::awaitable<std::expected<void, PullFailure>> follow_pull(
    const ImagePullJob& job, std::pair<std::string, std::string> ref,
    std::optional<std::string> auth) {
  docker::PullOptions options;
  options.registry_auth = std::move(auth);
  if (job.record) {
    // The callback holds its own copy of the record, so it does not depend on `job`. Without a
    // record no callback is set and the pull runs without progress reports.
    options.on_progress = [record = *job.record](const docker::PullRecord& r) {
      report_pull_progress(record, image_pull_progress_text(r));
    };
  }
  auto pulling =
      job.client.pull_image(std::move(ref.first), std::move(ref.second), std::move(options));
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    co_return std::unexpected(PullFailure{pulled.error().message, pulled.error().detail});
  }
  co_return std::expected<void, PullFailure>{};
}

bool is_unauthorized(std::string_view e) {
  if (e.find("401") != std::string_view::npos) return true;
  return text::to_lower_ascii(e).find("unauthorized") != std::string::npos;
}

// The three TLS files of the registry at `address`, from the worker identity.
std::expected<void, std::string> write_registry_identity(const stdfs::path& dir) {
  auto identity = identity_store(identity_dir());
  if (!identity) return std::unexpected("load worker identity: " + identity.error().to_string());
  // `content` refers to strings inside `identity`, so this table must not outlive it.
  const struct {
    const char* name;
    const std::string& content;
    bool private_key;
  } files[] = {{"ca.crt", identity->ca_pem, false},
               {"client.cert", identity->cert_pem, false},
               {"client.key", identity->key_pem, true}};
  // Stops at the first failure. Files already published stay in place, and the next attempt writes
  // all three again.
  for (const auto& f : files) {
    if (auto written = write_registry_cert_file(dir / f.name, f.content, f.private_key); !written) {
      return written;
    }
  }
  return {};
}

asio::awaitable<std::expected<std::string, std::string>> lan_image_attempt(
    const ImagePullJob& job, const LanRegistrySource& source) {
  // The host becomes part of a directory name under the certificate root, so path separators and
  // NUL are refused before anything is written. The explicit length 3 is needed because the view
  // would otherwise end at the NUL and not search for it.
  if (source.host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    co_return std::unexpected(std::string("invalid registry host"));
  }
  const std::string address = lan_registry_address(source.host, source.port);
  auto lan_ref = lan_image_reference(address, job.image);
  if (!lan_ref) co_return std::unexpected(std::move(lan_ref.error()));

  // The files must be in place before the pull starts, because the Docker daemon looks up a
  // registry's certificates in the directory named after its host and port. The disk work runs
  // through async::blocking to keep it off the coroutine's thread.
  auto writing = async::blocking(
      [dir = docker_certs_root() / address] { return write_registry_identity(dir); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));

  auto first =
      follow_pull(job, image_pull_reference(*lan_ref), docker_registry_credentials(source.grant));
  auto pulled = co_await std::move(first);
  if (!pulled) {
    // Only the daemon's words are searched: the full text also holds the target, whose port or
    // tag may well contain "401".
    if (!is_unauthorized(pulled.error().cause)) {
      co_return std::unexpected(std::move(pulled.error().text));
    }
    // Reached only when the registry refused the grant. The old grant is exchanged for a fresh one
    // and the pull is repeated once; a second failure ends the LAN attempt whatever its cause.
    auto state = std::make_shared<PeerGrantState>(source.serving_node_id, "registry", std::nullopt,
                                                  std::nullopt, source.grant);
    auto refreshing = refresh_transfer_grant(job.ctx, state, source.grant);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto second =
        follow_pull(job, image_pull_reference(*lan_ref), docker_registry_credentials(*fresh));
    auto again = co_await std::move(second);
    if (!again) co_return std::unexpected(std::move(again.error().text));
  }

  // The id is read while the LAN reference still exists. It does not depend on any name, so it
  // remains usable after that reference is removed.
  auto inspecting = job.client.inspect_image(*lan_ref);
  auto inspected = co_await std::move(inspecting);
  if (!inspected)
    co_return std::unexpected("inspect pulled LAN image: " + inspected.error().message);
  if (inspected->id.empty()) {
    co_return std::unexpected(std::string("pulled LAN image has no immutable id"));
  }
  const std::string image_id = inspected->id;

  const auto [repository, tag] = canonical_image_tag(job.image);
  // The canonical tag has to exist before the LAN one is removed, since Docker deletes an image
  // when its last reference goes. The result of the removal is ignored: if it fails, the image
  // merely keeps an extra name.
  auto tagging = job.client.tag_image(*lan_ref, repository, tag);
  auto tagged = co_await std::move(tagging);
  if (!tagged) co_return std::unexpected("tag canonical image: " + tagged.error().message);
  auto removing = job.client.remove_image(*lan_ref);
  (void)co_await std::move(removing);

  auto persisting = async::blocking(
      [path = image_alias_path(job.state_dir, job.image), alias = ImageAlias{job.image, image_id}] {
        return write_image_alias(path, alias);
      });
  if (auto persisted = co_await std::move(persisting); !persisted) {
    // Only a warning, because the image is already pulled and tagged. Without the alias a later
    // call may have to pull it again.
    log::warn(kImageLogTarget, "could not persist LAN image alias",
              {{"image", job.image}, {"error", persisted.error()}});
  }
  co_return image_id;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> pull_engine_image_from_sources(
    ContextPtr ctx, std::string image, std::optional<LanRegistrySource> lan,
    std::optional<std::string> operation_id) {
  auto connected = docker::docker_connect();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  ImagePullJob job{ctx, std::move(*connected), image, std::nullopt,
                   worker_state_path(ctx->manifest_path).parent_path()};

  // Done before the first early return, so an image that is already present gets its marker
  // touched too.
  auto touching =
      async::blocking([dir = job.state_dir, image] { engine::touch_image_use_marker(dir, image); });
  co_await std::move(touching);

  {
    // Any inspection error, not only a missing image, moves on to the next source.
    auto inspecting = job.client.inspect_image(image);
    if (auto present = co_await std::move(inspecting)) co_return image;
  }
  {
    auto reading = async::blocking([path = image_alias_path(job.state_dir, image), image] {
      return read_image_alias(path, image);
    });
    if (auto aliased = co_await std::move(reading)) {
      // The image may have been removed since the alias was written, so the id counts only if the
      // daemon still knows it. A stale alias is ignored, and the next successful LAN pull
      // overwrites it.
      auto inspecting = job.client.inspect_image(*aliased);
      if (auto present = co_await std::move(inspecting)) co_return std::move(*aliased);
    }
  }

  // Started only once a pull is needed, so an image found locally creates no activity.
  if (operation_id) job.record = start_staging_activity(*ctx, *operation_id, "image", image);
  std::vector<std::string> failures;

  if (lan) {
    announce_image_phase(job, "pulling from LAN image registry");
    auto attempt = lan_image_attempt(job, *lan);
    auto from_lan = co_await std::move(attempt);
    if (from_lan) {
      // Both pull paths announce the changed image list before returning. The local hits above
      // changed nothing and skip this.
      auto event = send_images_event(ctx->events, ctx->worker_id, job.client);
      co_await std::move(event);
      co_return std::move(*from_lan);
    }
    // A LAN failure is not final. Its text is kept so that, if the upstream pull fails as well,
    // the error names both causes.
    failures.push_back("LAN registry: " + from_lan.error());
    log::warn(kImageLogTarget, "LAN image pull failed; falling back upstream",
              {{"image", image}, {"error", from_lan.error()}});
  }

  announce_image_phase(job, "pulling from registry");
  // No registry credentials are passed here; the LAN grant is used for the LAN registry only.
  auto upstream = follow_pull(job, image_pull_reference(image), std::nullopt);
  auto from_upstream = co_await std::move(upstream);
  if (from_upstream) {
    auto event = send_images_event(ctx->events, ctx->worker_id, job.client);
    co_await std::move(event);
    co_return image;
  }
  failures.push_back("upstream registry: " + from_upstream.error().text);

  // With both sources failed this reads "LAN registry: x; upstream registry: y". Without a LAN
  // source only the second part appears.
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  co_return std::unexpected(
      fmt::format("All engine image sources failed for {}: {}", image, joined));
}

}  // namespace zorv::staging
