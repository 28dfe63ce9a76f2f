/*
 * Tells one process from another by pid and start ticks read from /proc, tests whether this
 * process holds the node lock, and draws random hex secrets. The stat parser works on text alone,
 * the pid lookup feeds it the file, and the matching and current-identity calls build on that
 * lookup. Nothing is kept between calls, so an answer describes the moment it was read and can be
 * out of date soon after.
 */
#include "handover/process_identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "core/node_lock.h"

namespace zorv::handover {
namespace {

// /proc/<pid>/stat is one short line; the node lock holds a pid and a line feed.
constexpr std::size_t kStatReadCap = 64 * 1024;
constexpr std::size_t kLockContentCap = 4096;

// The whole text must be one number: from_chars skips no leading blanks and takes no plus sign,
// the end check turns down "12x", and a value too large for T gives none.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_stat_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the command name come the state (field 3) and the rest; the start time is field 22,
  // the 20th of these.
  int index = 0;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && is_stat_space(rest[pos])) ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = pos;
    while (end < rest.size() && !is_stat_space(rest[end])) ++end;
    if (++index == 20) return parse_decimal<std::uint64_t>(rest.substr(pos, end - pos));
    pos = end;
  }
  // Fewer than 20 fields after the name, as in a cut-off text, give none instead of some other
  // field's value.
  return std::nullopt;
}

std::optional<std::uint64_t> start_ticks_of_pid(std::uint32_t pid) {
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid), kStatReadCap);
  if (!stat) return std::nullopt;
  return start_ticks_from_stat(*stat);
}

bool process_identity_matches(std::uint32_t pid, std::uint64_t ticks) {
  if (ticks == 0 || pid == 0) return false;
  auto actual = start_ticks_of_pid(pid);
  return actual && *actual == ticks;
}

HandoverResult<ProcessIdentity> current_process_identity() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto ticks = start_ticks_of_pid(pid);
  if (!ticks) {
    return std::unexpected(HandoverError::State{"read current worker process identity from /proc"});
  }
  return ProcessIdentity{pid, *ticks};
}

bool owns_kernel_singleton_lock() {
  const auto path = node_lock_path();
  // A second open file description: flock on it conflicts with the one this process holds.
  fs::Fd fd(fs::open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  // O_NONBLOCK keeps the open from hanging on a FIFO; this check then turns away whatever is not a
  // regular file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Root accepts a lock file of any owner, other users only their own.
  if (::geteuid() != 0 && st.st_uid != ::geteuid()) return false;

  std::string content;
  char buf[512];
  for (;;) {
    const ssize_t n = fs::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kLockContentCap) return false;
  }
  auto holder = parse_decimal<std::uint32_t>(text::trim(content));
  // The pid alone proves nothing, since a file can outlive its writer, and the flock test below
  // shows only that somebody holds the lock. Both together point to this process.
  if (!holder || *holder != static_cast<std::uint32_t>(::getpid())) return false;

  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody held it: give it back at once.
      ::flock(fd.get(), LOCK_UN);
      return false;
    }
    if (errno == EINTR) continue;
    // Only a conflict counts as held; any other flock error answers false.
    return errno == EWOULDBLOCK;
  }
}

HandoverResult<std::string> generate_handover_secret(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop carries on
    // from `filled`.
    const ssize_t n = ::getrandom(buf.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(
          HandoverError::State{"generate handover secret: " + ErrorSource::from_errno(err).text});
    }
    filled += static_cast<std::size_t>(n);
  }
  return crypto::hex(buf);
}

}  // namespace zorv::handover
