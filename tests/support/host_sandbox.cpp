// Every test program runs against a host of its own making: the worker's fixed host paths
// (/etc/gpu-zorvane, /var/lib/gpu-zorvane, /run/lock, ...) lie under a fresh ZORV_TEST_ROOT, HOME
// is a fresh empty folder, and the host's cache variables and systemd's notification pair are gone.
// So no test reads what the machine happens to hold there (a worker state file, a held node lock,
// a user's ~/.curlrc or Hugging Face cache), writes into it, or notifies whatever supervises the
// run. A test that means a real host path unsets ZORV_TEST_ROOT for itself; one that needs a
// variable sets it. Linked into the unit and integration test programs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

// Set by the program that made the sandbox: the same program run again by a test (a death test,
// a child in a mount namespace of its own) keeps its parent's, and the environment it was given.
constexpr const char* kSandboxVariable = "ZORV_TEST_HOST_SANDBOX";

constexpr const char* kHostVariables[] = {"HF_HOME",         "HF_HUB_CACHE",  "XDG_CACHE_HOME",
                                          "XDG_CONFIG_HOME", "NOTIFY_SOCKET", "INVOCATION_ID"};

// Made before the first test, so that listing the tests leaves nothing behind.
class HostSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* made = std::getenv(kSandboxVariable); made != nullptr && *made != '\0') return;
    for (const char* name : kHostVariables) ::unsetenv(name);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorv-host-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    dir_ = tmpl;
    owner_ = ::getpid();
    stdfs::create_directory(*dir_ / "root");
    stdfs::create_directory(*dir_ / "home");
    ::setenv("ZORV_TEST_ROOT", (*dir_ / "root").c_str(), 1);
    ::setenv("HOME", (*dir_ / "home").c_str(), 1);
    ::setenv(kSandboxVariable, dir_->c_str(), 1);
  }

  // Tests may leave read-only folders behind: made writable first.
  void TearDown() override {
    if (!dir_ || ::getpid() != owner_) return;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(
             *dir_, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    stdfs::remove_all(*dir_, ec);
  }

 private:
  std::optional<stdfs::path> dir_;
  pid_t owner_ = 0;
};

[[maybe_unused]] const bool kHostSandboxRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new HostSandbox);
  return true;
}();

}  // namespace
}  // namespace zorv::test
