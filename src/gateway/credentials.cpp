#include "gateway/credentials.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>

#include "common/text/text.h"

namespace zorv::gateway {
namespace {

const unsigned char* uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Frees the stack only; the certificates stay with their owners.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using tls::X509Ptr;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" with two hex digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

CertifiedKey::~CertifiedKey() {
  for (X509* cert : chain_) X509_free(cert);
  EVP_PKEY_free(key_);
}

std::expected<std::shared_ptr<const CertifiedKey>, std::string> load_server_leaf(
    std::string_view cert_pem, std::string_view key_pem) {
  auto certs = tls::parse_pem_certificates(cert_pem);
  if (certs.empty()) return std::unexpected("no server cert in PEM");
  auto key_der = tls::parse_pem_private_key(key_pem);
  if (!key_der) return std::unexpected("server key not PKCS#8");

  ERR_clear_error();
  const unsigned char* p = uchars(key_der->bytes);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der->bytes.size())),
      PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return std::unexpected(tls::take_openssl_error("server key does not parse"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected(tls::take_openssl_error("server key not accepted"));
  const int type = EVP_PKEY_get_base_id(key.get());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
    return std::unexpected("server key is not an RSA, ECDSA or Ed25519 key");
  }

  std::vector<X509*> chain;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    const std::string& der = certs[i].bytes;
    const unsigned char* cp = uchars(der);
    X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(der.size()));
    if (cert == nullptr) {
      for (X509* c : chain) X509_free(c);
      return std::unexpected(tls::take_openssl_error("server certificate does not parse"));
    }
    chain.push_back(cert);
  }
  return std::shared_ptr<const CertifiedKey>(new CertifiedKey(std::move(chain), key.release()));
}

WorkerClientVerifier::~WorkerClientVerifier() { X509_STORE_free(store_); }

std::expected<std::shared_ptr<const WorkerClientVerifier>, std::string>
build_worker_client_verifier(std::string_view ca_text) {
  auto certs = tls::parse_pem_certificates(ca_text);
  if (certs.empty()) return std::unexpected("no worker CA cert in PEM");
  ERR_clear_error();
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) {
    return std::unexpected("client verifier: " +
                           tls::take_openssl_error("cannot create a certificate store"));
  }
  std::shared_ptr<const WorkerClientVerifier> verifier(new WorkerClientVerifier(raw));
  for (const auto& der : certs) {
    X509Ptr cert = tls::parse_der_certificate(der.bytes);
    if (!cert) return std::unexpected("invalid worker CA: certificate does not parse");
    if (X509_STORE_add_cert(raw, cert.get()) != 1) {
      return std::unexpected("invalid worker CA: " + tls::take_openssl_error());
    }
  }
  // Every certificate of the CA text is an anchor, also one that is not self-signed.
  if (X509_STORE_set_flags(raw, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return std::unexpected("client verifier: " + tls::take_openssl_error());
  }
  return verifier;
}

namespace {

// The hooks live in the SSL_CTX (freed with it), so a connection that outlives its configuration
// object still finds them.
void free_hooks(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ServerTlsConfig::Hooks*>(ptr);
}

int hooks_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_hooks);
  return index;
}

// Per handshake, after the client hello: the current leaf, and the current worker-CA store for
// this connection's client-certificate check. A later swap does not touch a running handshake.
int install_current_material(SSL* ssl, void*) {
  const auto* hooks = static_cast<const ServerTlsConfig::Hooks*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), hooks_index()));
  if (hooks == nullptr) return 0;
  auto leaf = hooks->resolver();
  if (!leaf) return 0;
  std::unique_ptr<STACK_OF(X509), StackFree> rest(sk_X509_new_null());
  if (!rest) return 0;
  for (std::size_t i = 1; i < leaf->chain().size(); ++i) {
    if (sk_X509_push(rest.get(), leaf->chain()[i]) <= 0) return 0;
  }
  // The chain is copied (reference-counted) into the connection.
  if (SSL_use_cert_and_key(ssl, leaf->leaf(), leaf->key(), rest.get(), 1) != 1) return 0;
  auto inner = hooks->verifier->current();
  if (!inner || SSL_set1_verify_cert_store(ssl, inner->store()) != 1) return 0;
  return 1;
}

int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                  unsigned int in_len, void*) {
  unsigned char* selected = nullptr;
  unsigned char selected_len = 0;
  if (SSL_select_next_proto(&selected, &selected_len, tls::kAlpnHttp11, sizeof tls::kAlpnHttp11, in,
                            in_len) != OPENSSL_NPN_NEGOTIATED) {
    // A client that offers protocols but not HTTP/1.1 cannot talk to us.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  *out_len = selected_len;
  return SSL_TLSEXT_ERR_OK;
}

constexpr unsigned char kSessionContext[] = "zorv-data-gateway";

}  // namespace

ServerTlsConfig::ServerTlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}

ServerTlsConfig::~ServerTlsConfig() { SSL_CTX_free(ctx_); }

ssl_st* ServerTlsConfig::new_connection() const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) ERR_clear_error();
  return ssl;
}

std::expected<std::shared_ptr<const ServerTlsConfig>, std::string> build_server_tls_config(
    ReloadingResolver resolver, std::shared_ptr<ReloadingClientVerifier> verifier) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method());
  if (raw == nullptr)
    return std::unexpected(tls::take_openssl_error("cannot create a TLS context"));
  std::shared_ptr<const ServerTlsConfig> config(new ServerTlsConfig(raw));
  auto* hooks = new ServerTlsConfig::Hooks{std::move(resolver), std::move(verifier)};
  if (SSL_CTX_set_ex_data(raw, hooks_index(), hooks) != 1) {
    delete hooks;
    return std::unexpected(tls::take_openssl_error("cannot attach hooks to the TLS context"));
  }
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(raw, tls::kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(raw, tls::kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(raw, tls::kGroups) != 1 ||
      SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return std::unexpected(tls::take_openssl_error("cannot configure the TLS context"));
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Exactly the chain of the certificate file is sent; nothing is looked up in a store.
  SSL_CTX_set_mode(raw, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_cert_cb(raw, install_current_material, nullptr);
  SSL_CTX_set_alpn_select_cb(raw, select_http11, nullptr);
  // Requested, not required; the request names no CA (the client CA list stays empty).
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return config;
}

std::vector<tls::CertificateDer> peer_certificates(const ssl_st* ssl) {
  std::vector<tls::CertificateDer> out;
  X509Ptr leaf(SSL_get1_peer_certificate(ssl));
  if (!leaf) return out;
  if (auto der = tls::certificate_der(leaf.get())) out.push_back({std::move(*der)});
  // On the server side the peer chain does not repeat the client's own certificate.
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    X509* cert = sk_X509_value(rest, i);
    if (i == 0 && X509_cmp(cert, leaf.get()) == 0) continue;
    if (auto der = tls::certificate_der(cert)) out.push_back({std::move(*der)});
  }
  return out;
}

std::optional<std::string> peer_worker_id(std::span<const tls::CertificateDer> chain) {
  if (chain.empty()) return std::nullopt;
  X509Ptr cert = tls::parse_der_certificate(chain.front().bytes);
  if (!cert) return std::nullopt;
  const int at = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
  if (at < 0) return std::nullopt;
  if (X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, at) >= 0) return std::nullopt;
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      ext ? static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)) : nullptr, GENERAL_NAMES_free);
  if (!names) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* ia5 = name->d.uniformResourceIdentifier;
    std::string_view uri(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ia5)),
                         static_cast<std::size_t>(ASN1_STRING_length(ia5)));
    // A URI is ASCII; anything else means the extension is not a well-formed subjectAltName.
    for (char c : uri) {
      if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
    }
    if (!uri.starts_with(kWorkerUriPrefix)) continue;
    std::string_view rest = uri.substr(kWorkerUriPrefix.size());
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) continue;
    std::string id = percent_decode(rest.substr(0, query));
    if (!text::is_valid_utf8(id) || id.empty() || id.find_first_of("/\\") != std::string::npos) {
      return std::nullopt;
    }
    if (found && *found != id) return std::nullopt;
    found = std::move(id);
  }
  return found;
}

}  // namespace zorv::gateway
