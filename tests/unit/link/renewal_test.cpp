/*
 * Checks certificate renewal in two layers. Table tests pin the pure helpers that parse an expiry,
 * work out delays, sort errors, read the reply and repair UTF-8. The fixture then runs the renewal
 * coroutine on its own runtime against a local test controller, with a clock the test moves by
 * hand. The watchdog's observer and the log observer put their records into containers under one
 * mutex, and the test thread reads them from there. A test enrolls, scripts the controller's
 * answers, starts the task, then alternates between taking an event and advancing the clock by the
 * delay it carries. A closing death test covers the wrapper that ends the process.
 */
#include "link/renewal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "support/renew_server.h"
#include "support/small_tmpfs.h"
#include "support/test_pki.h"
#include "support/test_support.h"
#include "trust/csr.h"
#include "trust/identity.h"
#include "trust/tls.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pki = test::pki;
using Kind = RenewalEvent::Kind;

// The parser has to reject near misses outright, since renewal_delay would turn a wrongly read
// expiry into a plausible but wrong wait.
TEST(ParseExpiry, AcceptsOnlyTheControllersUtcForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  };
  // The results need 64 bits: 2147483648 is one past the largest signed 32-bit value. Among the
  // rejected rows, "2024-1-01T00:00:00Z0" has the same 20 characters as the valid form, so a
  // length check alone would let it through, and "+024" would pass a number parser that takes a
  // sign.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"2024-02-29T12:34:56.789Z", 1709210096},  // milliseconds ignored
      {"2000-02-29T00:00:00Z", 951782400},       // divisible by 400: leap
      {"2038-01-19T03:14:08Z", 2147483648},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"1900-02-29T00:00:00Z", std::nullopt},  // divisible by 100 only
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:60Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00+00:00", std::nullopt},
      {"2024-01-01T00:00:00.12Z", std::nullopt},
      {"2024-01-01T00:00:00,123Z", std::nullopt},
      {"2024-01-01T00:00:00.1a3Z", std::nullopt},
      {"+024-01-01T00:00:00Z", std::nullopt},
      {"2024-1-01T00:00:00Z0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(parse_expiry(k.text), k.unix) << k.text;
  }
}

TEST(RenewalSchedule, TwoThirdsOfTheRemainingLifeAtLeastOneSecond) {
  // A fixed now keeps the sums exact: 30 s left gives 20 s, and 4 s gives 8/3, cut to 2 s. With 1
  // s left the result would be 0, so it is raised to 1 s, as it is for a certificate that expires
  // now or expired a day ago. That floor keeps the loop from spinning without a pause.
  const std::int64_t now = 1'700'000'000;
  EXPECT_EQ(renewal_delay(now + 90 * 86400, now), std::chrono::seconds(60 * 86400));
  EXPECT_EQ(renewal_delay(now + 30, now), 20s);
  EXPECT_EQ(renewal_delay(now + 4, now), 2s);  // whole seconds, rounded down
  EXPECT_EQ(renewal_delay(now + 1, now), 1s);
  EXPECT_EQ(renewal_delay(now, now), 1s);
  EXPECT_EQ(renewal_delay(now - 86400, now), 1s);

  // The wait doubles from 30 s and stops at 600 s; the sixth would be 30 * 32 = 960 s and is
  // capped.
  const std::chrono::seconds waits[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s};
  for (std::uint32_t attempt = 1; attempt <= std::size(waits); ++attempt) {
    EXPECT_EQ(retry_delay(attempt), waits[attempt - 1]) << attempt;
  }
  // The largest attempt number must still give the cap, so the doubling may not overflow or wrap
  // to a short wait.
  EXPECT_EQ(retry_delay(std::numeric_limits<std::uint32_t>::max()), 600s);
}

TEST(ClassifyRenewalError, TransportAndBusyAnswersAreTransient) {
  // Wraps a status in the error that an HTTP answer produces; the body plays no part in the
  // verdicts expected here.
  auto http = [](std::uint16_t status) {
    return StartupError(StartupError::EnrollHttp{status, "body"});
  };
  struct Case {
    const char* name;
    StartupError error;
    RenewalVerdict verdict;
  };
  // Among the statuses tried, those from 400 to 499 are refusals, apart from 408 and 429, which
  // ask the client to come back. An unexpected 201 or 301 is retried as well. Errors in the
  // worker's own identity, configuration or key are refusals, because asking again would not
  // change them.
  const Case cases[] = {
      {"io", StartupError::Io{fs::Error::from_errno(ECONNREFUSED, "connect")},
       RenewalVerdict::kTransient},
      {"tls", StartupError::Tls{"SPKI pin not found in server chain"}, RenewalVerdict::kTransient},
      {"websocket", StartupError::WebSocket{"closed"}, RenewalVerdict::kTransient},
      {"100", http(100), RenewalVerdict::kTransient},
      {"201", http(201), RenewalVerdict::kTransient},
      {"301", http(301), RenewalVerdict::kTransient},
      {"408", http(408), RenewalVerdict::kTransient},
      {"429", http(429), RenewalVerdict::kTransient},
      {"500", http(500), RenewalVerdict::kTransient},
      {"503", http(503), RenewalVerdict::kTransient},
      {"400", http(400), RenewalVerdict::kRefusal},
      {"401", http(401), RenewalVerdict::kRefusal},
      {"403", http(403), RenewalVerdict::kRefusal},
      {"499", http(499), RenewalVerdict::kRefusal},
      {"identity", StartupError::IdentityStore{"persisted CA has no SPKI"},
       RenewalVerdict::kRefusal},
      {"not enrolled", StartupError::NotEnrolled{}, RenewalVerdict::kRefusal},
      {"config", StartupError::Config{"no host in wss://"}, RenewalVerdict::kRefusal},
      {"csr", StartupError::CertificateGeneration{"load key: x"}, RenewalVerdict::kRefusal},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(classify_renewal_error(k.error), k.verdict) << k.name;
  }
}

TEST(ReadRenewResponse, IgnoresUnknownKeysAndNeedsBothFields) {
  // The reply carries a serial that the result does not need; an extra key must not make a good
  // renewal fail.
  auto ok = read_renew_response(
      R"({"serial":"7","certificate":"PEM","not_after":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->certificate, "PEM");
  EXPECT_EQ(ok->not_after, "2030-01-01T00:00:00Z");
  auto missing = read_renew_response(R"({"certificate":"PEM"})");
  ASSERT_FALSE(missing.has_value());
  // Matches just the start of the text, so a position appended after the field name does not
  // matter.
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `not_after`"))
      << missing.error().to_string();
}

TEST(LossyUtf8, ReplacesEachInvalidByteAndKeepsValidText) {
  // U+FFFD in UTF-8, three bytes long.
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Valid sequences of two, three and four bytes pass through unchanged.
  EXPECT_EQ(text::lossy_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(text::lossy_utf8("a\xFFz"), "a" + kReplacement + "z");
  // One replacement stands for each bad byte, not for each bad sequence: the two-byte overlong
  // form gives two, the three-byte surrogate below gives three.
  EXPECT_EQ(text::lossy_utf8("\xC0\x80"), kReplacement + kReplacement);  // overlong NUL
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"),
            kReplacement + kReplacement + kReplacement);                        // surrogate
  EXPECT_EQ(text::lossy_utf8("x\xE2\x82"), "x" + kReplacement + kReplacement);  // cut short
  // The explicit length is needed because a plain literal would end at the NUL and compare two
  // empty strings.
  EXPECT_EQ(text::lossy_utf8(std::string("\0", 1)), std::string("\0", 1));
}

// ---- the watchdog against the test controller ----

struct Logged {
  log::Level level;
  std::string message;
  // Values are kept as text, numbers in decimal, so a test compares a count with "1" rather than
  // with a typed value.
  std::map<std::string, std::string> fields;
};

// Owns one watchdog run at a time with its controller, clock and runtime. Call enroll before
// start, because start hands over the folder that enroll filled; script answers before the clock
// moves past the wait that precedes the request.
class Watchdog : public ::testing::Test {
 protected:
  Watchdog() {
    log::set_observer([this](const log::Record& r) {
      // Records from other targets are dropped, so the counts that tests assert concern the
      // connection code alone.
      if (r.target != "gpu_zorvane_worker::connection") return;
      Logged entry{r.level, std::string(r.message), {}};
      for (const auto& f : r.fields) {
        // A field of a type other than these three stays in the map with an empty value.
        std::string value;
        if (const auto* s = std::get_if<std::string>(&f.value.v)) value = *s;
        if (const auto* u = std::get_if<std::uint64_t>(&f.value.v)) value = std::to_string(*u);
        if (const auto* i = std::get_if<std::int64_t>(&f.value.v)) value = std::to_string(*i);
        entry.fields[f.key] = value;
      }
      // Records can arrive on a runtime thread while the test thread reads the list, so the append
      // is locked.
      std::lock_guard lock(mutex_);
      logged_.push_back(std::move(entry));
    });
  }

  // The order matters. The task is stopped and joined first, because its observer uses the mutex
  // and the queue, which are destroyed before the runtime. The log observer also captures this
  // fixture and must be gone before the members are.
  ~Watchdog() override {
    task_.abort();
    if (started_) rt_.block_on(task_.join());
    log::set_observer(nullptr);
  }

  // An identity issued by the test controller: an RSA key like the worker's own, a certificate
  // with `lifetime` seconds left.
  void enroll(int lifetime, std::optional<std::string> key_pem = {},
              std::optional<std::string> ca_pem = {}) {
    auto key = generate_rsa_key_pem("keypair: ");
    ASSERT_TRUE(key.has_value());
    // The request is made from the generated key even when key_pem is given, so the issued
    // certificate belongs to the generated key and an override changes only what is stored.
    auto csr = build_csr_pem(*key);
    ASSERT_TRUE(csr.has_value());
    auto issued = server_.sign(*csr, lifetime);
    auto persisted = persist_identity_files(
        identity_, {"worker-1", "org-1", "worker", issued.not_after, server_.pin()}, "127.0.0.1",
        server_.port(), key_pem.value_or(*key), issued.certificate,
        ca_pem.value_or(server_.ca_pem()));
    ASSERT_TRUE(persisted.has_value()) << persisted.error().to_string();
    // Reads the identity back instead of keeping the inputs, so later equality checks compare two
    // results of the same loader.
    auto loaded = identity_store(identity_);
    ASSERT_TRUE(loaded.has_value());
    enrolled_ = *loaded;
  }

  void start(std::filesystem::path dir = {}) {
    RenewalOptions options;
    // Runs as the watchdog reports an event; the copy goes into the queue and wakes a waiting
    // next_event.
    options.observer = [this](const RenewalEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      cv_.notify_all();
    };
    // The promise is shared with the coroutine, which fulfils it when the watchdog returns by
    // itself. Each start makes a new pair, so outcome can be read once per run.
    auto done = std::make_shared<std::promise<RenewalExit>>();
    outcome_ = done->get_future();
    task_ =
        async::spawn(rt_.executor(), run(dir.empty() ? identity_ : dir, std::move(options), done),
                     "renewal-under-test");
    started_ = true;
  }

  // Static, with parameters taken by value: they live in the coroutine's frame, whereas references
  // would point at locals of start that are gone by the time the task runs.
  static boost::asio::awaitable<void> run(std::filesystem::path dir, RenewalOptions options,
                                          std::shared_ptr<std::promise<RenewalExit>> done) {
    auto running = run_cert_renewal(std::move(dir), std::move(options));
    done->set_value(co_await std::move(running));
  }

  // The watchdog's next event; a minute without one is a hang.
  RenewalEvent next_event() {
    // Waits in real time, not on the manual clock. It throws after recording the failure because a
    // function that returns a value cannot use a fatal assertion.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return !events_.empty(); })) {
      ADD_FAILURE() << "no watchdog event within 60 s";
      throw std::runtime_error("no watchdog event");
    }
    RenewalEvent e = events_.front();
    events_.pop_front();
    return e;
  }

  // Sleeps until the next event, which must be a sleep, and lets it pass.
  RenewalEvent pass_sleep(Kind kind) {
    RenewalEvent e = next_event();
    EXPECT_EQ(e.kind, kind);
    // Advances by exactly the announced delay, so the sleep ends with no slack and a watchdog that
    // waited longer than it said would show up as a missing event.
    clock_.advance(e.delay);
    return e;
  }

  // Bounded like next_event, so a watchdog that keeps running fails the test instead of hanging in
  // get.
  RenewalExit outcome() {
    if (outcome_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the watchdog did not stop within 60 s";
      throw std::runtime_error("watchdog still running");
    }
    return outcome_.get();
  }

  // Returns copies of the records whose message matches exactly, in the order they were logged, so
  // the caller can read them without the lock.
  std::vector<Logged> logged(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::vector<Logged> out;
    for (const auto& l : logged_) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }

  // Declared first because identity_ is initialised from it, and so destroyed last, after the
  // server and the runtime.
  test::TempDir dir_;
  std::filesystem::path identity_ = dir_.path();  // where the identity lives
  test::RenewServer server_;
  // Also the source of time::unix_ms in these tests, so expected delays can be computed from the
  // same time the watchdog sees.
  time::ManualClock clock_;
  async::Runtime rt_{2};
  // The identity as loaded after enroll; the baseline for checking that a failed renewal changed
  // nothing.
  WorkerIdentity enrolled_;
  async::TaskHandle task_;
  // Tells whether task_ holds a task that can be joined; it stays true after the first start.
  bool started_ = false;
  std::future<RenewalExit> outcome_;
  // Guards events_ and logged_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RenewalEvent> events_;
  std::vector<Logged> logged_;
};

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. stat
// follows links, so the mode is that of the target.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(Watchdog, RenewsACertificateWithThirtySecondsLeft) {
  enroll(30);
  start();
  RenewalEvent scheduled = next_event();
  ASSERT_EQ(scheduled.kind, Kind::kScheduled);
  // Two thirds of what is left. The test's clock stood still while the certificate was made on
  // the real one, so what is left is 30 s plus however long that took, never less than 29 s.
  const auto now = static_cast<std::int64_t>(time::unix_ms() / 1000);
  const auto expiry = *parse_expiry(enrolled_.meta.not_after);
  EXPECT_EQ(scheduled.delay, renewal_delay(expiry, now));
  EXPECT_GE(expiry - now, 29);
  EXPECT_NEAR(static_cast<double>(scheduled.delay.count()), (expiry - now) * 2.0 / 3.0, 1.0);
  clock_.advance(scheduled.delay);

  RenewalEvent renewed = next_event();
  ASSERT_EQ(renewed.kind, Kind::kRenewed);
  auto request = server_.next_request();
  EXPECT_EQ(request.at("path").as_string(), "/renew");
  // Authenticated with the current certificate, asking for the same key.
  EXPECT_EQ(tls::parse_pem_certificates(request.at("client_cert_pem").as_string()).front(),
            tls::parse_pem_certificates(enrolled_.cert_pem).front());
  EXPECT_TRUE(request.at("csr_key_matches_client_cert").as_bool());

  auto stored = identity_store(dir_.path());
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->meta.not_after, renewed.not_after);
  EXPECT_NE(stored->cert_pem, enrolled_.cert_pem);
  EXPECT_TRUE(certificate_matches_key(stored->cert_pem, stored->key_pem));
  EXPECT_EQ(stored->key_pem, enrolled_.key_pem);
  EXPECT_EQ(stored->ca_pem, enrolled_.ca_pem);
  // Only the expiry may differ in the metadata; copying the old value and changing that one field
  // checks the rest in one comparison.
  IdentityMeta expected_meta = enrolled_.meta;
  expected_meta.not_after = renewed.not_after;
  EXPECT_EQ(stored->meta, expected_meta);
  for (const char* name : {"identity.json", "cert.pem", "key.pem"}) {
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(dir_ / "current"), 0700u);
  // A leftover temporary file would mean that a write was not finished or not tidied up.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  auto info = logged("client cert renewed");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fields["not_after"], renewed.not_after);

  // The next cycle starts from the new certificate's life (an hour from the controller's clock,
  // which did not move with the test's).
  RenewalEvent next = next_event();
  ASSERT_EQ(next.kind, Kind::kScheduled);
  EXPECT_EQ(next.delay, renewal_delay(*parse_expiry(renewed.not_after),
                                      static_cast<std::int64_t>(time::unix_ms() / 1000)));
  // The test's clock is about 20 s ahead by now, so roughly 3580 s are left and two thirds is
  // about 2386 s; 2300 s leaves room for a slow run.
  EXPECT_GT(next.delay, 2300s);
}

TEST_F(Watchdog, RefusalEndsTheWatchdogWithoutTouchingTheIdentity) {
  enroll(3600);
  server_.script(bj::object{{"status", 403}, {"body", "worker revoked"}});
  start();
  pass_sleep(Kind::kScheduled);
  // A refusal is read from the task's result, not from an event, since the watchdog ends here
  // rather than going back to sleep.
  RenewalExit exit = outcome();
  EXPECT_EQ(exit.cause, RenewalExit::Cause::kRefused);
  EXPECT_EQ(exit.error.to_string(), "enroll HTTP 403: worker revoked");
  EXPECT_EQ(RenewalExit::kExitCode, 1);
  auto refused = logged("cert renewal refused — exiting, re-enroll required");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::kError);
  EXPECT_EQ(refused[0].fields["error"], "enroll HTTP 403: worker revoked");
  EXPECT_EQ(identity_store(dir_.path()).value(), enrolled_);
}

TEST_F(Watchdog, BusyControllerIsRetriedWithGrowingWaitsThatResetAfterSuccess) {
  enroll(3600);
  // Six 503 answers and one 429 make seven failures, matching the seven waits below; with the
  // script used up, the eighth request gets the normal reply and succeeds.
  server_.script(bj::array{
      bj::object{{"status", 503}, {"body", "busy"}, {"repeat", 6}},
      bj::object{{"status", 429}, {"body", "slow down"}},
  });
  start();
  pass_sleep(Kind::kScheduled);
  const std::int64_t waits[] = {30, 60, 120, 240, 480, 600, 600};
  for (std::uint32_t attempt = 1; attempt <= std::size(waits); ++attempt) {
    RenewalEvent retry = next_event();
    ASSERT_EQ(retry.kind, Kind::kRetrying) << attempt;
    EXPECT_EQ(retry.attempt, attempt);
    EXPECT_EQ(retry.delay.count(), waits[attempt - 1]) << attempt;
    // One request per attempt.
    server_.next_request();
    EXPECT_EQ(server_.pending_requests(), 0u);
    clock_.advance(retry.delay);
  }
  ASSERT_EQ(next_event().kind, Kind::kRenewed);
  auto warnings = logged("cert renewal failed transiently — retrying");
  ASSERT_EQ(warnings.size(), 7u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].fields["error"], "enroll HTTP 503: busy");
  EXPECT_EQ(warnings[0].fields["attempt"], "1");
  EXPECT_EQ(warnings[0].fields["retry_in_secs"], "30");
  EXPECT_EQ(warnings[6].fields["error"], "enroll HTTP 429: slow down");
  EXPECT_EQ(warnings[6].fields["retry_in_secs"], "600");

  // A new cycle counts from the first wait again.
  server_.script(bj::object{{"status", 500}});
  pass_sleep(Kind::kScheduled);
  RenewalEvent retry = next_event();
  ASSERT_EQ(retry.kind, Kind::kRetrying);
  EXPECT_EQ(retry.attempt, 1u);
  EXPECT_EQ(retry.delay, 30s);
}

TEST_F(Watchdog, SilentControllerIsATransientTimeOut) {
  enroll(3600);
  server_.script(bj::object{{"silent", true}});
  start();
  pass_sleep(Kind::kScheduled);
  // Makes sure the request has reached the controller before time moves; otherwise the advance
  // could be spent before the request's timeout had begun.
  server_.next_request();
  clock_.advance(kRenewalRequestTimeout);
  RenewalEvent retry = next_event();
  ASSERT_EQ(retry.kind, Kind::kRetrying);
  EXPECT_EQ(retry.delay, 30s);
  auto warnings = logged("cert renewal failed transiently — retrying");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].fields["error"],
      fmt::format("io: POST https://127.0.0.1:{}/renew: timed out after 30s", server_.port()));
}

// What each kind of reply (or local trouble) leads to after the renewal point.
TEST_F(Watchdog, EachReplyLeadsToItsOutcome) {
  enum class Expect { kRenewed, kRetried, kRefused };
  // An unrelated chain serves two cases: its root is stored as the worker's CA, so that the real
  // controller fails the pin check, and its leaf is returned as a certificate that belongs to a
  // different key.
  auto other_chain = pki::make_chain();
  struct Case {
    const char* name;
    // An empty answer scripts nothing, so the case depends on the altered key or CA alone.
    bj::object answer;
    Expect expect;
    std::string text;  // the refusal's error, or part of the retry warning's error
    std::optional<std::string> key_pem = {};
    std::optional<std::string> ca_pem = {};
  };
  const Case cases[] = {
      {"chunked reply", {{"chunked", true}, {"chunk_size", 100}}, Expect::kRenewed, ""},
      {"201 instead of 200", {{"status", 201}}, Expect::kRetried, "enroll HTTP 201: "},
      {"reply past 1 MiB",
       {{"body_size", 1024 * 1024}},
       Expect::kRetried,
       "io: enrollment HTTPS response exceeds 1 MiB"},
      {"controller presents another CA",
       {},
       Expect::kRetried,
       "SPKI pin not found in server chain",
       std::nullopt,
       other_chain.root.pem()},
      {"reply without not_after",
       {{"omit", bj::array{"not_after"}}},
       Expect::kRefused,
       "identity store: renew response: missing field `not_after` at line 1 column "},
      {"reply that is not JSON",
       {{"status", 200}, {"body", "<html>"}},
       Expect::kRefused,
       "identity store: renew response: "},
      {"certificate of another key",
       {{"certificate", other_chain.leaf.pem()}},
       Expect::kRefused,
       "identity store: renew response: certificate does not carry the worker's key"},
      {"key not PKCS#8",
       {},
       Expect::kRefused,
       "identity store: persisted key not PKCS#8",
       pki::make_key(pki::KeyKind::kRsa2048).traditional_pem()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh identity and watchdog per case.
    if (started_) {
      // The old task is joined before the lists are cleared; a late event would otherwise land in
      // the next case's queue.
      task_.abort();
      rt_.block_on(task_.join());
      std::lock_guard lock(mutex_);
      events_.clear();
      logged_.clear();
    }
    enroll(3600, k.key_pem, k.ca_pem);
    // Scripted before start, so the answer is in place for the first request.
    if (!k.answer.empty()) server_.script(k.answer);
    start();
    pass_sleep(Kind::kScheduled);
    switch (k.expect) {
      case Expect::kRenewed:
        EXPECT_EQ(next_event().kind, Kind::kRenewed);
        break;
      // Retries and refusals both compare the whole stored identity with the enrolled one, so a
      // rejected reply must not leave part of itself on disk.
      case Expect::kRetried: {
        EXPECT_EQ(next_event().kind, Kind::kRetrying);
        auto warnings = logged("cert renewal failed transiently — retrying");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].fields["error"].find(k.text), std::string::npos)
            << warnings[0].fields["error"];
        EXPECT_EQ(identity_store(dir_.path()).value(), enrolled_);
        break;
      }
      case Expect::kRefused: {
        RenewalExit exit = outcome();
        EXPECT_EQ(exit.cause, RenewalExit::Cause::kRefused);
        EXPECT_TRUE(exit.error.to_string().starts_with(k.text)) << exit.error.to_string();
        EXPECT_EQ(identity_store(dir_.path()).value(), enrolled_);
        break;
      }
    }
  }
}

TEST_F(Watchdog, MalformedExpiryFromTheControllerMeansRenewingAfterOneSecond) {
  enroll(3600);
  // Well formed but no real day, as 2023 is not a leap year. The certificate itself is good, so
  // the renewal still counts as done and only the next schedule is affected.
  server_.script(bj::object{{"not_after", "2023-02-29T00:00:00Z"}});
  start();
  pass_sleep(Kind::kScheduled);
  ASSERT_EQ(next_event().kind, Kind::kRenewed);
  // Stored as received; the next cycle warns and renews after one second.
  EXPECT_EQ(identity_store(dir_.path())->meta.not_after, "2023-02-29T00:00:00Z");
  RenewalEvent next = next_event();
  ASSERT_EQ(next.kind, Kind::kScheduled);
  EXPECT_EQ(next.delay, 1s);
  auto warnings = logged("invalid certificate expiry from controller; renewing immediately");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["not_after"], "2023-02-29T00:00:00Z");
  EXPECT_EQ(warnings[0].fields["expected"], "YYYY-MM-DDTHH:MM:SS[.SSS]Z");
}

// A renewal that cannot be stored (a full state folder) does not end the worker: the new
// certificate is in force from memory while the identity on disk stays whole, the write is
// retried with growing waits, and once there is room it is stored.
TEST_F(Watchdog, ARenewalThatCannotBeStoredIsUsedFromMemoryUntilStored) {
  test::SmallTmpfs disk(dir_ / "state");
  ASSERT_TRUE(disk.mounted()) << disk.error();
  // Redirected before enroll and start, as both take the folder from this member.
  identity_ = disk.path() / "identity";
  enroll(3600);
  // The raw text is kept because identity_store will soon answer from memory and could not show
  // what is on disk.
  const std::string stored_meta = test::read_file(identity_ / "identity.json");
  // Filled only after enrolling, so the first identity is stored whole and the renewal is the
  // first write to run out of space.
  disk.fill();
  start();
  pass_sleep(Kind::kScheduled);
  const RenewalEvent held = next_event();
  ASSERT_EQ(held.kind, Kind::kHeld);
  auto failed = logged("failed to persist renewed cert");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kWarn);
  EXPECT_NE(failed[0].fields["error"].find("No space left on device"), std::string::npos)
      << failed[0].fields["error"];
  EXPECT_EQ(failed[0].fields["not_after"], held.not_after);

  // Sessions and the next renewal get the new certificate; the files keep the old identity whole.
  auto in_force = identity_store(identity_);
  ASSERT_TRUE(in_force.has_value()) << in_force.error().to_string();
  EXPECT_EQ(in_force->meta.not_after, held.not_after);
  EXPECT_NE(in_force->cert_pem, enrolled_.cert_pem);
  EXPECT_TRUE(certificate_matches_key(in_force->cert_pem, enrolled_.key_pem));
  EXPECT_EQ(test::read_file(identity_ / "cert.pem"), enrolled_.cert_pem);
  EXPECT_EQ(test::read_file(identity_ / "identity.json"), stored_meta);

  // Each pass lets one wait end and one write fail: event 1, first write, event 2, second write,
  // event 3, third write. No new certificate is requested for these retries.
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    RenewalEvent retry = pass_sleep(Kind::kStoreRetrying);
    EXPECT_EQ(retry.attempt, attempt);
    EXPECT_EQ(retry.delay, store_retry_delay(attempt));
  }
  // The fourth wait: the third write has failed too.
  const RenewalEvent fourth = next_event();
  ASSERT_EQ(fourth.kind, Kind::kStoreRetrying);
  EXPECT_EQ(fourth.attempt, 4u);
  EXPECT_EQ(test::read_file(identity_ / "cert.pem"), enrolled_.cert_pem);
  EXPECT_TRUE(logged("client cert renewed").empty());
  // Failed writes leave nothing behind: one generation, the stored one.
  std::size_t generations = 0;
  for (const auto& entry : std::filesystem::directory_iterator(identity_)) {
    // The comparison yields a bool, which adds 1 for each matching name.
    generations += entry.path().filename().string().starts_with("gen-");
  }
  EXPECT_EQ(generations, 1u);

  // Room is made before the clock moves, so the fourth write is the one that succeeds.
  disk.make_room();
  clock_.advance(fourth.delay);
  ASSERT_EQ(next_event().kind, Kind::kRenewed);
  auto stored = identity_store(identity_);
  ASSERT_TRUE(stored.has_value());
  // The stored identity must equal the one served from memory, so a session sees no change at the
  // switch; the held copy is then dropped.
  EXPECT_EQ(*stored, *in_force);
  EXPECT_EQ(test::read_file(identity_ / "cert.pem"), in_force->cert_pem);
  EXPECT_FALSE(held_renewed_certificate(identity_).has_value());
  auto renewed = logged("client cert renewed");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].fields["not_after"], held.not_after);
  // Then the wait for the next renewal goes on, from the renewed certificate's expiry.
  EXPECT_EQ(next_event().kind, Kind::kScheduled);
}

TEST_F(Watchdog, UnreadableIdentityEndsTheWatchdogAtOnce) {
  // No enrollment took place, so loading fails before any schedule is made and no clock movement
  // is needed.
  start(dir_ / "missing");
  RenewalExit exit = outcome();
  EXPECT_EQ(exit.cause, RenewalExit::Cause::kIdentityUnreadable);
  EXPECT_TRUE(exit.error.is<StartupError::NotEnrolled>());
  ASSERT_EQ(logged("renewal watchdog: cannot load identity").size(), 1u);
}

// The host's clock is off by `skew` when the watchdog schedules the renewal, and NTP sets it right
// 6 s later, while the watchdog sleeps.
struct ClockStep {
  // Doubles as the suffix of the generated test name, so it is limited to letters, digits and
  // underscores.
  const char* name;
  int lifetime;  // seconds the certificate has left
  // Negative when the host's clock is behind, positive when it is ahead.
  std::chrono::seconds skew;

  // Found by GoogleTest through argument lookup; without it a failure would print the struct's raw
  // bytes.
  friend void PrintTo(const ClockStep& c, std::ostream* os) { *os << c.name; }
};

// Adds only the parameter to the fixture; set-up and teardown are those of Watchdog.
class WatchdogClockStep : public Watchdog, public ::testing::WithParamInterface<ClockStep> {};

// Stepped forward, the renewal point on the wall clock has passed (a clock behind by more than
// half the remaining life puts it past the expiry); stepped back, it lies later on the wall clock
// than on the steady one. Either way the renewal comes before the certificate lapses.
TEST_P(WatchdogClockStep, RenewsBeforeTheCertificateLapses) {
  const ClockStep& c = GetParam();
  enroll(c.lifetime);
  // Shifts the wall clock but not the steady one. At 120 s behind, a certificate with 45 s left
  // seems to have 165 s, so the first schedule is 110 s, far past its end. At 20 s ahead, 60 s
  // looks like 40 s and the schedule is 26 s.
  clock_.step_wall_clock(c.skew);
  start();
  ASSERT_EQ(next_event().kind, Kind::kScheduled);
  std::chrono::seconds elapsed = 6s;
  clock_.advance(elapsed);
  // Undoes the skew while the watchdog sleeps. A sleep that followed only the steady clock would
  // still last 110 s in the first example, so the watchdog must notice the wall clock too.
  clock_.step_wall_clock(-c.skew);
  // Time goes on a second at a time until the watchdog asks (a pause lets it react to each), and
  // stops a second short of the expiry: a loaded machine may take a while to let the watchdog act
  // on what it was shown, but the ask must come without the clock passing the expiry.
  const std::chrono::seconds last = std::chrono::seconds(c.lifetime) - 1s;
  while (server_.pending_requests() == 0 && elapsed < last) {
    clock_.advance(1s);
    elapsed += 1s;
    std::this_thread::sleep_for(50ms);
  }
  // The clock now stands still; up to 200 pauses of 50 ms give a slow machine another 10 s of real
  // time.
  for (int waited = 0; server_.pending_requests() == 0 && waited < 200; ++waited) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server_.pending_requests(), 1u) << "no renewal within " << c.lifetime << " s";
  EXPECT_EQ(next_event().kind, Kind::kRenewed);
  // A retry would mean that the first request failed, so the renewal would not have been won in
  // one ask.
  EXPECT_TRUE(logged("cert renewal failed transiently — retrying").empty());
}

// Covers an error much larger than the certificate's life, a moderate one, and one in the other
// direction.
INSTANTIATE_TEST_SUITE_P(
    Steps, WatchdogClockStep,
    ::testing::Values(ClockStep{"BehindFiftyMinutesSteppedForward", 45, -3000s},
                      ClockStep{"BehindTwoMinutesSteppedForward", 45, -120s},
                      ClockStep{"AheadTwentySecondsSteppedBack", 60, 20s}),
    [](const ::testing::TestParamInfo<ClockStep>& info) { return std::string(info.param.name); });

// The task the supervisor starts ends the whole process with status 1.
TEST(CertRenewalWatchdogDeathTest, FatalOutcomeExitsTheProcessWithStatusOne) {
  // The threadsafe style runs the test binary again for the child instead of continuing in a bare
  // fork, which matters because the runtime uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  // The child must leave with status 1 and have the message on standard error, where EXPECT_EXIT
  // looks for it; logging is therefore configured inside the child. If the watchdog returned
  // instead of exiting, the test would fail.
  EXPECT_EXIT(
      {
        log::configure(log::Filter{}, log::Format::kText, false, 2);
        async::Runtime rt(1);
        rt.block_on(cert_renewal_watchdog(dir / "not-enrolled"));
      },
      ::testing::ExitedWithCode(1), "renewal watchdog: cannot load identity");
}

}  // namespace
}  // namespace zorv
