/*
 * Checks how a worker obtains its identity, from the form of an enrollment token through the HTTP
 * exchange to the stored certificate, and how the waiting loops behave until that succeeds. A
 * local server plays the controller: script() sets its next replies, an enroll call runs to its
 * end, and next_request() returns what was received, oldest first. The refusal tests mostly finish
 * by checking that no identity was written. The tests of long waits move a manual clock while the
 * stage runs on real threads, so they advance in small steps and accept bounds instead of exact
 * times. The health mode is shared by the process, so tests that may leave it at awaiting
 * enrollment reset it.
 */
#include "link/enroll.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "link/health.h"
#include "support/log_capture.h"
#include "support/renew_server.h"
#include "support/test_pki.h"
#include "support/test_support.h"
#include "trust/csr.h"
#include "trust/identity.h"
#include "trust/tls.h"

namespace zorv {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// 43 characters, as long as the pin, so with the separator a token has 43 + 1 + 43 = 87 characters
// after its prefix.
const std::string kOpaqueEnrollPart(43, 'A');

// Joins the parts without checking them, which lets the tests build malformed tokens from parts of
// their choice.
std::string token_for(const std::string& pin, const std::string& opaque = kOpaqueEnrollPart) {
  return std::string(kEnrollmentTokenPrefix) + opaque + "_" + pin;
}

// The form is checked step by step and the first failure is reported: the empty token lacks both
// prefix and length, and the prefix is what gets named.
TEST(EnrollmentToken, FormIsCheckedInOrder) {
  const std::string pin(43, 'p');
  struct Case {
    std::string token;
    const char* error;  // null: accepted
  };
  // Apart from the length rows, the bad tokens behind a correct prefix keep the 87 characters, so
  // one rule is broken at a time. The separator row has 43 + 1 + 42 + 1 characters with "x" where
  // "_" belongs. The row with 20 + 1 + 22 characters has an underscore inside its first part and
  // is accepted, so the split goes by position and not by the first underscore.
  const Case cases[] = {
      {token_for(pin), nullptr},
      {token_for(pin, std::string(20, 'a') + "_" + std::string(22, 'b')), nullptr},  // "_" inside
      {token_for("-_" + std::string(41, '9')), nullptr},
      {"zorv_enr_" + kOpaqueEnrollPart + "_" + pin, "missing zorv_enrl_ prefix"},
      {"", "missing zorv_enrl_ prefix"},
      {token_for(pin).substr(0, token_for(pin).size() - 1), "wrong length"},  // 86
      {token_for(pin) + "x", "wrong length"},                                 // 88
      {std::string(kEnrollmentTokenPrefix) + kOpaqueEnrollPart + "x" + pin.substr(1) + "y",
       "missing separator"},
      {token_for(pin, std::string(42, 'a') + "="), "non-base64url content"},
      {token_for(std::string(42, 'a') + "+"), "non-base64url content"},
      {token_for(std::string(42, 'a') + "\xC3"), "non-base64url content"},
  };
  for (const auto& k : cases) {
    auto r = validate_enrollment_token(k.token);
    if (k.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << k.token << ": " << r.error().to_string();
      // The pin is the last 43 characters, whatever underscores come before it.
      EXPECT_EQ(r->ca_pin, k.token.substr(k.token.size() - 43));
      EXPECT_EQ(r->opaque.size(), 43u);
    } else {
      ASSERT_FALSE(r.has_value()) << k.token;
      EXPECT_EQ(r.error().to_string(), std::string("enrollment token malformed: ") + k.error)
          << k.token;
    }
  }
}

// An unknown key in the reply is tolerated, but a reply with just the worker id is refused.
TEST(EnrollResponseReader, NeedsAllSevenTextFields) {
  auto ok = read_enroll_response(
      R"({"worker_id":"w","org_id":"o","role":"r","certificate":"c","ca":"a","spki_pin":"p",)"
      R"("not_after":"t","extra":1})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->spki_pin, "p");
  auto missing = read_enroll_response(R"({"worker_id":"w"})");
  EXPECT_FALSE(missing.has_value());
  // A null reason reads the same as no reason.
  auto claim = read_claim_status_response(R"({"status":"pending","reason":null})");
  ASSERT_TRUE(claim.has_value());
  EXPECT_FALSE(claim->reason.has_value());
}

TEST(ClaimInterval, DoublesToTenSeconds) {
  std::chrono::seconds interval{1};
  std::vector<long> seen;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(interval.count());
    // After 8 s, doubling would give 16 s, which is cut to 10 s and stays there.
    interval = next_claim_interval(interval);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 10, 10, 10}));
}

// The enrollment endpoints of the test controller, a fresh identity directory and machine id.
class Enrollment : public ::testing::Test {
 protected:
  // The server asks for no client certificate, since a worker has none before it enrolls. The
  // environment variable points the machine id at the scratch directory, so the host's own id is
  // neither read nor changed.
  Enrollment()
      : server_(test::RenewServer::Options{.client_auth = "none"}),
        machine_id_env_("ZORV_MACHINE_ID_FILE", (scratch_ / "machine-id").string()) {}

  std::string controller() const {
    return "wss://127.0.0.1:" + std::to_string(server_.port());
  }
  std::filesystem::path dir() const { return scratch_ / "identity"; }
  EnrollOptions options() const { return {.identity_dir = dir()}; }
  // Stands for "an identity was stored"; the refusal tests require it to be false.
  bool written() const { return std::filesystem::exists(dir() / "identity.json"); }

  // Blocks until the enrollment has ended, so the server's replies must be scripted before the
  // call.
  std::expected<void, StartupError> enroll(const std::string& token) {
    return rt_.block_on(token_enroll(controller(), token, options()));
  }

  // What discovery would have announced for the test server, with its real pin. Tests change one
  // field of the returned copy to get a variant.
  DiscoveredController announced() const {
    return {.host = "127.0.0.1",
            .spki_pin = server_.pin(),
            .mtls_port = server_.port(),
            .enrollment_mode = EnrollmentMode::kApproval};
  }
  // The three strings reach the controller as hostname, display_name and gpu_summary in the
  // request's metadata.
  std::expected<void, StartupError> lan_enroll() {
    return rt_.block_on(lan_discovery_enroll(announced(), "default",
                                             {"host-a", "Host A", "2 GPU(s)"}, options()));
  }

  // Declared before machine_id_env_, whose initializer builds a path from it.
  test::TempDir scratch_;
  test::RenewServer server_;
  test::ScopedEnv machine_id_env_;
  // Declared last and so destroyed first, before the server and the directory that its work uses.
  async::Runtime rt_{2};
};

// With no script set, the server signs the request it receives. The test follows the token out in
// the request and the identity back in from disk.
TEST_F(Enrollment, TokenEnrollmentPersistsAWorkingIdentity) {
  auto done = enroll(token_for(server_.pin()));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();

  auto request = server_.next_request();
  EXPECT_EQ(request.at("path").as_string(), "/enroll");
  EXPECT_TRUE(request.at("client_cert_pem").is_null());  // no client certificate
  auto body = bj::parse(request.at("body").as_string()).as_object();
  // The keys are collected in order, so the comparison also fails if the body gains a field.
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "token", "installation_id"}));
  EXPECT_EQ(body.at("token").as_string(), token_for(server_.pin()));
  // The installation id is the content of the machine id file, without surrounding whitespace.
  EXPECT_EQ(body.at("installation_id").as_string(),
            text::trim(test::read_file(scratch_ / "machine-id")));

  auto identity = identity_store(dir());
  ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
  EXPECT_EQ(identity->meta.worker_id, "worker-enrolled-1");
  EXPECT_EQ(identity->meta.spki_pin, server_.pin());
  // The worker's address is the controller URL the enrollment was given with the path /ws/worker
  // added.
  EXPECT_EQ(identity->meta.controller_url,
            "wss://127.0.0.1:" + std::to_string(server_.port()) + "/ws/worker");
  EXPECT_EQ(identity->ca_pem, server_.ca_pem());
  // The private key is not part of the request; the stored certificate has to belong to the key
  // stored beside it.
  EXPECT_TRUE(certificate_matches_key(identity->cert_pem, identity->key_pem));
}

TEST_F(Enrollment, StatusesOtherThan200And201Fail) {
  // The array is used up one reply per request, so the three enroll calls below meet 201, 204 and
  // 500 in that order.
  server_.script(bj::array{bj::object{{"status", 201}, {"sign", true}},
                           bj::object{{"status", 204}}, bj::object{{"status", 500}, {"body", "down"}}});
  ASSERT_TRUE(enroll(token_for(server_.pin())).has_value());
  // The first enrollment stored an identity. Without removing it, the final check that nothing was
  // written would fail.
  std::filesystem::remove_all(dir());
  auto no_content = enroll(token_for(server_.pin()));
  ASSERT_FALSE(no_content.has_value());
  EXPECT_EQ(no_content.error().to_string(), "enroll HTTP 204: ");
  auto failed = enroll(token_for(server_.pin()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "enroll HTTP 500: down");
  EXPECT_FALSE(written());
}

TEST_F(Enrollment, RepliesQuotedInErrorsAreCutAndRedirectsSayWhere) {
  // The reply's text goes into the error and into every retry's log line: a peer decides its size.
  const std::string cut = std::string(512, 'x') + "\u2026";
  // Opens like a JSON object and then breaks off into filler, so the parser rejects a body that is
  // also very long.
  const std::string invalid = "{" + std::string(900'000, 'x');
  // The five replies pair with the five cases below by position, one request per case, so the two
  // lists must keep the same order.
  server_.script(bj::array{
      bj::object{{"status", 500}, {"body_size", 900'000}},
      bj::object{{"status", 200}, {"body", invalid}},
      bj::object{{"status", 302},
                 {"headers", bj::array{bj::array{"Location", "https://elsewhere.test/enroll"}}}},
      bj::object{{"status", 301}},
      bj::object{{"status", 403}, {"body", std::string(511, 'y') + "\u00e9\u00e9"}},
  });
  // These are beginnings of the error text: in the second case the parser's own message follows,
  // and its wording is left open.
  struct Case {
    std::string error;
  } cases[] = {
      {"enroll HTTP 500: " + cut},
      {"identity store: enroll response: "},
      {"enroll HTTP 302 (redirect to https://elsewhere.test/enroll; not followed)"},
      {"enroll HTTP 301 (redirect to no location; not followed)"},
      // Cut on a character boundary: the two-byte character at byte 511 does not fit.
      {"enroll HTTP 403: " + std::string(511, 'y') + "\u2026"},
  };
  for (const auto& c : cases) {
    auto failed = enroll(token_for(server_.pin()));
    ASSERT_FALSE(failed.has_value());
    const auto text = failed.error().to_string();
    EXPECT_TRUE(text.starts_with(c.error)) << text.substr(0, 200);
    // 512 quoted bytes plus the fixed wording stay below this, whereas an uncut reply of 900,000
    // bytes would not.
    EXPECT_LE(text.size(), 700u);
  }
  EXPECT_FALSE(written());
}

TEST_F(Enrollment, AReplyThatDoesNotMatchTheTokenWritesNothing) {
  // A genuine CA certificate with a pin of its own, so the first two cases fail for being the
  // wrong CA and not for being unreadable.
  const std::string other_ca = test::pki::self_signed_ca(test::pki::make_key(), "Other CA").pem();
  const std::string other_pin = *tls::spki_pin_of_pem(other_ca);
  struct Case {
    bj::object answer;
    std::string error;
  };
  // An answer names just the field it changes. The second case leaves the stated pin correct and
  // swaps the CA, so the certificate itself must be hashed and the reply's claim is not enough.
  // The last case has a certificate from the right server, but issued for another, freshly
  // generated key.
  const Case cases[] = {
      {{{"spki_pin", other_pin}},
       "pin verification failed: controller returned a different CA than the enrollment pin"},
      {{{"ca", other_ca}},
       "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
      {{{"ca", "not a pem"}},
       "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
      {{{"certificate", server_.sign(*build_csr_pem(*generate_rsa_key_pem("k: ")), 60).certificate}},
       "identity store: enroll response: certificate does not carry the worker's key"},
  };
  for (const auto& k : cases) {
    server_.script(k.answer);
    auto r = enroll(token_for(server_.pin()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), k.error);
    EXPECT_FALSE(written());
  }
  // The worker id is a number where text is required. The error keeps the parser's message and
  // appends the body it was reading.
  server_.script(bj::object{{"body", "{\"worker_id\":1}"}});
  auto garbled = enroll(token_for(server_.pin()));
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().to_string().starts_with("identity store: enroll response: "))
      << garbled.error().to_string();
  EXPECT_TRUE(garbled.error().to_string().ends_with(" \u2014 body={\"worker_id\":1}"));
  EXPECT_FALSE(written());
}

// A controller (or whatever answers at its address) decides how much text comes back; an error
// quotes at most 512 bytes of it, and a redirect says where it pointed instead of being followed.
TEST_F(Enrollment, ErrorsQuoteAtMostAFewHundredBytesOfTheReply) {
  // 900 * 1024 is 921,600 bytes, far above the 512 that may be quoted.
  const std::string big(900 * 1024, 'x');
  const std::string cut = std::string(512, 'x') + "\u2026";
  struct Case {
    bj::object answer;
    std::string error;
  };
  const Case cases[] = {
      {{{"status", 500}, {"body_size", big.size()}}, "enroll HTTP 500: " + cut},
      {{{"status", 200}, {"body_size", big.size()}},
       "identity store: enroll response: expected value at line 1 column 1 \u2014 body=" + cut},
      {{{"status", 302},
        {"headers", bj::array{bj::array{"Location", "https://elsewhere.example/enroll"}}}},
       "enroll HTTP 302 (redirect to https://elsewhere.example/enroll; not followed)"},
      {{{"status", 307},
        {"headers", bj::array{bj::array{"Location", "https://e/" + big.substr(0, 4000)}}}},
       "enroll HTTP 307 (redirect to https://e/" + std::string(502, 'x') + "\u2026; not followed)"},
  };
  for (const auto& k : cases) {
    server_.script(k.answer);
    auto r = enroll(token_for(server_.pin()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), k.error);
    EXPECT_FALSE(written());
  }
  // The reason given with a rejected claim comes from the controller too and is cut at the same
  // length. The first reply leaves the request pending, so the second one answers a claim poll.
  server_.script(bj::array{bj::object{{"pending", true}},
                           bj::object{{"claim", "rejected"}, {"claim_reason", big}}});
  auto rejected = lan_enroll();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().to_string().ends_with(": " + cut)) << rejected.error().to_string();
}

// The token is well formed but pins a different CA. The TLS handshake fails on that, before a
// request is sent, so the server sees no token.
TEST_F(Enrollment, ATokenForAnotherCaNeverReachesTheController) {
  auto r = enroll(token_for(std::string(43, 'Z')));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StartupError::Tls>()) << r.error().to_string();
  EXPECT_EQ(server_.pending_requests(), 0u);
  EXPECT_FALSE(written());
}

// Covers both ways discovery enrollment can succeed: with the certificate in the first reply, or
// by polling a claim until an administrator approves.
TEST_F(Enrollment, LanEnrollmentAtOnceOrAfterApproval) {
  ASSERT_TRUE(lan_enroll().has_value());
  auto request = server_.next_request();
  EXPECT_EQ(request.at("path").as_string(), "/enroll/discovery");
  auto body = bj::parse(request.at("body").as_string()).as_object();
  EXPECT_EQ(body.at("cluster").as_string(), "default");
  EXPECT_EQ(bj::serialize(body.at("metadata")),
            R"json({"hostname":"host-a","display_name":"Host A","gpu_summary":"2 GPU(s)"})json");
  ASSERT_TRUE(identity_store(dir()).has_value());

  // Clears the first identity, so the one read at the end must come from the approved claim.
  std::filesystem::remove_all(dir());
  server_.script(bj::array{bj::object{{"pending", true}}, bj::object{{"claim", "approved"}}});
  test::LogCapture logs("request_id");
  ASSERT_TRUE(lan_enroll().has_value());
  EXPECT_EQ(logs.count("LAN enrollment is awaiting administrator approval"), 1u);
  // Skips the initial discovery request, so that the next one is the first claim poll.
  server_.next_request();
  auto first_claim = server_.next_request();
  EXPECT_EQ(first_claim.at("path").as_string(), "/enroll/requests/req-1/claim");
  // The claim is identified by the path and proven by the secret alone; both came with the pending
  // reply.
  EXPECT_EQ(first_claim.at("body").as_string(), R"({"claim_secret":"secret-1"})");
  EXPECT_EQ(server_.next_request().at("path").as_string(), "/enroll/requests/req-1/claim");
  auto identity = identity_store(dir());
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(certificate_matches_key(identity->cert_pem, identity->key_pem));
}

// The ways a controller can turn down discovery enrollment, each ending in its own error and
// without a stored identity.
TEST_F(Enrollment, LanEnrollmentRefusals) {
  struct Case {
    bj::array answers;
    std::string error;
  };
  // A list holds the replies for one attempt: a single one when the first request is refused, two
  // when the request is left pending and the claim poll then decides. The blocked address code is
  // turned into a sentence, while an unknown code leaves the raw body in the error. An unknown
  // claim status ends the attempt instead of being polled again.
  const Case cases[] = {
      {{bj::object{{"pending", true}, {"pending_status", "active"}}},
       "pin verification failed: pending enrollment response changed the discovery CA pin"},
      {{bj::object{{"status", 403}, {"body", R"({"error":{"code":"discovery_ip_blocked"}})"}}},
       "tokenless enrollment refused; an explicit enrollment token is required: this source IP "
       "was rejected by the controller"},
      {{bj::object{{"status", 403}, {"body", R"({"error":{"code":"other"}})"}}},
       R"(enroll HTTP 403: {"error":{"code":"other"}})"},
      {{bj::object{{"pending", true}}, bj::object{{"claim", "rejected"}, {"claim_reason", "no"}}},
       "tokenless enrollment refused; an explicit enrollment token is required: no"},
      {{bj::object{{"pending", true}}, bj::object{{"claim", "expired"}}}, "enroll HTTP 403: expired"},
      {{bj::object{{"pending", true}}, bj::object{{"claim", "lost"}}},
       "identity store: unknown enrollment claim status: lost"},
      {{bj::object{{"spki_pin", std::string(43, 'Q')}}},
       "pin verification failed: controller returned a different CA than the discovery pin"},
  };
  for (const auto& k : cases) {
    server_.script(k.answers);
    auto r = lan_enroll();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), k.error);
    EXPECT_FALSE(written());
  }
  // The server would accept an unscripted request, as the previous test shows, so this refusal
  // comes from the announced mode.
  auto disabled = announced();
  disabled.enrollment_mode = EnrollmentMode::kDisabled;
  auto guard = rt_.block_on(lan_discovery_enroll(disabled, "default", {}, options()));
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().to_string(), "enroll HTTP 403: controller discovery enrollment is disabled");
}

// One step tries the local token file once and returns whether an identity was stored; problems
// are logged and give false, so that a caller can try again later.
TEST_F(Enrollment, LocalReenrollmentStep) {
  WorkerConfig config;
  // Takes config by reference, so the file set further down is seen by the later calls.
  auto step = [&](std::optional<std::string> dead_pin) {
    return rt_.block_on(local_reenroll_step(config, controller(), dead_pin, options()));
  };
  test::LogCapture logs;
  EXPECT_FALSE(step(std::nullopt));  // no file configured: nothing logged
  EXPECT_TRUE(logs.lines().empty());

  // A file holding nothing but a newline counts as empty. It also puts the health mode into
  // awaiting enrollment.
  config.self_enroll_file = scratch_.write("enroll-token", "\n");
  EXPECT_FALSE(step(std::nullopt));
  EXPECT_EQ(logs.count("local enrollment file is empty"), 1u);
  EXPECT_EQ(static_cast<HealthMode>(health_state().mode.load()), HealthMode::kAwaitingEnrollment);

  scratch_.write("enroll-token", token_for(server_.pin()) + "\n");
  EXPECT_FALSE(step(server_.pin()));  // still the dead CA's token: the controller is not asked
  EXPECT_EQ(server_.pending_requests(), 0u);

  // The same token as before, but now a different CA is the dead one, so it is used. Success also
  // returns the health mode to worker.
  EXPECT_TRUE(step(std::string(43, 'D')));
  EXPECT_EQ(static_cast<HealthMode>(health_state().mode.load()), HealthMode::kWorker);
  EXPECT_TRUE(identity_store(dir()).has_value());

  // Malformed content is handled like a token that is not ready: it is logged for a retry and is
  // not fatal.
  scratch_.write("enroll-token", "zorv_enrl_short");
  EXPECT_FALSE(step(std::nullopt));
  EXPECT_EQ(logs.count("local re-enrollment is not ready; retrying after backoff"), 1u);
  health_set_awaiting_enrollment(false);
}

// Cases where waiting could not help, so the stage returns an error instead of looping.
TEST(EnrollmentStage, ConfigurationsThatCannotEnrollEndAtOnce) {
  async::Runtime rt(1);
  struct Case {
    const char* name;
    WorkerConfig config;
    const char* error;
  };
  WorkerConfig file_without_controller;
  file_without_controller.self_enroll_file = "/nonexistent/token";
  WorkerConfig no_discovery;
  no_discovery.discovery_enabled = false;
  // Every entry skipped: discovery stays off because addresses were given.
  WorkerConfig no_usable_address = no_discovery;
  // With discovery off in both configurations, this flag alone decides which explanation the user
  // gets.
  no_usable_address.controller_urls_given = true;
  const Case cases[] = {
      {"file without controller", file_without_controller,
       "config: ZORV_SELF_ENROLL_FILE requires a controller URL in ZORV_CONTROLLER_URLS"},
      {"discovery off", no_discovery,
       "config: worker is not enrolled (no identity in /nonexistent/identity) and LAN discovery "
       "is disabled"},
      {"no usable address", no_usable_address,
       "config: worker is not enrolled (no identity in /nonexistent/identity) and "
       "ZORV_CONTROLLER_URLS gives no usable controller address"},
  };
  for (const auto& k : cases) {
    // The identity directory does not exist, so no stored identity can end the stage early, and
    // its path appears in the messages.
    auto r = rt.block_on(run_enrollment_stage(
        {.config = k.config, .options = {.identity_dir = "/nonexistent/identity"}}));
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().to_string(), k.error) << k.name;
  }
  health_set_awaiting_enrollment(false);
}

// An operator watching "awaiting LAN enrollment" for a while learns what to do: after 30 s without
// any answer, then every 10 minutes. The listed controller is a socket that never answers (a
// directed search: nothing is broadcast).
TEST(EnrollmentStage, NoAnswerSaysHowToEnrollWithATokenAfter30sThenEvery10Minutes) {
  async::Runtime rt(2);
  // The socket is bound but not read. Queries therefore vanish into it, whereas a closed port on
  // the loopback could report an error at once.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0 in the bind, so the kernel chose a free one; it is read back here.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EnrollmentStageParams params;
  params.config.controller_urls = {"wss://127.0.0.1:8443"};
  params.config.discovery_port = ntohs(addr.sin_port);
  const std::string hint = "no controller answered on the LAN; enroll this node with a token";
  test::LogCapture logs("waited_s");
  // Created before the stage is started, so the times the stage measures begin on this clock.
  time::ManualClock clock;
  // The lambda captures nothing and takes the parameters by value, so the coroutine frame owns
  // them while the stage runs. The stage's result is ignored, because it is ended by the abort
  // below.
  auto task = async::spawn(
      rt.executor(),
      [](EnrollmentStageParams p) -> boost::asio::awaitable<void> {
        auto running = run_enrollment_stage(std::move(p));
        (void)co_await std::move(running);
      }(params),
      "stage");
  // Gathers the waiting times of the hints logged so far, read from the waited_s field that the
  // capture was created for. It checks the suggested command on each pass.
  auto waited = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& line : logs.lines()) {
      if (line.message != hint) continue;
      out.push_back(std::stoull(line.field));
      // The command alone, ready to paste.
      EXPECT_EQ(line.fields.at("command"),
                R"(echo "$TOKEN" | gpu-zorvane-worker enroll --controller wss://127.0.0.1:8443 )"
                "--token-stdin");
    }
    return out;
  };
  // At most 5000 steps of 1 s, ample for 30 s plus 10 minutes. The real pause of 1 ms gives the
  // stage's threads time to react before the clock moves again.
  for (int i = 0; i < 5000 && waited().size() < 2; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  const auto seen = waited();
  ASSERT_EQ(seen.size(), 2u) << logs.count("awaiting LAN enrollment") << " searches";
  // Lower bounds, because the clock keeps moving while the stage gets round to logging. The second
  // hint needs at least 600 s more than the first.
  EXPECT_GE(seen[0], 30u);
  EXPECT_GE(seen[1], seen[0] + 600);
  EXPECT_GT(logs.count("awaiting LAN enrollment"), 2u);  // the usual line stays
  // The first line says where no identity was found.
  ASSERT_EQ(logs.count("not enrolled; querying configured controller address(es)"), 1u);
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("not enrolled;")) {
      // No directory was set in the options, so the default one is reported.
      EXPECT_EQ(line.fields.at("identity_dir"), identity_dir().string());
    }
  }
  // The search would go on forever. It is aborted and joined before the socket is closed, so the
  // stage does not query a port that no longer answers to anyone.
  task.abort();
  rt.block_on(task.join());
  ::close(silent);
  health_set_awaiting_enrollment(false);
}

// A node nobody enrolls says "awaiting LAN enrollment" with every search for its first hour, then
// every 10 minutes.
TEST(EnrollmentStage, AwaitingLineBacksOffToEvery10MinutesAfterTheFirstHour) {
  async::Runtime rt(2);
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EnrollmentStageParams params;
  params.config.controller_urls = {"wss://127.0.0.1:8443"};
  params.config.discovery_port = ntohs(addr.sin_port);
  time::ManualClock clock;
  // Read after the manual clock was installed, so start and the later readings come from the same
  // clock.
  const auto start = time::Clock::now();
  // Minutes since the start at which the line was logged, read off the manual clock.
  struct Seen {
    std::mutex mutex;
    std::vector<double> minutes;
  };
  // Log lines arrive from the runtime's threads while the test thread reads the list, hence the
  // mutex. The observer shares ownership of the list.
  auto seen = std::make_shared<Seen>();
  log::set_observer([seen, start](const log::Record& r) {
    if (r.message != "awaiting LAN enrollment") return;
    // A duration in fractional minutes: 90 s becomes 1.5.
    const std::chrono::duration<double, std::ratio<60>> since = time::Clock::now() - start;
    std::lock_guard lock(seen->mutex);
    seen->minutes.push_back(since.count());
  });
  auto task = async::spawn(
      rt.executor(),
      [](EnrollmentStageParams p) -> boost::asio::awaitable<void> {
        auto running = run_enrollment_stage(std::move(p));
        (void)co_await std::move(running);
      }(params),
      "stage");
  // Gives 0 until the first line has been seen, which keeps the loop below going.
  auto last_seen = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->minutes.empty() ? 0.0 : seen->minutes.back();
  };
  // Stops at the first line logged at minute 125 or later. That takes about 3750 steps of 2 s; the
  // limit of 100,000 is there for a stage that stops logging.
  for (int i = 0; i < 100000 && last_seen() < 125; ++i) {
    clock.advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  // The stage is stopped and joined before the observer is removed, so it logs nothing after the
  // list is evaluated.
  task.abort();
  rt.block_on(task.join());
  log::set_observer(nullptr);
  ::close(silent);
  health_set_awaiting_enrollment(false);

  std::lock_guard lock(seen->mutex);
  const auto& minutes = seen->minutes;
  ASSERT_GE(minutes.size(), 2u);
  ASSERT_GE(minutes.back(), 125);
  // Searches are about 30 s apart: the first hour has dozens of lines.
  EXPECT_GE(std::count_if(minutes.begin(), minutes.end(), [](double m) { return m < 59; }), 20);
  std::size_t after_first_hour = 0;
  for (std::size_t i = 1; i < minutes.size(); ++i) {
    // Skips gaps that begin in the first hour or just after it. Together with the limit of 59
    // above, this leaves a minute on either side of the hour where the line may follow either
    // rhythm.
    if (minutes[i - 1] < 61) continue;
    // The clock moves in 2 s steps while the stage runs: a line is read off it up to a step late
    // (exactly a step shows as a hair less in floating point).
    EXPECT_GE(minutes[i] - minutes[i - 1], 10.0 - 2.0 / 60 - 1e-6)
        << "line at minute " << minutes[i];
    ++after_first_hour;
  }
  // Makes sure the gap check was applied: between minute 61 and minute 125, gaps of 10 minutes
  // give about five.
  EXPECT_GE(after_first_hour, 3u);
}

TEST_F(Enrollment, LocalFileLoopPicksUpATokenPublishedLater) {
  // The file does not exist yet when the stage starts; that is the state the loop has to wait out.
  const auto file = scratch_ / "published-token";
  EnrollmentStageParams params;
  params.config.self_enroll_file = file;
  params.config.controller_urls = {controller()};
  params.options = options();
  test::LogCapture logs;
  time::ManualClock clock;
  // Set on a runtime thread and read by the test thread, and shared with the coroutine so that it
  // stays valid for both.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = async::spawn(
      rt_.executor(),
      [](EnrollmentStageParams p, std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
        auto r = co_await run_enrollment_stage(std::move(p));
        EXPECT_TRUE(r.has_value());
        d->store(true);
      }(params, done),
      "stage");
  // Polls in real time for up to 2000 * 5 ms = 10 s. The condition is evaluated once more for the
  // result, so one with side effects, like the clock step below, runs an extra time.
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return logs.count("waiting for the controller to publish local enrollment") == 1; }));
  EXPECT_EQ(static_cast<HealthMode>(health_state().mode.load()), HealthMode::kAwaitingEnrollment);
  // The token stands between newlines, so the reader has to strip both ends.
  scratch_.write("published-token", "\n" + token_for(server_.pin()) + "\n");
  // The loop logs before it arms its back-off timer, so one advance could land before the
  // timer exists and be lost: keep moving the clock until the loop comes round.
  ASSERT_TRUE(wait_for([&] {
    if (done->load()) return true;
    clock.advance(2s);
    return false;
  }));
  // The log line, the health mode and the stored identity must agree that the enrollment took
  // place.
  EXPECT_EQ(logs.count("local enrollment accepted and persisted"), 1u);
  EXPECT_EQ(static_cast<HealthMode>(health_state().mode.load()), HealthMode::kWorker);
  EXPECT_TRUE(identity_store(dir()).has_value());
  // Lets the coroutine finish completely before the fixture's members are destroyed.
  rt_.block_on(task.join());
}

}  // namespace
}  // namespace zorv
