/*
 * Runs the hand-over record, its state lock and its claim file through real files, processes and
 * failing system calls. The fixture builds records whose old generation is the test process
 * itself, so checks against a live pid and its start ticks can succeed. A typical test stores such
 * a record, takes one step as the old generation or as the replacement, then reads the file back
 * to see what changed. Refusals are mostly compared by their full text, and refused steps are
 * often checked to have left the file untouched. The in-progress and link-released flags belong to
 * the whole process, so they are reset before each test.
 */
#include "handover/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "handover/process_identity.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;
using S = HandoverState;

// Tests that need a foreign generation, token or digest use another string of the same length, so
// only the content differs and a refusal cannot come from the length.
constexpr std::string_view kStoreGeneration = "0123456789abcdef0123456789abcdef";
const std::string kStoreToken(64, 'b');
const std::string kStoreDigest(64, 'c');

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode changes. The separate chmod makes the mode exact whatever the umask is.
void write_file_mode(const stdfs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

class HandoverStoreTest : public ::testing::Test {
 protected:
  // Without this, a test that sets the flags could change the outcome of the next one in the same
  // process.
  void SetUp() override { reset_handover_flags_for_test(); }

  stdfs::path record_path() const { return handover_record_path(dir_.path()); }
  stdfs::path lock_path() const { return dir_.path() / kHandoverStateLockFileName; }
  stdfs::path claim_path() const { return handover_claim_path(dir_.path()); }

  // A record whose old generation is this test process.
  HandoverRecord record(S state) const {
    const auto self = current_process_identity();
    // Times start at 1000 instead of the current clock, so a test reaches the edge of the lifetime
    // by passing `expires_at_ms`, or one more, as the time.
    return HandoverRecord{.generation = std::string(kStoreGeneration),
                          .token = kStoreToken,
                          .expected_artifact_sha256 = kStoreDigest,
                          .old_pid = self->pid,
                          .old_start_ticks = self->start_ticks,
                          .gateway_port = 8302,
                          .old_gateway_port = 8300,
                          .created_at_ms = 1000,
                          .expires_at_ms = 1000 + kHandoverRecordLifetimeMs,
                          .state = state};
  }

  // A failed ASSERT here returns only from this helper: the test is marked as failed but still
  // runs on.
  void store(const HandoverRecord& r) const {
    ASSERT_TRUE(write_handover_record(record_path(), r));
  }

  // Uses EXPECT because ASSERT needs a function returning void. An unreadable record is reported
  // and replaced by a default one, so callers can compare fields without checking first.
  HandoverRecord stored() const {
    auto r = parse_handover_record(record_path());
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : HandoverRecord{};
  }

  // Matches what `record` stores. Tests change one field of the result to act as a stranger.
  OldGenerationContext old_context() const {
    return {record_path(), std::string(kStoreGeneration), kStoreToken};
  }
  // The replacement's view of the same hand-over: generation, token, port 8302 and the old pid all
  // agree with `record`, so a claim fails only when a test alters the stored record or its file.
  HandoverEnvironment environment() const {
    return {std::string(kStoreGeneration), kStoreToken, 8302,
            static_cast<std::uint32_t>(::getpid())};
  }

  // Each test gets a new fixture object and so an empty directory, which the counts of directory
  // entries rely on.
  test::TempDir dir_;
};

// Each way a hand-over file can be other than private, for the record and for the state lock.
struct Spoil {
  const char* name;
  std::function<void(const stdfs::path&)> apply;
  // Such cases are skipped unless the effective uid is 0. An ordinary user's chown to another
  // owner fails, for example, and would leave the file unspoiled.
  bool needs_root = false;
};

// Each `apply` expects an existing private file and leaves something at the same path with one
// property wrong.
std::vector<Spoil> spoils() {
  return {
      {"mode 0644", [](const stdfs::path& p) { ::chmod(p.c_str(), 0644); }},
      // Only root opens the lock for writing whatever its mode says.
      {"mode 0400", [](const stdfs::path& p) { ::chmod(p.c_str(), 0400); }, true},
      {"two links",
       [](const stdfs::path& p) { stdfs::create_hard_link(p, p.string() + ".second"); }},
      {"a symbolic link",
       [](const stdfs::path& p) {
         // The real file stays private and intact under its new name, so the link itself is the
         // only reason left to refuse.
         const auto real = p.string() + ".real";
         stdfs::rename(p, real);
         stdfs::create_symlink(real, p);
       }},
      {"a FIFO",
       [](const stdfs::path& p) {
         // mkfifo fails on an existing path, so the file goes first. The FIFO has mode 0600, which
         // leaves its type as the only difference. A plain read-only open of a FIFO without a
         // writer blocks, so a hang here points at how the file is opened.
         stdfs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       }},
      {"a foreign owner", [](const stdfs::path& p) { (void)!::chown(p.c_str(), 65534, 65534); },
       true},
  };
}

TEST_F(HandoverStoreTest, RecordAndLockMustBePrivateSinglyLinkedAndOurs) {
  const std::string storage(kPrivateFileText);
  for (const auto& spoil : spoils()) {
    if (spoil.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(spoil.name);
    // A new directory for each case, since the spoils leave extra names such as ".second" and
    // ".real" behind.
    test::TempDir dir;
    const auto path = handover_record_path(dir.path());
    ASSERT_TRUE(write_handover_record(path, record(S::kPrepared)));
    // Opening must work before the spoil, otherwise the refusal below would prove nothing about
    // it.
    EXPECT_TRUE(open_handover_record(path));
    spoil.apply(path);
    auto opened = open_handover_record(path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<HandoverError::Storage>());
    EXPECT_EQ(opened.error().to_string(), storage);

    // The state lock, created by a first locked step, refused the same way afterwards.
    const auto lock = dir.path() / kHandoverStateLockFileName;
    // `acquire` takes the record's path and finds the lock file beside it. It succeeds although
    // the record is already spoiled, so it does not judge the record. The result is a temporary
    // that is gone after this statement, before the second attempt.
    ASSERT_TRUE(HandoverStateLock::acquire(path));
    spoil.apply(lock);
    auto locked = HandoverStateLock::acquire(path);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), storage);
  }
  // A missing file keeps its own system error instead of the text for files that are not private.
  auto missing = open_handover_record(dir_.path() / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "open handover record: No such file or directory");
}

// Runs `step` in a child process in which the listed system calls fail with EIO, and returns the
// text it gave back: the failures a full disk or a dying device would give, on demand.
std::string in_child_failing(const std::vector<long>& syscalls,
                             const std::function<std::string()>& step) {
  // A seccomp filter cannot be taken off again, so it is installed in a forked child and the text
  // comes back through this pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The first jump skips one instruction when the architecture is x86-64. On another one it
    // falls through to ALLOW, because the call numbers below would mean something else there. The
    // second load then fetches the call number.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    // Each call adds a pair. A match falls through to the EIO return; a mismatch skips that one
    // instruction and reaches the next comparison. Two calls give 4 + 2 * 2 + 1 = 9 instructions
    // in all.
    for (long nr : syscalls) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Points into the vector's storage, so nothing may be added to `filter` after this.
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Returned when the filter cannot be installed. It matches no expected text, so the test fails
    // instead of running the step without the failures.
    std::string text = "filter refused";
    // An unprivileged process may install a filter only after giving up new privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) {
      text = step();
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    // Leaves without exit handlers, static destructors or a flush of buffers copied from the
    // parent, all of which belong to the parent's test run.
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end by now; with it open, the loop below would never see
  // the end of the pipe.
  std::string text;
  char buf[512];
  // Ends when the child exits and the last write end closes. Reading comes before waitpid, so a
  // text larger than the pipe could not leave both sides waiting.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

TEST_F(HandoverStoreTest, FailedStatAndModeNameTheirSteps) {
  const auto stored_record = record(S::kPrepared);
  store(stored_record);
  const auto path = record_path();
  const auto r = record(S::kAborted);
  struct Case {
    const char* name;
    std::vector<long> syscalls;
    std::function<std::string()> step;
    const char* want;
  };
  // Only text can cross the pipe from the child, so results are flattened to a string, with "ok"
  // for success.
  auto text = [](const HandoverResult<void>& result) {
    return result ? std::string("ok") : result.error().to_string();
  };
  // Each case lists two calls because the C library may carry out one function through either of
  // them, depending on its version and platform.
  const Case cases[] = {
      {"fstat of the record",
       {SYS_fstat, SYS_newfstatat},
       [&] { return text(open_handover_record(path)); },
       "stat handover record: Input/output error"},
      {"mode of the new record",
       {SYS_fchmod, SYS_fchmodat},
       [&] { return text(write_handover_record(path, r)); },
       "secure handover record: cannot set the mode of "},
  };
  for (const auto& c : cases) {
    const std::string got = in_child_failing(c.syscalls, c.step);
    // The middle of the second message varies, so only its two ends are compared. In the first
    // case `want` is already the whole message and the two checks overlap.
    EXPECT_TRUE(got.starts_with(c.want) && got.ends_with(": Input/output error"))
        << c.name << ": " << got;
  }
  // Neither changed the record or left a file behind.
  EXPECT_EQ(test::read_file(path), encode_handover_record(stored_record));
  // The one entry is the record itself: no temporary file remains, and writing a record does not
  // create the lock file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(HandoverStoreTest, WritePublishesTheCompactFormPrivately) {
  // Neither parent directory exists yet, so the write has to create them.
  const auto nested = dir_.path() / "run" / "gpu-zorvane" / "worker-handover.json";
  const auto r = record(S::kPrepared);
  ASSERT_TRUE(write_handover_record(nested, r));
  EXPECT_EQ(test::read_file(nested), encode_handover_record(r));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(nested.parent_path()), {}), 1);
  EXPECT_TRUE(open_handover_record(nested));

  // A bare file name has an empty parent path and is refused rather than written to the working
  // directory.
  auto no_parent = write_handover_record("worker-handover.json", r);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(), "handover record has no parent");

  // JSON cut off after the key. The file is private and readable, so the error must come from
  // parsing.
  write_file_mode(dir_.path() / "garbage.json", "{\"generation\":", 0600);
  auto garbage = parse_handover_record(dir_.path() / "garbage.json");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is<HandoverError::RecordEncoding>());
  EXPECT_TRUE(garbage.error().to_string().starts_with("parse handover record: "));
  auto absent = parse_handover_record(dir_.path() / "absent.json");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().to_string().starts_with("read handover record: "));
}

TEST_F(HandoverStoreTest, OldGenerationStepsFollowTheTableAndYieldToAnOperatorAbort) {
  store(record(S::kDrainAuthorized));
  ASSERT_TRUE(transition_handover_if_owned(old_context(), S::kDraining, 5));
  // Draining to draining is allowed, which lets the old generation report progress: the stored
  // stream count goes from 5 to 2.
  ASSERT_TRUE(transition_handover_if_owned(old_context(), S::kDraining, 2));
  EXPECT_EQ(stored().state, S::kDraining);
  EXPECT_EQ(stored().active_streams, 2u);

  // An abort stored by the replacement stops every step of the old generation but resuming.
  auto aborted = record(S::kAbortRequested);
  store(aborted);
  for (S next : {S::kDraining, S::kCommitting, S::kComplete}) {
    auto step = transition_handover_if_owned(old_context(), next, 0);
    ASSERT_FALSE(step);
    EXPECT_TRUE(step.error().is<HandoverError::OperatorAborted>());
    EXPECT_EQ(step.error().to_string(), "worker handover was aborted by the operator");
  }
  // Compared byte by byte, so the three refused steps wrote nothing at all.
  EXPECT_EQ(test::read_file(record_path()), encode_handover_record(aborted));
  ASSERT_TRUE(transition_handover_if_owned(old_context(), S::kOldResumed, 0));
  EXPECT_EQ(stored().state, S::kOldResumed);

  // A final state has no way out, not even to itself: complete to complete is refused like the
  // rest.
  for (S final_state : {S::kComplete, S::kAborted}) {
    store(record(final_state));
    for (S next : kAllHandoverStates) {
      auto step = transition_handover_if_owned(old_context(), next, 0);
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error().to_string(),
                fmt::format("handover state {} cannot transition to {}",
                            handover_state_name(final_state), handover_state_name(next)));
    }
  }

  store(record(S::kDraining));
  auto other = old_context();
  // The generation still matches, so this shows that the token must match as well.
  other.token = std::string(64, 'e');
  auto foreign = transition_handover_if_owned(other, S::kCommitting, 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "handover record no longer belongs to the old generation");
}

TEST_F(HandoverStoreTest, ReplacementStepsRecordItselfAndFinalStatesSpendTheToken) {
  store(record(S::kClaimed));
  // Planted by hand so that the test can see when the claim file disappears; the number in it
  // plays no part.
  write_file_mode(claim_path(), "123\n", 0600);
  // Reaching ready stores the replacement's pid and start ticks but keeps the token and the claim
  // file, since the replacement still has a step to take.
  ASSERT_TRUE(lock_and_transition_handover(dir_.path(), environment(), S::kReplacementReady));
  auto ready = stored();
  const auto self = current_process_identity();
  EXPECT_EQ(ready.replacement_pid, self->pid);
  EXPECT_EQ(ready.replacement_start_ticks, self->start_ticks);
  EXPECT_EQ(ready.token, kStoreToken);
  EXPECT_TRUE(stdfs::exists(claim_path()));

  // A final state clears the token, sets the expiry to 0 and removes the claim file.
  ASSERT_TRUE(lock_and_transition_handover(dir_.path(), environment(), S::kComplete));
  auto complete = stored();
  EXPECT_EQ(complete.state, S::kComplete);
  EXPECT_EQ(complete.token, "");
  EXPECT_EQ(complete.expires_at_ms, 0);
  EXPECT_FALSE(stdfs::exists(claim_path()));
  EXPECT_EQ(test::read_file(record_path()), encode_handover_record(complete));

  // The spent record belongs to nobody any more.
  auto again = lock_and_transition_handover(dir_.path(), environment(), S::kComplete);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "handover record no longer belongs to this replacement");

  // Unsets the variable until the end of the test; without a generation in the environment the
  // process does not count as a replacement.
  test::ScopedEnv generation("ZORV_HANDOVER_GENERATION", std::nullopt);
  auto not_replacement = load_replacement_handover(S::kComplete);
  ASSERT_FALSE(not_replacement);
  EXPECT_EQ(not_replacement.error().to_string(), "this worker is not a handover replacement");
}

TEST_F(HandoverStoreTest, ActivityDependsOnStateExpiryAndLiveProcesses) {
  auto r = record(S::kPrepared);
  // The expiry time itself is still inside the lifetime; one millisecond later is outside.
  EXPECT_TRUE(handover_record_is_active(r, r.expires_at_ms));
  // An expired, unclaimed preparation no longer counts, even with its old generation alive.
  EXPECT_FALSE(handover_record_is_active(r, r.expires_at_ms + 1));
  r.state = S::kComplete;
  EXPECT_FALSE(handover_record_is_active(r, 0));
  r.state = S::kAborted;
  EXPECT_FALSE(handover_record_is_active(r, 0));

  // A claimed record whose processes are gone, or whose pid now belongs to another process.
  test::ProcessResult gone = test::run_process({"/bin/sh", "-c", "echo $$"});
  const auto dead_pid = static_cast<std::uint32_t>(std::stoul(gone.out));
  r = record(S::kClaimed);
  r.old_pid = dead_pid;
  EXPECT_FALSE(handover_record_is_active(r, 0));
  // One live process is enough: the old pid is dead, but the replacement is this process.
  r.replacement_pid = static_cast<std::uint32_t>(::getpid());
  r.replacement_start_ticks = current_process_identity()->start_ticks;
  EXPECT_TRUE(handover_record_is_active(r, 0));
  // Same pid, start ticks off by one, which is how a reused pid looks. The process is alive but is
  // not the one recorded.
  r.replacement_start_ticks = *r.replacement_start_ticks + 1;
  EXPECT_FALSE(handover_record_is_active(r, 0));
  // Alive again through the old generation, whose start ticks never changed. Unlike the prepared
  // record above, a claimed one stays active past its expiry while a process lives.
  r.old_pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(handover_record_is_active(r, r.expires_at_ms + 1));
}

TEST_F(HandoverStoreTest, AbandonedRecordIsRemovedOnlyByItsOwnOldGeneration) {
  store(record(S::kOldResumed));
  write_file_mode(claim_path(), "7\n", 0600);
  set_handover_in_progress(true);
  set_handover_link_released(true);
  auto other = old_context();
  other.generation = std::string(32, '9');
  auto refused = remove_aborted_handover_record(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "refusing to remove a handover owned by another generation");
  EXPECT_TRUE(stdfs::exists(record_path()));
  // The flags come back even when the removal is refused.
  EXPECT_FALSE(handover_in_progress());
  EXPECT_FALSE(handover_link_released());

  // The refused call already cleared the flag, so it is set again to show that a successful
  // removal clears it too.
  set_handover_in_progress(true);
  ASSERT_TRUE(remove_aborted_handover_record(old_context()));
  EXPECT_FALSE(stdfs::exists(record_path()));
  EXPECT_FALSE(stdfs::exists(claim_path()));
  EXPECT_FALSE(handover_in_progress());
}

TEST_F(HandoverStoreTest, ClaimChecksEveryConditionUnderTheLock) {
  const auto env = environment();
  const auto base = record(S::kPrepared);
  const std::int64_t now = base.created_at_ms;
  // Each case alters one property of the stored record while the environment, digest and time stay
  // the same.
  struct Case {
    const char* name;
    std::function<void(HandoverRecord&)> change;
  };
  // For the expired case the expiry becomes 999 against a time of 1000. The recycled case keeps
  // the pid and changes only the start ticks, so a check of the pid alone would let it through.
  const Case refusals[] = {
      {"already claimed state", [](HandoverRecord& r) { r.state = S::kClaimed; }},
      {"expired", [](HandoverRecord& r) { r.expires_at_ms = r.created_at_ms - 1; }},
      {"other generation", [](HandoverRecord& r) { r.generation = std::string(32, 'd'); }},
      {"other token", [](HandoverRecord& r) { r.token = std::string(64, 'd'); }},
      {"other old pid", [](HandoverRecord& r) { r.old_pid += 1; }},
      {"other gateway port", [](HandoverRecord& r) { r.gateway_port = 8399; }},
      {"other digest",
       [](HandoverRecord& r) { r.expected_artifact_sha256 = std::string(64, 'd'); }},
      {"recycled old pid", [](HandoverRecord& r) { r.old_start_ticks += 1; }},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = base;
    c.change(r);
    store(r);
    auto claimed = claim_handover_record(dir_.path(), env, kStoreDigest, now);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().to_string(),
              "handover authorization does not match the live lock holder and replacement");
    // A refused claim leaves the record as it was and no claim file, so it does not block a later
    // valid claim.
    EXPECT_EQ(stored(), r);
    EXPECT_FALSE(stdfs::exists(claim_path()));
  }

  store(base);
  // Claimed at the very last valid millisecond, since the expiry time is inclusive.
  ASSERT_TRUE(claim_handover_record(dir_.path(), env, kStoreDigest, base.expires_at_ms));
  EXPECT_EQ(stored().state, S::kClaimed);
  EXPECT_EQ(test::read_file(claim_path()), fmt::format("{}\n", ::getpid()));
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link would not pass for its target.
  ASSERT_EQ(::lstat(claim_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second claim of the same preparation finds the claim file.
  store(base);
  // The record is back to prepared and would pass, but the claim file from the first claim
  // remains. That file makes a claim single use, and the record stays prepared.
  auto second = claim_handover_record(dir_.path(), env, kStoreDigest, now);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "handover authorization was already claimed: File exists");
  EXPECT_EQ(stored().state, S::kPrepared);

  // The record's file is checked before it is read.
  ::chmod(record_path().c_str(), 0640);
  // With the claim file gone, the record's mode 0640 is the only reason left to refuse.
  stdfs::remove(claim_path());
  auto loose = claim_handover_record(dir_.path(), env, kStoreDigest, now);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().to_string(), kPrivateFileText);
}

// Whether some process waits for the flock of the file with inode `inode` (/proc/locks shows a
// blocked request as "->").
bool flock_waiter_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // /proc/locks names a file as major:minor:inode and then a space. The colon and the space keep
  // inode 12 from matching 312 or 123.
  const std::string suffix = fmt::format(":{} ", inode);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(HandoverStoreTest, TwoProcessesTakeTurnsOnTheStateLock) {
  store(record(S::kDraining));
  // The other generation holds the state lock and stores an operator abort while it does.
  test::PeerProcess peer({"/usr/bin/python3", test::support_script("handover_peer.py"),
                          "state-lock", dir_.path().string(), "--set-state", "abort_requested"});
  // The peer answers once it holds the lock, so the lock file exists for the stat below.
  ASSERT_EQ(peer.read_line(), "locked");
  struct stat st {};
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);

  // Written by the thread and read only after join, so it needs no lock. `stepped` is read while
  // the thread runs and therefore is atomic.
  std::optional<HandoverResult<void>> result;
  std::atomic<bool> stepped{false};
  std::thread old_generation([&] {
    result = transition_handover_if_owned(old_context(), S::kCommitting, 0);
    stepped = true;
  });
  while (!flock_waiter_on(st.st_ino)) std::this_thread::yield();
  // The kernel already lists a waiter on this inode, so this check does not depend on a sleep
  // being long enough.
  EXPECT_FALSE(stepped);
  peer.send_line("go");
  EXPECT_EQ(peer.read_line(), "released");
  old_generation.join();

  // The step waited for the other process and then saw what it had stored.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is<HandoverError::OperatorAborted>());
  EXPECT_EQ(stored().state, S::kAbortRequested);
  EXPECT_EQ(peer.wait(), 0);

  ASSERT_TRUE(transition_handover_if_owned(old_context(), S::kOldResumed, 0));
  auto resumed = record(S::kOldResumed);
  // Equal to a freshly built record apart from the state, so the peer's write and this step left
  // nothing else behind.
  EXPECT_EQ(test::read_file(record_path()), encode_handover_record(resumed));
}

}  // namespace
}  // namespace zorv::handover
