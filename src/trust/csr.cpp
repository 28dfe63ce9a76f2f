/*
 * Creates an RSA key with a certificate signing request for it, and tests whether a certificate
 * belongs to a key. generate_key_and_csr runs both steps as one job on the blocking pool, passing
 * the key's PEM text from the first to the second. Keys are read through load_pkcs8, so other
 * encodings are refused. The two builders empty OpenSSL's per-thread error queue before they
 * start, so that an error text they take from it belongs to their own calls.
 */
#include "trust/csr.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "common/async/runtime.h"
#include "trust/tls.h"

namespace zorv {
namespace {

// One deleter with an overload for each type that Ptr holds; a further OpenSSL type needs its own
// overload. The two character overloads are for buffers that OpenSSL allocated, not for memory
// from new.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Joins prefix and reason without a separator, so a prefix has to bring its own ": ".
std::unexpected<StartupError> generation_error(std::string_view prefix, std::string reason) {
  return std::unexpected(
      StartupError(StartupError::CertificateGeneration{std::string(prefix) + reason}));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is not terminated by a zero byte, hence the copy
  // by length before the caller frees the BIO.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A PKCS#8 PrivateKeyInfo in DER.
Ptr<EVP_PKEY> load_pkcs8(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  // The d2i call advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr<PKCS8_PRIV_KEY_INFO> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return nullptr;
  return Ptr<EVP_PKEY>(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
}

// The key of the first PEM block, whatever its label; only PKCS#8 content is accepted.
std::expected<Ptr<EVP_PKEY>, std::string> load_first_pem_key(std::string_view pem) {
  // BIO_new_mem_buf takes an int and treats a negative length as "read up to the zero byte", so a
  // larger size must not reach the cast.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("key text too large");
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(tls::take_openssl_error("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // The owners take the buffers before `ok` is tested, so the error returns below release them as
  // well.
  Ptr<char> name_owner(name);
  Ptr<char> header_owner(header);
  Ptr<unsigned char> data_owner(data);
  if (ok != 1) return std::unexpected(tls::take_openssl_error("no PEM block"));
  Ptr<EVP_PKEY> key = load_pkcs8(
      std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
  if (!key) return std::unexpected(tls::take_openssl_error("not a PKCS#8 private key"));
  return key;
}

// EdDSA signs the message itself; every other key type hashes with SHA-256.
const EVP_MD* digest_for(EVP_PKEY* key) {
  int id = EVP_PKEY_get_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

}  // namespace

std::expected<std::string, StartupError> build_csr_pem(std::string_view key_pem) {
  ERR_clear_error();
  auto key = load_first_pem_key(key_pem);
  if (!key) return generation_error("load key: ", key.error());

  Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return generation_error("csr params: ", tls::take_openssl_error("cannot create the request"));
  }
  // Points into the request, which keeps ownership, so it must not be freed or put in a Ptr.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCsrCommonName.data()),
                                 static_cast<int>(kCsrCommonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1) {
    return generation_error("csr params: ", tls::take_openssl_error("cannot fill the request"));
  }
  // Signing comes last because the signature covers the subject and the public key set above.
  // Success is the signature's size, not 1, hence the test for <= 0.
  if (X509_REQ_sign(req.get(), key->get(), digest_for(key->get())) <= 0) {
    return generation_error("csr sign: ", tls::take_openssl_error("signing failed"));
  }
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return generation_error("csr sign: ", tls::take_openssl_error("cannot encode the request"));
  }
  return bio_text(out.get());
}

std::expected<std::string, StartupError> generate_rsa_key_pem(std::string_view error_prefix) {
  ERR_clear_error();
  // The key size is a variadic argument that OpenSSL reads as size_t; a plain int here would be
  // undefined behaviour.
  Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return generation_error(error_prefix, tls::take_openssl_error("key generation failed"));
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted as PKCS#8, the form that build_csr_pem can
  // load.
  if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return generation_error(error_prefix, tls::take_openssl_error("cannot encode the key"));
  }
  return bio_text(out.get());
}

boost::asio::awaitable<std::expected<KeyAndCsr, StartupError>> generate_key_and_csr(
    std::string error_prefix) {
  auto generating = async::blocking(
      [prefix = std::move(error_prefix)]() -> std::expected<KeyAndCsr, StartupError> {
        // The caller's prefix marks key generation errors only; those from build_csr_pem carry
        // "load key: ", "csr params: " or "csr sign: ".
        auto key = generate_rsa_key_pem(prefix);
        if (!key) return std::unexpected(std::move(key.error()));
        auto csr = build_csr_pem(*key);
        if (!csr) return std::unexpected(std::move(csr.error()));
        return KeyAndCsr{std::move(*key), std::move(*csr)};
      });
  co_return co_await std::move(generating);
}

bool certificate_matches_key(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = tls::parse_pem_certificates(cert_pem);
  auto key_der = tls::parse_pem_private_key(key_pem);
  // Input that cannot be parsed gives the same answer as a mismatch: false.
  if (certs.empty() || !key_der) return false;
  // Only the first certificate is compared, so in a chain the one issued for the key has to come
  // first.
  const std::string& der = certs.front().bytes;
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  Ptr<EVP_PKEY> key = load_pkcs8(key_der->bytes);
  bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  // A mismatch or a failed parse leaves entries in the thread's error queue, which a later OpenSSL
  // call on this thread could report as its own.
  ERR_clear_error();
  return matches;
}

}  // namespace zorv
