// A small test PKI made at test time with OpenSSL: keys, self-signed roots, intermediates and
// leaves with chosen validity, subject alternative names, CA flags and signing key.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test::pki {

namespace detail {

// Throws when an OpenSSL step has failed, putting the caller's label before the oldest error
// queued on this thread. ERR_get_error also removes that entry, so errors left over from earlier
// calls would be reported first.
inline void check(bool ok, const char* what) {
  if (!ok) {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test pki: ") + what + ": " + buf);
  }
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The pointer from BIO_get_mem_data still belongs to the BIO, so the bytes are copied out before
// the caller's unique_ptr frees it. The length is passed on because the buffer is not
// NUL-terminated.
inline std::string drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace detail

enum class KeyKind { kEcP256, kRsa2048 };

// Copies of a Key share one EVP_PKEY through the shared_ptr; the last copy frees it.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;

  // PKCS#8 "PRIVATE KEY" PEM, as key.pem holds it.
  std::string pkcs8_pem() const {
    std::unique_ptr<BIO, detail::BioFree> bio(BIO_new(BIO_s_mem()));
    // The null cipher and null password arguments leave the key unencrypted.
    detail::check(PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr) == 1,
                  "write PKCS#8");
    return detail::drain(bio.get());
  }
  // The key type's own PEM form ("RSA PRIVATE KEY", "EC PRIVATE KEY").
  std::string traditional_pem() const {
    std::unique_ptr<BIO, detail::BioFree> bio(BIO_new(BIO_s_mem()));
    detail::check(PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0,
                                                       nullptr, nullptr) == 1,
                  "write traditional key");
    return detail::drain(bio.get());
  }
  // DER SubjectPublicKeyInfo.
  std::string spki_der() const {
    // With a null output pointer i2d_PUBKEY only returns the encoded length, which sizes the
    // string for the second call.
    int len = i2d_PUBKEY(pkey.get(), nullptr);
    detail::check(len > 0, "encode SPKI");
    std::string out(static_cast<std::size_t>(len), '\0');
    // i2d_PUBKEY moves the pointer it is given past the last byte written, so it gets a separate
    // variable and `out` still starts at the first byte.
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_PUBKEY(pkey.get(), &p);
    return out;
  }
};

inline Key make_key(KeyKind kind = KeyKind::kEcP256) {
  // EVP_PKEY_Q_keygen is variadic: the EC form reads a curve name and the RSA form a size_t. The
  // cast on 2048 is therefore needed, since a plain int would be passed with the wrong type.
  EVP_PKEY* raw = kind == KeyKind::kEcP256
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  detail::check(raw != nullptr, "generate key");
  return Key{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free)};
}

// Copies share one X509, so an extension added through one copy shows in all of them, and the
// certificate must then be signed again.
struct Cert {
  std::shared_ptr<X509> x509;

  std::string der() const {
    int len = i2d_X509(x509.get(), nullptr);
    detail::check(len > 0, "encode certificate");
    std::string out(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(x509.get(), &p);
    return out;
  }
  std::string pem() const {
    std::unique_ptr<BIO, detail::BioFree> bio(BIO_new(BIO_s_mem()));
    detail::check(PEM_write_bio_X509(bio.get(), x509.get()) == 1, "write certificate");
    return detail::drain(bio.get());
  }
};

struct CertOptions {
  std::string common_name = "test";
  bool is_ca = false;
  // Read only when is_ca is set; without a value the CA certificate carries no path length limit.
  std::optional<int> path_len;
  std::vector<std::string> dns_names;  // subjectAltName DNS entries (leaf)
  // Both defaults are evaluated for each new CertOptions, giving a window from one hour ago to one
  // day ahead, 25 hours in all.
  std::int64_t not_before = std::time(nullptr) - 3600;
  std::int64_t not_after = std::time(nullptr) + 86400;
  // Leaf extended key usage; empty leaves the extension out.
  std::string extended_key_usage = "serverAuth,clientAuth";
  long serial = 1;
};

// Issues a certificate for `subject_key`. `issuer` gives the issuer name (null: self-issued);
// `signing_key` signs it, which need not be the issuer's key.
inline Cert issue(const CertOptions& options, const Key& subject_key, const Cert* issuer,
                  const Key& signing_key) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  detail::check(cert != nullptr, "new certificate");
  X509* x = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  detail::check(X509_set_version(x, 2) == 1, "set version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial);
  detail::check(
      ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(options.not_before)) != nullptr,
      "set notBefore");
  detail::check(
      ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(options.not_after)) != nullptr,
      "set notAfter");
  detail::check(X509_set_pubkey(x, subject_key.pkey.get()) == 1, "set public key");
  // This points at the name inside the certificate, so adding the CN entry edits the subject in
  // place.
  X509_NAME* name = X509_get_subject_name(x);
  detail::check(
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0) == 1,
      "set subject");
  // A self-issued certificate copies its own subject here, so the CN must already be set.
  detail::check(
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : name) == 1,
      "set issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension builders read the subject's key and the issuer's key identifier from this
  // context. A self-issued certificate stands as its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    detail::check(ext != nullptr, "make extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    detail::check(X509_add_ext(x, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
  };
  if (options.is_ca) {
    std::string bc = "critical,CA:TRUE";
    // A path_len of 0 gives "critical,CA:TRUE,pathlen:0", which differs from leaving the limit
    // out.
    if (options.path_len) bc += ",pathlen:" + std::to_string(*options.path_len);
    add(NID_basic_constraints, bc);
    add(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (!options.extended_key_usage.empty()) {
      add(NID_ext_key_usage, options.extended_key_usage);
    }
  }
  if (!options.dns_names.empty()) {
    std::string san;
    // The first name gets no comma: a.test and b.test become "DNS:a.test,DNS:b.test".
    for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    add(NID_subject_alt_name, san);
  }
  // "hash" digests the certificate's public key, so the key has to be set before this point.
  add(NID_subject_key_identifier, "hash");
  // This copies the issuer's subject key identifier and fails if there is none; certificates made
  // by this function have one.
  if (issuer) add(NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's size, hence the test for more than 0. With a key other than the
  // issuer's, the names still chain but the signature does not verify against the issuer.
  detail::check(X509_sign(x, signing_key.pkey.get(), EVP_sha256()) > 0, "sign certificate");
  return Cert{cert};
}

inline Cert self_signed_ca(const Key& key, std::string common_name = "Test Root CA",
                           long serial = 1) {
  CertOptions options;
  options.common_name = std::move(common_name);
  options.is_ca = true;
  options.serial = serial;
  return issue(options, key, nullptr, key);
}

// Only the leaf's names and validity can be chosen; both CA certificates keep the CertOptions
// defaults.
struct ChainOptions {
  KeyKind key_kind = KeyKind::kEcP256;
  std::vector<std::string> leaf_dns_names = {"controller.test"};
  std::int64_t leaf_not_before = std::time(nullptr) - 3600;
  std::int64_t leaf_not_after = std::time(nullptr) + 86400;
};

// root -> intermediate -> leaf.
struct Chain {
  Key root_key, intermediate_key, leaf_key;
  Cert root, intermediate, leaf;

  // The PEM a server presents: leaf, intermediate, and the root when `with_root`.
  std::string served_pem(bool with_root = false) const {
    // The leaf goes first because TLS expects the server's own certificate at the head of the
    // list.
    return leaf.pem() + intermediate.pem() + (with_root ? root.pem() : "");
  }
};

inline Chain make_chain(const ChainOptions& options = {}) {
  Chain c;
  c.root_key = make_key(options.key_kind);
  c.intermediate_key = make_key(options.key_kind);
  c.leaf_key = make_key(options.key_kind);
  // Certificates are made from the top down, since each issue call reads the issuer's finished
  // name and key identifier. The serials run 1, 2, 3 from root to leaf.
  c.root = self_signed_ca(c.root_key);
  CertOptions inter;
  inter.common_name = "Test Intermediate CA";
  inter.is_ca = true;
  inter.serial = 2;
  c.intermediate = issue(inter, c.intermediate_key, &c.root, c.root_key);
  CertOptions leaf;
  // An empty list must not reach front(); it gives the CN "leaf" and a certificate with no
  // subjectAltName.
  leaf.common_name = options.leaf_dns_names.empty() ? "leaf" : options.leaf_dns_names.front();
  leaf.dns_names = options.leaf_dns_names;
  leaf.not_before = options.leaf_not_before;
  leaf.not_after = options.leaf_not_after;
  leaf.serial = 3;
  c.leaf = issue(leaf, c.leaf_key, &c.intermediate, c.intermediate_key);
  return c;
}

// True when the first certificate of `cert_pem` holds the public half of the key in `key_pem`.
inline bool key_matches_certificate(std::string_view key_pem, std::string_view cert_pem) {
  // These BIOs read the caller's bytes in place, with an explicit length, so the views need no
  // terminating NUL.
  std::unique_ptr<BIO, detail::BioFree> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<BIO, detail::BioFree> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  // Input that does not parse leaves a null pointer and gives false, not an exception.
  bool ok = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  // A failed parse or a mismatch leaves entries in the thread's error queue, which a later
  // detail::check would report as its own.
  ERR_clear_error();
  return ok;
}

}  // namespace zorv::test::pki
