#include "trust/csr.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/async/runtime.h"
#include "support/test_pki.h"
#include "trust/tls.h"

namespace zorv {
namespace {

namespace pki = test::pki;

struct Req {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req{nullptr, X509_REQ_free};
};

Req parse_req(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Req r;
  r.req.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  return r;
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

TEST(GenerateRsaKeyPem, Pkcs8Rsa2048WithTheDefaultExponent) {
  auto pem = generate_rsa_key_pem("keypair: ");
  ASSERT_TRUE(pem.has_value()) << pem.error().to_string();
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(tls::pem_blocks(*pem, "PRIVATE KEY").size(), 1u);
  auto key = read_key(*pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
}

TEST(BuildCsrPem, SignedRequestForTheKeyWithOnlyTheFixedCommonName) {
  auto key_pem = generate_rsa_key_pem("keypair: ");
  ASSERT_TRUE(key_pem.has_value());
  auto csr = build_csr_pem(*key_pem);
  ASSERT_TRUE(csr.has_value()) << csr.error().to_string();
  EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

  Req r = parse_req(*csr);
  ASSERT_NE(r.req, nullptr);
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(r.req.get());
  auto key = read_key(*key_pem);
  EXPECT_EQ(EVP_PKEY_eq(public_key, key.get()), 1);
  EXPECT_EQ(X509_REQ_verify(r.req.get(), public_key), 1);
  // RSA PKCS#1 v1.5 with SHA-256.
  EXPECT_EQ(X509_REQ_get_signature_nid(r.req.get()), NID_sha256WithRSAEncryption);

  X509_NAME* subject = X509_REQ_get_subject_name(r.req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[128] = "";
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), kCsrCommonName);
  // No subject alternative names, no extensions at all.
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(r.req.get());
  EXPECT_EQ(extensions == nullptr ? 0 : sk_X509_EXTENSION_num(extensions), 0);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

TEST(BuildCsrPem, UsesTheFirstPemBlockWhichMustBePkcs8) {
  auto first = pki::make_key();
  auto second = pki::make_key();
  auto csr = build_csr_pem(first.pkcs8_pem() + second.pkcs8_pem());
  ASSERT_TRUE(csr.has_value()) << csr.error().to_string();
  Req r = parse_req(*csr);
  ASSERT_NE(r.req, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(r.req.get()), first.pkey.get()), 1);
  // ECDSA keys hash with SHA-256 too.
  EXPECT_EQ(X509_REQ_get_signature_nid(r.req.get()), NID_ecdsa_with_SHA256);

  struct Case {
    const char* name;
    std::string key_pem;
  };
  const Case cases[] = {
      {"RSA PRIVATE KEY form", pki::make_key(pki::KeyKind::kRsa2048).traditional_pem()},
      {"a certificate first", pki::make_chain().root.pem() + first.pkcs8_pem()},
      {"no PEM at all", "not a key"},
      {"empty", ""},
  };
  for (const auto& k : cases) {
    auto r2 = build_csr_pem(k.key_pem);
    ASSERT_FALSE(r2.has_value()) << k.name;
    EXPECT_TRUE(r2.error().is<StartupError::CertificateGeneration>()) << k.name;
    EXPECT_TRUE(r2.error().to_string().starts_with("certificate/key generation: load key: "))
        << k.name << ": " << r2.error().to_string();
  }
}

TEST(GenerateKeyAndCsr, RunsOnTheBlockingPool) {
  async::Runtime rt(1);
  auto made = rt.block_on(generate_key_and_csr("keypair: "));
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  Req r = parse_req(made->csr_pem);
  ASSERT_NE(r.req, nullptr);
  auto key = read_key(made->key_pem);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(r.req.get()), key.get()), 1);
}

TEST(CertificateMatchesKey, OnlyTheFirstCertificatesKeyCounts) {
  auto chain = pki::make_chain();
  const std::string leaf_key = chain.leaf_key.pkcs8_pem();
  EXPECT_TRUE(certificate_matches_key(chain.leaf.pem() + chain.intermediate.pem(), leaf_key));
  EXPECT_FALSE(certificate_matches_key(chain.intermediate.pem() + chain.leaf.pem(), leaf_key));
  EXPECT_FALSE(certificate_matches_key("", leaf_key));
  EXPECT_FALSE(certificate_matches_key(
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", leaf_key));
  EXPECT_FALSE(certificate_matches_key(chain.leaf.pem(), chain.leaf_key.traditional_pem()));
}

}  // namespace
}  // namespace zorv
