#include "trust/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <string_view>

#include "common/crypto/crypto.h"
#include "common/panic.h"

namespace zorv::tls {

void X509Free::operator()(X509* x) const { X509_free(x); }
void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

namespace {
// Frees the stack only; the certificates stay with their owners.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

constexpr std::string_view kPemDash = "-----";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

const unsigned char* uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::optional<std::string> pin_of(X509* cert) {
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  if (spki == nullptr) return std::nullopt;
  int len = i2d_X509_PUBKEY(spki, nullptr);
  if (len <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_PUBKEY(spki, &p) != len) return std::nullopt;
  return crypto::base64url(crypto::sha256(der));
}

// The pin lives in the SSL_CTX (freed with it), the last verification failure in the SSL.
void free_string(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int ctx_pin_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_string);
  return index;
}

void free_verify_error(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<VerifyError*>(ptr);
}

int ssl_failure_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verify_error);
  return index;
}

void set_failure(SSL* ssl, VerifyError error) {
  int index = ssl_failure_index();
  delete static_cast<VerifyError*>(SSL_get_ex_data(ssl, index));
  SSL_set_ex_data(ssl, index, new VerifyError(std::move(error)));
}

// Replaces OpenSSL's chain building: the served chain is checked against the pin alone.
int verify_with_pin(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* pin = static_cast<const std::string*>(arg);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::vector<CertificateDer> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (leaf != nullptr) {
    if (auto der = certificate_der(leaf)) chain.push_back({std::move(*der)});
  }
  STACK_OF(X509)* served = X509_STORE_CTX_get0_untrusted(store_ctx);
  for (int i = 0; served != nullptr && i < sk_X509_num(served); ++i) {
    X509* cert = sk_X509_value(served, i);
    // The client side's untrusted list repeats the leaf first.
    if (i == 0 && leaf != nullptr && X509_cmp(cert, leaf) == 0) continue;
    if (auto der = certificate_der(cert)) chain.push_back({std::move(*der)});
  }
  auto verdict = verify_server_chain(chain, *pin);
  if (verdict) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  int code = verdict.error().x509_error;
  if (ssl != nullptr) set_failure(ssl, std::move(verdict.error()));
  X509_STORE_CTX_set_error(store_ctx, code != 0 ? code : X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::unexpected<StartupError> tls_error(std::string text) {
  return std::unexpected(StartupError(StartupError::Tls{std::move(text)}));
}

}  // namespace

X509Ptr parse_der_certificate(std::string_view der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = uchars(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != uchars(der) + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

std::optional<std::string> certificate_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_X509(cert, &p) != len) return std::nullopt;
  return out;
}

std::string take_openssl_error(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

std::vector<std::string> pem_blocks(std::string_view pem, std::string_view label) {
  std::string begin = std::string(kPemDash) + "BEGIN " + std::string(label) + std::string(kPemDash);
  std::string end = std::string(kPemDash) + "END " + std::string(label) + std::string(kPemDash);
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  while (true) {
    std::size_t b = pem.find(begin, pos);
    if (b == std::string_view::npos) break;
    std::size_t body = b + begin.size();
    std::size_t e = pem.find(end, body);
    if (e == std::string_view::npos) break;
    std::string compact;
    compact.reserve(e - body);
    for (char c : pem.substr(body, e - body)) {
      if (!is_space(c)) compact.push_back(c);
    }
    // Padded base64 only: a body whose length is not a multiple of four is corrupt.
    if (compact.size() % 4 == 0) {
      if (auto bytes = crypto::from_base64(compact)) blocks.push_back(std::move(*bytes));
    }
    pos = e + end.size();
  }
  return blocks;
}

std::optional<std::string> pem_structure_error(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t pos = 0;
  for (int index = 1;; ++index) {
    std::size_t b = pem.find(kBegin, pos);
    if (b == std::string_view::npos) return std::nullopt;
    std::size_t label_at = b + kBegin.size();
    std::size_t label_end = pem.find(kPemDash, label_at);
    std::size_t line_end = pem.find('\n', label_at);
    if (label_end == std::string_view::npos || label_end > line_end) {
      return fmt::format("PEM block {} has an incomplete BEGIN line", index);
    }
    std::string_view label = pem.substr(label_at, label_end - label_at);
    std::string end = fmt::format("{}END {}{}", kPemDash, label, kPemDash);
    std::size_t body = label_end + kPemDash.size();
    std::size_t e = pem.find(end, body);
    if (e == std::string_view::npos) {
      return fmt::format("PEM block {} ({}) has no END line: the file is cut off", index, label);
    }
    std::string compact;
    for (char c : pem.substr(body, e - body)) {
      if (!is_space(c)) compact.push_back(c);
    }
    if (compact.size() % 4 != 0 || !crypto::from_base64(compact)) {
      return fmt::format("PEM block {} ({}) is not valid base64", index, label);
    }
    pos = e + end.size();
  }
}

std::vector<CertificateDer> parse_pem_certificates(std::string_view pem) {
  std::vector<CertificateDer> certs;
  for (auto& der : pem_blocks(pem, "CERTIFICATE")) certs.push_back({std::move(der)});
  return certs;
}

std::optional<PrivateKeyDer> parse_pem_private_key(std::string_view pem) {
  auto blocks = pem_blocks(pem, "PRIVATE KEY");
  if (blocks.empty()) return std::nullopt;
  return PrivateKeyDer{std::move(blocks.front())};
}

std::optional<std::string> spki_pin_of_certificate(std::string_view der) {
  X509Ptr cert = parse_der_certificate(der);
  if (!cert) return std::nullopt;
  return pin_of(cert.get());
}

std::optional<std::string> spki_pin_of_pem(std::string_view pem) {
  auto certs = parse_pem_certificates(pem);
  if (certs.empty()) return std::nullopt;
  return spki_pin_of_certificate(certs.front().bytes);
}

std::expected<void, VerifyError> verify_server_chain(std::span<const CertificateDer> chain,
                                                     std::string_view pin,
                                                     std::optional<std::int64_t> unix_time) {
  std::vector<X509Ptr> parsed;
  parsed.reserve(chain.size());
  std::optional<std::size_t> anchor;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    parsed.push_back(parse_der_certificate(chain[i].bytes));
    if (!anchor && parsed.back()) {
      auto cert_pin = pin_of(parsed.back().get());
      if (cert_pin && *cert_pin == pin) anchor = i;
    }
  }
  if (!anchor) {
    return std::unexpected(
        VerifyError{VerifyError::Kind::kPinNotFound, 0, std::string(kPinNotFound)});
  }

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_add_cert(store.get(), parsed[*anchor].get()) != 1) {
    return std::unexpected(VerifyError{VerifyError::Kind::kInvalidPinnedCa, 0,
                                       "invalid pinned CA: " + take_openssl_error()});
  }
  if (!parsed[0]) {
    return std::unexpected(VerifyError{VerifyError::Kind::kPath, X509_V_ERR_UNSPECIFIED,
                                       "end-entity certificate does not parse"});
  }

  // The served intermediates, minus copies of the anchor itself.
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) panic("out of memory building the certificate chain");
  for (std::size_t i = 1; i < parsed.size(); ++i) {
    if (!parsed[i] || chain[i].bytes == chain[*anchor].bytes) continue;
    sk_X509_push(untrusted.get(), parsed[i].get());
  }

  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), parsed[0].get(), untrusted.get()) != 1 ||
      X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
    return std::unexpected(VerifyError{VerifyError::Kind::kPath, X509_V_ERR_UNSPECIFIED,
                                       take_openssl_error("cannot set up path validation")});
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (unix_time) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*unix_time));
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
  ERR_clear_error();
  return std::unexpected(
      VerifyError{VerifyError::Kind::kPath, code, X509_verify_cert_error_string(code)});
}

ClientConfig::~ClientConfig() { SSL_CTX_free(ctx_); }

std::expected<std::shared_ptr<const ClientConfig>, StartupError> build_pinned_client_config(
    std::string pin, const std::optional<ClientIdentity>& identity) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method());
  if (raw == nullptr) return tls_error(take_openssl_error("cannot create a TLS context"));
  // Owned from here on; the pin's copy in the context is freed with it.
  std::shared_ptr<const ClientConfig> config(new ClientConfig(raw, pin));
  auto* pin_copy = new std::string(std::move(pin));
  if (SSL_CTX_set_ex_data(raw, ctx_pin_index(), pin_copy) != 1) {
    delete pin_copy;
    return tls_error(take_openssl_error("cannot attach the pin to the TLS context"));
  }
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(raw, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(raw, kGroups) != 1 ||
      SSL_CTX_set_alpn_protos(raw, kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
    return tls_error(take_openssl_error("cannot configure the TLS context"));
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, verify_with_pin, pin_copy);

  if (identity) {
    if (identity->chain.empty()) return tls_error("client certificate chain is empty");
    for (std::size_t i = 0; i < identity->chain.size(); ++i) {
      X509Ptr cert = parse_der_certificate(identity->chain[i].bytes);
      if (!cert) return tls_error(fmt::format("client certificate {} does not parse", i + 1));
      int ok = i == 0 ? SSL_CTX_use_certificate(raw, cert.get())
                      : SSL_CTX_add1_chain_cert(raw, cert.get());
      if (ok != 1) return tls_error(take_openssl_error("client certificate not accepted"));
    }
    const std::string& key_der = identity->key.bytes;
    const unsigned char* p = uchars(key_der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())),
        PKCS8_PRIV_KEY_INFO_free);
    if (!p8) return tls_error(take_openssl_error("client key is not PKCS#8"));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr), EVP_PKEY_free);
    if (!key) return tls_error(take_openssl_error("client key not accepted"));
    if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
      return tls_error(take_openssl_error("client key does not match the certificate"));
    }
  }
  return config;
}

namespace {
constexpr std::string_view kSpkiPinWarmUp = "warm-up";
}  // namespace

void warm_up_client_configs() {
  // Any pin: nothing is verified with it.
  (void)build_pinned_client_config(std::string(kSpkiPinWarmUp), std::nullopt);
  ERR_clear_error();
}

std::optional<std::string> verify_failure(const ssl_st* ssl) {
  auto error = verify_error(ssl);
  if (!error) return std::nullopt;
  return std::move(error->text);
}

std::optional<VerifyError> verify_error(const ssl_st* ssl) {
  const auto* error =
      static_cast<const VerifyError*>(SSL_get_ex_data(ssl, ssl_failure_index()));
  if (error == nullptr) return std::nullopt;
  return *error;
}

}  // namespace zorv::tls
