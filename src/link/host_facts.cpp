/*
 * Gathers host facts from the environment, procfs and compile-time macros, keeps a persistent
 * installation id, and trims labels to size. host_identity_facts combines the single lookups and
 * cuts each text to its limit. read_machine_id_at returns the id already on disk or creates one:
 * it writes and syncs a private temp file, then hard-links it to the final name, so readers find
 * either no file or a complete one. An existing file with bad content is an error and is not
 * replaced.
 */
#include "link/host_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/async/registry.h"
#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "core/config.h"
#include "trust/identity.h"

namespace zorv {

namespace stdfs = std::filesystem;

std::string host_name(const stdfs::path& hostname_file) {
  // Turns unset and whitespace-only values into none, so the search moves on to the next source.
  auto usable = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    auto trimmed = text::trim(*v);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  if (auto v = usable(env_text("HOST_HOSTNAME", "the host name file"))) return *v;
  if (auto v = usable(read_procfs_text(hostname_file))) return *v;
  if (auto v = usable(env_text("HOSTNAME", "\"unknown\""))) return *v;
  return "unknown";
}

std::string host_os(const stdfs::path& osrelease_file) {
  // The trailing space separates the release, so "6.8.0\n" gives "Linux 6.8.0"; with no release
  // the final trim removes it and leaves "Linux".
  std::string os = "Linux ";
  if (auto release = read_procfs_text(osrelease_file)) os += text::trim(*release);
  return std::string(text::trim(os));
}

// Chosen by the preprocessor, so a 32-bit build reports "x86" even when it runs on a 64-bit
// kernel.
std::string_view host_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

HostFacts host_identity_facts(std::optional<std::string> gpu_vendor,
                              std::optional<std::string> gpu_driver,
                              const HostFactSources& sources) {
  HostFacts facts;
  facts.hostname = text::cut_utf16(host_name(sources.hostname), kHostFactLimit);
  facts.os = text::cut_utf16(host_os(sources.osrelease), kHostFactLimit);
  facts.arch = text::cut_utf16(host_arch(), kHostFactLimit);
  // Read before the CPU description, which takes the logical count as an input.
  facts.cpu_cores_logical = logical_cpu_count();
  const HostCpuDescription cpu = host_cpu_description(facts.cpu_cores_logical, sources.cpuinfo);
  facts.cpu_model = text::cut_utf16(cpu.model.value_or(""), kHostFactLimit);
  facts.cpu_cores_physical = cpu.physical_cores;
  const HostMeminfo mem = read_host_meminfo(sources.meminfo);
  facts.ram_total_gb = mem.total_gb;
  facts.ram_used_gb = mem.used_gb;
  facts.ram_free_gb = mem.free_gb;
  // A vendor without a driver version is dropped here, which keeps the rule stated on HostFacts.
  if (gpu_driver) {
    facts.gpu_driver = text::cut_utf16(*gpu_driver, kHostFactLimit);
    if (gpu_vendor) facts.gpu_vendor = text::cut_utf16(*gpu_vendor, kHostFactLimit);
  }
  return facts;
}

// ---- installation id ----

namespace {

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
async::Registry<std::function<void()>>& before_publish_hook() {
  static auto* hook = new async::Registry<std::function<void()>>();
  return *hook;
}

StartupError io_error(int err, std::string what) {
  return StartupError::Io{fs::Error::from_errno(err, std::move(what))};
}

// `id` is a view into `content`, which is why the text is taken by value and the result is copied
// out. The id keeps the letter case it has in the file.
std::expected<std::string, StartupError> read_existing_machine_id(const stdfs::path& path,
                                                                  std::string content) {
  std::string_view id = text::trim(content);
  if (!text::is_valid_utf8(content) || !is_uuid_v4(id)) {
    return std::unexpected(StartupError::IdentityStore{
        fmt::format("{} does not contain a valid UUIDv4", path.string())});
  }
  return std::string(id);
}

std::expected<std::string, StartupError> read_machine_id_file(const stdfs::path& path) {
  // A UUID and a newline.
  auto content = fs::read_file(path, 4096);
  if (!content) {
    return std::unexpected(StartupError::IdentityStore{
        fmt::format("{}: {}", path.string(), content.error().code.message())});
  }
  return read_existing_machine_id(path, std::move(*content));
}

// Writes the id into a new private temp file and flushes it.
std::expected<void, StartupError> write_temp(const stdfs::path& temp, const std::string& id) {
  // O_EXCL refuses a name that already exists, a symbolic link included, so this call writes only
  // to a file it has created itself.
  int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0)
    return std::unexpected(io_error(errno, fmt::format("cannot create {}", temp.string())));
  fs::Fd fd(raw);
  // Removes the temp file on every failure after its creation. The error number comes in by value,
  // so the unlink cannot overwrite it through errno.
  auto fail = [&](int err, const char* what) {
    int saved = err;
    ::unlink(temp.c_str());
    return std::unexpected(io_error(saved, fmt::format("cannot {} {}", what, temp.string())));
  };
  // The mode given to open is reduced by the umask; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno, "set the mode of");
  if (int error = fs::write_all(fd.get(), id + "\n"); error != 0) return fail(error, "write");
  // Synced before the caller links the final name, so that name is not given to content that has
  // yet to reach the disk.
  if (auto synced = fs::fsync_fd(fd.get(), temp); !synced) {
    ::unlink(temp.c_str());
    return std::unexpected(StartupError::Io{synced.error()});
  }
  return {};
}

}  // namespace

namespace machine_id_testing {
void set_before_publish_hook(std::function<void()> hook) {
  before_publish_hook().set(std::move(hook));
}
}  // namespace machine_id_testing

// An unset or empty variable selects the fixed path, which env::fixed_path derives from the
// literal.
stdfs::path machine_id_path() {
  const stdfs::path fallback = env::fixed_path("/etc/gpu-zorvane/machine-id");
  if (auto path = env_nonempty("ZORV_MACHINE_ID_FILE", fallback.string())) return *path;
  return fallback;
}

// Checks length, hyphen positions, the version digit at index 14 and the variant digit at index
// 19. In 3f2b8c1e-5d4a-4e6f-9b7c-0123456789ab these are '4' and '9', so it passes; a 'c' at index
// 19 would fail. Braces, surrounding spaces and the form without hyphens are rejected by the
// length or the hyphen test.
bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  if (s[14] != '4') return false;
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

std::expected<std::string, StartupError> read_machine_id_at(const stdfs::path& path) {
  struct stat existing {};
  // The common path: once the file exists, nothing is written. stat follows symbolic links, so the
  // id file may be a link to a file elsewhere.
  if (::stat(path.c_str(), &existing) == 0) return read_machine_id_file(path);

  const stdfs::path dir = fs::parent_or_dot(path);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        io_error(ec.value(), fmt::format("cannot create directory {}", dir.string())));

  auto id = installation_id();
  if (!id) return std::unexpected(std::move(id.error()));
  // The temp file sits in the target's own directory because a hard link cannot cross file
  // systems.
  const stdfs::path temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), *id);
  if (auto written = write_temp(temp, *id); !written) return std::unexpected(written.error());

  if (auto hook = before_publish_hook().get()) hook();  // a copy: runs without the lock

  // link(2) fails when the name exists, so a file another process published first is kept.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink and stat below may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    struct stat st {};
    // Another process won the race: its id is returned and the one made here is discarded, so both
    // end up with the same id. Only if the name still cannot be found is the link error reported.
    if (::stat(path.c_str(), &st) == 0) return read_machine_id_file(path);
    return std::unexpected(
        io_error(err, fmt::format("cannot publish installation id {}", path.string())));
  }
  ::unlink(temp.c_str());
  (void)fs::fsync_directory(dir);
  // Removing the temp name left the published file intact, as both names were links to one inode.
  return std::move(*id);
}

// ---- labels ----

std::vector<std::pair<std::string, std::string>> filter_labels(
    const std::map<std::string, std::string>& labels) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : labels) {
    // Counts accepted entries, so skipped keys use up none of the 32 places. The map is sorted, so
    // the smallest keys win when there are too many.
    if (out.size() == kMaxLabels) break;
    // A key of 63 UTF-16 units is kept and one of 64 is dropped. Keys are not shortened like
    // values, which could make two of them equal.
    if (key.empty() || !text::is_valid_utf8(key) || text::utf16_length(key) >= kLabelKeyLimit) {
      continue;
    }
    out.emplace_back(key, text::cut_utf16(value, kNameLimit));
  }
  return out;
}

}  // namespace zorv
