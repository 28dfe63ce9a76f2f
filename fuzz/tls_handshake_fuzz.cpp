// A client's bytes as the data gateway's handshake reads them: split into records by their
// headers and fed one at a time to a server connection of a context with a key of its own.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "trust/tls_handshake.h"

namespace {

SSL_CTX* server_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (ctx == nullptr || key == nullptr || cert == nullptr) std::abort();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) == 0 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::abort();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SSL_CTX* ctx = server_context();
  zorv::tls::SslPtr ssl(SSL_new(ctx));
  if (!ssl) return 0;
  zorv::tls::ServerHandshake handshake(ssl.get());
  auto step = handshake.start();
  std::span<const std::uint8_t> rest(data, size);
  while (step == zorv::tls::ServerHandshake::Step::kWantRecord && rest.size() >= 5) {
    (void)handshake.output();
    handshake.sent();
    const auto length = zorv::tls::client_record_length(rest.first<5>());
    if (!length) {
      step = handshake.feed(rest.first(5));
      break;
    }
    if (rest.size() < 5 + *length) break;
    step = handshake.feed(rest.first(5 + *length));
    rest = rest.subspan(5 + *length);
  }
  (void)handshake.output();
  return 0;
}
