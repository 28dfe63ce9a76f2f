/*
 * Pins what a startup error shows the outside world: the text a person reads and the exit code a
 * calling process sees. One table pairs each constructed StartupError with both values and a
 * single loop checks them. The texts are compared whole, so a change to a prefix, to punctuation
 * or to the way a nested fs::Error is embedded needs a matching change here.
 */
#include "core/startup_error.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(StartupError, DisplayTextsAndExitCodes) {
  auto io_error = fs::Error::from_errno(ENOENT, "cannot open /etc/x");
  struct Case {
    StartupError error;
    std::string text;
    int exit_code;
  };
  // NodeLockHeld is the one row whose exit code differs from 1: a lock held by another process
  // gives 75, while NodeLockUnavailable, where the lock could not be taken for another reason,
  // gives 1.
  const Case cases[] = {
      {StartupError::Io{io_error}, "io: cannot open /etc/x: No such file or directory", 1},
      {StartupError::Json{"expected value at line 1 column 1"},
       "json: expected value at line 1 column 1", 1},
      {StartupError::Tls{"handshake failed"}, "tls: handshake failed", 1},
      {StartupError::PinVerification{"no match"}, "pin verification failed: no match", 1},
      {StartupError::TokenMalformed{"bad prefix"}, "enrollment token malformed: bad prefix", 1},
      {StartupError::EnrollHttp{403, "forbidden"}, "enroll HTTP 403: forbidden", 1},
      {StartupError::TokenlessRefused{"policy"},
       "tokenless enrollment refused; an explicit enrollment token is required: policy", 1},
      {StartupError::CertificateGeneration{"rsa"}, "certificate/key generation: rsa", 1},
      {StartupError::IdentityStore{"missing cert.pem"}, "identity store: missing cert.pem", 1},
      {StartupError::NotEnrolled{},
       "not enrolled: run `gpu-zorvane-worker enroll --controller <wss-url> --token "
       "<zorv_enrl_...>` first",
       1},
      {StartupError::WebSocket{"closed"}, "websocket: closed", 1},
      {StartupError::Config{"enroll needs --controller wss://host:port"},
       "config: enroll needs --controller wss://host:port", 1},
      {StartupError::NodeLockHeld{"/run/lock/gpu-zorvane-worker.lock"},
       "another gpu-zorvane-worker process is already running (node lock: "
       "/run/lock/gpu-zorvane-worker.lock)",
       75},
      {StartupError::NodeLockUnavailable{"/run/lock/gpu-zorvane-worker.lock",
                                         fs::Error::invalid_data("lock inode mode must be 0644")},
       "cannot acquire the gpu-zorvane-worker node lock at /run/lock/gpu-zorvane-worker.lock: "
       "lock inode mode must be 0644",
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The exit code 1 is shared by many rows, so the text is added to show which row failed.
    EXPECT_EQ(c.error.exit_code(), c.exit_code) << c.text;
  }
}

}  // namespace
}  // namespace zorv
