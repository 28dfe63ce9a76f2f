// How a controller session that ran has ended; the supervisor picks its next wait from it.
#pragma once

#include <string>
#include <variant>

namespace zorv {

struct SessionEnd {
  // The link failed, went silent, was closed, or a module asked for a reconnect.
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct RegistrationRejected {
    bool operator==(const RegistrationRejected&) const = default;
  };
  // Close code 4401.
  struct CertificateRefused {
    std::string reason;
    bool operator==(const CertificateRefused&) const = default;
  };
  struct LeaderRedirect {
    std::string url;
    bool operator==(const LeaderRedirect&) const = default;
  };
  // A protocol_mismatch rejection or close code 4412.
  struct ProtocolMismatch {
    std::string expected;
    std::string received;
    bool operator==(const ProtocolMismatch&) const = default;
  };

  using Variant =
      std::variant<Disconnected, RegistrationRejected, CertificateRefused, LeaderRedirect,
                   ProtocolMismatch>;
  Variant v;

  template <class T>
  SessionEnd(T alt) : v(std::move(alt)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T& as() const { return std::get<T>(v); }
  bool operator==(const SessionEnd&) const = default;

  // For logs and test messages.
  std::string describe() const;
};

}  // namespace zorv
