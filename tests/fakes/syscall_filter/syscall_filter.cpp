// Runs a program as a sandbox or an older kernel would: under a seccomp filter that answers chosen
// system calls with an errno instead of running them (a container runtime's profile, systemd's
// SystemCallFilter=, a kernel that predates the call).
//
//   syscall_filter [--deny NR=ERRNO]... [--deny-from NR=ERRNO] -- PROGRAM [ARGS...]
//
// NR is a number or one of the names below; ERRNO is a number or ENOSYS, EPERM, EACCES.
// --deny-from answers every call numbered NR or above (a kernel older than the call NR).
// The filter is inherited by every child of PROGRAM.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Named {
  const char* name;
  long value;
};

constexpr Named kSyscalls[] = {
    {"openat2", 437}, {"cachestat", 451}, {"close_range", 436}, {"statx", 332},
    {"copy_file_range", 326}, {"renameat2", 316}, {"io_uring_setup", 425},
};
constexpr Named kErrnos[] = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EACCES", EACCES}};

template <std::size_t N>
std::optional<long> lookup(std::string_view text, const Named (&table)[N]) {
  for (const auto& n : table) {
    if (text == n.name) return n.value;
  }
  char* end = nullptr;
  const std::string s(text);
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

struct Rule {
  long nr;
  long err;
};

std::optional<Rule> parse_rule(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == text.npos) return std::nullopt;
  auto nr = lookup(text.substr(0, eq), kSyscalls);
  auto err = lookup(text.substr(eq + 1), kErrnos);
  if (!nr || !err || *err > 4095) return std::nullopt;
  return Rule{*nr, *err};
}

int usage() {
  std::fprintf(stderr,
               "usage: syscall_filter [--deny NR=ERRNO]... [--deny-from NR=ERRNO] -- PROGRAM "
               "[ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rule> deny;
  std::optional<Rule> deny_from;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--deny" || arg == "--deny-from") && i + 1 < argc) {
      auto rule = parse_rule(argv[++i]);
      if (!rule) return usage();
      if (arg == "--deny") {
        deny.push_back(*rule);
      } else {
        deny_from = rule;
      }
      continue;
    }
    return usage();
  }
  if (i >= argc) return usage();

  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  for (const auto& r : deny) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(r.nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<__u32>(r.err) & SECCOMP_RET_DATA)));
  }
  if (deny_from) {
    // x32 calls carry bit 30: leave them to the kernel, as an old one would refuse them anyway.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 1, 0));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<__u32>(deny_from->nr), 0, 1));
    prog.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(deny_from->err) & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("syscall_filter: prctl(PR_SET_NO_NEW_PRIVS)");
    return 1;
  }
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
    std::perror("syscall_filter: seccomp");
    return 1;
  }
  ::execvp(argv[i], argv + i);
  std::fprintf(stderr, "syscall_filter: exec %s: %s\n", argv[i], std::strerror(errno));
  return 127;
}
