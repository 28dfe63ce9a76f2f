// i2c_trap: runs a program with its I2C_RDWR ioctls served by simulated i2c chips.
//
//   i2c_trap --scenario FILE [--root DIR] [--log FILE] [--state FILE] -- PROGRAM [ARG...]
//
// The launcher builds the scenario's fake sysfs tree and /dev/i2c-N nodes below the root (default
// $ZORV_TEST_ROOT), then runs PROGRAM with ZORV_TEST_ROOT set to it under a seccomp filter that
// hands every ioctl(fd, 0x0707, ...) to this process (seccomp user notification, Linux >= 5.9).
// The supervisor reads the i2c_rdwr_ioctl_data block and its messages from the caller's memory,
// serves them from the scenario's device models, writes the read bytes back and answers with the
// message count or an errno. Every transfer is appended to the log as one JSON line; at the end
// the chips' registers are written to the state file. The exit status is PROGRAM's (128 + signal
// when it was killed); the launcher's own failures exit 125. README.md beside this file describes
// the scenario file and the log.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/i2c.h"
#include "scenario.h"

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace zorv::fakes::i2c;

namespace {

// Used on both sides of the fork: by die() in the supervisor, and by the child when the filter or
// execvp fails. The supervisor returns the child's 125 through the normal exit path, so the caller
// sees one code for either case.
constexpr int kLauncherFailure = 125;
// The program's pid for the signal handler, which can run between any two instructions, hence the
// atomic. It stays 0 until the fork has succeeded.
std::atomic<pid_t> g_child{0};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "i2c_trap: %s\n", message.c_str());
  std::exit(kLauncherFailure);
}

// Passes SIGTERM and SIGINT on to the program instead of ending the supervisor, which must stay to
// answer trapped ioctls and write the state file. The test for a positive pid matters because
// kill(0, sig) would signal the whole process group.
void forward_signal(int sig) {
  const pid_t child = g_child.load();
  if (child > 0) ::kill(child, sig);
}

int seccomp_call(unsigned op, unsigned flags, void* arg) {
  return static_cast<int>(::syscall(SYS_seccomp, op, flags, arg));
}

// Sends every ioctl(_, 0x0707, _) to the listener; everything else runs as usual.
int install_filter() {
  // Jump offsets count the instructions to skip. A foreign architecture falls into the first
  // ALLOW, since its syscall numbers mean something else. A syscall other than ioctl skips 3 and a
  // request other than kIoctlRdwr skips 1, and both land on the last ALLOW. Adding or removing an
  // instruction means recounting these offsets.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, zorv::i2c::kIoctlRdwr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so this has
  // to come first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // With the NEW_LISTENER flag a successful call returns the listener's descriptor instead of 0.
  return seccomp_call(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
}

// Passes a descriptor to the process at the other end of a Unix socket. The kernel installs a
// duplicate there, so the sender can close its own copy afterwards.
void send_fd(int sock, int fd) {
  // On a stream socket the control message has to travel with at least one byte of ordinary data.
  // The value of the byte is not checked by receive_fd().
  char byte = 'f';
  struct iovec iov {
    &byte, 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  (void)::sendmsg(sock, &msg, 0);
}

// Counterpart of send_fd(): returns the new descriptor, or -1 on an error, on end of file or when
// the message carries no descriptor. The caller owns the result, which is close-on-exec.
int receive_fd(int sock) {
  char byte = 0;
  struct iovec iov {
    &byte, 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// Copies from the caller's address space. A partial copy counts as failure, so callers never work
// on half-filled buffers, and a size of 0 succeeds without looking at the address.
bool read_remote(pid_t pid, std::uint64_t addr, void* out, std::size_t size) {
  if (size == 0) return true;
  struct iovec local {
    out, size
  };
  struct iovec remote {
    reinterpret_cast<void*>(addr), size
  };
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool write_remote(pid_t pid, std::uint64_t addr, const void* data, std::size_t size) {
  if (size == 0) return true;
  struct iovec local {
    const_cast<void*>(data), size
  };
  struct iovec remote {
    reinterpret_cast<void*>(addr), size
  };
  return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Answers the trapped ioctls one at a time on a single thread, so the bus models need no locking.
// The directory, the buses and the listener must be set before run() is called.
struct Supervisor {
  // It must be canonical because bus_of() compares it with the paths that /proc reports, which
  // have their symlinks resolved.
  stdfs::path dev_dir;  // canonical <root>/dev
  std::map<std::uint32_t, std::unique_ptr<BusModel>> buses;
  // Zero point of the log's timestamps, taken when the supervisor is constructed, before the
  // program is forked.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  int listener = -1;

  // The bus whose /dev/i2c-N node `fd` of `pid` is.
  BusModel* bus_of(pid_t pid, std::uint64_t fd) {
    std::error_code ec;
    // The descriptor number belongs to the caller, so it is looked up in the caller's /proc entry.
    // The argument arrives as a 64-bit register value, and the cast keeps the 32 bits that make up
    // a descriptor.
    const auto target = stdfs::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd)), ec);
    if (ec || target.parent_path() != dev_dir) return nullptr;
    const std::string name = target.filename().string();
    if (!name.starts_with("i2c-")) return nullptr;
    for (auto& [number, bus] : buses) {
      // Compares whole names, so a node called i2c-07 is not taken for bus 7.
      if (name == "i2c-" + std::to_string(number)) return bus.get();
    }
    return nullptr;
  }

  // Asks the kernel whether the notification is still pending, that is, whether the calling thread
  // still waits in this very ioctl.
  bool still_valid(std::uint64_t id) {
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }

  // The ioctl's answer: the message count, or -errno.
  long answer(const struct seccomp_notif& req) {
    const pid_t pid = static_cast<pid_t>(req.pid);
    BusModel* bus = bus_of(pid, req.data.args[0]);
    if (bus == nullptr) return -ENOTTY;  // what a plain file answers
    zorv::i2c::RdwrData data{};
    if (!read_remote(pid, req.data.args[2], &data, sizeof data)) return -EFAULT;
    // The count comes from the caller, so it is bounded before it sizes the vector below.
    if (data.nmsgs == 0 || data.nmsgs > zorv::i2c::kMaxMessages) return -EINVAL;
    std::vector<zorv::i2c::Message> msgs(data.nmsgs);
    if (!read_remote(pid, reinterpret_cast<std::uint64_t>(data.msgs), msgs.data(),
                     msgs.size() * sizeof(zorv::i2c::Message))) {
      return -EFAULT;
    }
    std::vector<MessageRecord> records;
    // Checks and copies the whole set of messages before the bus is touched. A bad length or
    // pointer in the last message therefore fails the ioctl without the earlier ones having
    // changed a register.
    for (const auto& m : msgs) {
      if (m.len > zorv::i2c::kMaxMessageLength) return -EINVAL;
      MessageRecord r;
      r.addr = m.addr;
      r.read = (m.flags & zorv::i2c::kMessageRead) != 0;
      if (r.read) {
        // A read message brings only its length. Its buffer is not touched until the bus has
        // supplied the bytes.
        r.length = m.len;
      } else {
        r.data.resize(m.len);
        if (!read_remote(pid, reinterpret_cast<std::uint64_t>(m.buf), r.data.data(), m.len)) {
          return -EFAULT;
        }
      }
      records.push_back(std::move(r));
    }
    // The caller may have died and its pid been reused while its memory was read.
    if (!still_valid(req.id)) return -ENOENT;
    // The sleep holds up the supervisor's only thread, so callers on other buses wait as well. The
    // timestamp is taken after it and so includes the delay.
    if (bus->latency().count() > 0) std::this_thread::sleep_for(bus->latency());
    const auto t_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::vector<MessageRecord> served;
    // serve() reports a positive errno, which is negated here for the reply. On failure nothing is
    // written to the caller's read buffers.
    if (const int err = bus->serve(std::move(records), t_us, &served); err != 0) return -err;
    for (std::size_t i = 0; i < served.size(); ++i) {
      if (!served[i].read) continue;
      // The same index is used in both lists, so served has to keep the order of the caller's
      // messages.
      if (!write_remote(pid, reinterpret_cast<std::uint64_t>(msgs[i].buf), served[i].data.data(),
                        served[i].data.size())) {
        return -EFAULT;
      }
    }
    return static_cast<long>(data.nmsgs);
  }

  // Serves notifications until no process under the filter is left; returns the child's wait
  // status. The filter lets go only once the child is reaped, so it is reaped here as it ends.
  int run(pid_t child) {
    struct seccomp_notif_sizes sizes {};
    if (seccomp_call(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
      die("SECCOMP_GET_NOTIF_SIZES failed");
    }
    // The running kernel's notification structs may be larger than those in the headers used for
    // the build. Taking the larger size keeps the kernel from writing past the buffer and the code
    // from reading past it.
    std::vector<std::byte> req_buf(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<std::byte> resp_buf(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    std::optional<int> status;
    for (;;) {
      if (!status) {
        int s = 0;
        if (::waitpid(child, &s, WNOHANG) == child) status = s;
      }
      struct pollfd p {
        listener, POLLIN, 0
      };
      // Until the child is reaped, poll wakes every 50 ms so that the waitpid above can notice its
      // end. Afterwards it blocks without limit, since only descendants under the filter can still
      // send requests or hang up.
      const int n = ::poll(&p, 1, status ? -1 : 50);
      if (n < 0) {
        if (errno == EINTR) continue;
        die(std::string("poll: ") + std::strerror(errno));
      }
      if (n == 0) continue;
      if ((p.revents & POLLIN) == 0) break;  // hung up: no process under the filter is left
      // The kernel refuses NOTIF_RECV with EINVAL when the buffer is not zeroed, so it is cleared
      // before each receive.
      std::memset(req_buf.data(), 0, req_buf.size());
      auto* req = reinterpret_cast<struct seccomp_notif*>(req_buf.data());
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;  // caller gone
      const long result = answer(*req);
      std::memset(resp_buf.data(), 0, resp_buf.size());
      auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(resp_buf.data());
      resp->id = req->id;
      if (result < 0) {
        // The kernel expects a negative errno here, which is the form answer() returns. For
        // success error stays 0 and val becomes the ioctl's return value.
        resp->error = static_cast<int>(result);
      } else {
        resp->val = result;
      }
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
    // Reached when the listener hung up before the non-blocking waitpid had seen the child end.
    // This one blocks, and retries when a forwarded signal interrupts it.
    if (!status) {
      int s = 0;
      while (::waitpid(child, &s, 0) < 0 && errno == EINTR) {
      }
      status = s;
    }
    return *status;
  }
};

struct Options {
  stdfs::path scenario;
  std::optional<stdfs::path> root;
  std::optional<stdfs::path> log;
  std::optional<stdfs::path> state;
  std::vector<char*> program;
};

Options parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // Each option takes a value, so an option in last place is a usage error whatever its name.
    if (i + 1 >= argc)
      die("usage: i2c_trap --scenario FILE [--root DIR] [--log FILE] "
          "[--state FILE] -- PROGRAM [ARG...]");
    if (arg == "--scenario") {
      o.scenario = argv[++i];
    } else if (arg == "--root") {
      o.root = argv[++i];
    } else if (arg == "--log") {
      o.log = argv[++i];
    } else if (arg == "--state") {
      o.state = argv[++i];
    } else {
      die("unknown option " + arg);
    }
  }
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  // execvp needs a null pointer at the end of the list. It counts towards the size, so a size
  // below 2 means that no program was given.
  o.program.push_back(nullptr);
  if (o.scenario.empty() || o.program.size() < 2) {
    die("usage: i2c_trap --scenario FILE [--root DIR] [--log FILE] [--state FILE] -- PROGRAM "
        "[ARG...]");
  }
  if (!o.root) {
    const char* env_root = std::getenv("ZORV_TEST_ROOT");
    if (env_root == nullptr || *env_root == '\0') die("--root or ZORV_TEST_ROOT is required");
    o.root = env_root;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  auto scenario = load_scenario(options.scenario);
  if (!scenario) die(scenario.error());
  std::error_code ec;
  stdfs::create_directories(*options.root, ec);
  // Resolves symlinks in the root, because the supervisor later matches the caller's open files
  // against this path. It also fails when the directory could not be created.
  const auto root = stdfs::canonical(*options.root, ec);
  if (ec) die("root " + options.root->string() + ": " + ec.message());
  if (auto ok = build_fake_tree(root, *scenario); !ok) die(ok.error());

  Supervisor supervisor;
  supervisor.dev_dir = root / "dev";
  int log_fd = -1;
  if (options.log) {
    // O_APPEND puts each line at the end of the file, and O_CLOEXEC keeps the descriptor from
    // reaching the program.
    log_fd =
        ::open(options.log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) die("cannot open log " + options.log->string() + ": " + std::strerror(errno));
  }
  for (const auto& spec : scenario->buses) {
    // A bus without a number has no /dev node through which the program could reach it, so it gets
    // no model.
    if (!spec.bus) continue;
    auto model = make_bus_model(spec);
    if (!model) die(model.error());
    if (log_fd >= 0) {
      (*model)->on_transfer = [log_fd](const TransferRecord& t) {
        const std::string line = json::serialize(transfer_to_json(t)) + "\n";
        (void)::write(log_fd, line.data(), line.size());
      };
    }
    supervisor.buses[*spec.bus] = std::move(*model);
  }

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) die("socketpair failed");
  // The tree, the log and the models are ready by now, so a bad scenario ends the launcher before
  // the program starts.
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::close(sockets[0]);
    // The filter is installed in the child, so it covers the program and its descendants but not
    // the supervisor, whose own ioctls must not be trapped. It survives the execvp below.
    const int listener = install_filter();
    if (listener < 0) {
      std::fprintf(stderr, "i2c_trap: cannot install the seccomp listener: %s\n",
                   std::strerror(errno));
      ::_exit(kLauncherFailure);
    }
    send_fd(sockets[1], listener);
    ::close(listener);
    ::close(sockets[1]);
    ::setenv("ZORV_TEST_ROOT", root.c_str(), 1);
    ::execvp(options.program[0], options.program.data());
    std::fprintf(stderr, "i2c_trap: cannot run %s: %s\n", options.program[0], std::strerror(errno));
    ::_exit(kLauncherFailure);
  }
  g_child.store(child);
  // sa_flags stays 0, without SA_RESTART, so a signal makes blocking calls return EINTR. The poll
  // and waitpid loops handle that by trying again.
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::close(sockets[1]);
  // The supervisor has just closed its copy of the child's socket end. If the child exits without
  // sending, recvmsg therefore sees end of file instead of waiting forever.
  supervisor.listener = receive_fd(sockets[0]);
  ::close(sockets[0]);
  int status = 0;
  if (supervisor.listener >= 0) {
    status = supervisor.run(child);
  } else {
    // No listener arrived, so there is nothing to serve and only the child's status is left to
    // collect.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (options.state) {
    json::array buses;
    // Runs after the serving loop has ended, so the registers are final. The map yields the buses
    // in ascending order of their numbers.
    for (const auto& [number, bus] : supervisor.buses) buses.push_back(bus->state());
    json::object out;
    out["buses"] = std::move(buses);
    const std::string text = json::serialize(out) + "\n";
    std::FILE* f = std::fopen(options.state->c_str(), "w");
    if (f == nullptr) die("cannot write state " + options.state->string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a program killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kLauncherFailure;
}
