#include "common/async/stall.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#if defined(ZORV_STALL_DETECTOR)
#include "common/async/stall_hook.h"
#endif
#include "common/async/task.h"
#include "common/env/env.h"
#include "common/log/log.h"

// The sanitizers' symbolizer (file and line of a frame), when the program runs under one.
extern "C" [[gnu::weak]] void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out,
                                                       std::size_t out_size);

namespace zorv::async {

namespace stall {
namespace {

// ZORV_TEST_STALL_MS as a threshold; a value that is not a positive number of milliseconds is
// warned about and leaves the detector off.
std::optional<std::chrono::milliseconds> threshold_from_environment() {
  const auto text = env::nonempty("ZORV_TEST_STALL_MS");
  if (!text) return std::nullopt;
  int ms = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || ptr != text->data() + text->size() || ms <= 0) {
    env::warn_setting("ZORV_TEST_STALL_MS", *text, "is not a positive number of milliseconds",
                      "no stall detection");
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace
}  // namespace stall

#if defined(ZORV_STALL_DETECTOR)

namespace stall_hook {

constexpr int kStallMaxFrames = 48;

struct Watched {
  std::string name;
  pid_t tid = 0;
  // Only the watched thread touches it.
  int depth = 0;
  // Steady-clock nanoseconds at which the running outermost invocation began; 0 between them.
  std::atomic<std::int64_t> since_ns{0};
  // Numbers the outermost invocations.
  std::atomic<std::uint64_t> invocation{0};

  // The scanner's own: the thread's figures at its previous scan, the invocation it last saw
  // running with the run-queue wait it counts that invocation's from and the time it excuses, and
  // the last invocation it reported.
  struct Sample {
    std::int64_t at_ns = 0;
    std::optional<std::int64_t> on_cpu_ns;
    std::optional<std::int64_t> queue_wait_ns;
    // The hypervisor's share of the machine's CPUs so far, per CPU on average.
    std::optional<std::int64_t> stolen_ns;
    std::optional<std::uint64_t> major_faults;
    bool in_fault = false;  // asleep outside any system call: waiting in a page fault
  };
  std::optional<Sample> last_sample;
  std::uint64_t tracked = 0;
  std::optional<std::int64_t> tracked_queue_wait_ns;
  std::optional<std::int64_t> tracked_on_cpu_ns;
  std::optional<std::int64_t> tracked_stolen_ns;
  std::int64_t tracked_excused_ns = 0;
  std::uint64_t reported = 0;
  std::uint64_t environment_seen = 0;  // an invocation caught only where the machine holds it

  // Stack capture: the scanner asks for the invocation it caught, the signal handler answers.
  std::atomic<std::uint64_t> stack_wanted{0};
  std::atomic<int> frame_count{-1};
  void* frames[kStallMaxFrames] = {};
  void* interrupted_pc = nullptr;  // where the signal found the thread
};

}  // namespace stall_hook

namespace stall {
namespace {

using stall_hook::Watched;
constexpr std::string_view kStallTarget = "gpu_zorvane_worker::stall";

// Real time, not common/time's clock: tests replace that one with a manual clock.
std::int64_t stall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text of /proc/self/task/<tid>/<name>, up to 1 KiB; none when it cannot be read.
std::optional<std::string> read_task_file(pid_t tid, std::string_view name) {
  char path[96];
  auto end = fmt::format_to_n(path, sizeof path - 1, "/proc/self/task/{}/{}", tid, name).out;
  *end = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The `index`-th of the space-separated numbers in `text`, from 0.
template <class T>
std::optional<T> nth_number(std::string_view text, std::size_t index);

// The time the hypervisor ran something else on this virtual machine's CPUs, per CPU on average
// (the "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal ...). A thread
// running on a CPU taken from it is neither running nor waiting in schedstat.
std::optional<std::int64_t> stolen_per_cpu_ns() {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (ticks_per_second <= 0 || cpus <= 0) return std::nullopt;
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(buf, static_cast<std::size_t>(n));
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(line.find_first_not_of(' ', 3));
  const auto ticks = nth_number<std::int64_t>(line, 7);
  if (!ticks) return std::nullopt;
  return *ticks * (1'000'000'000 / ticks_per_second) / cpus;
}

// The `index`-th of the space-separated numbers in `text`, from 0.
template <class T>
std::optional<T> nth_number(std::string_view text, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space + 1);
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// What the kernel says of the thread now: the time it ran and the time it spent ready to run but
// waiting for a CPU (schedstat: "<on cpu> <waiting> <slices>"), its major page faults (stat, after
// the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt ...), and whether it
// sleeps outside a system call (syscall: "-1 <sp> <pc>"), which in user code only a page fault
// does. A figure is missing where the kernel keeps none.
Watched::Sample sample_thread(pid_t tid) {
  Watched::Sample s;
  s.at_ns = stall_now_ns();
  if (auto schedstat = read_task_file(tid, "schedstat")) {
    s.on_cpu_ns = nth_number<std::int64_t>(*schedstat, 0);
    s.queue_wait_ns = nth_number<std::int64_t>(*schedstat, 1);
  }
  s.stolen_ns = stolen_per_cpu_ns();
  if (auto stat = read_task_file(tid, "stat")) {
    const auto name_end = stat->rfind(") ");
    if (name_end != std::string::npos && name_end + 2 < stat->size()) {
      const std::string_view after_name = std::string_view(*stat).substr(name_end + 2);
      s.major_faults = nth_number<std::uint64_t>(after_name, 9);
      if (after_name[0] == 'D' || after_name[0] == 'S') {
        const auto syscall = read_task_file(tid, "syscall");
        s.in_fault = syscall && syscall->starts_with("-1 ");
      }
    }
  }
  return s;
}

// Whether the thread waits for a mutex (the C library's FUTEX_WAIT on a contended lock word,
// value 2) whose holder is running or ready to run: the wait is then the holder's wait for a CPU,
// the scheduler's doing as the thread's own wait for one is. A holder that sleeps or blocks with
// the lock held is the handler's stall: its code took that lock.
bool waits_for_a_running_lock_holder(pid_t tid) {
  const auto text = read_task_file(tid, "syscall");  // "<nr> <arg0> <arg1> <arg2> ..."
  if (!text || nth_number<long>(*text, 0) != SYS_futex) return false;
  auto hex_arg = [&](std::size_t i) -> std::optional<std::uint64_t> {
    std::string_view rest = *text;
    for (std::size_t k = 0; k <= i; ++k) {
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(space + 1);
    }
    if (!rest.starts_with("0x")) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(rest.data() + 2, rest.data() + rest.size(), v, 16);
    if (ec != std::errc()) return std::nullopt;
    return v;
  };
  const auto addr = hex_arg(0);
  const auto op = hex_arg(1);
  const auto val = hex_arg(2);
  constexpr std::uint64_t kFutexCommandMask = 0x7f;  // without the private and clock flags
  if (!addr || !op || !val || (*op & kFutexCommandMask) != 0 || *val != 2) return false;
  // The holder's thread id follows the lock word and the recursion count in glibc's mutex.
  // Read through /proc/self/mem: the mutex may be gone by now.
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::int32_t owner = 0;
  const ssize_t n =
      ::pread(mem, &owner, sizeof owner, static_cast<off_t>(*addr + 2 * sizeof(std::int32_t)));
  ::close(mem);
  if (n != static_cast<ssize_t>(sizeof owner) || owner <= 0) return false;
  const auto stat = read_task_file(owner, "stat");
  const auto name_end = stat ? stat->rfind(") ") : std::string::npos;
  return name_end != std::string::npos && name_end + 2 < stat->size() &&
         (*stat)[name_end + 2] == 'R';
}

// A page fault that read from disk, or one the thread was seen waiting in at either end (for the
// memory map's lock while another thread maps or unmaps, for reclaim, for a page under I/O).
bool faulted_between(const Watched::Sample& before, const Watched::Sample& after) {
  return (before.major_faults && after.major_faults &&
          *after.major_faults > *before.major_faults) ||
         before.in_fault || after.in_fault;
}

int stack_signal() { return SIGRTMIN + 4; }

void on_stack_signal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  Watched* w = stall_hook::current;
  if (w != nullptr) {
    const auto wanted = w->stack_wanted.load(std::memory_order_acquire);
    // The stack only says something while the caught invocation still runs.
    if (wanted != 0 && wanted == w->invocation.load(std::memory_order_relaxed) &&
        w->since_ns.load(std::memory_order_relaxed) != 0) {
      const auto* uc = static_cast<const ucontext_t*>(context);
      w->interrupted_pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
      w->frame_count.store(::backtrace(w->frames, stall_hook::kStallMaxFrames),
                           std::memory_order_release);
    } else {
      w->frame_count.store(0, std::memory_order_release);
    }
  }
  errno = saved_errno;
}

// The frames from where the signal interrupted the thread (an exact address) on; the ones before
// are the signal handler's.
std::string describe_frames(const std::vector<void*>& frames, void* interrupted_pc) {
  std::size_t first = 0;
  while (first < frames.size() && frames[first] != interrupted_pc) ++first;
  if (first == frames.size()) first = 0;
  std::string out;
  char** fallback = __sanitizer_symbolize_pc
                        ? nullptr
                        : ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (std::size_t i = first; i < frames.size(); ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (i > first) pc -= 1;
    std::string line;
    if (__sanitizer_symbolize_pc) {
      char buf[1024];
      buf[0] = '\0';
      __sanitizer_symbolize_pc(reinterpret_cast<void*>(pc), "%f %L", buf, sizeof buf);
      line = buf;
    } else if (fallback) {
      line = fallback[i];
    }
    out += fmt::format("#{} 0x{:x} {}\n", i - first, pc, line);
  }
  std::free(fallback);
  return out;
}

std::string symbol_name(void* pc) {
  if (!__sanitizer_symbolize_pc) return {};
  char buf[512];
  buf[0] = '\0';
  __sanitizer_symbolize_pc(pc, "%f", buf, sizeof buf);
  return buf;
}

// The shared object `pc` lies in; empty where it cannot be told.
std::string_view object_file(void* pc) {
  Dl_info info{};
  if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// The C library, or the kernel's vDSO that its clock calls run in.
bool in_c_library(void* pc) {
  const auto file = object_file(pc);
  return file.find("/libc.so") != std::string_view::npos ||
         file.find("/libpthread.so") != std::string_view::npos ||
         file.find("linux-vdso") != std::string_view::npos;
}

// The sanitizer's run-time library (its allocator, quarantine and shadow mappings): the time spent
// there is the sanitized build's, not the handler's.
bool in_sanitizer_runtime(void* pc) {
  const auto file = object_file(pc);
  return file.find("/libasan.so") != std::string_view::npos ||
         file.find("/libubsan.so") != std::string_view::npos;
}

// A stall caught by a scan, before its stack is symbolized.
struct Caught {
  std::string thread;
  std::int64_t held_ns;
  int frame_count;  // -1: the thread did not answer; 0: the handler had returned
  std::vector<void*> frames;
  void* interrupted_pc;
  std::optional<std::int64_t> on_cpu_ns = {};  // of the hold, as far as the kernel tells
};

// Whether a symbolized frame's function is under `prefix`: a template function's name begins
// with its return type ("bool boost::asio::detail::...(...)").
bool names_function_of(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) return true;
  const auto args = name.find('(');
  for (auto space = name.find(' '); space != std::string_view::npos && space < args;
       space = name.find(' ', space + 1)) {
    if (name.substr(space + 1).starts_with(prefix)) return true;
  }
  return false;
}

// Whether the innermost frame of the handler's own that the stack shows (C library calls and
// the sanitizer's interceptors looked through) is the runtime's synchronisation or the sanitizer's
// allocator. Only where a symbolizer is at hand; without one every stall counts.
bool held_by_environment(const Caught& c) {
  if (!__sanitizer_symbolize_pc) return false;
  std::size_t i = 0;
  while (i < c.frames.size() && c.frames[i] != c.interrupted_pc) ++i;
  if (i == c.frames.size()) i = 0;
  // Waking a futex never blocks: a thread caught in that system call after a long hold was kept
  // from its CPU in a way schedstat did not count (seen only on a heavily loaded machine).
  if (i < c.frames.size() && in_c_library(c.frames[i]) &&
      symbol_name(c.frames[i]).find("futex_wake") != std::string::npos) {
    return true;
  }
  for (constexpr std::size_t kLooked = 12; i < c.frames.size() && i < kLooked + 2; ++i) {
    void* pc = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(c.frames[i]) -
                                       (c.frames[i] == c.interrupted_pc ? 0 : 1));
    if (in_c_library(pc)) continue;
    const std::string name = symbol_name(pc);
    if (name.starts_with("__interceptor_") || name.starts_with("___interceptor_")) continue;
    // Its allocator's quarantine and shadow mappings, whatever their names demangle to.
    if (in_sanitizer_runtime(pc)) return true;
    return names_function_of(name, "__asan") || names_function_of(name, "__sanitizer") ||
           names_function_of(name, "__lsan") || names_function_of(name, "boost::asio::detail::");
  }
  return false;
}

class Detector {
 public:
  static Detector& get() {
    static auto* detector = new Detector();  // never destroyed: watched threads may outlive main
    return *detector;
  }

  void enable(std::chrono::milliseconds threshold) {
    std::lock_guard lock(mutex_);
    threshold_ns_ = std::max<std::int64_t>(1, threshold.count()) * 1'000'000;
    if (enabled_.exchange(true)) return;
    // backtrace() loads the unwinder on its first call, which must not happen in a signal handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    struct sigaction action {};
    action.sa_sigaction = on_stack_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(stack_signal(), &action, nullptr);
    // Lives as long as the process, like the threads it watches.
    async::spawn_thread("stall-watch", [this] { scan_forever(); }).detach();
  }

  bool enabled() const { return enabled_.load(); }
  std::chrono::milliseconds threshold() {
    std::lock_guard lock(mutex_);
    return std::chrono::milliseconds(threshold_ns_ / 1'000'000);
  }

  Watched* watch(const std::string& name) {
    if (!enabled_.load()) return nullptr;
    auto w = std::make_unique<Watched>();
    w->name = name;
    w->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard lock(mutex_);
    watched_.push_back(std::move(w));
    return watched_.back().get();
  }

  void unwatch(Watched* w) {
    std::lock_guard lock(mutex_);
    std::erase_if(watched_, [w](const auto& p) { return p.get() == w; });
  }

  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return caught_;
  }

  // Waits (a while) for the stalls caught so far to be written out.
  std::vector<Report> since(std::uint64_t from) {
    std::unique_lock lock(mutex_);
    published_.wait_for(lock, std::chrono::seconds(30),
                        [this] { return reports_.size() >= caught_; });
    if (from >= reports_.size()) return {};
    return {reports_.begin() + static_cast<std::ptrdiff_t>(from), reports_.end()};
  }

 private:
  void scan_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto tick = std::chrono::nanoseconds(
          std::clamp<std::int64_t>(threshold_ns_ / 5, 2'000'000, 50'000'000));
      tick_.wait_for(lock, tick);
      std::vector<Caught> caught;
      for (auto& w : watched_) {
        if (auto c = scan(*w)) caught.push_back(std::move(*c));
      }
      if (caught.empty()) continue;
      const auto threshold_ms = threshold_ns_ / 1'000'000;
      lock.unlock();
      std::vector<Report> reports;
      for (auto& c : caught) reports.push_back(publish(c, threshold_ms));
      lock.lock();
      for (auto& r : reports) reports_.push_back(std::move(r));
      published_.notify_all();
    }
  }

  // With the lock held, so that the thread stays watched (and alive) meanwhile. The thread is
  // sampled at every scan. Not counted as held: the time it waited for a CPU (from the previous
  // scan's sample, taken before the invocation began or as it began, so that a scanner that
  // itself waited does not count that wait), and the scan intervals in which it took a major page
  // fault or was seen waiting in a fault (code or data read in from disk, the memory map's lock:
  // on a loaded machine those take as long as the machine takes, whatever the handler does).
  std::optional<Caught> scan(Watched& w) {
    const auto previous = w.last_sample;
    const auto now = sample_thread(w.tid);
    w.last_sample = now;
    const auto invocation = w.invocation.load(std::memory_order_acquire);
    const auto since = w.since_ns.load(std::memory_order_acquire);
    if (since == 0 || invocation != w.invocation.load(std::memory_order_acquire)) return {};
    if (invocation != w.tracked) {
      w.tracked = invocation;
      w.tracked_queue_wait_ns = previous ? previous->queue_wait_ns : now.queue_wait_ns;
      w.tracked_on_cpu_ns = previous ? previous->on_cpu_ns : now.on_cpu_ns;
      w.tracked_stolen_ns = previous ? previous->stolen_ns : now.stolen_ns;
      w.tracked_excused_ns = 0;
      if (previous && faulted_between(*previous, now)) {
        w.tracked_excused_ns = now.at_ns - std::max(since, previous->at_ns);
      }
    } else if (previous && faulted_between(*previous, now)) {
      w.tracked_excused_ns += now.at_ns - previous->at_ns;
    }
    if (w.reported == invocation) return {};
    std::int64_t held = now.at_ns - since - w.tracked_excused_ns;
    if (w.tracked_queue_wait_ns && now.queue_wait_ns) {
      held -= *now.queue_wait_ns - *w.tracked_queue_wait_ns;
    }
    held -= stolen_since(w, now);
    // Once a part of the invocation was put down to the machine, every scan looks where it is,
    // so that the rest of that hold is put down too.
    const bool excusing = w.environment_seen == invocation && held > 0;
    if (held < threshold_ns_ && !excusing) return {};
    if (waits_for_a_running_lock_holder(w.tid)) {
      excuse_so_far(w, invocation, held);
      return {};
    }
    Caught c = capture(w, invocation, held);
    if (now.on_cpu_ns && w.tracked_on_cpu_ns) c.on_cpu_ns = *now.on_cpu_ns - *w.tracked_on_cpu_ns;
    if (held < threshold_ns_) {
      if (c.frame_count > 0 && held_by_environment(c)) excuse_so_far(w, invocation, held);
      return {};
    }
    // A wait for a CPU that is still going on shows in schedstat only once the thread runs again,
    // as it has to answer the stack signal (or to return from the handler): judged again with that
    // wait counted. For a handler that returned, the time since is an upper bound of its hold.
    if (c.frame_count >= 0 && w.tracked_queue_wait_ns) {
      const auto after = sample_thread(w.tid);
      if (after.queue_wait_ns) {
        const std::int64_t recounted = after.at_ns - since - w.tracked_excused_ns -
                                       (*after.queue_wait_ns - *w.tracked_queue_wait_ns) -
                                       stolen_since(w, after);
        if (recounted < threshold_ns_) return {};
        c.held_ns = c.frame_count > 0 ? recounted : std::min(c.held_ns, recounted);
      }
    }
    if (c.frame_count > 0 && held_by_environment(c)) {
      // Caught in the runtime's own locks or the sanitizer's allocator: the time is most likely
      // the machine's (a lock holder that waited for a CPU, an unmapping that waited for every
      // CPU), not the handler's. Looked at again at the next scan while the invocation lasts.
      excuse_so_far(w, invocation, c.held_ns);
      return {};
    }
    if (c.frame_count == 0 && w.environment_seen == invocation) return {};
    w.reported = invocation;
    ++caught_;
    return c;
  }

  static std::int64_t stolen_since(const Watched& w, const Watched::Sample& now) {
    if (!w.tracked_stolen_ns || !now.stolen_ns) return 0;
    return std::max<std::int64_t>(0, *now.stolen_ns - *w.tracked_stolen_ns);
  }

  // The invocation's hold up to now is put down to the machine, whose holds the one stack the
  // scan took cannot tell apart: from here on only a full threshold of the handler's own counts.
  // Otherwise a handler that went on for a moment after a long free or lock wait would be caught
  // in its own code and blamed for the whole.
  static void excuse_so_far(Watched& w, std::uint64_t invocation, std::int64_t held_ns) {
    w.environment_seen = invocation;
    w.tracked_excused_ns += held_ns;
  }

  Caught capture(Watched& w, std::uint64_t invocation, std::int64_t held_ns) {
    Caught c{w.name, held_ns, -1, {}, nullptr};
    w.frame_count.store(-1, std::memory_order_relaxed);
    w.stack_wanted.store(invocation, std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), w.tid, stack_signal()) == 0) {
      // A signal handler cannot notify: poll for its answer, for at most a second.
      std::mutex pause_mutex;
      std::condition_variable pause;
      std::unique_lock pause_lock(pause_mutex);
      for (int i = 0; i < 1000 && w.frame_count.load(std::memory_order_acquire) < 0; ++i) {
        pause.wait_for(pause_lock, std::chrono::milliseconds(1));
      }
      c.frame_count = w.frame_count.load(std::memory_order_acquire);
      if (c.frame_count > 0) {
        c.frames.assign(w.frames, w.frames + c.frame_count);
        c.interrupted_pc = w.interrupted_pc;
      }
    }
    w.stack_wanted.store(0, std::memory_order_relaxed);
    return c;
  }

  static Report publish(const Caught& c, std::int64_t threshold_ms) {
    std::string stack;
    if (c.frame_count > 0) {
      stack = describe_frames(c.frames, c.interrupted_pc);
    } else if (c.frame_count == 0) {
      stack = "(the handler returned before its stack was taken)\n";
    } else {
      stack = "(stack not available)\n";
    }
    Report r{c.thread, std::chrono::milliseconds(c.held_ns / 1'000'000), std::move(stack)};
    if (c.on_cpu_ns) {
      r.on_cpu = std::chrono::milliseconds(std::max<std::int64_t>(0, *c.on_cpu_ns) / 1'000'000);
    }
    log::Fields fields{{"thread", r.thread},
                       {"held_ms", static_cast<std::int64_t>(r.held.count())},
                       {"threshold_ms", threshold_ms}};
    if (r.on_cpu) fields.push_back({"on_cpu_ms", static_cast<std::int64_t>(r.on_cpu->count())});
    fields.push_back({"stack", log::Whole{r.stack}});
    log::error(kStallTarget, "runtime thread stalled", fields);
    return r;
  }

  std::mutex mutex_;
  std::condition_variable tick_;
  std::condition_variable published_;
  std::atomic<bool> enabled_{false};
  std::int64_t threshold_ns_ = 100'000'000;
  std::vector<std::unique_ptr<Watched>> watched_;
  std::uint64_t caught_ = 0;
  std::vector<Report> reports_;
};

}  // namespace

bool compiled_in() { return true; }

void enable(std::chrono::milliseconds threshold) { Detector::get().enable(threshold); }

void enable_from_environment() {
  if (auto threshold = threshold_from_environment()) enable(*threshold);
}

bool enabled() { return Detector::get().enabled(); }

std::chrono::milliseconds threshold() { return Detector::get().threshold(); }

ThreadWatch::ThreadWatch(const std::string& name) {
  if (stall_hook::current != nullptr) return;
  stall_hook::current = Detector::get().watch(name);
  watching_ = stall_hook::current != nullptr;
}

ThreadWatch::~ThreadWatch() {
  if (!watching_) return;
  Watched* w = std::exchange(stall_hook::current, nullptr);
  Detector::get().unwatch(w);
}

std::uint64_t reports_count() { return Detector::get().count(); }

std::vector<Report> reports_since(std::uint64_t from) { return Detector::get().since(from); }

}  // namespace stall

namespace stall_hook {

void enter(Watched& w) noexcept {
  if (w.depth++ != 0) return;
  w.invocation.fetch_add(1, std::memory_order_relaxed);
  w.since_ns.store(stall::stall_now_ns(), std::memory_order_release);
}

void leave(Watched& w) noexcept {
  if (--w.depth != 0) return;
  w.since_ns.store(0, std::memory_order_release);
}

}  // namespace stall_hook

#else

namespace stall {

bool compiled_in() { return false; }
void enable(std::chrono::milliseconds) {}
void enable_from_environment() { (void)threshold_from_environment(); }
bool enabled() { return false; }
std::chrono::milliseconds threshold() { return std::chrono::milliseconds(0); }
ThreadWatch::ThreadWatch(const std::string&) {}
ThreadWatch::~ThreadWatch() = default;
std::uint64_t reports_count() { return 0; }
std::vector<Report> reports_since(std::uint64_t) { return {}; }

}  // namespace stall

#endif

}  // namespace zorv::async
