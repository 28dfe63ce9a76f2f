#include "link/renewal.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "link/connection.h"
#include "link/controller_https.h"
#include "link/log_target.h"
#include "trust/csr.h"
#include "trust/identity.h"
#include "trust/tls.h"

namespace zorv {
namespace {

namespace asio = boost::asio;

// The renewal point is a time on the wall clock, which NTP may step either way while the watchdog
// sleeps (a host that started with a dead RTC, or before its clock was synchronised). The sleep
// reads that clock again at least this often, so that a step is noticed before even a
// short-lived certificate lapses.
constexpr std::chrono::seconds kWallClockRecheck{15};

std::unexpected<StartupError> store_error(std::string text) {
  return std::unexpected(StartupError(StartupError::IdentityStore{std::move(text)}));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits(std::string_view s, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

// What an attempt needs from the identity, prepared on the blocking pool.
struct Prepared {
  ControllerAddress address;
  std::shared_ptr<const tls::ClientConfig> config;
  std::string key_pem;
  std::string body;
};

std::expected<Prepared, StartupError> prepare_attempt(const std::filesystem::path& dir) {
  auto identity = identity_store(dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto address = parse_controller_url(identity->meta.controller_url);
  if (!address) return std::unexpected(std::move(address.error()));
  // The renewal connection is authenticated with the current, not yet expired certificate,
  // exactly as a session is.
  auto config = ws::session_client_config(*identity, dir);
  if (!config) return std::unexpected(std::move(config.error()));
  auto csr = build_csr_pem(identity->key_pem);
  if (!csr) return std::unexpected(std::move(csr.error()));
  boost::json::object body;
  body["csr"] = *csr;
  return Prepared{std::move(*address), std::move(*config), std::move(identity->key_pem),
                  json::to_compact(body)};
}

// Sleeps `delay` from now; the deadline is fixed before the observer hears of the sleep.
asio::awaitable<void> observed_sleep(RenewalEvent event, const RenewalOptions& options) {
  time::Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(time::Clock::now() + event.delay);
  if (options.observer) options.observer(event);
  co_await timer.async_wait(asio::use_awaitable);
}

// The renewal point on both clocks, reached when either clock reaches it: a step of the wall
// clock forward brings the renewal nearer, a step back never puts it off.
struct RenewalPoint {
  std::uint64_t wall_ms;
  time::Clock::time_point steady;

  // What is left until the point, rounded up to whole seconds.
  std::chrono::seconds left() const {
    const std::uint64_t wall = time::unix_ms();
    const auto now = time::Clock::now();
    if (wall >= wall_ms || now >= steady) return std::chrono::seconds(0);
    return std::min(std::chrono::seconds((wall_ms - wall + 999) / 1000),
                    std::chrono::ceil<std::chrono::seconds>(steady - now));
  }
};

// Sleeps until the renewal point or for `event.delay`, whichever comes first, reading the wall
// clock again at least every kWallClockRecheck. The observer hears of the sleep once.
asio::awaitable<void> sleep_toward(RenewalPoint due, RenewalEvent event,
                                   const RenewalOptions& options) {
  time::Timer timer(co_await asio::this_coro::executor);
  const auto end = std::min(due.steady, time::Clock::now() + event.delay);
  bool told = false;
  for (;;) {
    const std::uint64_t wall = time::unix_ms();
    const auto now = time::Clock::now();
    if (wall >= due.wall_ms || now >= end) break;
    timer.expires_at(
        now + std::min<time::Clock::duration>(
                  {end - now, std::chrono::milliseconds(due.wall_ms - wall), kWallClockRecheck}));
    if (!told && options.observer) options.observer(event);
    told = true;
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

json::Result<RenewResponse> read_renew_response(std::string_view body) {
  return json::parse_as<RenewResponse>(body);
}

std::optional<std::int64_t> parse_expiry(std::string_view t) {
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t.back() != 'Z') {
    return std::nullopt;
  }
  if (t.size() == 24 && t[19] != '.') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(t[i])) return std::nullopt;
  }
  if (t.size() == 24 && !(is_digit(t[20]) && is_digit(t[21]) && is_digit(t[22]))) {
    return std::nullopt;
  }
  const int year = digits(t, 0, 4);
  const int month = digits(t, 5, 2);
  const int day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2);
  const int minute = digits(t, 14, 2);
  const int second = digits(t, 17, 2);
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto days = sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::chrono::seconds renewal_delay(std::int64_t expiry_unix, std::int64_t now_unix) {
  const std::int64_t remaining = expiry_unix > now_unix ? expiry_unix - now_unix : 0;
  return std::chrono::seconds(std::max<std::int64_t>(remaining * 2 / 3, 1));
}

std::chrono::seconds retry_delay(std::uint32_t attempt) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 10);
  const std::int64_t delay = std::int64_t{30} << doublings;
  return std::chrono::seconds(std::min<std::int64_t>(delay, 600));
}

RenewalVerdict classify_renewal_error(const StartupError& error) {
  if (error.is<StartupError::Io>() || error.is<StartupError::Tls>() ||
      error.is<StartupError::WebSocket>()) {
    return RenewalVerdict::kTransient;
  }
  if (const auto* http = std::get_if<StartupError::EnrollHttp>(&error.v)) {
    const auto status = http->status;
    if (status == 408 || status == 429) return RenewalVerdict::kTransient;
    return status >= 400 && status <= 499 ? RenewalVerdict::kRefusal : RenewalVerdict::kTransient;
  }
  return RenewalVerdict::kRefusal;
}

asio::awaitable<std::expected<RenewResponse, StartupError>> renew_once(
    std::filesystem::path dir, time::Clock::duration request_timeout) {
  // Captured by value: the job runs to its end even when this task is aborted.
  // (Awaitables are made first and awaited after: GCC 12 mishandles temporaries with
  // destructors in a co_await expression.)
  auto preparing = async::blocking([dir] { return prepare_attempt(dir); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  ControllerHttpsClient client(prepared->config, request_timeout);
  auto posting = client.post_json(prepared->address, "/renew", std::move(prepared->body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) co_return std::unexpected(unexpected_status_error(*reply));
  auto decoded = read_renew_response(reply->body);
  if (!decoded) {
    co_return store_error("renew response: " + text::cut_peer_text(decoded.error().to_string()));
  }
  if (!certificate_matches_key(decoded->certificate, prepared->key_pem)) {
    co_return store_error("renew response: certificate does not carry the worker's key");
  }
  co_return std::move(*decoded);
}

namespace {

// One try at storing a renewed certificate held in memory. Stored or no longer the stored
// identity's: it is dropped; a write that fails again keeps it.
enum class StoreOutcome { kStored, kStillHeld, kDropped };

asio::awaitable<StoreOutcome> store_held_certificate(const std::filesystem::path& dir,
                                                     const RenewedCertificate& held) {
  auto persisting = async::blocking(
      [dir, held] { return persist_renewed_certificate(dir, held.cert_pem, held.not_after); });
  auto persisted = co_await std::move(persisting);
  if (persisted) {
    drop_renewed_certificate(dir);
    co_return StoreOutcome::kStored;
  }
  if (!persisted.error().is<StartupError::Io>()) {
    // The identity was replaced (re-enrollment) or is gone: the certificate has no place left.
    drop_renewed_certificate(dir);
    log::warn(kConnectionTarget, "renewed certificate dropped before it could be stored",
              {{"error", persisted.error().to_string()}});
    co_return StoreOutcome::kDropped;
  }
  log::debug(kConnectionTarget, "renewed certificate still not stored",
             {{"error", persisted.error().to_string()}});
  co_return StoreOutcome::kStillHeld;
}

}  // namespace

asio::awaitable<RenewalExit> run_cert_renewal(std::filesystem::path dir, RenewalOptions options) {
  for (;;) {
    // With a renewed certificate held in memory, this is that certificate and its expiry.
    auto loading = async::blocking([dir] { return identity_store(dir); });
    auto identity = co_await std::move(loading);
    if (!identity) {
      log::error(kConnectionTarget, "renewal watchdog: cannot load identity",
                 {{"error", identity.error().to_string()}});
      co_return RenewalExit{RenewalExit::Cause::kIdentityUnreadable, std::move(identity.error())};
    }
    const std::string& not_after = identity->meta.not_after;
    const std::uint64_t now_ms = time::unix_ms();
    const auto now = static_cast<std::int64_t>(now_ms / 1000);
    auto expiry = parse_expiry(not_after);
    if (!expiry) {
      log::warn(kConnectionTarget,
                "invalid certificate expiry from controller; renewing immediately",
                {{"not_after", not_after}, {"expected", kExpiryForm}});
      expiry = now;
    }
    const auto renew_in = renewal_delay(*expiry, now);
    const RenewalPoint due{now_ms + static_cast<std::uint64_t>(renew_in.count()) * 1000,
                           time::Clock::now() + renew_in};

    // A renewed certificate that could not be stored is retried until it is, or until the next
    // renewal is due: that one's certificate takes its place.
    std::uint32_t store_attempt = 0;
    while (due.left().count() > 0) {
      auto held = held_renewed_certificate(dir);
      if (!held) break;
      if (store_attempt < std::numeric_limits<std::uint32_t>::max()) ++store_attempt;
      const auto wait = std::min(store_retry_delay(store_attempt), due.left());
      auto pausing = sleep_toward(
          due,
          {.kind = RenewalEvent::Kind::kStoreRetrying, .delay = wait, .attempt = store_attempt},
          options);
      co_await std::move(pausing);
      auto storing = store_held_certificate(dir, *held);
      const StoreOutcome stored = co_await std::move(storing);
      if (stored == StoreOutcome::kStored) {
        log::info(kConnectionTarget, "client cert renewed",
                  {{"not_after", held->not_after}, {"stored_after_attempts", store_attempt}});
        if (options.observer) {
          options.observer({.kind = RenewalEvent::Kind::kRenewed, .not_after = held->not_after});
        }
      }
    }
    if (const auto until_due = due.left(); until_due.count() > 0) {
      auto sleeping =
          sleep_toward(due, {.kind = RenewalEvent::Kind::kScheduled, .delay = until_due}, options);
      co_await std::move(sleeping);
    }

    std::uint32_t attempt = 0;
    std::optional<RenewResponse> renewed;
    while (!renewed) {
      auto attempting = renew_once(dir, options.request_timeout);
      auto result = co_await std::move(attempting);
      if (result) {
        renewed = std::move(*result);
        break;
      }
      const std::string text = result.error().to_string();
      if (classify_renewal_error(result.error()) == RenewalVerdict::kRefusal) {
        log::error(kConnectionTarget, "cert renewal refused — exiting, re-enroll required",
                   {{"error", text}});
        co_return RenewalExit{RenewalExit::Cause::kRefused, std::move(result.error())};
      }
      if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
      const auto delay = retry_delay(attempt);
      log::warn(kConnectionTarget, "cert renewal failed transiently — retrying",
                {{"error", text},
                 {"attempt", attempt},
                 {"retry_in_secs", static_cast<std::uint64_t>(delay.count())}});
      auto backing_off = observed_sleep(
          {.kind = RenewalEvent::Kind::kRetrying, .delay = delay, .attempt = attempt}, options);
      co_await std::move(backing_off);
    }

    // The certificate and its expiry are published together (one identity generation).
    auto persisting =
        async::blocking([dir, certificate = renewed->certificate, not_after = renewed->not_after] {
          return persist_renewed_certificate(dir, certificate, not_after);
        });
    auto persisted = co_await std::move(persisting);
    if (!persisted && !persisted.error().is<StartupError::Io>()) {
      log::warn(kConnectionTarget, "renewed certificate dropped before it could be stored",
                {{"error", persisted.error().to_string()}});
      continue;
    }
    if (!persisted) {
      // The current certificate is still valid, but the controller may have retired it with this
      // renewal: the new one is used from memory (sessions and the next renewal read it through
      // identity_store) while the identity on disk stays whole, and its write is retried.
      auto loading_key = async::blocking([dir] { return identity_store(dir); });
      auto current = co_await std::move(loading_key);
      if (current && certificate_matches_key(renewed->certificate, current->key_pem)) {
        hold_renewed_certificate(
            dir, {current->key_pem, std::move(renewed->certificate), renewed->not_after});
      }
      log::warn(kConnectionTarget, "failed to persist renewed cert",
                {{"error", persisted.error().to_string()},
                 {"not_after", renewed->not_after},
                 {"retry_in_secs", static_cast<std::uint64_t>(store_retry_delay(1).count())}});
      if (options.observer) {
        options.observer({.kind = RenewalEvent::Kind::kHeld, .not_after = renewed->not_after});
      }
      continue;
    }
    drop_renewed_certificate(dir);  // one held from an earlier renewal is superseded
    log::info(kConnectionTarget, "client cert renewed", {{"not_after", renewed->not_after}});
    if (options.observer) {
      options.observer({.kind = RenewalEvent::Kind::kRenewed, .not_after = renewed->not_after});
    }
  }
}

void exit_after_renewal_failure(const RenewalExit&) { async::exit_process(RenewalExit::kExitCode); }

asio::awaitable<void> cert_renewal_watchdog(std::filesystem::path dir) {
  auto running = run_cert_renewal(std::move(dir));
  RenewalExit outcome = co_await std::move(running);
  exit_after_renewal_failure(outcome);
}

}  // namespace zorv
