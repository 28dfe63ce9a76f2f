/*
 * Follows a pinned public key from PEM text to a live connection. Text is cut into blocks,
 * certificates and a key; a certificate is reduced to its pin, the base64url SHA-256 of its public
 * key info; and a served chain passes when it holds the pinned key and the path from the leaf is
 * valid. A client context built from the same pin then shakes hands in memory with servers of
 * differing chains, versions and cipher suites. A missing pin and a broken path stay distinct
 * failures, both in direct calls and on the connection. Most certificates are generated during the
 * run, while one stored chain has its pins written out.
 */
#include "trust/tls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>

#include "common/crypto/crypto.h"
#include "support/test_pki.h"
#include "support/test_support.h"

namespace zorv::tls {
namespace {

namespace pki = zorv::test::pki;

// The body is framed as given, neither encoded nor checked, so a caller can build blocks with
// corrupt base64.
std::string pem_of(std::string_view label, std::string_view base64_body) {
  return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", label, base64_body);
}

TEST(PemBlocks, ReadsOnlyWellFormedBlocksOfTheLabelInOrder) {
  // "aGVsbG8=" = "hello", "d29ybGQh" = "world!"
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // A bad block leaves no entry and does not stop the scan. An empty body is still a block, so the
  // last case expects one empty string and not an empty list. Labels must match whole: a search
  // for X finds nothing in a block labelled XX.
  const Case cases[] = {
      {"two blocks, text around",
       "junk\n" + pem_of("X", "aGVsbG8=") + "between\n" + pem_of("X", "d29ybGQh") + "tail",
       {"hello", "world!"}},
      {"white space inside the body",
       "-----BEGIN X-----\r\naGVs\r\n\tbG8=  \r\n-----END X-----",
       {"hello"}},
      {"begin marker without end", "-----BEGIN X-----\naGVsbG8=\n", {}},
      {"corrupt body skipped, later block kept",
       pem_of("X", "a$$$bG8=") + pem_of("X", "d29ybGQh"),
       {"world!"}},
      {"unpadded body is corrupt", pem_of("X", "aGVsbG8") + pem_of("X", "d29ybGQh"), {"world!"}},
      {"other labels not seen", pem_of("Y", "aGVsbG8=") + pem_of("XX", "aGVsbG8="), {}},
      {"end of another label does not close", "-----BEGIN X-----aGVsbG8=-----END Y-----", {}},
      {"empty body", "-----BEGIN X----------END X-----", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pem_blocks(c.text, "X"), c.expected) << c.name;
  }
}

// A file cut off mid-block or with a corrupt body is reported, not silently shortened.
TEST(PemBlocks, StructureErrorNamesTheFirstBadBlock) {
  auto cert = pki::self_signed_ca(pki::make_key()).pem();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // Blocks are counted from 1 across all labels. Half a certificate still has its whole BEGIN
  // line, so the message can name the label; "-----BEGIN CERTIF" lacks the closing dashes, so it
  // names only the number. Text without any block is no error.
  const Case cases[] = {
      {"whole chain with text around", "subject=x\n" + cert + "between\n" + cert, std::nullopt},
      {"no blocks at all", "not PEM", std::nullopt},
      {"empty body", "-----BEGIN X----------END X-----", std::nullopt},
      {"second certificate cut off", cert + cert.substr(0, cert.size() / 2),
       "PEM block 2 (CERTIFICATE) has no END line: the file is cut off"},
      {"cut off inside the BEGIN line", cert + "-----BEGIN CERTIF",
       "PEM block 2 has an incomplete BEGIN line"},
      {"bad base64", pem_of("X", "a$$$bG8=") + cert, "PEM block 1 (X) is not valid base64"},
      {"unpadded body", pem_of("X", "aGVsbG8"), "PEM block 1 (X) is not valid base64"},
      {"end of another label", "-----BEGIN X-----aGVsbG8=-----END Y-----",
       "PEM block 1 (X) has no END line: the file is cut off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pem_structure_error(c.text), c.error) << c.name;
  }
}

TEST(PemBlocks, CertificatesAndPkcs8KeysOnly) {
  auto rsa = pki::make_key(pki::KeyKind::kRsa2048);
  auto ec = pki::make_key();
  auto ca = pki::self_signed_ca(ec);

  // The key block between the two certificates is stepped over, so both certificates are found.
  auto certs = parse_pem_certificates("intro\n" + ca.pem() + ec.pkcs8_pem() + ca.pem());
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].bytes, ca.der());

  // The RSA key comes first but in the traditional form, which has another label; the key returned
  // is the PKCS#8 one behind it.
  auto key = parse_pem_private_key(rsa.traditional_pem() + ec.pkcs8_pem());
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(pem_blocks(ec.pkcs8_pem(), "PRIVATE KEY").size(), 0u);
  EXPECT_EQ(key->bytes, pem_blocks(ec.pkcs8_pem(), "PRIVATE KEY").front());

  EXPECT_FALSE(parse_pem_private_key(rsa.traditional_pem()).has_value());
  EXPECT_FALSE(parse_pem_private_key(ec.traditional_pem()).has_value());
  EXPECT_TRUE(parse_pem_certificates(rsa.pkcs8_pem()).empty());
}

TEST(SpkiPin, IsUnpaddedBase64UrlOfTheKeysSpkiDigest) {
  auto key = pki::make_key();
  auto ca = pki::self_signed_ca(key);
  auto pin = spki_pin_of_certificate(ca.der());
  ASSERT_TRUE(pin.has_value());
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters, the last a padding sign;
  // without it 43 remain.
  EXPECT_EQ(pin->size(), 43u);
  EXPECT_EQ(pin->find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(*pin, crypto::base64url(crypto::sha256(key.spki_der())));

  // The pin names the key: a re-issued certificate for the same key keeps it.
  auto reissued = pki::self_signed_ca(key, "Renamed CA", 77);
  // The certificates must really differ, or the equal pins below would prove nothing about the
  // key.
  EXPECT_NE(reissued.der(), ca.der());
  EXPECT_EQ(spki_pin_of_pem(reissued.pem()), pin);
  EXPECT_NE(spki_pin_of_pem(pki::self_signed_ca(pki::make_key()).pem()), pin);
}

TEST(SpkiPin, KnownAnswerFromTheOpensslCommandLine) {
  // Pins computed with `openssl x509 -pubkey | openssl pkey -pubin -outform der |
  // openssl dgst -sha256 -binary`, then base64url without padding.
  auto pem =
      test::read_file(std::filesystem::path(ZORV_SOURCE_DIR) / "fuzz/corpus/pem/chain_leaf_ca.pem");
  auto certs = parse_pem_certificates(pem);
  ASSERT_EQ(certs.size(), 2u);
  // These values come from outside the project, so they would also expose a mistake in the hash or
  // encoding helpers that the test above uses for its own expectation.
  EXPECT_EQ(spki_pin_of_certificate(certs[0].bytes), "Z_7tDEuz5LYd0yORZd4NkIVEMhVl-yendFARGf0rTtc");
  EXPECT_EQ(spki_pin_of_certificate(certs[1].bytes), "TwmmptSYny2QSIOkOuS2_2YZcGeXECm92w6EkG-ocfI");
  // Of PEM text with several certificates, the pin is that of the first.
  EXPECT_EQ(spki_pin_of_pem(pem), "Z_7tDEuz5LYd0yORZd4NkIVEMhVl-yendFARGf0rTtc");
}

TEST(SpkiPin, NoneForWhatIsNotACertificate) {
  auto der = pki::self_signed_ca(pki::make_key()).der();
  EXPECT_FALSE(spki_pin_of_certificate("").has_value());
  EXPECT_FALSE(spki_pin_of_certificate("not a certificate").has_value());
  EXPECT_FALSE(spki_pin_of_certificate(der.substr(0, der.size() - 1)).has_value());
  // A DER parser can stop at the end of the structure and ignore what follows, so trailing bytes
  // need a check that the whole input was used.
  EXPECT_FALSE(spki_pin_of_certificate(der + "x").has_value());
  EXPECT_FALSE(spki_pin_of_pem("no blocks here").has_value());
  // The PEM block itself is valid here; its content, "hello", is what fails to parse.
  EXPECT_FALSE(spki_pin_of_pem(pem_of("CERTIFICATE", "aGVsbG8=")).has_value());
}

// Needs a certificate that parses, as the generated ones do: the optional is dereferenced without
// a check.
std::string pin(const pki::Cert& cert) { return *spki_pin_of_certificate(cert.der()); }

// Keeps the order of the list, which stands for the order in which a server sends its chain, leaf
// first.
std::vector<CertificateDer> ders(std::initializer_list<const pki::Cert*> certs) {
  std::vector<CertificateDer> out;
  for (const auto* c : certs) out.push_back({c->der()});
  return out;
}

// One chain serves the whole suite, made before its first test and deleted after its last. The
// tests read it through the const c() and issue further certificates of their own instead of
// changing it, so their order does not matter.
class PinVerifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chain_ = new pki::Chain(pki::make_chain()); }
  static void TearDownTestSuite() { delete chain_; }
  static const pki::Chain& c() { return *chain_; }
  static pki::Chain* chain_;
};
pki::Chain* PinVerifier::chain_ = nullptr;

TEST_F(PinVerifier, AcceptsTheChainWhereverThePinnedKeySits) {
  struct Case {
    const char* name;
    std::vector<CertificateDer> chain;
    std::string pin;
  };
  // The pinned certificate is itself the end of trust, so nothing above it has to be served: leaf
  // and intermediate suffice for a pin on the intermediate, and the leaf alone for a pin on the
  // leaf. Extra or repeated certificates do no harm.
  const Case cases[] = {
      {"pin on the root", ders({&c().leaf, &c().intermediate, &c().root}), pin(c().root)},
      {"pin on the intermediate", ders({&c().leaf, &c().intermediate}), pin(c().intermediate)},
      {"pin on the intermediate, root also served", ders({&c().leaf, &c().intermediate, &c().root}),
       pin(c().intermediate)},
      {"pin on the leaf, leaf alone", ders({&c().leaf}), pin(c().leaf)},
      {"pinned CA served twice", ders({&c().leaf, &c().intermediate, &c().root, &c().root}),
       pin(c().root)},
  };
  for (const auto& k : cases) {
    auto r = verify_server_chain(k.chain, k.pin);
    EXPECT_TRUE(r.has_value()) << k.name << ": " << (r ? "" : r.error().text);
  }

  // An unparsable certificate in the served chain is passed over.
  auto chain = ders({&c().leaf});
  // The garbage stands before the pinned intermediate, so the search has to go on past it to
  // succeed.
  chain.push_back({"garbage"});
  chain.push_back({c().intermediate.der()});
  EXPECT_TRUE(verify_server_chain(chain, pin(c().intermediate)).has_value());
}

TEST_F(PinVerifier, PinAbsentFromTheServedChain) {
  auto foreign = pki::make_chain();
  // An empty chain and one that does not parse give the same error as a sound chain without the
  // pinned key; there is no separate parse error.
  const std::vector<CertificateDer> chains[] = {
      ders({&c().leaf, &c().intermediate, &c().root}),
      {},
      {{"garbage"}},
  };
  for (const auto& chain : chains) {
    auto r = verify_server_chain(chain, pin(foreign.root));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, VerifyError::Kind::kPinNotFound);
    EXPECT_EQ(r.error().text, "SPKI pin not found in server chain");
  }
  // The root's pin is useless when the server does not send the root.
  auto r = verify_server_chain(ders({&c().leaf, &c().intermediate}), pin(c().root));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, VerifyError::Kind::kPinNotFound);
}

TEST_F(PinVerifier, PathErrorsAreTheLibrarysNotPinErrors) {
  auto other_key = pki::make_key();
  pki::CertOptions leaf_options;
  leaf_options.dns_names = {"controller.test"};
  leaf_options.serial = 9;
  // Names the pinned intermediate as issuer but is signed by another key.
  auto forged = pki::issue(leaf_options, c().leaf_key, &c().intermediate, other_key);

  // The validity window ran from two hours ago to one minute ago. The signature is genuine, so the
  // date is the only thing wrong.
  pki::CertOptions expired_options = leaf_options;
  expired_options.not_before = std::time(nullptr) - 7200;
  expired_options.not_after = std::time(nullptr) - 60;
  auto expired = pki::issue(expired_options, c().leaf_key, &c().intermediate, c().intermediate_key);

  pki::CertOptions not_ca;
  not_ca.common_name = "Not A CA";
  auto plain_key = pki::make_key();
  // The root really signed this certificate, but it carries no CA rights, so the path fails on the
  // issuer and not on a signature.
  auto plain = pki::issue(not_ca, plain_key, &c().root, c().root_key);
  auto under_plain = pki::issue(leaf_options, c().leaf_key, &plain, plain_key);

  pki::CertOptions client_only = leaf_options;
  // Signed correctly and in date, this leaf is limited to client use and cannot stand for a
  // server.
  client_only.extended_key_usage = "clientAuth";
  auto client_leaf = pki::issue(client_only, c().leaf_key, &c().intermediate, c().intermediate_key);

  struct Case {
    const char* name;
    std::vector<CertificateDer> chain;
    std::string pin;
    int x509_error;
  };
  // Every chain here contains its pinned key, so a pin error cannot hide the fault under test, and
  // each carries a single fault to match a single code. The pin of the expired leaf equals that of
  // the suite's good leaf, as both hold the same key: a matching pin does not excuse an expired
  // certificate.
  const Case cases[] = {
      {"leaf not signed by the pinned path", ders({&forged, &c().intermediate, &c().root}),
       pin(c().root), X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"forged leaf under pinned intermediate", ders({&forged, &c().intermediate}),
       pin(c().intermediate), X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"expired leaf", ders({&expired, &c().intermediate, &c().root}), pin(c().root),
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"pinned leaf alone, expired", ders({&expired}), pin(expired), X509_V_ERR_CERT_HAS_EXPIRED},
      {"issuer is not a CA", ders({&under_plain, &plain, &c().root}), pin(c().root),
       X509_V_ERR_INVALID_CA},
      {"leaf not for server authentication", ders({&client_leaf, &c().intermediate}),
       pin(c().intermediate), X509_V_ERR_INVALID_PURPOSE},
  };
  for (const auto& k : cases) {
    auto r = verify_server_chain(k.chain, k.pin);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().kind, VerifyError::Kind::kPath) << k.name;
    EXPECT_EQ(r.error().x509_error, k.x509_error) << k.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text, X509_verify_cert_error_string(k.x509_error)) << k.name;
  }

  // The check runs at the time given.
  auto chain = ders({&c().leaf, &c().intermediate, &c().root});
  // The chain and pin are those accepted in the test above at the present time; only the clock
  // moves, 400 days ahead, past the end of validity.
  auto later = verify_server_chain(chain, pin(c().root), std::time(nullptr) + 400LL * 86400);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().x509_error, X509_V_ERR_CERT_HAS_EXPIRED);
}

// A client and a server SSL joined by an in-memory BIO pair.
struct Handshake {
  std::unique_ptr<SSL, decltype(&SSL_free)> client{nullptr, SSL_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> server{nullptr, SSL_free};

  Handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const char* server_name) {
    client.reset(SSL_new(client_ctx));
    server.reset(SSL_new(server_ctx));
    BIO* a = nullptr;
    BIO* b = nullptr;
    // A size of 0 means the default buffer size. What is written to one half is read from the
    // other, so each SSL uses its half for both directions; passing it twice to SSL_set_bio hands
    // over one reference, and the SSL frees it.
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client.get(), a, a);
    SSL_set_bio(server.get(), b, b);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    // This only sends the name to the server; it does not make the client check the certificate
    // against it.
    SSL_set_tlsext_host_name(client.get(), server_name);
  }

  // True when both ends completed the handshake.
  bool run() {
    // Both ends share one thread, so each call goes as far as the bytes at hand allow and the loop
    // alternates them. A side that is done keeps returning 1 while the other catches up. Both must
    // be done, because under TLS 1.3 the client finishes before the server has checked the
    // client's certificate. The bound ends a handshake that makes no progress.
    for (int round = 0; round < 50; ++round) {
      int rc = SSL_do_handshake(client.get());
      int rs = SSL_do_handshake(server.get());
      if (rc == 1 && rs == 1) return true;
      if (failed(client.get(), rc) || failed(server.get(), rs)) return false;
    }
    return false;
  }

  static bool failed(SSL* ssl, int rc) {
    if (rc == 1) return false;
    int e = SSL_get_error(ssl, rc);
    // Wanting to read or write only means that the other end has to move first.
    return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
  }
};

struct ServerCtx {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free};

  // A pin on the root can be found only if the server sends the root, which with_root decides. A
  // null client_ca leaves the server asking for no client certificate.
  ServerCtx(const pki::Chain& chain, bool with_root, const pki::Cert* client_ca) {
    SSL_CTX* c = ctx.get();
    EXPECT_EQ(SSL_CTX_use_certificate(c, chain.leaf.x509.get()), 1);
    EXPECT_EQ(SSL_CTX_add1_chain_cert(c, chain.intermediate.x509.get()), 1);
    if (with_root) {
      EXPECT_EQ(SSL_CTX_add1_chain_cert(c, chain.root.x509.get()), 1);
    }
    EXPECT_EQ(SSL_CTX_use_PrivateKey(c, chain.leaf_key.pkey.get()), 1);
    SSL_CTX_set_alpn_select_cb(
        c,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
          // ALPN lists put a length byte before each name, here 8 for the eight characters of
          // "http/1.1". The array is static because the selected pointer leads into it and is read
          // after the callback has returned.
          static const unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* selected = nullptr;
          int r = SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen);
          *out = selected;
          // Without a common protocol the handshake goes on with none selected, and the pointer
          // left in the output is ignored.
          return r == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    if (client_ca) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(c), client_ca->x509.get());
      // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second
      // flag refuses it.
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
};

TEST(PinnedClientConfig, MutualHandshakeIgnoresTheServerName) {
  auto server_chain = pki::make_chain({.leaf_dns_names = {"controller.test"}});
  // The client's certificate comes from the same CA, through the same intermediate.
  auto client_key = pki::make_key();
  pki::CertOptions client_options;
  client_options.common_name = "worker-1";
  client_options.extended_key_usage = "clientAuth";
  client_options.serial = 5;
  auto client_cert = pki::issue(client_options, client_key, &server_chain.intermediate,
                                server_chain.intermediate_key);

  // The server's store holds only the root, so the client has to send the intermediate behind its
  // own certificate for a path to be built.
  ClientIdentity identity{
      parse_pem_certificates(client_cert.pem() + server_chain.intermediate.pem()),
      *parse_pem_private_key(client_key.pkcs8_pem())};
  auto config = build_pinned_client_config(pin(server_chain.root), identity);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();

  ServerCtx server(server_chain, /*with_root=*/true, &server_chain.root);
  // The leaf names "controller.test"; the worker connects as "localhost".
  Handshake h((*config)->native_handle(), server.ctx.get(), "localhost");
  ASSERT_TRUE(h.run()) << take_openssl_error();
  EXPECT_EQ(SSL_version(h.client.get()), TLS1_3_VERSION);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(h.client.get(), &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "http/1.1");
  // The call returns a new reference, which the caller must free.
  std::unique_ptr<X509, decltype(&X509_free)> seen(SSL_get1_peer_certificate(h.server.get()),
                                                   X509_free);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(X509_cmp(seen.get(), client_cert.x509.get()), 0);
  EXPECT_FALSE(verify_failure(h.client.get()).has_value());
}

TEST(PinnedClientConfig, RotatedControllerCaFailsWithThePinText) {
  auto old_chain = pki::make_chain();
  auto new_chain = pki::make_chain();
  auto config = build_pinned_client_config(pin(old_chain.root), std::nullopt);
  ASSERT_TRUE(config.has_value());
  ServerCtx server(new_chain, /*with_root=*/true, nullptr);
  Handshake h((*config)->native_handle(), server.ctx.get(), "localhost");
  EXPECT_FALSE(h.run());
  EXPECT_EQ(verify_failure(h.client.get()), "SPKI pin not found in server chain");
  // A missing pin has no X.509 code of its own, so the connection carries the general application
  // code, and verify_failure supplies the precise text.
  EXPECT_EQ(SSL_get_verify_result(h.client.get()), X509_V_ERR_APPLICATION_VERIFICATION);
  // A failed handshake leaves entries in the thread's OpenSSL error queue, which SSL_get_error
  // consults, so the queue is emptied before the next handshake.
  ERR_clear_error();

  // A path error keeps the library's code.
  auto expired = pki::make_chain(
      {.leaf_not_before = std::time(nullptr) - 7200, .leaf_not_after = std::time(nullptr) - 60});
  // The pin is that of the served root, so the search succeeds and the leaf's date alone decides.
  auto expired_config = build_pinned_client_config(pin(expired.root), std::nullopt);
  ServerCtx expired_server(expired, /*with_root=*/true, nullptr);
  Handshake h2((*expired_config)->native_handle(), expired_server.ctx.get(), "localhost");
  EXPECT_FALSE(h2.run());
  EXPECT_EQ(verify_failure(h2.client.get()), "certificate has expired");
  EXPECT_EQ(SSL_get_verify_result(h2.client.get()), X509_V_ERR_CERT_HAS_EXPIRED);
  ERR_clear_error();
}

TEST(PinnedClientConfig, OffersOnlyTls12And13WithEcdheAead) {
  // The ECDHE-RSA suites need an RSA key on the server; with another kind of key the accepted
  // cases would fail for lack of a usable suite.
  auto chain = pki::make_chain({.key_kind = pki::KeyKind::kRsa2048});
  auto config = build_pinned_client_config(pin(chain.root), std::nullopt);
  ASSERT_TRUE(config.has_value());
  struct Case {
    const char* name;
    int version;
    const char* tls12_suites;
    bool accepted;
  };
  // SECLEVEL=0 lifts the server's own bar on TLS 1.1, so that the refusal comes from the client's
  // settings.
  const Case cases[] = {
      {"TLS 1.2 ECDHE-RSA-AES128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ECDHE-RSA-CHACHA20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 static RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {"TLS 1.2 ECDHE with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false},
      {"TLS 1.1", TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", false},
  };
  for (const auto& k : cases) {
    ServerCtx server(chain, /*with_root=*/true, nullptr);
    // Equal minimum and maximum hold the server to one version, so no case can pass by settling on
    // another.
    SSL_CTX_set_min_proto_version(server.ctx.get(), k.version);
    SSL_CTX_set_max_proto_version(server.ctx.get(), k.version);
    ASSERT_EQ(SSL_CTX_set_cipher_list(server.ctx.get(), k.tls12_suites), 1) << k.name;
    Handshake h((*config)->native_handle(), server.ctx.get(), "localhost");
    EXPECT_EQ(h.run(), k.accepted) << k.name;
    if (k.accepted) {
      EXPECT_EQ(SSL_version(h.client.get()), k.version) << k.name;
    }
    ERR_clear_error();
  }
}

TEST(PinnedClientConfig, RejectedClientIdentityIsATlsError) {
  auto chain = pki::make_chain();
  auto other_key = pki::make_key();
  struct Case {
    const char* name;
    ClientIdentity identity;
  };
  // Each identity is wrong in one respect, and all are refused while the configuration is built,
  // before any connection. An identity with an empty certificate list is an error too, unlike
  // std::nullopt, which means no identity at all.
  const Case cases[] = {
      {"key of another certificate",
       {{{chain.leaf.der()}}, *parse_pem_private_key(other_key.pkcs8_pem())}},
      {"key bytes not PKCS#8", {{{chain.leaf.der()}}, {"not a key"}}},
      {"certificate does not parse",
       {{{"garbage"}}, *parse_pem_private_key(chain.leaf_key.pkcs8_pem())}},
      {"no certificate", {{}, *parse_pem_private_key(chain.leaf_key.pkcs8_pem())}},
  };
  for (const auto& k : cases) {
    auto r = build_pinned_client_config(pin(chain.root), k.identity);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_TRUE(r.error().is<StartupError::Tls>()) << k.name;
    // Only the presence of a text is checked, so its wording may change freely.
    EXPECT_FALSE(std::get<StartupError::Tls>(r.error().v).text.empty()) << k.name;
  }
}

}  // namespace
}  // namespace zorv::tls
