/*
 * Keeps the state of one hand-over between two process generations in a record file, with a lock
 * file beside it and a claim file that admits a single replacement. A change takes
 * HandoverStateLock, reads the record again, compares generation and token with the caller's own,
 * checks the state move and writes the whole record back. The old generation moves it through
 * transition_handover_if_owned and can delete it with remove_aborted_handover_record. The
 * replacement must first pass claim_handover_record and then advances through
 * lock_and_transition_handover. Failures come back as HandoverError values naming the step that
 * failed.
 */
#include "handover/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/async/runtime.h"
#include "handover/process_identity.h"

namespace zorv::handover {
namespace {

// Owner read and write. The same value is used to create a file and as the mode demanded when an
// existing one is opened, so changing it also changes which files on disk are accepted.
constexpr mode_t kHandoverFileMode = 0600;

HandoverError record_io(std::string context, const fs::Error& error) {
  return HandoverError::RecordIo{std::move(context), ErrorSource{error.code, error.message}};
}

HandoverError record_io_errno(std::string context, int err) {
  return HandoverError::RecordIo{std::move(context), ErrorSource::from_errno(err)};
}

fs::PrivateFileChecks handover_file_checks(int flags) {
  return fs::PrivateFileChecks{.flags = flags,
                               .create_mode = kHandoverFileMode,
                               .regular = true,
                               .single_link = true,
                               .mode = kHandoverFileMode,
                               .owner_root_or_euid = true};
}

// open_private's failures: its checks (and a symbolic link, which it refuses to follow) are the
// Storage refusal, a failed fstat of the opened file "stat handover record", anything else an
// open failure under `open_context`.
HandoverError private_open_error(const fs::Error& error, std::string open_context) {
  if (error.code == std::errc::invalid_argument ||
      error.code == std::errc::too_many_symbolic_link_levels) {
    return HandoverError::Storage{std::string(kPrivateFileText)};
  }
  // The failed step is recognised by how the fs layer's message begins, so rewording that message
  // there changes the context reported here.
  std::string context = error.message.starts_with("cannot inspect") ? "stat handover record"
                                                                    : std::move(open_context);
  return HandoverError::RecordIo{std::move(context), ErrorSource{error.code, error.code.message()}};
}

// The states on which a replacement gives up its token and claim. kAbortFinalized belongs here,
// although handover_record_is_active does not treat it as ended.
bool is_final_or_finalising(HandoverState state) {
  return state == HandoverState::kComplete || state == HandoverState::kAbortFinalized ||
         state == HandoverState::kAborted;
}

// The error_code overload does not throw, and a file that is already gone is no error to it, so
// clean-up paths can call this without a check.
void remove_ignoring_errors(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// A bare file name has an empty parent. Refusing it keeps the lock file and new directories from
// being placed relative to the working directory.
HandoverResult<std::filesystem::path> record_parent(const std::filesystem::path& record_path) {
  auto parent = record_path.parent_path();
  if (parent.empty()) return std::unexpected(HandoverError::State{"handover record has no parent"});
  return parent;
}

}  // namespace

std::filesystem::path handover_record_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kHandoverRecordFileName;
}

std::filesystem::path handover_claim_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kHandoverClaimFileName;
}

// Checks the file without reading it: the descriptor is not handed on, and parse_handover_record
// opens the path again by name.
HandoverResult<void> open_handover_record(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the record's place must not hold the reader until a writer comes.
  auto fd = fs::open_private(path, handover_file_checks(O_RDONLY | O_NONBLOCK));
  if (!fd) return std::unexpected(private_open_error(fd.error(), "open handover record"));
  return {};
}

// Takes no lock. Writers publish by renaming a finished temporary file, so a lone reader gets a
// whole old or whole new record; a caller that means to write back must hold HandoverStateLock
// from before this read.
HandoverResult<HandoverRecord> parse_handover_record(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kHandoverRecordReadCap);
  if (!bytes) return std::unexpected(record_io("read handover record", bytes.error()));
  auto record = decode_handover_record(*bytes);
  if (!record) {
    return std::unexpected(HandoverError::RecordEncoding{
        "parse handover record", ErrorSource::from_text(record.error().message)});
  }
  return std::move(*record);
}

boost::asio::awaitable<HandoverResult<HandoverRecord>> read_handover_record(
    std::filesystem::path path) {
  // The lambda owns its copy of the path, so the file read does not depend on this coroutine's
  // parameter.
  auto reading = async::blocking([path = std::move(path)] { return parse_handover_record(path); });
  co_return co_await std::move(reading);
}

HandoverResult<void> write_handover_record(const std::filesystem::path& path,
                                           const HandoverRecord& record) {
  auto parent = record_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::error_code ec;
  // A directory that already exists leaves ec clear, so repeated writes pass through here
  // unharmed.
  std::filesystem::create_directories(*parent, ec);
  if (ec) return std::unexpected(record_io_errno("create handover directory", ec.value()));

  const std::string bytes = encode_handover_record(record);
  // The record lives on a tmpfs: a failed directory flush changes nothing a reader sees.
  auto written = fs::write_durably(
      path, bytes,
      {.mode = kHandoverFileMode, .create_parents = false, .directory_sync_required = false});
  if (!written) {
    // The first matching message beginning picks the step: "cannot rename" gives "publish handover
    // record", and whatever matches none of the three, such as a failed write, gives "persist
    // handover record".
    const std::string& message = written.error().message;
    // The mode is set on the temporary file before it is published, never on the path itself.
    const char* context = message.starts_with("cannot create temporary") ? "stage handover record"
                          : message.starts_with("cannot set the mode")   ? "secure handover record"
                          : message.starts_with("cannot rename")         ? "publish handover record"
                                                                 : "persist handover record";
    return std::unexpected(record_io(context, written.error()));
  }
  return {};
}

// Changes the record in memory only; the caller has to write it. A refused move leaves the state
// as it was.
HandoverResult<void> check_handover_transition(HandoverRecord& record, HandoverState next) {
  if (!handover_transition_allowed(record.state, next)) {
    return std::unexpected(HandoverError::State{
        fmt::format("handover state {} cannot transition to {}", handover_state_name(record.state),
                    handover_state_name(next))});
  }
  record.state = next;
  return {};
}

// Locks a separate file beside the record, because each write replaces the record by rename and a
// lock on it would stay with the replaced file. The returned object owns the descriptor, so the
// lock lasts as long as that object.
HandoverResult<HandoverStateLock> HandoverStateLock::acquire(
    const std::filesystem::path& record_path) {
  auto parent = record_parent(record_path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto fd = fs::open_private(*parent / kHandoverStateLockFileName,
                             handover_file_checks(O_RDWR | O_CREAT));
  if (!fd) return std::unexpected(private_open_error(fd.error(), "open handover state lock"));
  if (auto locked = fs::lock_exclusive(fd->get()); !locked) {
    return std::unexpected(HandoverError::RecordIo{
        "lock handover state", ErrorSource{locked.error().code, locked.error().code.message()}});
  }
  return HandoverStateLock(std::move(*fd));
}

HandoverResult<void> transition_handover_if_owned(const OldGenerationContext& context,
                                                  HandoverState next,
                                                  std::uint64_t active_streams) {
  // Held until return, so that no other holder of the lock can change the record between the read
  // and the write below.
  auto lock = HandoverStateLock::acquire(context.record_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = parse_handover_record(context.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // A replacement that reaches a final state empties the token, so an old generation still holding
  // a non-empty one is turned away from then on.
  if (record->generation != context.generation || record->token != context.token) {
    return std::unexpected(
        HandoverError::State{"handover record no longer belongs to the old generation"});
  }
  // The old generation learns of an operator abort at its next write.
  if (record->state == HandoverState::kAbortRequested && next != HandoverState::kOldResumed) {
    return std::unexpected(HandoverError::OperatorAborted{});
  }
  if (auto moved = check_handover_transition(*record, next); !moved) return moved;
  record->active_streams = active_streams;
  return write_handover_record(context.record_path, *record);
}

// Takes no lock itself: the caller must hold HandoverStateLock, as claim_handover_record and
// lock_and_transition_handover do. The file is written last, so a refused move or an unreadable
// process identity leaves the record on disk unchanged.
HandoverResult<void> transition_handover_as_replacement(const std::filesystem::path& runtime_dir,
                                                        const HandoverEnvironment& environment,
                                                        HandoverState next) {
  const auto path = handover_record_path(runtime_dir);
  auto record = parse_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != environment.generation || record->token != environment.token) {
    return std::unexpected(
        HandoverError::State{"handover record no longer belongs to this replacement"});
  }
  if (auto moved = check_handover_transition(*record, next); !moved) return moved;
  auto self = current_process_identity();
  if (!self) return std::unexpected(std::move(self.error()));
  // The start ticks go with the pid because the system reuses pids; handover_record_is_active
  // needs both to recognise this process later.
  record->replacement_pid = self->pid;
  record->replacement_start_ticks = self->start_ticks;
  // With the token emptied, the replacement's own token no longer matches either, so the first of
  // these states it reaches is the last move it can make with that environment. The claim is
  // dropped so that a later hand-over can create its own.
  if (is_final_or_finalising(next)) {
    record->token.clear();
    record->expires_at_ms = 0;
    remove_ignoring_errors(handover_claim_path(runtime_dir));
  }
  return write_handover_record(path, *record);
}

HandoverResult<void> lock_and_transition_handover(const std::filesystem::path& runtime_dir,
                                                  const HandoverEnvironment& environment,
                                                  HandoverState next) {
  auto lock = HandoverStateLock::acquire(handover_record_path(runtime_dir));
  if (!lock) return std::unexpected(std::move(lock.error()));
  return transition_handover_as_replacement(runtime_dir, environment, next);
}

// Entry for a worker that knows its hand-over only from its environment. An ordinary worker has
// none and gets a State error before any file is touched.
HandoverResult<void> load_replacement_handover(HandoverState next) {
  auto environment = read_handover_environment();
  if (!environment) {
    return std::unexpected(HandoverError::State{"this worker is not a handover replacement"});
  }
  return lock_and_transition_handover(worker_runtime_dir(), *environment, next);
}

namespace {

HandoverResult<void> remove_owned_record(const OldGenerationContext& context) {
  // A context without a record directory has nothing to remove, which counts as success here,
  // whereas record_parent would report an error.
  if (context.record_path.parent_path().empty()) return {};
  auto lock = HandoverStateLock::acquire(context.record_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = parse_handover_record(context.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // Besides generation and token, the record must name this very process as the old one, so a copy
  // of the context in another process cannot delete it.
  if (record->generation != context.generation || record->token != context.token ||
      record->old_pid != static_cast<std::uint32_t>(::getpid())) {
    return std::unexpected(
        HandoverError::State{"refusing to remove a handover owned by another generation"});
  }
  // The claim goes first: a stop between the two steps then leaves a record without a claim, not a
  // stray claim that would make the exclusive create in claim_handover_record fail.
  remove_ignoring_errors(context.record_path.parent_path() / kHandoverClaimFileName);
  if (::unlink(context.record_path.c_str()) != 0) {
    return std::unexpected(record_io_errno("remove aborted handover record", errno));
  }
  return {};
}

}  // namespace

HandoverResult<void> remove_aborted_handover_record(const OldGenerationContext& context) {
  // The state lock is local to that call, so it is released before the flags are cleared. The
  // result is kept so that a failed removal still reaches the caller.
  auto removed = remove_owned_record(context);
  // The old generation's session and health endpoint come back whatever happened above.
  clear_handover_flags();
  return removed;
}

// Whether the hand-over still occupies the node: it has not ended or expired unclaimed, and at
// least one of its two processes is alive. A record left by two dead processes is therefore
// inactive in whatever state it stopped.
bool handover_record_is_active(const HandoverRecord& record, std::int64_t now_ms) {
  if (record.state == HandoverState::kComplete || record.state == HandoverState::kAborted) {
    return false;
  }
  // The expiry counts only until the claim. With expires_at_ms 1000 the record is still active at
  // 1000 and inactive at 1001, the same boundary that claim_handover_record uses.
  if (record.state == HandoverState::kPrepared && record.expires_at_ms < now_ms) return false;
  if (process_identity_matches(record.old_pid, record.old_start_ticks)) return true;
  // Both fields stay unset until a replacement has made its first transition, so before that only
  // the old process can keep the record active.
  return record.replacement_pid && record.replacement_start_ticks &&
         process_identity_matches(*record.replacement_pid, *record.replacement_start_ticks);
}

// Admits this process as the replacement, under one lock from the first check to the record's move
// to kClaimed. On success the claim file stays until a final state or the record's removal.
HandoverResult<void> claim_handover_record(const std::filesystem::path& runtime_dir,
                                           const HandoverEnvironment& environment,
                                           std::string_view own_artifact_sha256,
                                           std::int64_t now_ms) {
  const auto record_path = handover_record_path(runtime_dir);
  auto lock = HandoverStateLock::acquire(record_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto checked = open_handover_record(record_path); !checked) return checked;
  auto record = parse_handover_record(record_path);
  if (!record) return std::unexpected(std::move(record.error()));

  // All conditions must hold together, including that the old process still runs and that this
  // binary has the expected digest. A second attempt fails on the state, which is kClaimed by
  // then. The single error text does not say which condition failed.
  const bool matches =
      record->state == HandoverState::kPrepared && record->expires_at_ms >= now_ms &&
      record->generation == environment.generation && record->token == environment.token &&
      record->old_pid == environment.old_pid && record->gateway_port == environment.gateway_port &&
      record->expected_artifact_sha256 == own_artifact_sha256 &&
      process_identity_matches(record->old_pid, record->old_start_ticks);
  if (!matches) {
    return std::unexpected(HandoverError::State{
        "handover authorization does not match the live lock holder and replacement"});
  }

  const auto claim_path = handover_claim_path(runtime_dir);
  // O_EXCL makes creation the deciding step: if the file exists, even left from earlier, the open
  // fails with EEXIST. The errno passed on tells that from other causes, such as a missing
  // permission.
  fs::Fd claim(fs::open_retry(claim_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                              kHandoverFileMode));
  if (!claim)
    return std::unexpected(record_io_errno("handover authorization was already claimed", errno));
  // A claim that could not be completed is taken back, so that it blocks nobody.
  auto abandon = [&](HandoverError error) -> HandoverResult<void> {
    claim.reset();
    remove_ignoring_errors(claim_path);
    return std::unexpected(std::move(error));
  };
  // The claim holds the claimant's pid as a line of text: pid 4321 gives "4321" and a newline,
  // five bytes.
  const std::string content = fmt::format("{}\n", ::getpid());
  if (int err = fs::write_all(claim.get(), content); err != 0) {
    return abandon(record_io_errno("persist handover claim", err));
  }
  // Flushed before the record moves to kClaimed, so the record does not announce a claim whose
  // content has not been synced.
  if (auto synced = fs::fsync_fd(claim.get(), claim_path); !synced) {
    return abandon(HandoverError::RecordIo{
        "persist handover claim", ErrorSource{synced.error().code, synced.error().code.message()}});
  }
  // The variant without locking is called because the lock taken at the top is still held. If the
  // move or its write fails, the claim is withdrawn.
  if (auto moved =
          transition_handover_as_replacement(runtime_dir, environment, HandoverState::kClaimed);
      !moved) {
    return abandon(std::move(moved.error()));
  }
  return {};
}

}  // namespace zorv::handover
