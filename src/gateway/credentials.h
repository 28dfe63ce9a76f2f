// The data gateway's TLS material: its server certificate and key, the worker CA that peer
// workers' client certificates must chain to, the TLS server configuration built from them, and
// the peer worker id a client certificate names.
//
// A serving attempt builds one server configuration. It never holds a certificate or a CA store of
// its own: every handshake asks the leaf source for the current certified key and verifies the
// client against the current worker-CA store, so the reload loop can swap either without a
// restart and connections already open keep what they negotiated. OpenSSL stays behind this
// header apart from the opaque handles.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/tls.h"

struct evp_pkey_st;
struct x509_st;
struct x509_store_st;
struct ssl_ctx_st;
struct ssl_st;

namespace zorv::gateway {

// A server certificate chain (own certificate first, file order) with its signing key.
class CertifiedKey {
 public:
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  x509_st* leaf() const { return chain_.front(); }
  const std::vector<x509_st*>& chain() const { return chain_; }
  evp_pkey_st* key() const { return key_; }

 private:
  friend std::expected<std::shared_ptr<const CertifiedKey>, std::string> load_server_leaf(
      std::string_view, std::string_view);
  CertifiedKey(std::vector<x509_st*> chain, evp_pkey_st* key)
      : chain_(std::move(chain)), key_(key) {}
  std::vector<x509_st*> chain_;  // owned
  evp_pkey_st* key_;             // owned
};

// Every CERTIFICATE block of `cert_pem` and the first PKCS#8 "PRIVATE KEY" block of `key_pem`
// (RSA, ECDSA or Ed25519). Errors: "no server cert in PEM", "server key not PKCS#8", or the TLS
// library's text when the key or a certificate does not load.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> load_server_leaf(
    std::string_view cert_pem, std::string_view key_pem);

// The inner client-certificate verifier: a root store holding every certificate of the worker CA
// text as a trust anchor.
class WorkerClientVerifier {
 public:
  ~WorkerClientVerifier();
  WorkerClientVerifier(const WorkerClientVerifier&) = delete;
  WorkerClientVerifier& operator=(const WorkerClientVerifier&) = delete;

  x509_store_st* store() const { return store_; }

 private:
  friend std::expected<std::shared_ptr<const WorkerClientVerifier>, std::string>
      build_worker_client_verifier(std::string_view);
  explicit WorkerClientVerifier(x509_store_st* store) : store_(store) {}
  x509_store_st* store_;  // owned
};

// Errors: "no worker CA cert in PEM", "invalid worker CA: <cause>", "client verifier: <cause>".
std::expected<std::shared_ptr<const WorkerClientVerifier>, std::string>
build_worker_client_verifier(std::string_view ca_text);

// The client-certificate verifier installed in the server configuration: handshakes read the
// current inner verifier under a shared lock; the reload loop replaces it whole.
class ReloadingClientVerifier {
 public:
  explicit ReloadingClientVerifier(std::shared_ptr<const WorkerClientVerifier> inner)
      : current_(std::move(inner)) {}

  std::shared_ptr<const WorkerClientVerifier> current() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void replace(std::shared_ptr<const WorkerClientVerifier> inner) {
    std::unique_lock lock(mutex_);
    current_ = std::move(inner);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const WorkerClientVerifier> current_;
};

// The server-certificate resolver: every client hello gets the current certified key, whatever
// its server name or offered algorithms.
using ReloadingResolver = std::function<std::shared_ptr<const CertifiedKey>()>;

// One serving attempt's TLS server configuration: TLS 1.3 and 1.2, ALPN "http/1.1" only, the
// certified key from `resolver` per handshake, a client certificate requested (not required)
// and, when given, verified against `verifier`'s current store; no CA names are sent.
class ServerTlsConfig {
 public:
  ~ServerTlsConfig();
  ServerTlsConfig(const ServerTlsConfig&) = delete;
  ServerTlsConfig& operator=(const ServerTlsConfig&) = delete;

  // A new server-side connection object; null when the library cannot make one. The caller owns
  // it (asio's ssl::stream takes it over); it keeps the configuration's hooks alive.
  ssl_st* new_connection() const;

  // The resolver and verifier, owned by the SSL_CTX.
  struct Hooks {
    ReloadingResolver resolver;
    std::shared_ptr<ReloadingClientVerifier> verifier;
  };

 private:
  friend std::expected<std::shared_ptr<const ServerTlsConfig>, std::string> build_server_tls_config(
      ReloadingResolver, std::shared_ptr<ReloadingClientVerifier>);
  explicit ServerTlsConfig(ssl_ctx_st* ctx);
  ssl_ctx_st* ctx_;  // owned
};

// Errors are the TLS library's text.
std::expected<std::shared_ptr<const ServerTlsConfig>, std::string> build_server_tls_config(
    ReloadingResolver resolver, std::shared_ptr<ReloadingClientVerifier> verifier);

// The DER certificates the client presented on an established connection, its own first; empty
// when it sent none.
std::vector<tls::CertificateDer> peer_certificates(const ssl_st* ssl);

inline constexpr std::string_view kWorkerUriPrefix = "zorv://worker/";

// The worker id named by the subjectAltName URIs "zorv://worker/<id>?<query>" of the chain's
// first certificate. None when there is no chain, the certificate or its single subjectAltName
// extension does not parse, no URI names a worker, or any worker URI names an id that is not
// valid UTF-8 after percent-decoding, is empty, holds "/" or "\", or differs from an earlier one.
std::optional<std::string> peer_worker_id(std::span<const tls::CertificateDer> chain);

}  // namespace zorv::gateway
