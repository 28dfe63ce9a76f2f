/*
 * Renders a session's end as short text, adding the stored reason, address or revisions where the
 * alternative carries them.
 */
#include "link/session_end.h"

namespace zorv {

std::string SessionEnd::describe() const {
  // Each alternative needs its own branch: one added without it would let the lambda run off its
  // end without a string.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Disconnected>) return "disconnected";
        if constexpr (std::is_same_v<T, RegistrationRejected>) return "registration rejected";
        if constexpr (std::is_same_v<T, CertificateRefused>) {
          return "certificate refused: " + e.reason;
        }
        if constexpr (std::is_same_v<T, LeaderRedirect>) return "leader redirect to " + e.url;
        if constexpr (std::is_same_v<T, ProtocolMismatch>) {
          return "protocol mismatch: controller " + e.expected + ", worker " + e.received;
        }
      },
      v);
}

}  // namespace zorv
