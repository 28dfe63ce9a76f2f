/*
 * Turns DER input into OpenSSL keys, certificates and trust stores, and builds the server context
 * that uses them. server_context parks a material callback in the SSL_CTX; each connection made
 * from that context then runs install_current_material during its handshake, which asks the
 * callback for the certificate, key and client store of that moment. Once a handshake is done,
 * peer_certificates gives the client's chain as DER, and subject_alt_name_uris can read the URIs
 * out of one such certificate. OpenSSL's error queue is state shared by all calls on a thread, so
 * several functions empty it before they start or after a failure they don't report.
 */
#include "trust/tls_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace zorv::tls {

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void StoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }
void ContextFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

namespace {

const unsigned char* der_bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Frees the stack only; the certificates stay with their owners.
struct ServerStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The material source lives in the SSL_CTX (freed with it), so a connection that outlives its
// configuration object still finds it.
void free_source(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ServerMaterialSource*>(ptr);
}

// The slot number is reserved once per process, on first use, and a function-local static makes
// that first use thread-safe. Storing and looking up must use the same number, so both go through
// here.
int source_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_source);
  return index;
}

// Per handshake, after the client hello: the current certificate and key, and the current
// client-certificate store for this connection. A later swap does not touch a running handshake.
int install_current_material(SSL* ssl, void*) {
  const auto* source = static_cast<const ServerMaterialSource*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), source_index()));
  // Returning 0 from a certificate callback ends the handshake with an error, so every missing
  // piece below refuses the client instead of going on with partial material.
  if (source == nullptr) return 0;
  // This local holds `owner`, which keeps the raw pointers valid until the function returns. By
  // then the connection has its own references to the certificates, key and store.
  auto material = (*source)();
  if (!material || material->leaf == nullptr || material->key == nullptr) return 0;
  std::unique_ptr<STACK_OF(X509), ServerStackFree> rest(sk_X509_new_null());
  if (!rest) return 0;
  for (X509* cert : material->intermediates) {
    if (sk_X509_push(rest.get(), cert) <= 0) return 0;
  }
  // The chain is copied (reference-counted) into the connection.
  if (SSL_use_cert_and_key(ssl, material->leaf, material->key, rest.get(), 1) != 1) return 0;
  // A missing client store is refused too: without a store of its own, the connection would verify
  // client certificates against the context's default one.
  if (material->client_store == nullptr ||
      SSL_set1_verify_cert_store(ssl, material->client_store) != 1) {
    return 0;
  }
  return 1;
}

int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                  unsigned int in_len, void*) {
  unsigned char* selected = nullptr;
  unsigned char selected_len = 0;
  // The return value has to be checked, not `selected`: with no overlap OpenSSL still points
  // `selected` at a fallback protocol. On a match it points into kAlpnHttp11, which outlives the
  // call. A client that sends no ALPN extension doesn't get here and continues without a
  // negotiated protocol.
  if (SSL_select_next_proto(&selected, &selected_len, kAlpnHttp11, sizeof kAlpnHttp11, in,
                            in_len) != OPENSSL_NPN_NEGOTIATED) {
    // A client that offers protocols but not HTTP/1.1 cannot talk to us.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  *out_len = selected_len;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<KeyPtr, std::string> private_key_from_pkcs8(std::string_view der,
                                                          std::string_view parse_fallback,
                                                          std::string_view accept_fallback) {
  ERR_clear_error();
  // The d2i functions advance the pointer they are given, so they get a local one.
  const unsigned char* p = der_bytes(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())),
      PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return std::unexpected(take_openssl_error(parse_fallback));
  KeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr));
  if (!key) return std::unexpected(take_openssl_error(accept_fallback));
  return key;
}

KeyKind key_kind(EVP_PKEY* key) {
  // Types outside these three, such as Ed448, come back as kOther.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyKind::kRsa;
    case EVP_PKEY_EC:
      return KeyKind::kEc;
    case EVP_PKEY_ED25519:
      return KeyKind::kEd25519;
    default:
      return KeyKind::kOther;
  }
}

std::expected<X509Ptr, std::string> certificate_from_der(std::string_view der,
                                                         std::string_view fallback) {
  const unsigned char* p = der_bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(take_openssl_error(fallback));
  return cert;
}

std::expected<StorePtr, AnchorStoreError> anchor_store(std::span<const CertificateDer> anchors) {
  using Kind = AnchorStoreError::Kind;
  ERR_clear_error();
  StorePtr store(X509_STORE_new());
  if (!store) {
    return std::unexpected(
        AnchorStoreError{Kind::kCreate, take_openssl_error("cannot create a certificate store")});
  }
  // One bad anchor fails the whole call, and the half-filled store is freed on return. The store
  // takes its own reference to each certificate, so `cert` may be released at the end of each
  // round. An empty span gives an empty store, not an error.
  for (const auto& der : anchors) {
    X509Ptr cert = parse_der_certificate(der.bytes);
    if (!cert) return std::unexpected(AnchorStoreError{Kind::kCertificateDoesNotParse, {}});
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return std::unexpected(AnchorStoreError{Kind::kAddCertificate, take_openssl_error()});
    }
  }
  // Without this flag a chain must end at a self-signed root. With it, an intermediate CA listed
  // as an anchor is enough to end the chain.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return std::unexpected(AnchorStoreError{Kind::kFlags, take_openssl_error()});
  }
  return store;
}

std::expected<ContextPtr, std::string> server_context(ServerMaterialSource source,
                                                      std::string_view session_context) {
  ERR_clear_error();
  ContextPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!ctx) return std::unexpected(take_openssl_error("cannot create a TLS context"));
  SSL_CTX* raw = ctx.get();
  auto* owned_source = new ServerMaterialSource(std::move(source));
  // Ownership moves to the context only when this succeeds. On failure the source is deleted by
  // hand; on later error returns, freeing `ctx` runs free_source, so a delete there would free it
  // twice.
  if (SSL_CTX_set_ex_data(raw, source_index(), owned_source) != 1) {
    delete owned_source;
    return std::unexpected(take_openssl_error("cannot attach hooks to the TLS context"));
  }
  // TLS 1.3 suites and the older cipher list are separate settings, hence two calls. OpenSSL
  // accepts at most 32 bytes of session id context, so a longer `session_context` fails here.
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(raw, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(raw, kGroups) != 1 ||
      SSL_CTX_set_session_id_context(raw, der_bytes(session_context),
                                     static_cast<unsigned int>(session_context.size())) != 1) {
    return std::unexpected(take_openssl_error("cannot configure the TLS context"));
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Exactly the chain of the material is sent; nothing is looked up in a store.
  SSL_CTX_set_mode(raw, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_cert_cb(raw, install_current_material, nullptr);
  SSL_CTX_set_alpn_select_cb(raw, select_http11, nullptr);
  // Requested, not required; the request names no CA (the client CA list stays empty).
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

ssl_st* new_server_connection(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  // Null is all the caller learns, so the queued errors are dropped lest a later call on this
  // thread pick them up.
  if (ssl == nullptr) ERR_clear_error();
  return ssl;
}

std::vector<CertificateDer> peer_certificates(const SSL* ssl) {
  std::vector<CertificateDer> out;
  X509Ptr leaf(SSL_get1_peer_certificate(ssl));
  if (!leaf) return out;
  if (auto der = certificate_der(leaf.get())) out.push_back({std::move(*der)});
  // On the server side the peer chain does not repeat the client's own certificate.
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  // `rest` is borrowed from the connection and must not be freed; it is null when there is no
  // chain.
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    X509* cert = sk_X509_value(rest, i);
    // Guards against listing the leaf twice: a chain of leaf, CA yields leaf, CA, and a chain of
    // just CA yields the same.
    if (i == 0 && X509_cmp(cert, leaf.get()) == 0) continue;
    if (auto der = certificate_der(cert)) out.push_back({std::move(*der)});
  }
  return out;
}

std::optional<std::vector<std::string>> subject_alt_name_uris(std::string_view der) {
  X509Ptr cert = parse_der_certificate(der);
  if (!cert) return std::nullopt;
  const int at = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
  if (at < 0) return std::nullopt;
  // The search resumes after `at`, so a hit means a second extension, and the certificate is
  // rejected rather than one of the two being picked.
  if (X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, at) >= 0) return std::nullopt;
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      ext ? static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)) : nullptr, GENERAL_NAMES_free);
  if (!names) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<std::string> uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Other name types are skipped, so an extension holding only DNS names returns an empty list,
    // not nullopt.
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* ia5 = name->d.uniformResourceIdentifier;
    // The explicit length keeps any embedded NUL byte in the string, so a URI isn't cut short at
    // it.
    uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ia5)),
                      static_cast<std::size_t>(ASN1_STRING_length(ia5)));
  }
  return uris;
}

}  // namespace zorv::tls
