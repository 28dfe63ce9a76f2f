// NFS origin tests: the exports of the test services' nfs-ganesha, a directory of their own on an
// export, and the fake RPC server (tests/support/fake_rpc_server.py) for the fault cases.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/async/stall.h"
#include "nfs/read.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::test {

// The folder scripts/test-services serves from (ZORV_SVC_DIR, else its default).
inline std::filesystem::path nfs_services_dir() {
  const char* dir = std::getenv("ZORV_SVC_DIR");
  return dir && *dir ? dir : "/tmp/zorv-test-services";
}

// Exports of the test services: "export" (read-write), "export-priv" (reserved source ports
// only), "export-v4" (NFSv4 only), "export-ro" (read-only).
inline std::filesystem::path nfs_export_path(const std::string& name = "export") {
  return nfs_services_dir() / name;
}

// Every READ reply and WRITE call of a MiB passes through libnfs's own buffers, which the
// sanitizer's allocator maps and unmaps one by one (on a virtual machine each mapping waits for TLB
// shootdowns on every processor). With gigabytes moved, several copies at once and a loaded
// machine, a relay step now and then holds its runtime thread for hundreds of milliseconds: the
// tests that read or write through the relay with the live server allow a second while they run.
// A blocking call still takes longer.
class NfsRelayStallAllowance {
 public:
  NfsRelayStallAllowance() {
    if (!async::stall::enabled()) return;
    previous_ = async::stall::threshold();
    async::stall::enable(std::max(*previous_, std::chrono::milliseconds(1000)));
  }
  ~NfsRelayStallAllowance() {
    if (previous_) async::stall::enable(*previous_);
  }
  NfsRelayStallAllowance(const NfsRelayStallAllowance&) = delete;
  NfsRelayStallAllowance& operator=(const NfsRelayStallAllowance&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

// Fails the calling test when nfs-ganesha of the test services is not answering, so that a missing
// service never passes silently.
inline void require_nfs_ganesha() {
  auto probe = run_process(
      {"/usr/bin/nfs-ls", "nfs://127.0.0.1" + nfs_export_path().string() + "/?version=3"});
  ASSERT_EQ(probe.exit_code, 0) << "nfs-ganesha of the test services is not answering ("
                                << probe.err << "); start it with scripts/test-services start";
}

// An origin configuration for 127.0.0.1 with the fixed ports of the test services.
inline cache::nfs::NfsOriginConfig nfs_test_config(const std::string& export_name = "export",
                                                   std::optional<std::string> subpath = {}) {
  cache::nfs::NfsOriginConfig config;
  config.host = "127.0.0.1";
  config.export_path = nfs_export_path(export_name).string();
  config.subpath = std::move(subpath);
  config.nfs_port = 2049;
  config.mount_port = 20048;
  return config;
}

// A fresh directory on an export (removed at the end), named so that tests never meet.
class NfsExportDir {
 public:
  explicit NfsExportDir(const std::string& export_name = "export") {
    std::random_device rd;
    name_ = "itest-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    path_ = nfs_export_path(export_name) / name_;
    std::filesystem::create_directories(path_);
  }
  ~NfsExportDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  NfsExportDir(const NfsExportDir&) = delete;
  NfsExportDir& operator=(const NfsExportDir&) = delete;
  const std::string& name() const { return name_; }  // the subpath below the export
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string name_;
  std::filesystem::path path_;
};

// Runs `op` on a TestIo of its own until it ends (10 s of real time at most) and returns its value.
template <class T>
T run_nfs(TestIo& io, boost::asio::awaitable<T> op) {
  auto [task, out] = async::test_util::start(io.get_executor(), std::move(op));
  EXPECT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  if (out->error) std::rethrow_exception(out->error);
  if (!out->value) throw std::runtime_error("operation did not end");
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The fake RPC server as a child process; its configuration is the JSON of fake_rpc_server.py.
// `script` names another server of tests/support built on it (fake_nfs_write_server.py).
class FakeRpcServer {
 public:
  explicit FakeRpcServer(const std::string& config_json,
                         const std::string& script_name = "fake_rpc_server.py") {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed test leaves no server behind
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(ZORV_SOURCE_DIR) + "/tests/support/" + script_name;
      ::execl("/usr/bin/python3", "python3", script.c_str(), config_json.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {0};
    if (f && std::fgets(line, sizeof(line), f)) {
      unsigned p = 0;
      if (std::sscanf(line, "port %u", &p) == 1) port_ = static_cast<std::uint16_t>(p);
    }
    if (f) std::fclose(f);
  }
  ~FakeRpcServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeRpcServer(const FakeRpcServer&) = delete;
  FakeRpcServer& operator=(const FakeRpcServer&) = delete;

  std::uint16_t port() const { return port_; }
  // A configuration that reaches it on fixed ports (both programs share its one port).
  cache::nfs::NfsOriginConfig config() const {
    cache::nfs::NfsOriginConfig c;
    c.host = "127.0.0.1";
    c.export_path = "/fake";
    c.nfs_port = port_;
    c.mount_port = port_;
    return c;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zorv::test
