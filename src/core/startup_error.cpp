/*
 * Turns a StartupError into its one-line display text by visiting the variant with one lambda for
 * each alternative. There is no catch-all, so an alternative added to the variant without a lambda
 * here fails to compile.
 */
#include "core/startup_error.h"

#include <fmt/format.h>

namespace zorv {

namespace {

// Inherits from the lambdas it is built with and brings their call operators into one overload
// set, so std::visit picks the lambda by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string StartupError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("io: {}", e.error.to_string()); },
          [](const Json& e) { return fmt::format("json: {}", e.text); },
          [](const Tls& e) { return fmt::format("tls: {}", e.text); },
          [](const PinVerification& e) {
            return fmt::format("pin verification failed: {}", e.text);
          },
          [](const TokenMalformed& e) {
            return fmt::format("enrollment token malformed: {}", e.text);
          },
          [](const EnrollHttp& e) {
            // A recorded redirect replaces the reply text: status 302 gives "enroll HTTP 302
            // (redirect to <target>; not followed)", and `e.text` is not shown.
            if (e.redirect) {
              return fmt::format("enroll HTTP {} (redirect to {}; not followed)", e.status,
                                 *e.redirect);
            }
            return fmt::format("enroll HTTP {}: {}", e.status, e.text);
          },
          [](const TokenlessRefused& e) {
            return fmt::format(
                "tokenless enrollment refused; an explicit enrollment token is required: {}",
                e.text);
          },
          [](const CertificateGeneration& e) {
            return fmt::format("certificate/key generation: {}", e.text);
          },
          [](const IdentityStore& e) { return fmt::format("identity store: {}", e.text); },
          [](const NotEnrolled&) {
            // The hint fills in the shared prefix constant, so it reads "--token <zorv_enrl_...>"
            // and follows the constant if that changes.
            return fmt::format(
                "not enrolled: run `gpu-zorvane-worker enroll --controller <wss-url> --token "
                "<{}...>` first",
                kEnrollmentTokenPrefix);
          },
          [](const WebSocket& e) { return fmt::format("websocket: {}", e.text); },
          [](const Config& e) { return fmt::format("config: {}", e.text); },
          [](const NodeLockHeld& e) {
            return fmt::format(
                "another gpu-zorvane-worker process is already running (node lock: {})",
                e.path.string());
          },
          [](const NodeLockUnavailable& e) {
            // Carries both the path and the underlying error, since this one variant covers causes
            // from a missing parent directory to a wrong owner.
            return fmt::format("cannot acquire the gpu-zorvane-worker node lock at {}: {}",
                               e.path.string(), e.error.to_string());
          },
      },
      v);
}

}  // namespace zorv
