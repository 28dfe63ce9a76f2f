// Renewal of the worker's client certificate: a process-long watchdog that sleeps until two thirds
// of the certificate's remaining life have passed, asks the controller (POST /renew over mutual
// TLS, with the current certificate) to sign a request for the worker's existing key, and commits
// the new certificate and expiry. Transport trouble is retried with growing waits; a refusal or an
// identity that cannot be read ends the process (status 1). A certificate that cannot be stored is
// used from memory (held_renewed_certificate) while its write is retried.
//
// Sessions are not told: each one reads the identity when it connects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"
#include "common/time/time.h"
#include "core/startup_error.h"

namespace zorv {

// The controller's reply to a renewal; unknown keys are ignored.
struct RenewResponse {
  std::string certificate;  // PEM
  std::string not_after;    // same form as IdentityMeta::not_after
};

constexpr auto json_record(json::Tag<RenewResponse>) {
  return json::record<RenewResponse>(
      "RenewResponse", json::Unknown::kIgnore,
      json::field("certificate", &RenewResponse::certificate, json::kRequired),
      json::field("not_after", &RenewResponse::not_after, json::kRequired));
}

// Reads a /renew reply body; the error text is the JSON reader's.
json::Result<RenewResponse> read_renew_response(std::string_view body);

inline constexpr std::string_view kExpiryForm = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";
inline constexpr std::chrono::seconds kRenewalRequestTimeout{30};

// Unix seconds of an expiry text "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC,
// Gregorian calendar, milliseconds ignored); none when the text breaks any rule.
std::optional<std::int64_t> parse_expiry(std::string_view text);

// The sleep before a renewal: two thirds of the remaining life, at least one second.
std::chrono::seconds renewal_delay(std::int64_t expiry_unix, std::int64_t now_unix);

// The wait after the `attempt`-th transient failure in a row (1-based): 30 s doubling per
// attempt, at most 600 s.
std::chrono::seconds retry_delay(std::uint32_t attempt);

enum class RenewalVerdict { kTransient, kRefusal };
// Transport failures (Io, Tls, WebSocket) and the statuses 408, 429 and every status outside
// 400-499 are transient; every other failure is a refusal.
RenewalVerdict classify_renewal_error(const StartupError& error);

// One renewal attempt for the identity in `dir`: the controller's reply, not yet stored. A reply
// whose certificate does not carry the worker's key is refused here (IdentityStore "renew
// response: ..."), so a wrong certificate never replaces a working one.
boost::asio::awaitable<std::expected<RenewResponse, StartupError>> renew_once(
    std::filesystem::path dir, time::Clock::duration request_timeout = kRenewalRequestTimeout);

// What the watchdog is about to do; for observers (tests).
struct RenewalEvent {
  enum class Kind {
    kScheduled,      // sleeping until the renewal point; `delay`
    kRetrying,       // sleeping after a transient failure; `delay`, `attempt`
    kRenewed,        // the new certificate is stored; `not_after`
    kHeld,           // renewed, but the certificate could not be stored: in use from memory
    kStoreRetrying,  // sleeping before storing a held certificate again; `delay`, `attempt`
  };
  Kind kind;
  std::chrono::seconds delay{0};
  std::uint32_t attempt = 0;
  std::string not_after;
};

struct RenewalOptions {
  time::Clock::duration request_timeout = kRenewalRequestTimeout;
  // Called on the watchdog's task before each sleep (whose first deadline is already fixed, so
  // advancing a manual clock from the observer's side cannot be missed) and after each renewal.
  // A sleep toward the renewal point is told once, though it wakes now and then to read the wall
  // clock again.
  std::function<void(const RenewalEvent&)> observer;
};

// Why the watchdog stopped; each cause ends the process with status 1.
struct RenewalExit {
  enum class Cause {
    kIdentityUnreadable,  // "renewal watchdog: cannot load identity"
    kRefused,             // "cert renewal refused — exiting, re-enroll required"
  };
  static constexpr int kExitCode = 1;
  Cause cause;
  StartupError error;
};

// The watchdog's loop. Returns only on a fatal outcome, which it has already logged.
boost::asio::awaitable<RenewalExit> run_cert_renewal(std::filesystem::path dir,
                                                     RenewalOptions options = {});

// Ends the process with RenewalExit::kExitCode through async::exit_process; other tasks are not
// waited for.
[[noreturn]] void exit_after_renewal_failure(const RenewalExit& outcome);

// The task the connection supervisor starts once per process, beside the sessions:
// `spawn(executor, cert_renewal_watchdog(identity_dir()), "cert-renewal")`. It never ends by
// itself except by ending the process.
boost::asio::awaitable<void> cert_renewal_watchdog(std::filesystem::path dir);

}  // namespace zorv
