#include "trust/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/async/registry.h"
#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/config.h"
#include "trust/csr.h"
#include "trust/tls.h"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogTarget = "gpu_zorvane_worker::connection";
constexpr const char* kCurrent = "current";
constexpr std::string_view kGenerationPrefix = "gen-";
constexpr const char* kLockFile = ".identity.lock";
// Read caps: far above what the formats need (identity.json holds six short strings; a PEM file a
// key or a chain of a few certificates), low enough that a runaway file fails at once.
constexpr std::size_t kIdentityMetaMaxBytes = 64 * 1024;
constexpr std::size_t kPemMaxBytes = 1024 * 1024;
constexpr std::array<const char*, 4> kIdentityFiles = {"identity.json", "key.pem", "cert.pem",
                                                       "ca.pem"};

std::function<void(int)>& step_hook() {
  static std::function<void(int)> hook;
  return hook;
}

void step_done(int step) {
  if (auto& hook = step_hook()) hook(step);
}

std::unexpected<StartupError> io_error(fs::Error error) {
  return std::unexpected(StartupError(StartupError::Io{std::move(error)}));
}

std::unexpected<StartupError> io_errno(int err, std::string what) {
  return io_error(fs::Error::from_errno(err, std::move(what)));
}

std::unexpected<StartupError> store_error(std::string text) {
  return std::unexpected(StartupError(StartupError::IdentityStore{std::move(text)}));
}

// A lower-case hyphenated UUID, as installation_id makes them.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "gen-<uuid>"; nothing else is ever read as, or removed as, a generation.
bool is_generation_name(std::string_view name) {
  return name.starts_with(kGenerationPrefix) && is_uuid(name.substr(kGenerationPrefix.size()));
}

// ".<name>.<uuid>.tmp": a link left by an interrupted place_link.
bool is_link_leftover(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(".") || !name.ends_with(kSuffix) || name.size() < 1 + 1 + 37 + 4) {
    return false;
  }
  std::string_view uuid = name.substr(name.size() - kSuffix.size() - 36, 36);
  std::string_view stem = name.substr(1, name.size() - kSuffix.size() - 36 - 2);
  if (name[name.size() - kSuffix.size() - 37] != '.' || !is_uuid(uuid)) return false;
  if (stem == kCurrent) return true;
  for (const char* file : kIdentityFiles) {
    if (stem == file) return true;
  }
  return false;
}

// Where the identity files are read from: the generation `current` names, or the directory
// itself for the earlier layout.
std::expected<stdfs::path, StartupError> resolve_base(const stdfs::path& dir) {
  stdfs::path link = dir / kCurrent;
  std::error_code ec;
  auto status = stdfs::symlink_status(link, ec);
  if (ec || status.type() == stdfs::file_type::not_found) {
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return dir;
    }
    return store_error(fmt::format("cannot inspect {}: {}", link.string(), ec.message()));
  }
  if (status.type() != stdfs::file_type::symlink) {
    return store_error(fmt::format("{} is not a link to an identity generation", link.string()));
  }
  auto target = stdfs::read_symlink(link, ec);
  if (ec) return store_error(fmt::format("cannot read link {}: {}", link.string(), ec.message()));
  if (!is_generation_name(target.string())) {
    return store_error(
        fmt::format("{} points to {}, not an identity generation", link.string(), target.string()));
  }
  return dir / target;
}

// Loads the four files from one place; `vanished` reports a file that disappeared, which a
// concurrent commit's clean-up can cause.
std::expected<WorkerIdentity, StartupError> load_from(const stdfs::path& base, bool& vanished) {
  vanished = false;
  stdfs::path meta_path = base / "identity.json";
  struct stat st {};
  if (::stat(meta_path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      vanished = true;
      return std::unexpected(StartupError(StartupError::NotEnrolled{}));
    }
    return store_error(
        fs::Error::from_errno(err, fmt::format("cannot inspect {}", meta_path.string()))
            .to_string());
  }
  auto meta_text = fs::read_file(meta_path, kIdentityMetaMaxBytes);
  if (!meta_text) {
    vanished = meta_text.error().not_found();
    return store_error(meta_text.error().to_string());
  }
  auto meta = read_identity_meta_json(*meta_text);
  if (!meta) return store_error("identity.json: " + meta.error().to_string());

  WorkerIdentity identity{std::move(*meta), {}, {}, {}};
  const std::pair<const char*, std::string*> files[] = {
      {"key.pem", &identity.key_pem},
      {"cert.pem", &identity.cert_pem},
      {"ca.pem", &identity.ca_pem},
  };
  for (const auto& [name, out] : files) {
    stdfs::path path = base / name;
    auto file = fs::read_regular_file(path, kPemMaxBytes);
    if (!file) {
      vanished = file.error().not_found();
      return store_error(fmt::format("{}: {}", name, file.error().to_string()));
    }
    if (out == &identity.key_pem) {
      if (auto checked = fs::check_secret_file(path, *file); !checked) {
        return store_error(fmt::format("{}: {}", name, checked.error().to_string()));
      }
    }
    if (auto bad = tls::pem_structure_error(file->bytes)) {
      return store_error(fmt::format("{}: {}: {}", name, path.string(), *bad));
    }
    *out = std::move(file->bytes);
  }
  // Their users report these with fixed texts that name no file; the log line does. Only PEM
  // text of the wrong kind is reported here (an RSA or EC key instead of PKCS#8).
  auto is_pem = [](std::string_view text) { return text.find("-----BEGIN ") != text.npos; };
  if (is_pem(identity.key_pem) && !tls::parse_pem_private_key(identity.key_pem)) {
    log::warn(kLogTarget, "key.pem holds no PKCS#8 private key",
              {{"path", (base / "key.pem").string()}});
  }
  if (is_pem(identity.cert_pem) && tls::parse_pem_certificates(identity.cert_pem).empty()) {
    log::warn(kLogTarget, "cert.pem holds no certificate",
              {{"path", (base / "cert.pem").string()}});
  }
  return identity;
}

// Serialises writers of the identity set: threads of this process through the mutex, other
// processes (the enroll subcommand) through the lock file.
class CommitLock {
 public:
  static std::expected<CommitLock, StartupError> take(const stdfs::path& dir) {
    static std::mutex mutex;
    std::unique_lock guard(mutex);
    auto fd = fs::open_private(dir / kLockFile,
                               {.flags = O_RDWR | O_CREAT, .create_mode = 0600, .mode = {}});
    if (!fd) return io_error(std::move(fd.error()));
    if (auto locked = fs::lock_exclusive(fd->get()); !locked) return io_error(locked.error());
    return CommitLock(std::move(guard), std::move(*fd));
  }

 private:
  CommitLock(std::unique_lock<std::mutex> guard, fs::Fd fd)
      : guard_(std::move(guard)), fd_(std::move(fd)) {}
  std::unique_lock<std::mutex> guard_;
  fs::Fd fd_;  // closing it releases the flock
};

std::expected<void, StartupError> create_identity_dir(const stdfs::path& dir) {
  if (dir.empty()) return {};  // the working directory
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return io_errno(ec.value(), fmt::format("cannot create directory {}", dir.string()));
  return {};
}

// Replaces `path` with a symbolic link to `target` in one rename.
std::expected<void, StartupError> place_link(const stdfs::path& path, const std::string& target,
                                             const std::string& unique) {
  stdfs::path temp =
      fs::parent_or_dot(path) / fmt::format(".{}.{}.tmp", path.filename().string(), unique);
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    return io_errno(errno, fmt::format("cannot create link {}", temp.string()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_errno(err, fmt::format("cannot rename {} to {}", temp.string(), path.string()));
  }
  return {};
}

bool links_to(const stdfs::path& path, const std::string& target) {
  std::error_code ec;
  auto current = stdfs::read_symlink(path, ec);
  return !ec && current == target;
}

// Writes `identity` as a new generation and publishes it; the caller holds the CommitLock.
std::expected<void, StartupError> commit_generation(const stdfs::path& dir,
                                                    const WorkerIdentity& identity) {
  auto unique = installation_id();
  if (!unique) return std::unexpected(std::move(unique.error()));
  std::string gen_name = std::string(kGenerationPrefix) + *unique;
  stdfs::path gen = dir / gen_name;
  if (::mkdir(gen.c_str(), 0700) != 0) {
    return io_errno(errno, fmt::format("cannot create directory {}", gen.string()));
  }
  // Until `current` names it, a generation that cannot be completed is nobody's: removed at once,
  // so that retries on a full disk do not pile them up.
  struct Unpublished {
    const stdfs::path& gen;
    bool published = false;
    ~Unpublished() {
      if (published) return;
      std::error_code ec;
      stdfs::remove_all(gen, ec);
    }
  } unpublished{gen};
  step_done(1);

  const std::pair<const char*, const std::string*> files[] = {
      {"key.pem", &identity.key_pem},
      {"cert.pem", &identity.cert_pem},
      {"ca.pem", &identity.ca_pem},
  };
  int step = 2;
  for (const auto& [name, text] : files) {
    if (auto w = write_secret_file_atomic(gen / name, *text); !w) return w;
    step_done(step++);
  }
  if (auto w =
          write_secret_file_atomic(gen / "identity.json", write_identity_meta_json(identity.meta));
      !w) {
    return w;
  }
  step_done(5);
  // The generation must be complete on disk before anything points at it (a file system
  // that cannot flush directories gets no better than its own guarantee).
  (void)fs::fsync_directory(gen);
  step_done(6);

  // The commit: `current` now names the new generation.
  if (auto linked = place_link(dir / kCurrent, gen_name, *unique); !linked) return linked;
  unpublished.published = true;
  step_done(7);
  (void)fs::fsync_directory(fs::parent_or_dot(dir / kCurrent));
  step_done(8);

  // The plain names follow `current`; a directory of the earlier layout is converted here.
  step = 9;
  for (const char* name : kIdentityFiles) {
    stdfs::path path = dir / name;
    std::string target = std::string(kCurrent) + "/" + name;
    if (!links_to(path, target)) {
      if (auto linked = place_link(path, target, *unique); !linked) {
        log::warn(kLogTarget, "cannot link identity file to the current generation",
                  {{"error", linked.error().to_string()}});
      }
    }
    step_done(step++);
  }
  (void)fs::fsync_directory(fs::parent_or_dot(dir / kCurrent));

  // Superseded generations and leftovers of interrupted commits.
  std::error_code ec;
  stdfs::directory_iterator it(dir.empty() ? stdfs::path(".") : dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool stale_generation = is_generation_name(name) && name != gen_name;
    bool stale_link = is_link_leftover(name) && it->is_symlink();
    if (!stale_generation && !stale_link) continue;
    std::error_code remove_ec;
    stdfs::remove_all(it->path(), remove_ec);
    if (remove_ec) {
      log::warn(kLogTarget, "cannot remove a superseded identity generation",
                {{"path", it->path().string()}, {"error", remove_ec.message()}});
    }
  }
  step_done(13);
  return {};
}

// ---- values in force from memory, not yet stored ----

struct UnstoredEntry {
  std::string dir;  // as unstored_key() gives it
  std::string file;
  std::string value;
  std::uint64_t since_unix_ms = 0;
  std::uint32_t attempts = 0;
  std::string error;
};

struct HeldCertificate {
  std::string dir;
  RenewedCertificate renewed;
};

struct Unstored {
  std::vector<UnstoredEntry> credentials;
  std::uint64_t generation = 0;
  std::vector<HeldCertificate> certificates;
};

async::Registry<Unstored>& unstored() {
  static auto* registry = new async::Registry<Unstored>();
  return *registry;
}

// One spelling per folder: "a/b", "a/b/" and "a/b/." are the same.
std::string unstored_key(const stdfs::path& dir) {
  std::string key = dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Writers of gateway credentials, the router's and the retry's, one at a time: a retry never
// writes over a newer value, and a value stored meanwhile is never put back into memory.
std::mutex& credential_store_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Wakes the retry task when credentials become unstored; the permit covers a task between waits.
async::Notify& unstored_signal() {
  static auto* signal = new async::Notify();
  return *signal;
}

void remember_unstored(const stdfs::path& dir, std::string_view file, const std::string& value,
                       const std::string& error) {
  unstored().update([&](Unstored& u) {
    const std::string key = unstored_key(dir);
    auto it = std::find_if(u.credentials.begin(), u.credentials.end(),
                           [&](const UnstoredEntry& e) { return e.dir == key && e.file == file; });
    if (it == u.credentials.end()) {
      u.credentials.push_back(
          UnstoredEntry{key, std::string(file), value, time::unix_ms(), 1, error});
    } else {
      // A newer value replaces the one waiting; its attempts count afresh.
      it->value = value;
      it->since_unix_ms = time::unix_ms();
      it->attempts = 1;
      it->error = error;
    }
    ++u.generation;
  });
}

void forget_unstored(const stdfs::path& dir, std::string_view file) {
  unstored().update([&](Unstored& u) {
    const std::string key = unstored_key(dir);
    if (std::erase_if(u.credentials, [&](const UnstoredEntry& e) {
          return e.dir == key && e.file == file;
        }) != 0) {
      ++u.generation;
    }
  });
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// What identity_store reads from disk.
std::expected<WorkerIdentity, StartupError> load_stored_identity(const stdfs::path& dir) {
  // Something else in the folder's place would read as "not enrolled" and go unnoticed.
  std::error_code type_ec;
  const auto type = stdfs::status(dir.empty() ? stdfs::path(".") : dir, type_ec).type();
  if (type != stdfs::file_type::directory && type != stdfs::file_type::not_found && !type_ec) {
    const char* what = type == stdfs::file_type::regular  ? "a regular file"
                       : type == stdfs::file_type::fifo   ? "a FIFO"
                       : type == stdfs::file_type::socket ? "a socket"
                       : type == stdfs::file_type::block || type == stdfs::file_type::character
                           ? "a device"
                           : "not a folder";
    return store_error(fmt::format("{} is {}, not the identity folder", dir.string(), what));
  }
  // A commit may remove the generation between resolving `current` and reading it; then the
  // link has moved on and the read is repeated. Each repetition needs another commit, so this
  // ends as soon as writers pause.
  for (;;) {
    auto base = resolve_base(dir);
    if (!base) return std::unexpected(std::move(base.error()));
    bool vanished = false;
    auto identity = load_from(*base, vanished);
    if (identity || !vanished || *base == dir) return identity;
    auto again = resolve_base(dir);
    if (!again || *again == *base) return identity;
  }
}

}  // namespace

stdfs::path identity_dir() {
  const stdfs::path fallback = env::fixed_path("/etc/gpu-zorvane/identity");
  if (auto value = env_text("ZORV_IDENTITY_DIR", fallback.string())) return stdfs::path(*value);
  return fallback;
}

std::expected<WorkerIdentity, StartupError> identity_store(const stdfs::path& dir) {
  auto identity = load_stored_identity(dir);
  if (!identity) return identity;
  if (auto held = held_renewed_certificate(dir); held && held->key_pem == identity->key_pem) {
    identity->cert_pem = std::move(held->cert_pem);
    identity->meta.not_after = std::move(held->not_after);
  }
  return identity;
}

std::expected<void, StartupError> persist_identity_files(
    const stdfs::path& dir, const IdentityFields& fields, std::string_view controller_host,
    std::uint16_t controller_port, std::string_view key_pem, std::string_view cert_pem,
    std::string_view ca_pem) {
  WorkerIdentity identity{
      IdentityMeta{fields.worker_id, fields.org_id, fields.role, fields.not_after, fields.spki_pin,
                   fmt::format("wss://{}:{}/ws/worker", controller_host, controller_port)},
      std::string(key_pem), std::string(cert_pem), std::string(ca_pem)};
  if (auto created = create_identity_dir(dir); !created) return created;
  if (!dir.empty()) (void)::chmod(dir.c_str(), 0700);
  auto lock = CommitLock::take(dir.empty() ? stdfs::path(".") : dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto committed = commit_generation(dir, identity);
  // A renewed certificate waiting to be stored belongs to the identity just replaced.
  if (committed) drop_renewed_certificate(dir);
  return committed;
}

std::expected<void, StartupError> persist_renewed_certificate(const stdfs::path& dir,
                                                              std::string_view cert_pem,
                                                              std::string_view not_after) {
  auto lock = CommitLock::take(dir.empty() ? stdfs::path(".") : dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto identity = load_stored_identity(dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!certificate_matches_key(cert_pem, identity->key_pem)) {
    return store_error(
        "renewed certificate does not carry the stored key (the identity was replaced)");
  }
  identity->cert_pem = std::string(cert_pem);
  identity->meta.not_after = std::string(not_after);
  return commit_generation(dir, *identity);
}

std::string write_identity_meta_json(const IdentityMeta& meta) {
  return json::to_pretty(json::to_value(meta));
}

json::Result<IdentityMeta> read_identity_meta_json(std::string_view text) {
  return json::parse_as<IdentityMeta>(text);
}

std::expected<void, StartupError> write_secret_file_atomic(const stdfs::path& path,
                                                           std::string_view bytes) {
  auto written = fs::write_durably(
      path, bytes, {.mode = 0600, .create_parents = false, .directory_sync_required = false});
  if (!written) return io_error(std::move(written.error()));
  return {};
}

std::expected<std::string, StartupError> installation_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::random_bytes(bytes)) {
    return std::unexpected(
        StartupError(StartupError::CertificateGeneration{"could not generate installation UUID"}));
  }
  return crypto::format_uuid_v4(bytes);
}

std::optional<std::string> data_gateway_key_path(const stdfs::path& dir) {
  stdfs::path path = dir / "data_gateway_key.pem";
  auto file = fs::read_regular_file(path, kPemMaxBytes);
  if (!file) {
    // A missing file or directory is the normal "no key yet".
    if (!file.error().not_found() && file.error().code != std::errc::not_a_directory) {
      log::warn(kLogTarget, "cannot read the data-gateway key",
                {{"path", path.string()}, {"error", file.error().to_string()}});
    }
    return std::nullopt;
  }
  if (auto checked = fs::check_secret_file(path, *file); !checked) {
    log::error(kLogTarget, "data-gateway key refused",
               {{"path", path.string()}, {"error", checked.error().to_string()}});
    return std::nullopt;
  }
  std::string& text = file->bytes;
  if (!text::is_valid_utf8(text) || text::trim(text).empty()) return std::nullopt;
  return std::move(text);
}

void persist_gateway_credentials(const stdfs::path& dir, const GatewayCredentials& credentials) {
  struct Group {
    std::vector<std::pair<const char*, const std::string*>> files;
    const char* stored_message;  // null: none
    const char* failed_message;
    bool transfer;  // wakes the model-transfer reload, else the data gateway's
  };
  std::vector<Group> groups;
  if (credentials.data_gateway_cert && credentials.data_token) {
    groups.push_back({{{"data_gateway_cert.pem", &*credentials.data_gateway_cert},
                       {"data_token", &*credentials.data_token}},
                      "data-gateway credentials updated",
                      "failed to persist data-gateway credentials",
                      false});
  }
  if (credentials.metrics_scrape_token) {
    groups.push_back({{{"metrics_scrape_token", &*credentials.metrics_scrape_token}},
                      nullptr,
                      "failed to persist metrics-scrape token",
                      false});
  }
  if (credentials.model_transfer_token) {
    groups.push_back({{{"model_transfer_token", &*credentials.model_transfer_token}},
                      "model-transfer credentials updated",
                      "failed to persist model-transfer credentials",
                      true});
  }

  bool gateway_changed = false;
  bool transfer_changed = false;
  std::vector<std::string> unstored_files;
  std::string unstored_error;
  {
    std::lock_guard serial(credential_store_mutex());
    for (const Group& group : groups) {
      std::expected<void, StartupError> written = create_identity_dir(dir);
      for (const auto& [name, value] : group.files) {
        if (written) written = write_secret_file_atomic(dir / name, *value);
      }
      if (written) {
        for (const auto& [name, value] : group.files) forget_unstored(dir, name);
        if (group.stored_message) log::info(kLogTarget, group.stored_message);
      } else {
        const std::string error = written.error().to_string();
        log::error(kLogTarget, group.failed_message, {{"error", error}});
        // What the controller sent is in force all the same: from memory until a retry stores
        // it (a file of the group that was written is rewritten with the same text).
        for (const auto& [name, value] : group.files) {
          remember_unstored(dir, name, *value, error);
          unstored_files.emplace_back(name);
        }
        unstored_error = error;
      }
      (group.transfer ? transfer_changed : gateway_changed) = true;
    }
  }
  if (!unstored_files.empty()) {
    log::warn(kLogTarget, "credentials not stored; in force from memory, retrying the write",
              {{"files", join_names(unstored_files)},
               {"error", unstored_error},
               {"retry_in_secs", static_cast<std::uint64_t>(store_retry_delay(1).count())}});
    unstored_signal().notify_one();
  }

  auto wake = [](async::Notify& signal) {
    signal.notify_waiters();
    signal.notify_one();  // kept for a reloader that is between two waits
  };
  if (gateway_changed) wake(data_gateway_reload_signal());
  if (transfer_changed) wake(model_transfer_reload_signal());
}

std::chrono::seconds store_retry_delay(std::uint32_t attempt) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 6);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << doublings, 60));
}

std::optional<std::string> unstored_credential(const stdfs::path& dir, std::string_view file) {
  return unstored().update([&](const Unstored& u) -> std::optional<std::string> {
    const std::string key = unstored_key(dir);
    for (const auto& e : u.credentials) {
      if (e.dir == key && e.file == file) return e.value;
    }
    return std::nullopt;
  });
}

std::uint64_t unstored_credentials_generation() {
  return unstored().update([](const Unstored& u) { return u.generation; });
}

std::vector<UnstoredCredential> unstored_credentials(const stdfs::path& dir) {
  return unstored().update([&](const Unstored& u) {
    const std::string key = unstored_key(dir);
    std::vector<UnstoredCredential> out;
    for (const auto& e : u.credentials) {
      if (e.dir == key) out.push_back({e.file, e.since_unix_ms, e.attempts, e.error});
    }
    return out;
  });
}

bool store_unstored_credentials(const stdfs::path& dir) {
  std::lock_guard serial(credential_store_mutex());
  const std::string key = unstored_key(dir);
  const auto waiting = unstored().update([&](const Unstored& u) {
    std::vector<UnstoredEntry> mine;
    for (const auto& e : u.credentials) {
      if (e.dir == key) mine.push_back(e);
    }
    return mine;
  });
  std::vector<std::string> stored;
  std::uint32_t attempts = 0;
  bool all = true;
  for (const auto& entry : waiting) {
    std::expected<void, StartupError> written = create_identity_dir(dir);
    if (written) written = write_secret_file_atomic(dir / entry.file, entry.value);
    if (written) {
      forget_unstored(dir, entry.file);
      stored.push_back(entry.file);
      attempts = std::max(attempts, entry.attempts + 1);
      continue;
    }
    all = false;
    const std::string error = written.error().to_string();
    unstored().update([&](Unstored& u) {
      for (auto& e : u.credentials) {
        if (e.dir == key && e.file == entry.file) {
          if (e.attempts < std::numeric_limits<std::uint32_t>::max()) ++e.attempts;
          e.error = error;
        }
      }
    });
    log::debug(kLogTarget, "credential still not stored", {{"file", entry.file}, {"error", error}});
  }
  if (!stored.empty()) {
    log::info(kLogTarget, "credentials in force from memory are now stored",
              {{"files", join_names(stored)}, {"attempts", static_cast<std::uint64_t>(attempts)}});
  }
  return all;
}

boost::asio::awaitable<void> retry_unstored_credentials(stdfs::path dir) {
  std::uint32_t attempt = 0;
  for (;;) {
    if (unstored_credentials(dir).empty()) {
      attempt = 0;
      auto woken = unstored_signal().notified();
      co_await std::move(woken);
      continue;
    }
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    auto waiting = time::sleep_for(store_retry_delay(attempt));
    co_await std::move(waiting);
    auto storing = async::blocking([dir] { return store_unstored_credentials(dir); });
    co_await std::move(storing);
  }
}

void hold_renewed_certificate(const stdfs::path& dir, RenewedCertificate renewed) {
  unstored().update([&](Unstored& u) {
    const std::string key = unstored_key(dir);
    std::erase_if(u.certificates, [&](const HeldCertificate& h) { return h.dir == key; });
    u.certificates.push_back({key, std::move(renewed)});
  });
}

void drop_renewed_certificate(const stdfs::path& dir) {
  unstored().update([&](Unstored& u) {
    const std::string key = unstored_key(dir);
    std::erase_if(u.certificates, [&](const HeldCertificate& h) { return h.dir == key; });
  });
}

std::optional<RenewedCertificate> held_renewed_certificate(const stdfs::path& dir) {
  return unstored().update([&](const Unstored& u) -> std::optional<RenewedCertificate> {
    const std::string key = unstored_key(dir);
    for (const auto& h : u.certificates) {
      if (h.dir == key) return h.renewed;
    }
    return std::nullopt;
  });
}

// Never destroyed: a reload task parked on a signal when the process exits holds work on a
// runtime that is gone by the time static destructors would run.
async::Notify& data_gateway_reload_signal() {
  static auto* signal = new async::Notify();
  return *signal;
}

async::Notify& model_transfer_reload_signal() {
  static auto* signal = new async::Notify();
  return *signal;
}

namespace identity_testing {
void set_commit_step_hook(std::function<void(int step)> hook) { step_hook() = std::move(hook); }
}  // namespace identity_testing

}  // namespace zorv
