// Worker client certificates for the data gateway's tests: leaves with chosen subjectAltName URIs,
// repeated or malformed subjectAltName extensions, and a worker CA with its leaves.
#pragma once

#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "support/test_pki.h"

namespace zorv::test::pki {

// Adds one subjectAltName extension holding `uris` (and `dns` names) to `cert` and signs it again.
inline void add_san_extension(const Cert& cert, const Key& signing_key,
                              const std::vector<std::string>& uris,
                              const std::vector<std::string>& dns = {}) {
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(),
                                                                      GENERAL_NAMES_free);
  auto add = [&](int type, const std::string& value) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    detail::check(
        ia5 != nullptr && ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size())) == 1,
        "make IA5String");
    GENERAL_NAME* name = GENERAL_NAME_new();
    detail::check(name != nullptr, "make general name");
    GENERAL_NAME_set0_value(name, type, ia5);
    detail::check(sk_GENERAL_NAME_push(names.get(), name) > 0, "push general name");
  };
  for (const auto& uri : uris) add(GEN_URI, uri);
  for (const auto& name : dns) add(GEN_DNS, name);
  detail::check(X509_add1_ext_i2d(cert.x509.get(), NID_subject_alt_name, names.get(), 0,
                                  X509V3_ADD_APPEND) == 1,
                "add subjectAltName");
  detail::check(X509_sign(cert.x509.get(), signing_key.pkey.get(), EVP_sha256()) > 0, "re-sign");
}

// Adds a subjectAltName extension whose content is `raw` (not necessarily valid DER).
inline void add_raw_san_extension(const Cert& cert, const Key& signing_key,
                                  const std::string& raw) {
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  detail::check(data != nullptr &&
                    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(raw.data()),
                                          static_cast<int>(raw.size())) == 1,
                "make extension data");
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, data);
  ASN1_OCTET_STRING_free(data);
  detail::check(ext != nullptr, "make raw extension");
  detail::check(X509_add_ext(cert.x509.get(), ext, -1) == 1, "add raw extension");
  X509_EXTENSION_free(ext);
  detail::check(X509_sign(cert.x509.get(), signing_key.pkey.get(), EVP_sha256()) > 0, "re-sign");
}

// A worker CA and the leaves it issues.
struct WorkerCa {
  Key key = make_key();
  Cert cert = self_signed_ca(key, "Test Worker CA");
  long next_serial = 10;

  // A client leaf (clientAuth and serverAuth) naming `uris`; none leaves the extension out.
  std::pair<Key, Cert> leaf(const std::vector<std::string>& uris = {},
                            std::string common_name = "worker") {
    Key leaf_key = make_key();
    CertOptions options;
    options.common_name = std::move(common_name);
    options.serial = next_serial++;
    Cert leaf_cert = issue(options, leaf_key, &cert, key);
    if (!uris.empty()) add_san_extension(leaf_cert, key, uris);
    return {leaf_key, leaf_cert};
  }
  // A server leaf for 127.0.0.1 / localhost.
  std::pair<Key, Cert> server_leaf(std::string common_name = "gateway") {
    Key leaf_key = make_key();
    CertOptions options;
    options.common_name = std::move(common_name);
    options.serial = next_serial++;
    options.dns_names = {"localhost"};
    return {leaf_key, issue(options, leaf_key, &cert, key)};
  }
  // A server leaf whose subjectAltName is the IP address `ip`, with `leaf_key` as its key.
  Cert ip_server_leaf(const Key& leaf_key, const std::string& ip) {
    CertOptions options;
    options.common_name = ip;
    options.serial = next_serial++;
    Cert leaf_cert = issue(options, leaf_key, &cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.x509.get(), leaf_cert.x509.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_nconf_nid(nullptr, &ctx, NID_subject_alt_name, ("IP:" + ip).c_str());
    detail::check(ext != nullptr, "make an IP subjectAltName");
    detail::check(X509_add_ext(leaf_cert.x509.get(), ext, -1) == 1, "add subjectAltName");
    X509_EXTENSION_free(ext);
    detail::check(X509_sign(leaf_cert.x509.get(), key.pkey.get(), EVP_sha256()) > 0, "re-sign");
    return leaf_cert;
  }
};

}  // namespace zorv::test::pki
