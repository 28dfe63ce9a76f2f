// Server-side TLS pieces for the worker's own listeners (the data gateway): keys and certificates
// from DER, client-certificate anchor stores, a server context that asks for its material at
// every handshake, and what a client certificate carries. OpenSSL stays behind this header apart
// from the opaque handles that the stream layer takes.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/tls.h"

struct evp_pkey_st;
struct x509_store_st;

namespace zorv::tls {

struct KeyFree {
  void operator()(evp_pkey_st* key) const;
};
using KeyPtr = std::unique_ptr<evp_pkey_st, KeyFree>;
struct StoreFree {
  void operator()(x509_store_st* store) const;
};
using StorePtr = std::unique_ptr<x509_store_st, StoreFree>;

// The key of a PKCS#8 PrivateKeyInfo. Errors are the library's text, or `parse_fallback` /
// `accept_fallback` when it has none (the DER does not parse / the key is not usable).
std::expected<KeyPtr, std::string> private_key_from_pkcs8(std::string_view der,
                                                          std::string_view parse_fallback,
                                                          std::string_view accept_fallback);

enum class KeyKind { kRsa, kEc, kEd25519, kOther };
KeyKind key_kind(evp_pkey_st* key);

// A DER certificate as the library reads it from the start of `der`; the library's text, or
// `fallback`, when it does not parse.
std::expected<X509Ptr, std::string> certificate_from_der(std::string_view der,
                                                         std::string_view fallback);

struct AnchorStoreError {
  enum class Kind {
    kCreate,                   // the store could not be made
    kCertificateDoesNotParse,  // an anchor's DER does not parse
    kAddCertificate,           // the store refused an anchor
    kFlags,                    // the store refused the partial-chain flag
  };
  Kind kind;
  std::string library_text;  // empty for kCertificateDoesNotParse
};

// A store in which every certificate of `anchors` is a trust anchor, also one that is not
// self-signed (partial chains allowed).
std::expected<StorePtr, AnchorStoreError> anchor_store(std::span<const CertificateDer> anchors);

// What a server handshake presents and checks, asked for after each client hello. The pointers
// stay valid while `owner` lives.
struct ServerMaterial {
  x509_st* leaf = nullptr;
  std::vector<x509_st*> intermediates;
  evp_pkey_st* key = nullptr;
  x509_store_st* client_store = nullptr;  // client certificates are verified against it
  std::shared_ptr<const void> owner;
};
using ServerMaterialSource = std::function<std::optional<ServerMaterial>()>;

struct ContextFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using ContextPtr = std::unique_ptr<ssl_ctx_st, ContextFree>;

// TLS 1.3 and 1.2 with the worker's suites and groups, ALPN "http/1.1" only (a client offering
// only other protocols is refused), exactly the chain of the material sent (no store look-ups),
// a client certificate requested but not required and no CA names sent. `source` is kept in the
// context and asked at every handshake; a handshake fails when it gives nothing. Errors are the
// library's text.
std::expected<ContextPtr, std::string> server_context(ServerMaterialSource source,
                                                      std::string_view session_context);

// A new server-side connection object of `ctx`, owned by the caller; null when the library
// cannot make one.
ssl_st* new_server_connection(ssl_ctx_st* ctx);

// The DER certificates the client presented on an established connection, its own first; empty
// when it sent none.
std::vector<CertificateDer> peer_certificates(const ssl_st* ssl);

// The URIs of the single subjectAltName extension of a DER certificate, in order. None when the
// certificate does not parse, has no such extension or two, or the extension does not parse.
std::optional<std::vector<std::string>> subject_alt_name_uris(std::string_view der);

}  // namespace zorv::tls
