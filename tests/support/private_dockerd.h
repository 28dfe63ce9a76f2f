// A Docker daemon of the test's own, for what the shared daemon of the test services cannot show:
// it starts with a stub nvidia-container-runtime-hook on its PATH (reads the container state from
// stdin, succeeds), so that it offers its GPU device driver on this machine without GPUs. dockerd
// registers that driver only when it starts, and the shared daemon is never restarted by a test.
// Its containers have no bridge network (no iptables rules, no bridge of its own): give them the
// host network. It stops, with its containers, when the object is destroyed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/docker_api_proxy.h"
#include "support/test_support.h"

namespace zorv::test {

class PrivateDockerd {
 public:
  PrivateDockerd() {
    // Short: the daemon's sockets live below it.
    char dir[] = "/tmp/zorv-dockerd-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "cannot make a directory for a private dockerd";
      return;
    }
    dir_ = dir;
    std::filesystem::create_directories(dir_ / "bin");
    {
      std::ofstream hook(dir_ / "bin" / "nvidia-container-runtime-hook");
      hook << "#!/bin/sh\ncat >/dev/null\nexit 0\n";
    }
    std::filesystem::permissions(dir_ / "bin" / "nvidia-container-runtime-hook",
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec);
    socket_ = dir_ / "docker.sock";
    const std::string log = (dir_ / "dockerd.log").string();
    const std::string path =
        (dir_ / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    const std::vector<std::string> argv = {"/usr/sbin/dockerd",
                                           "-H",
                                           "unix://" + socket_.string(),
                                           "--data-root",
                                           (dir_ / "data").string(),
                                           "--exec-root",
                                           (dir_ / "x").string(),
                                           "--pidfile",
                                           (dir_ / "dockerd.pid").string(),
                                           "--bridge",
                                           "none",
                                           "--iptables=false",
                                           "--ip-masq=false"};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setenv("PATH", path.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The daemon answers within a few seconds; a minute before giving up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      if (unix_http(socket_, "GET", "/_ping") == "OK") return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "a private dockerd did not answer; its log: " << (dir_ / "dockerd.log");
  }

  ~PrivateDockerd() {
    if (pid_ > 0) {
      // dockerd stops its containers and its containerd, and unmounts their file systems.
      ::kill(pid_, SIGTERM);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= give_up) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!dir_.empty()) {
      // It leaves its default network namespace mounted below its exec root.
      unmount_below(dir_);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PrivateDockerd(const PrivateDockerd&) = delete;
  PrivateDockerd& operator=(const PrivateDockerd&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  std::string host() const { return "unix://" + socket_.string(); }

  // `docker <args>` against this daemon; see docker_cli.
  std::string cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-H", host()});
    return docker_cli(args);
  }

  // The fake engine image, imported into this daemon.
  std::string fake_engine_image() const {
    auto made = run_process(
        {"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/support/fake_engine_image.py"},
        {{"DOCKER_HOST", host()}});
    std::string out = made.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return made.exit_code == 0 ? out : std::string();
  }

 private:
  // Detaches every mount below `dir`, deepest first.
  static void unmount_below(const std::filesystem::path& dir) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point.starts_with(dir.string() + "/")) points.push_back(point);
    }
    std::sort(points.rbegin(), points.rend());
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace zorv::test
