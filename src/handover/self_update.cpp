#include "handover/self_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/captured_run.h"
#include "core/config.h"
#include "handover/environment.h"
#include "handover/process_identity.h"
#include "handover/release.h"
#include "handover/store.h"
#include "handover/update_marker.h"

namespace zorv::handover {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSelfUpdateTarget = "gpu_zorvane_worker::modules::selfupdate";
constexpr std::string_view kPermitTakenText = "a worker self-update is already being prepared";
constexpr std::string_view kNoKeyText = "self-update is not configured (no signing key embedded)";
constexpr std::string_view kActiveRecordText = "a worker self-update handover is already active";
constexpr std::string_view kNotLockOwnerText =
    "self-update is refused until this worker owns the kernel singleton lock";
constexpr std::string_view kHandoverLockOwnerText =
    "self-update handover must be prepared by the kernel lock owner";
constexpr std::string_view kEqualPortsText =
    "ZORV_HANDOVER_DATA_PORT must differ from ZORV_DATA_PORT";
constexpr std::string_view kNoSourceText =
    "no update source: no url/staged binary and no controller release endpoint";

std::atomic<bool> self_update_permit_taken{false};

// The one self-update permit, shared by the command and the jobs it starts: it is given back when
// the last of them is done, so an aborted command's swap still running keeps the next one out.
class SelfUpdatePermit {
 public:
  static std::shared_ptr<SelfUpdatePermit> try_take() {
    if (self_update_permit_taken.exchange(true, std::memory_order_acq_rel)) return nullptr;
    return std::shared_ptr<SelfUpdatePermit>(new SelfUpdatePermit());
  }
  ~SelfUpdatePermit() { self_update_permit_taken.store(false, std::memory_order_release); }
  SelfUpdatePermit(const SelfUpdatePermit&) = delete;
  SelfUpdatePermit& operator=(const SelfUpdatePermit&) = delete;

 private:
  SelfUpdatePermit() = default;
};

using Reply = std::expected<bj::value, ModuleError>;

Reply failed(std::string text) {
  return Reply(std::unexpect, ModuleError::failed(std::move(text)));
}

// A member of the payload when it is a JSON string.
std::optional<std::string> payload_text(const bj::value& payload, std::string_view key) {
  const auto* object = payload.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string os_error_text(int err) { return std::generic_category().message(err); }

// Where the first byte that does not belong to valid UTF-8 sits.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xe  ? 3
                            : (c >> 3) == 0x1e ? 4
                                               : 0;
    if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return i;
}

std::expected<std::string, std::string> signature_text(std::string bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  return std::unexpected(fmt::format("signature not UTF-8: invalid utf-8 sequence from index {}",
                                     valid_utf8_prefix(bytes)));
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::size_t cap) {
  fs::Fd fd(fs::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  // A worker binary is hundreds of megabytes: read in place into room for the size the file has
  // now (one byte more shows a file over the cap), not through a buffer that grows.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  const auto expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string out(std::min(expected, cap) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > cap) return std::unexpected(fmt::format("larger than {} bytes", cap));
      out.resize(std::min(out.size() * 2, cap + 1));  // the file grew while it was read
    }
    const ssize_t n = fs::read_some(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > cap) return std::unexpected(fmt::format("larger than {} bytes", cap));
  out.resize(used);
  return out;
}

struct Artifacts {
  std::string binary;
  std::string signature;
};

boost::asio::awaitable<std::expected<Artifacts, ModuleError>> download_pair(
    std::string binary_url, std::string signature_url) {
  using Out = std::expected<Artifacts, ModuleError>;
  auto downloading = download_release_artifact(binary_url, kReleaseBinaryCap);
  auto binary = co_await std::move(downloading);
  if (!binary) co_return Out(std::unexpect, ModuleError::failed(std::move(binary.error())));
  auto fetching = download_release_artifact(signature_url, kReleaseSignatureCap);
  auto signature = co_await std::move(fetching);
  if (!signature) co_return Out(std::unexpect, ModuleError::failed(std::move(signature.error())));
  auto text = signature_text(std::move(*signature));
  if (!text) co_return Out(std::unexpect, ModuleError::failed(std::move(text.error())));
  co_return Artifacts{std::move(*binary), std::move(*text)};
}

// The new binary and its signature, from the payload's URLs, the staged files, or the
// controller's release endpoint, in that order.
boost::asio::awaitable<std::expected<Artifacts, ModuleError>> obtain_artifacts(
    const bj::value& payload, const SelfUpdateInputs& inputs) {
  using Out = std::expected<Artifacts, ModuleError>;
  auto url = payload_text(payload, "url");
  if (!url) url = payload_text(payload, "binaryUrl");
  if (url) {
    if (auto signature = payload_text(payload, "signature")) {
      auto downloading = download_release_artifact(*url, kReleaseBinaryCap);
      auto binary = co_await std::move(downloading);
      if (!binary) co_return Out(std::unexpect, ModuleError::failed(std::move(binary.error())));
      co_return Artifacts{std::move(*binary), std::move(*signature)};
    }
    auto downloading =
        download_pair(*url, payload_text(payload, "signatureUrl").value_or(*url + ".minisig"));
    co_return co_await std::move(downloading);
  }

  const std::filesystem::path binary_path =
      payload_text(payload, "binary").value_or((inputs.runtime_dir / kStagedBinaryName).string());
  const std::filesystem::path signature_path =
      payload_text(payload, "signaturePath")
          .value_or((inputs.runtime_dir / kStagedSignatureName).string());
  auto reading = async::blocking([binary_path, signature_path]() -> std::optional<Out> {
    std::error_code ec;
    if (!std::filesystem::exists(binary_path, ec) || !std::filesystem::exists(signature_path, ec)) {
      return std::nullopt;
    }
    auto binary = read_whole_file(binary_path, kReleaseBinaryCap);
    if (!binary) {
      return Out(std::unexpect,
                 ModuleError::bad_payload(fmt::format("cannot read new binary {}: {}",
                                                      binary_path.string(), binary.error())));
    }
    auto signature = read_whole_file(signature_path, kReleaseSignatureCap);
    if (signature && !text::is_valid_utf8(*signature)) {
      signature = std::unexpected("stream did not contain valid UTF-8");
    }
    if (!signature) {
      return Out(std::unexpect,
                 ModuleError::bad_payload(fmt::format("cannot read signature {}: {}",
                                                      signature_path.string(), signature.error())));
    }
    return Artifacts{std::move(*binary), std::move(*signature)};
  });
  if (auto staged = co_await std::move(reading)) co_return std::move(*staged);

  auto endpoint = controller_release_url(inputs.controller_url);
  if (!endpoint) co_return Out(std::unexpect, ModuleError::failed(std::string(kNoSourceText)));
  const std::string binary_url = *endpoint + "/" + std::string(kWorkerReleaseName);
  auto downloading = download_pair(binary_url, binary_url + ".minisig");
  co_return co_await std::move(downloading);
}

struct Verified {
  std::string build;
  std::string sha256;
};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Where the backup is written until it is whole: only a rename makes it the backup.
std::filesystem::path backup_partial_path(const std::filesystem::path& executable) {
  return update_backup_path(executable) += ".partial";
}

// Copies the running executable to `to` (contents and permission bits), flushes it, and gives
// the size and digest of what was written.
std::expected<UpdateBackup, std::string> copy_backup(const std::filesystem::path& executable,
                                                     const std::filesystem::path& to) {
  fs::Fd in(fs::open_retry(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  fs::Fd out(
      fs::open_retry(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(os_error_text(errno));
  // Read and written here rather than by copy_file_range: the digest is taken on the way.
  crypto::Sha256 digest;
  std::uint64_t copied = 0;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = fs::read_some(in.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (const int err = fs::write_all(out.get(), chunk); err != 0) {
      return std::unexpected(os_error_text(err));
    }
    digest.update(chunk);
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(os_error_text(errno));
  if (::fsync(out.get()) != 0) return std::unexpected(os_error_text(errno));
  return UpdateBackup{.size = copied, .sha256 = crypto::hex(digest.finish())};
}

// The room the new binary and the backup take, checked before either is written: a disk that
// cannot hold both is refused while nothing has changed.
std::expected<void, std::string> check_room(const std::filesystem::path& dir,
                                            std::uint64_t binary_size, std::uint64_t backup_size) {
  struct statvfs vfs {};
  // Unknown room: the writes find out, and a failed one is cleaned up.
  if (::statvfs(dir.c_str(), &vfs) != 0 || vfs.f_frsize == 0) return {};
  const std::uint64_t block = vfs.f_frsize;
  auto blocks = [block](std::uint64_t size) { return (size + block - 1) / block * block; };
  const std::uint64_t need = blocks(binary_size) + blocks(backup_size);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * block;
  if (need <= free) return {};
  return std::unexpected(fmt::format(
      "not enough free space in {} for the update: it needs {} bytes (new binary {}, rollback "
      "backup {}), {} bytes are free",
      dir.string(), need, binary_size, backup_size, free));
}

// Puts the marker a failed swap found back as it was (none when there was none).
void put_back_marker(const std::filesystem::path& marker_path,
                     const std::optional<std::string>& previous) {
  std::error_code ec;
  if (previous) {
    if (auto written = fs::write_durably(marker_path, *previous, {.mode = 0600}); !written) {
      ec = written.error().code;
    }
  } else {
    std::filesystem::remove(marker_path, ec);
  }
  if (ec) {
    log::warn(kSelfUpdateTarget, "cannot put the update marker back after a failed swap",
              {{"path", marker_path.string()}, {"error", ec.message()}});
  }
}

// Puts `binary` in place of `executable`, keeping the running one as its backup, and starts
// probation with a fresh marker. The staging file and the backup are written whole under names of
// their own; the marker, which records the backup, is written before either is renamed into
// place. So at every instant the executable is either the old binary or the new one on probation,
// and a backup that is restored is one that was finished. A failure before the marker leaves the
// disk as it was; one after it puts the marker and the old binary back.
// The backup is the running build even when it is itself on probation: it has started and taken
// this command, it is the build a failed hand-over resumes, and the restart that follows a swap
// holds the permit, so the file copied is always the one running.
std::expected<void, std::string> swap_binary(const std::filesystem::path& executable,
                                             const std::string& binary,
                                             const std::filesystem::path& marker_path,
                                             UpdateMarker marker) {
  const auto staging = update_staging_path(executable);
  const auto backup = update_backup_path(executable);
  const auto partial = backup_partial_path(executable);
  // Left by an update killed midway: this update's own names, and their room counts as free.
  remove_quietly(staging);
  remove_quietly(partial);
  auto discard = [&] {
    remove_quietly(staging);
    remove_quietly(partial);
  };

  struct stat running {};
  if (::stat(executable.c_str(), &running) != 0) {
    return std::unexpected(
        fmt::format("cannot create rollback backup {}: {}", backup.string(), os_error_text(errno)));
  }
  if (auto room = check_room(fs::parent_or_dot(executable), binary.size(),
                             static_cast<std::uint64_t>(running.st_size));
      !room) {
    return std::unexpected(std::move(room.error()));
  }

  {
    fs::Fd out(fs::open_retry(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
    if (!out) return std::unexpected("cannot stage new binary: " + os_error_text(errno));
    if (const int err = fs::write_all(out.get(), binary); err != 0) {
      discard();
      return std::unexpected("cannot stage new binary: " + os_error_text(err));
    }
    if (::fchmod(out.get(), 0755) != 0) {
      const int err = errno;
      discard();
      return std::unexpected("cannot chmod new binary: " + os_error_text(err));
    }
    if (::fsync(out.get()) != 0) {
      const int err = errno;
      discard();
      return std::unexpected("cannot flush new binary: " + os_error_text(err));
    }
  }
  auto copied = copy_backup(executable, partial);
  if (!copied) {
    discard();
    return std::unexpected(
        fmt::format("cannot create rollback backup {}: {}", backup.string(), copied.error()));
  }
  marker.backup = std::move(*copied);

  auto previous = fs::read_file(marker_path);
  const std::optional<std::string> previous_marker =
      previous ? std::optional<std::string>(std::move(*previous)) : std::nullopt;
  if (auto written = write_update_marker(marker_path, marker); !written) {
    discard();
    return std::unexpected("cannot persist update probation marker: " +
                           written.error().to_string());
  }
  // On probation from here: a kill leaves the old binary or the new one, either counted against
  // the marker, and the backup, once renamed, is the one the marker records.
  if (::rename(partial.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    put_back_marker(marker_path, previous_marker);
    discard();
    return std::unexpected(
        fmt::format("cannot create rollback backup {}: {}", backup.string(), os_error_text(err)));
  }
  if (::rename(staging.c_str(), executable.c_str()) != 0) {
    const int err = errno;
    put_back_marker(marker_path, previous_marker);
    discard();
    return std::unexpected("cannot swap binary: " + os_error_text(err));
  }
  if (auto synced = fs::fsync_directory(fs::parent_or_dot(executable)); !synced) {
    (void)restore_update_backup(executable, marker_path);
    put_back_marker(marker_path, previous_marker);
    return std::unexpected("cannot flush the swapped binary's directory: " +
                           synced.error().to_string());
  }
  return {};
}

// Steps of a hand-over preparation that create its record: the runtime directory, the secrets,
// and the record itself, created exclusively under the state lock once any earlier record is
// known to be over.
HandoverResult<HandoverRecord> create_handover_record(const std::filesystem::path& runtime_dir,
                                                      const std::string& artifact_sha256,
                                                      std::uint16_t replacement_port,
                                                      std::uint16_t current_port) {
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  if (ec) {
    return std::unexpected(HandoverError::RecordIo{
        "create handover directory " + runtime_dir.string(), ErrorSource::from_errno(ec.value())});
  }
  auto generation = generate_handover_secret(16);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto token = generate_handover_secret(32);
  if (!token) return std::unexpected(std::move(token.error()));
  auto identity = current_process_identity();
  if (!identity) return std::unexpected(std::move(identity.error()));
  const auto now = static_cast<std::int64_t>(time::unix_ms());
  HandoverRecord record{.generation = std::move(*generation),
                        .token = std::move(*token),
                        .expected_artifact_sha256 = artifact_sha256,
                        .old_pid = identity->pid,
                        .old_start_ticks = identity->start_ticks,
                        .gateway_port = replacement_port,
                        .old_gateway_port = current_port,
                        .created_at_ms = now,
                        .expires_at_ms = now + kHandoverRecordLifetimeMs,
                        .state = HandoverState::kPrepared};

  const auto record_path = handover_record_path(runtime_dir);
  auto lock = HandoverStateLock::acquire(record_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  struct stat st {};
  if (::lstat(record_path.c_str(), &st) == 0) {
    if (auto checked = open_handover_record(record_path); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto existing = parse_handover_record(record_path);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (handover_record_is_active(*existing, now)) {
      return std::unexpected(HandoverError::State{
          fmt::format("worker handover generation {} is still {}", existing->generation,
                      handover_state_name(existing->state))});
    }
    if (::unlink(record_path.c_str()) != 0) {
      return std::unexpected(
          HandoverError::RecordIo{"remove stale handover record", ErrorSource::from_errno(errno)});
    }
    remove_quietly(handover_claim_path(runtime_dir));
  }
  const std::string bytes = encode_handover_record(record);
  fs::Fd fd(fs::open_retry(record_path.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(
        HandoverError::RecordIo{"create handover record", ErrorSource::from_errno(errno)});
  }
  int err = fs::write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    return std::unexpected(
        HandoverError::RecordIo{"persist handover record", ErrorSource::from_errno(err)});
  }
  return record;
}

constexpr std::string_view kHandoverVariables[] = {
    "ZORV_HANDOVER_GENERATION", "ZORV_HANDOVER_TOKEN", "ZORV_HANDOVER_GATEWAY_PORT",
    "ZORV_HANDOVER_OLD_PID"};

// "<exe> run" with this process's environment and the four hand-over variables; its signal mask
// and dispositions are the defaults, not the worker's. It inherits standard input, output and
// error only: the runtime's sockets are not close-on-exec, and a listener it kept would hold the
// old gateway's port and the model-transfer port after the old generation has exited.
std::expected<std::shared_ptr<ReplacementChild>, std::string> start_replacement(
    const std::filesystem::path& executable, const HandoverRecord& record) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const auto name = item.substr(0, item.find('='));
    bool ours = false;
    for (auto variable : kHandoverVariables) ours = ours || name == variable;
    if (!ours) environment.emplace_back(item);
  }
  environment.push_back("ZORV_HANDOVER_GENERATION=" + record.generation);
  environment.push_back("ZORV_HANDOVER_TOKEN=" + record.token);
  environment.push_back(fmt::format("ZORV_HANDOVER_GATEWAY_PORT={}", record.gateway_port));
  environment.push_back(fmt::format("ZORV_HANDOVER_OLD_PID={}", record.old_pid));
  std::vector<char*> envp;
  for (auto& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  std::string run = "run";
  char* argv[] = {program.data(), run.data(), nullptr};

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  set_spawn_signal_defaults(attr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  auto child = std::make_shared<ReplacementChild>();
  child->pid = static_cast<std::uint32_t>(pid);
  child->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child->pidfd) {
    log::warn(kSelfUpdateTarget, "cannot open a pidfd for the replacement worker",
              {{"pid", static_cast<std::int64_t>(pid)}, {"error", os_error_text(errno)}});
  }
  return child;
}

// Undoes the swap of a hand-over that could not be prepared: no probation, the old binary back.
void undo_swap(const std::filesystem::path& executable, const std::filesystem::path& marker_path) {
  (void)restore_update_backup(executable, marker_path);
  remove_quietly(marker_path);
}

// Refusals 3 to 5, and those of a hand-over that configuration alone decides; off the runtime
// threads (the record, the node lock, systemctl).
std::optional<ModuleError> check_preconditions(const SelfUpdateInputs& inputs,
                                               std::uint16_t alternate_port) {
  auto record = parse_handover_record(handover_record_path(inputs.runtime_dir));
  if (record && handover_record_is_active(*record, static_cast<std::int64_t>(time::unix_ms()))) {
    return ModuleError::failed(std::string(kActiveRecordText));
  }
  if (!owns_kernel_singleton_lock()) return ModuleError::failed(std::string(kNotLockOwnerText));
  if (!inputs.data_gateway_enabled) return std::nullopt;
  const auto readiness =
      inputs.systemd_readiness ? inputs.systemd_readiness() : check_systemd_main_pid_transfer();
  if (!readiness.ready) {
    return handover_error_to_command_error(HandoverError::Systemd{readiness.detail});
  }
  // A hand-over that configuration alone forbids is refused before the binary is touched.
  if (!owns_kernel_singleton_lock()) {
    return handover_error_to_command_error(
        HandoverError::State{std::string(kHandoverLockOwnerText)});
  }
  if (alternate_port == inputs.base_data_port) {
    return handover_error_to_command_error(HandoverError::State{std::string(kEqualPortsText)});
  }
  return std::nullopt;
}

// The permit is held until the exit: an update that came in meanwhile would back up the binary
// just installed, a build that has never run, in place of the one running.
void schedule_restart_exit(boost::asio::any_io_executor ex, std::function<void(int)> exit,
                           std::shared_ptr<SelfUpdatePermit> permit) {
  auto ending = [](std::function<void(int)> exit,
                   std::shared_ptr<SelfUpdatePermit> permit) -> boost::asio::awaitable<void> {
    co_await time::sleep_for(kRestartExitDelay);
    log::info(kSelfUpdateTarget, "exiting for restart into the updated worker binary");
    if (exit) {
      exit(0);
    } else {
      async::exit_process(0);
    }
    permit.reset();
  };
  async::spawn(async::unstranded(std::move(ex)), ending(std::move(exit), std::move(permit)),
               "self-update-restart");
}

// Hand-over mode, once the binary is swapped: the record, the replacement, the old side.
boost::asio::awaitable<Reply> hand_over(bj::value payload, SelfUpdateInputs inputs,
                                        std::filesystem::path executable,
                                        std::filesystem::path marker_path, Verified verified,
                                        std::shared_ptr<SelfUpdatePermit> permit) {
  const std::uint16_t current = inputs.current_data_port;
  const std::uint16_t replacement_port =
      current == inputs.base_data_port ? handover_data_port_from_env() : inputs.base_data_port;
  auto preparing = async::blocking([runtime_dir = inputs.runtime_dir, sha = verified.sha256,
                                    replacement_port, current, executable, marker_path, permit] {
    auto record = create_handover_record(runtime_dir, sha, replacement_port, current);
    if (!record) undo_swap(executable, marker_path);
    return record;
  });
  auto record = co_await std::move(preparing);
  if (!record) co_return Reply(std::unexpect, handover_error_to_command_error(record.error()));

  OldGenerationContext context{.record_path = handover_record_path(inputs.runtime_dir),
                               .generation = record->generation,
                               .token = record->token,
                               .claim_path = handover_claim_path(inputs.runtime_dir),
                               .executable = executable,
                               .marker_path = marker_path};
  // From here the old generation's controller session and health endpoint step aside.
  set_handover_in_progress(true);
  auto starting = async::blocking([executable, record = *record, context, marker_path, permit] {
    auto child = start_replacement(executable, record);
    if (!child) {
      (void)remove_aborted_handover_record(context);
      undo_swap(executable, marker_path);
    }
    return child;
  });
  auto child = co_await std::move(starting);
  if (!child) co_return failed("cannot start replacement worker: " + child.error());
  context.replacement_pid = (*child)->pid;
  context.replacement = std::move(*child);
  log::info(kSelfUpdateTarget, "replacement worker started; handing over",
            {{"generation", record->generation},
             {"pid", static_cast<std::int64_t>(context.replacement_pid)},
             {"gateway_port", static_cast<std::int64_t>(replacement_port)}});

  std::vector<std::filesystem::path> consumed;
  for (const char* key : {"binary", "signaturePath"}) {
    if (auto path = payload_text(payload, key)) consumed.emplace_back(std::move(*path));
  }
  if (!consumed.empty()) {
    auto removing = async::blocking([consumed] {
      for (const auto& path : consumed) remove_quietly(path);
    });
    co_await std::move(removing);
  }
  inputs.start_old_side(std::move(context));
  bj::object reply;
  reply["ok"] = true;
  reply["handover"] = true;
  reply["version"] = verified.build;
  reply["generation"] = record->generation;
  reply["gatewayPort"] = replacement_port;
  co_return bj::value(std::move(reply));
}

}  // namespace

std::filesystem::path update_staging_path(const std::filesystem::path& executable) {
  auto path = executable;
  if (path.has_extension()) return path.replace_extension("new");
  return path += ".new";
}

std::uint16_t handover_data_port_from_env() {
  return env_port_or_default("ZORV_HANDOVER_DATA_PORT", kDefaultHandoverDataPort,
                             parse_nonzero_port);
}

bool self_update_in_progress() { return self_update_permit_taken.load(std::memory_order_acquire); }

ModuleError handover_error_to_command_error(const HandoverError& error) {
  if (error.is<HandoverError::Storage>() || error.is<HandoverError::RecordIo>() ||
      error.is<HandoverError::RecordEncoding>()) {
    return ModuleError::failed(error.to_string(), ErrorReportTag::kStorageDisk);
  }
  return ModuleError::failed(error.to_string());
}

boost::asio::awaitable<std::expected<bj::value, ModuleError>> host_update_self_update(
    bj::value payload, SelfUpdateInputs inputs) {
  auto permit = SelfUpdatePermit::try_take();
  if (!permit) co_return failed(std::string(kPermitTakenText));
  std::optional<std::string> key = inputs.public_key;
  if (!key) {
    if (auto embedded = embedded_update_public_key()) key = std::string(*embedded);
  }
  if (!key) co_return Reply(std::unexpect, ModuleError::unavailable(std::string(kNoKeyText)));

  const std::uint16_t alternate_port = handover_data_port_from_env();
  auto checking = async::blocking(
      [inputs, alternate_port, permit] { return check_preconditions(inputs, alternate_port); });
  if (auto refusal = co_await std::move(checking)) {
    co_return Reply(std::unexpect, std::move(*refusal));
  }

  auto obtaining = obtain_artifacts(payload, inputs);
  auto artifacts = co_await std::move(obtaining);
  if (!artifacts) co_return Reply(std::unexpect, std::move(artifacts.error()));

  // Verification and the digest read the whole binary: on the blocking pool, which owns copies.
  auto shared = std::make_shared<const Artifacts>(std::move(*artifacts));
  auto verifying =
      async::blocking([shared, key = *key, permit]() -> std::expected<Verified, std::string> {
        auto verified =
            verify_release_signature(key, shared->binary, shared->signature, kWorkerReleaseName);
        if (!verified) return std::unexpected(std::move(verified.error()));
        return Verified{std::move(verified->build), crypto::hex(crypto::sha256(shared->binary))};
      });
  auto verified = co_await std::move(verifying);
  if (!verified) co_return failed(std::move(verified.error()));
  if (auto version = payload_text(payload, "version"); version && *version != verified->build) {
    co_return failed(
        fmt::format("signed worker build {} is not the requested {}", verified->build, *version));
  }

  if (inputs.data_gateway_enabled && !inputs.start_old_side) {
    // A hand-over without the old generation's orchestration would never end: refused while
    // nothing on disk has changed.
    co_return Reply(std::unexpect, not_implemented_error("cmd:host_update (hand-over mode)"));
  }

  std::filesystem::path executable;
  if (inputs.executable) {
    executable = *inputs.executable;
  } else {
    auto exe = current_exe_path();
    if (!exe) co_return failed("cannot locate exe: " + exe.error().to_string());
    executable = std::move(*exe);
  }
  const auto marker_path = inputs.marker_path.value_or(update_marker_path(update_state_dir()));
  const UpdateMarker marker{.state = UpdateMarkerState::kFresh,
                            .version = verified->build,
                            .updated_at_ms = static_cast<std::int64_t>(time::unix_ms())};
  auto swapping = async::blocking([executable, shared, marker_path, marker, permit] {
    return swap_binary(executable, shared->binary, marker_path, marker);
  });
  auto swapped = co_await std::move(swapping);
  // The binary may be hundreds of megabytes: its copy is freed on the pool, not on a runtime
  // thread, and before the restart's delay starts.
  auto releasing =
      async::blocking([artifacts = std::move(shared)]() mutable { artifacts.reset(); });
  co_await std::move(releasing);
  if (!swapped) co_return failed(std::move(swapped.error()));
  log::info(kSelfUpdateTarget, "worker binary swapped; update on probation",
            {{"version", verified->build}, {"path", executable.string()}});

  if (inputs.data_gateway_enabled) {
    auto handing = hand_over(std::move(payload), std::move(inputs), executable, marker_path,
                             std::move(*verified), permit);
    co_return co_await std::move(handing);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  schedule_restart_exit(std::move(ex), std::move(inputs.exit), std::move(permit));
  bj::object reply;
  reply["ok"] = true;
  reply["handover"] = false;
  reply["restart"] = true;
  reply["version"] = verified->build;
  co_return bj::value(std::move(reply));
}

}  // namespace zorv::handover
