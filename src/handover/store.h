// The hand-over files in the runtime directory and every locked step on them. The two generations
// share nothing else: each step takes the exclusive flock of worker-handover.state.lock, reads the
// record, checks the change against the state table and rewrites the record.
//
// Everything here blocks (flock waits, fsync): call it from the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs/fs.h"
#include "handover/environment.h"
#include "handover/error.h"
#include "handover/record.h"

namespace zorv::handover {

inline constexpr std::string_view kHandoverRecordFileName = "worker-handover.json";
inline constexpr std::string_view kHandoverStateLockFileName = "worker-handover.state.lock";
inline constexpr std::string_view kHandoverClaimFileName = "worker-handover.claim";

// A record file should be a few hundred bytes.
inline constexpr std::size_t kHandoverRecordReadCap = 64 * 1024;

inline constexpr std::string_view kPrivateFileText =
    "handover record must be a private, singly-linked regular file owned by root or the effective "
    "user";

std::filesystem::path handover_record_path(const std::filesystem::path& runtime_dir);
std::filesystem::path handover_claim_path(const std::filesystem::path& runtime_dir);

// Checks a hand-over file (the record, the state lock): opened without following a symbolic link,
// a regular file with one link, permission bits exactly 0600, owned by root or the effective user.
// An open failure is RecordIo "open handover record"; a failed check (a symbolic link included) is
// Storage with kPrivateFileText.
HandoverResult<void> open_handover_record(const std::filesystem::path& path);

// Reads and parses the record; no file check.
HandoverResult<HandoverRecord> parse_handover_record(const std::filesystem::path& path);
// The same from the runtime, with the read on the blocking pool.
boost::asio::awaitable<HandoverResult<HandoverRecord>> read_handover_record(
    std::filesystem::path path);

// Publishes the record (mode 0600) by a temporary sibling and a rename, creating the directory.
HandoverResult<void> write_handover_record(const std::filesystem::path& path,
                                           const HandoverRecord& record);

// Moves the record to `next`, or State "handover state {from} cannot transition to {to}".
HandoverResult<void> check_handover_transition(HandoverRecord& record, HandoverState next);

// The exclusive flock of the state lock beside a record, released when this goes away.
class HandoverStateLock {
 public:
  // Opens (creating it 0600, never through a symbolic link), checks and locks the state lock in
  // the record's directory, waiting while the other generation holds it.
  static HandoverResult<HandoverStateLock> acquire(const std::filesystem::path& record_path);

 private:
  explicit HandoverStateLock(fs::Fd fd) : fd_(std::move(fd)) {}
  fs::Fd fd_;
};

// The replacement process the old generation started: its pid and a pidfd that becomes
// readable once it has exited (waitid with P_PIDFD reaps it).
struct ReplacementChild {
  std::uint32_t pid = 0;
  fs::Fd pidfd;
};

// What the old generation knows of the hand-over it prepared. The self-update fills all of it
// for the orchestration; the locked steps below use the first three.
struct OldGenerationContext {
  std::filesystem::path record_path;
  std::string generation;
  std::string token;
  std::filesystem::path claim_path;
  std::filesystem::path executable;
  std::filesystem::path marker_path;
  std::uint32_t replacement_pid = 0;
  std::shared_ptr<ReplacementChild> replacement;
};

// The old generation's locked step: the record must still carry its generation and token; an
// operator abort stored meanwhile (abort_requested) refuses every step but old_resumed with
// OperatorAborted. Records `active_streams`.
HandoverResult<void> transition_handover_if_owned(const OldGenerationContext& context,
                                                  HandoverState next, std::uint64_t active_streams);

// The replacement's step for a caller that holds the state lock: the record must still carry the
// environment's generation and token; records this process as the replacement; a final or
// finalising state empties the token, zeroes expiresAtMs and removes the claim file.
HandoverResult<void> transition_handover_as_replacement(const std::filesystem::path& runtime_dir,
                                                        const HandoverEnvironment& environment,
                                                        HandoverState next);
// The same under the state lock of `runtime_dir`.
HandoverResult<void> lock_and_transition_handover(const std::filesystem::path& runtime_dir,
                                                  const HandoverEnvironment& environment,
                                                  HandoverState next);
// lock_and_transition_handover with this process's environment and runtime directory, or State
// "this worker is not a handover replacement".
HandoverResult<void> load_replacement_handover(HandoverState next);

// Removes the claim file and the record of this old generation (refused for another one's), then,
// whatever came of that, clears the hand-over flags and notifies their waiters.
HandoverResult<void> remove_aborted_handover_record(const OldGenerationContext& context);

// Whether a stored record still blocks a new hand-over: not when final, not when an unclaimed
// preparation has expired, else while its old generation or its replacement is alive.
bool handover_record_is_active(const HandoverRecord& record, std::int64_t now_ms);

// The replacement's claim, under the state lock: both files pass open_handover_record, the record
// is `prepared`, unexpired and matches the environment, the old generation still runs with its
// recorded start ticks and the expected digest is `own_artifact_sha256`; then the claim file is
// created exclusively with this pid and the record moves to `claimed`.
HandoverResult<void> claim_handover_record(const std::filesystem::path& runtime_dir,
                                           const HandoverEnvironment& environment,
                                           std::string_view own_artifact_sha256,
                                           std::int64_t now_ms);

}  // namespace zorv::handover
