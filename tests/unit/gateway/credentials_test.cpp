#include "gateway/credentials.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/test_pki.h"
#include "support/worker_pki.h"

namespace zorv::gateway {
namespace {

namespace pki = test::pki;

std::optional<std::string> id_of(const pki::Cert& cert) {
  std::vector<tls::CertificateDer> chain{{cert.der()}};
  return peer_worker_id(chain);
}

TEST(PeerWorkerIdTest, SubjectAltNameUris) {
  struct Case {
    std::vector<std::string> uris;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{"zorv://worker/w-1?x"}, "w-1"},
      {{"zorv://worker/w-1?"}, "w-1"},
      {{"zorv://worker/w-1?a=b?c"}, "w-1"},
      {{"zorv://worker/w-1"}, std::nullopt},
      {{"zorv://worker/w%2D1?x"}, "w-1"},
      {{"zorv://worker/caf%C3%A9?x"}, "caf\xC3\xA9"},
      {{"zorv://worker/a%zz%4?x"}, "a%zz%4"},  // malformed escapes stay as they are
      {{"zorv://worker/a%2Fb?x"}, std::nullopt},
      {{"zorv://worker/a/b?x"}, std::nullopt},
      {{"zorv://worker/a%5Cb?x"}, std::nullopt},
      {{"zorv://worker/?x"}, std::nullopt},
      {{"zorv://worker/%FF?x"}, std::nullopt},
      {{"zorv://worker/a?x", "zorv://worker/b?y"}, std::nullopt},
      {{"zorv://worker/a?x", "zorv://worker/a?y"}, "a"},
      {{"urn:uuid:1234", "zorv://worker/a?x"}, "a"},
      {{"zorv://worker/a", "zorv://worker/b?x"}, "b"},
      // A bad id later on voids a good one found before it.
      {{"zorv://worker/a?x", "zorv://worker/?x"}, std::nullopt},
      {{"ZORV://worker/a?x"}, std::nullopt},
      {{"https://example.test/"}, std::nullopt},
  };
  pki::WorkerCa ca;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uris.front() + (c.uris.size() > 1 ? " + " + c.uris[1] : ""));
    auto [key, cert] = ca.leaf(c.uris);
    EXPECT_EQ(id_of(cert), c.id);
  }
}

TEST(PeerWorkerIdTest, CertificatesWithoutAUsableExtension) {
  pki::WorkerCa ca;
  EXPECT_EQ(peer_worker_id({}), std::nullopt);
  std::vector<tls::CertificateDer> garbage{{"not a certificate"}};
  EXPECT_EQ(peer_worker_id(garbage), std::nullopt);

  auto [k1, none] = ca.leaf();
  EXPECT_EQ(id_of(none), std::nullopt);

  auto [k2, dns_only] = ca.leaf();
  pki::add_san_extension(dns_only, ca.key, {}, {"worker.test"});
  EXPECT_EQ(id_of(dns_only), std::nullopt);

  auto [k3, twice] = ca.leaf({"zorv://worker/a?x"});
  pki::add_san_extension(twice, ca.key, {"zorv://worker/a?x"});
  EXPECT_EQ(id_of(twice), std::nullopt);

  auto [k4, malformed] = ca.leaf();
  pki::add_raw_san_extension(malformed, ca.key, std::string("\x04\x01x", 3));
  EXPECT_EQ(id_of(malformed), std::nullopt);

  // Only the first certificate of the chain counts.
  auto [k5, named] = ca.leaf({"zorv://worker/a?x"});
  std::vector<tls::CertificateDer> second{{none.der()}, {named.der()}};
  EXPECT_EQ(peer_worker_id(second), std::nullopt);
}

TEST(ServerLeafTest, LoadsTheChainInFileOrder) {
  for (auto kind : {pki::KeyKind::kEcP256, pki::KeyKind::kRsa2048}) {
    auto chain = pki::make_chain({.key_kind = kind});
    auto leaf = load_server_leaf(chain.served_pem(true), chain.leaf_key.pkcs8_pem());
    ASSERT_TRUE(leaf) << leaf.error();
    ASSERT_EQ((*leaf)->chain().size(), 3u);
    EXPECT_EQ(X509_cmp((*leaf)->chain()[0], chain.leaf.x509.get()), 0);
    EXPECT_EQ(X509_cmp((*leaf)->chain()[1], chain.intermediate.x509.get()), 0);
    EXPECT_EQ(X509_cmp((*leaf)->chain()[2], chain.root.x509.get()), 0);
  }
}

TEST(ServerLeafTest, Errors) {
  auto chain = pki::make_chain();
  const std::string key = chain.leaf_key.pkcs8_pem();
  auto error = [](std::string_view cert, std::string_view key) {
    auto r = load_server_leaf(cert, key);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(error("", key), "no server cert in PEM");
  EXPECT_EQ(error(key, key), "no server cert in PEM");
  EXPECT_EQ(error(chain.served_pem(), ""), "server key not PKCS#8");
  EXPECT_EQ(error(chain.served_pem(), chain.leaf_key.traditional_pem()), "server key not PKCS#8");
  EXPECT_EQ(error(chain.served_pem(), chain.leaf.pem()), "server key not PKCS#8");
  // A PRIVATE KEY block whose body is no key: the library's text.
  const std::string bogus_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string text = error(chain.served_pem(), bogus_key);
  EXPECT_NE(text, "ok");
  EXPECT_FALSE(text.empty());
  const std::string bogus_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_NE(error(bogus_cert, key), "ok");
}

TEST(WorkerClientVerifierTest, Errors) {
  pki::WorkerCa ca;
  EXPECT_TRUE(build_worker_client_verifier(ca.cert.pem()));
  EXPECT_TRUE(build_worker_client_verifier(ca.cert.pem() + pki::WorkerCa().cert.pem()));
  auto error = [](std::string_view text) {
    auto r = build_worker_client_verifier(text);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(error(""), "no worker CA cert in PEM");
  EXPECT_EQ(error(ca.key.pkcs8_pem()), "no worker CA cert in PEM");
  const std::string bogus = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(error(ca.cert.pem() + bogus).starts_with("invalid worker CA: ")) << error(bogus);
}

// Handshakes between the server configuration and a client over a memory BIO pair.
class ServerTlsTest : public ::testing::Test {
 protected:
  struct Outcome {
    bool server_ok = false;
    std::string presented;  // DER of the certificate the server presented
    std::string alpn;
    std::vector<tls::CertificateDer> peer;
    std::optional<std::string> peer_id;
  };

  struct ClientOptions {
    const pki::Key* key = nullptr;
    const pki::Cert* cert = nullptr;
    std::vector<unsigned char> alpn = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    int max_version = TLS1_3_VERSION;
  };

  void SetUp() override {
    auto [key, cert] = ca_.server_leaf();
    leaf_cert_ = cert;
    auto leaf = load_server_leaf(cert.pem() + ca_.cert.pem(), key.pkcs8_pem());
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
    auto inner = build_worker_client_verifier(ca_.cert.pem());
    ASSERT_TRUE(inner);
    verifier_ = std::make_shared<ReloadingClientVerifier>(*inner);
    auto config = build_server_tls_config([this] { return leaf_; }, verifier_);
    ASSERT_TRUE(config) << config.error();
    config_ = *config;
  }

  Outcome handshake(const ClientOptions& options) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (!options.alpn.empty()) {
      SSL_CTX_set_alpn_protos(ctx.get(), options.alpn.data(),
                              static_cast<unsigned>(options.alpn.size()));
    }
    if (options.cert != nullptr) {
      EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), options.cert->x509.get()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), options.key->pkey.get()), 1);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(ctx.get()), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> server(config_->new_connection(), SSL_free);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    Outcome out;
    bool client_done = false;
    for (int round = 0; round < 20; ++round) {
      if (!client_done) {
        int rc = SSL_do_handshake(client.get());
        if (rc == 1) {
          client_done = true;
        } else if (int e = SSL_get_error(client.get(), rc);
                   e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          break;
        }
      }
      int rs = SSL_do_handshake(server.get());
      if (rs == 1) {
        out.server_ok = true;
        break;
      }
      if (int e = SSL_get_error(server.get(), rs);
          e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        break;
      }
    }
    ERR_clear_error();
    if (X509* presented = SSL_get1_peer_certificate(client.get())) {
      out.presented = pki::Cert{std::shared_ptr<X509>(presented, X509_free)}.der();
    }
    if (out.server_ok) {
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(server.get(), &proto, &len);
      out.alpn.assign(reinterpret_cast<const char*>(proto), len);
      out.peer = peer_certificates(server.get());
      out.peer_id = peer_worker_id(out.peer);
    }
    return out;
  }

  pki::WorkerCa ca_;
  pki::Cert leaf_cert_;
  std::shared_ptr<const CertifiedKey> leaf_;
  std::shared_ptr<ReloadingClientVerifier> verifier_;
  std::shared_ptr<const ServerTlsConfig> config_;
};

TEST_F(ServerTlsTest, ClientWithoutCertificateIsServedWithoutPeerId) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto out = handshake({.max_version = version});
    ASSERT_TRUE(out.server_ok);
    EXPECT_EQ(out.presented, leaf_cert_.der());
    EXPECT_EQ(out.alpn, "http/1.1");
    EXPECT_TRUE(out.peer.empty());
    EXPECT_EQ(out.peer_id, std::nullopt);
  }
}

TEST_F(ServerTlsTest, WorkerCertificateNamesThePeer) {
  auto [key, cert] = ca_.leaf({"zorv://worker/w-7?org=1"});
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto out = handshake({.key = &key, .cert = &cert, .max_version = version});
    ASSERT_TRUE(out.server_ok);
    ASSERT_FALSE(out.peer.empty());
    EXPECT_EQ(out.peer.front().bytes, cert.der());
    EXPECT_EQ(out.peer_id, "w-7");
  }
}

TEST_F(ServerTlsTest, CertificateFromAnotherCaFailsTheHandshake) {
  pki::WorkerCa other;
  auto [key, cert] = other.leaf({"zorv://worker/w-7?x"});
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    EXPECT_FALSE(handshake({.key = &key, .cert = &cert, .max_version = version}).server_ok);
  }
}

TEST_F(ServerTlsTest, ClientOfferingOnlyOtherProtocolsIsRefused) {
  EXPECT_FALSE(handshake({.alpn = {2, 'h', '2'}}).server_ok);
  // No ALPN at all is served.
  EXPECT_TRUE(handshake({.alpn = {}}).server_ok);
}

TEST_F(ServerTlsTest, NextHandshakeUsesTheReplacedLeafAndCa) {
  auto [new_key, new_cert] = ca_.server_leaf("gateway-2");
  auto next = load_server_leaf(new_cert.pem(), new_key.pkcs8_pem());
  ASSERT_TRUE(next);
  leaf_ = *next;
  EXPECT_EQ(handshake({}).presented, new_cert.der());

  pki::WorkerCa rotated;
  auto [old_key, old_client] = ca_.leaf({"zorv://worker/a?x"});
  auto [new_client_key, new_client] = rotated.leaf({"zorv://worker/b?x"});
  auto inner = build_worker_client_verifier(rotated.cert.pem());
  ASSERT_TRUE(inner);
  verifier_->replace(*inner);
  EXPECT_FALSE(handshake({.key = &old_key, .cert = &old_client}).server_ok);
  auto out = handshake({.key = &new_client_key, .cert = &new_client});
  ASSERT_TRUE(out.server_ok);
  EXPECT_EQ(out.peer_id, "b");
}

}  // namespace
}  // namespace zorv::gateway
