// The typed error of start-up, of the one-shot subcommands and of the controller link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/fs/fs.h"

namespace zorv {

// The enrollment token's fixed prefix, as shown in the not-enrolled hint.
inline constexpr std::string_view kEnrollmentTokenPrefix = "zorv_enrl_";

struct StartupError {
  struct Io { fs::Error error; };
  struct Json { std::string text; };
  struct Tls {
    // What a caller acts on: a dead pin means the identity's trust anchor is gone.
    enum class Cause { kOther, kPinNotFound };
    std::string text;
    Cause cause = Cause::kOther;
  };
  struct PinVerification { std::string text; };
  struct TokenMalformed { std::string text; };
  struct EnrollHttp {
    std::uint16_t status;
    std::string text;
    // Where a 3xx reply pointed; shown in place of the text, since no redirect is followed.
    std::optional<std::string> redirect = std::nullopt;
  };
  struct TokenlessRefused { std::string text; };
  struct CertificateGeneration { std::string text; };
  struct IdentityStore { std::string text; };
  struct NotEnrolled {};
  struct WebSocket { std::string text; };
  struct Config { std::string text; };
  struct NodeLockHeld { std::filesystem::path path; };
  struct NodeLockUnavailable { std::filesystem::path path; fs::Error error; };

  using Variant = std::variant<Io, Json, Tls, PinVerification, TokenMalformed, EnrollHttp,
                               TokenlessRefused, CertificateGeneration, IdentityStore, NotEnrolled,
                               WebSocket, Config, NodeLockHeld, NodeLockUnavailable>;
  Variant v;

  template <class T>
  StartupError(T alt) : v(std::move(alt)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }

  // The fixed display text.
  std::string to_string() const;
  // 75 for NodeLockHeld, 1 for every other variant.
  int exit_code() const { return is<NodeLockHeld>() ? 75 : 1; }
};

}  // namespace zorv
