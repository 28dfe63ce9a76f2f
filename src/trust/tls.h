// TLS towards the controller: PEM reading, SPKI pins and the pinned client configuration.
//
// The worker trusts no system CA for its controller. It trusts exactly one key, the SPKI pin taken
// at enrollment: the first certificate of the served chain that carries the pinned key becomes the
// only trust anchor, the chain is path-validated up to it (partial chains allowed), and the server
// name is never compared. OpenSSL stays behind this header; callers see DER bytes and an opaque
// configuration whose SSL_CTX is handed to the stream layer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/startup_error.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_st;

namespace zorv::tls {

struct X509Free {
  void operator()(x509_st* x) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Free>;
struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

// The suites and groups of every TLS endpoint of the worker: AEAD with ECDHE only, strongest
// first; and the one ALPN protocol it speaks.
inline constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kGroups = "X25519:P-256:P-384";
inline constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A whole DER certificate (trailing bytes make it invalid); null when it does not parse.
X509Ptr parse_der_certificate(std::string_view der);
// The DER encoding of a certificate.
std::optional<std::string> certificate_der(x509_st* cert);

// DER bytes of one X.509 certificate; not checked until used.
struct CertificateDer {
  std::string bytes;
  friend bool operator==(const CertificateDer&, const CertificateDer&) = default;
};

// DER bytes of a PKCS#8 PrivateKeyInfo; the key is parsed when a configuration is built.
struct PrivateKeyDer {
  std::string bytes;
};

// The DER bodies of every block labelled `label`, in text order. Blocks whose body is not valid
// padded base64 are skipped; a begin marker without an end marker ends the scan.
std::vector<std::string> pem_blocks(std::string_view pem, std::string_view label);

// What is wrong with the first malformed PEM block of `pem`: a BEGIN line without its END line
// (a file cut off mid-block) or a body that is not padded base64. None when every block is whole;
// text outside blocks is ignored.
std::optional<std::string> pem_structure_error(std::string_view pem);

// Every "CERTIFICATE" block (possibly none).
std::vector<CertificateDer> parse_pem_certificates(std::string_view pem);

// The first "PRIVATE KEY" block. "RSA PRIVATE KEY" and "EC PRIVATE KEY" blocks are not accepted.
std::optional<PrivateKeyDer> parse_pem_private_key(std::string_view pem);

// base64url without padding of SHA-256 over the DER SubjectPublicKeyInfo: 43 characters.
// None when `der` is not a whole X.509 certificate.
std::optional<std::string> spki_pin_of_certificate(std::string_view der);
// The pin of the first "CERTIFICATE" block of `pem`, none when absent or unparsable.
std::optional<std::string> spki_pin_of_pem(std::string_view pem);

inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";

struct VerifyError {
  enum class Kind {
    kPinNotFound,      // no certificate of the chain carries the pin
    kInvalidPinnedCa,  // the matched certificate cannot serve as the trust anchor
    kPath,             // path validation failed (signature, validity, CA constraints, usage)
  };
  Kind kind;
  int x509_error = 0;  // OpenSSL's X509_V_ERR_* code; 0 for kPinNotFound / kInvalidPinnedCa
  std::string text;    // kPinNotFound: kPinNotFound; kInvalidPinnedCa: "invalid pinned CA: ..."
};

// The server-certificate check. `chain` is the served chain, end-entity first, then the
// intermediates in the order the server sent them. `unix_time` overrides the current time.
std::expected<void, VerifyError> verify_server_chain(std::span<const CertificateDer> chain,
                                                     std::string_view pin,
                                                     std::optional<std::int64_t> unix_time = {});

struct ClientIdentity {
  std::vector<CertificateDer> chain;  // leaf first
  PrivateKeyDer key;
};

// An immutable client configuration, shared between connections.
class ClientConfig {
 public:
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // The SSL_CTX, owned by this object; take a reference (SSL_CTX_up_ref) to keep it longer.
  ssl_ctx_st* native_handle() const { return ctx_; }
  const std::string& pin() const { return pin_; }

 private:
  friend std::expected<std::shared_ptr<const ClientConfig>, StartupError>
  build_pinned_client_config(std::string pin, const std::optional<ClientIdentity>& identity);
  ClientConfig(ssl_ctx_st* ctx, std::string pin) : ctx_(ctx), pin_(std::move(pin)) {}
  ssl_ctx_st* ctx_;
  std::string pin_;
};

// TLS 1.3 and 1.2 with ECDHE key exchange and AEAD suites only, ALPN "http/1.1", no root store:
// the server is verified by `verify_server_chain` against `pin`. With `identity` the client
// presents that certificate chain and key. Errors are StartupError::Tls with the library's reason.
std::expected<std::shared_ptr<const ClientConfig>, StartupError> build_pinned_client_config(
    std::string pin, const std::optional<ClientIdentity>& identity);

// Builds and drops one client configuration. OpenSSL reads its configuration file and fetches
// its algorithms on first use; done early, that is not on the first connect's path. Blocks.
void warm_up_client_configs();

// After a failed handshake on a connection made from a pinned configuration: the verifier's text
// (kPinNotFound, "invalid pinned CA: ...", or the path error), none when verification did not fail.
std::optional<std::string> verify_failure(const ssl_st* ssl);
// The same with its kind, for callers that act on it.
std::optional<VerifyError> verify_error(const ssl_st* ssl);

// The text of the most recent OpenSSL errors of this thread, queue emptied; `fallback` when empty.
std::string take_openssl_error(std::string_view fallback = "unknown TLS library error");

}  // namespace zorv::tls
