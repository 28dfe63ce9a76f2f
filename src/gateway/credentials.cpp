/*
 * Turns PEM text into the TLS objects that handshakes use, and a client certificate into a worker
 * id. The load and build functions parse into owning handles and release them into CertifiedKey,
 * WorkerClientVerifier or ServerTlsConfig, whose destructors free them. The server context gets a
 * callback that fetches the current leaf and CA store each time it is called, so both can be
 * replaced under a live configuration. Shared pointers keep replaced material alive until its last
 * user drops it.
 */
#include "gateway/credentials.h"

#include "common/text/text.h"
#include "trust/tls_server.h"

namespace zorv::gateway {
namespace {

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
    // Both digits must lie inside the text: "%4" at the end has i + 2 equal to the size and stays
    // as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step skips the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

constexpr std::string_view kSessionContext = "zorv-data-gateway";

}  // namespace

CertifiedKey::~CertifiedKey() {
  for (x509_st* cert : chain_) tls::X509Free()(cert);
  tls::KeyFree()(key_);
}

std::expected<std::shared_ptr<const CertifiedKey>, std::string> load_server_leaf(
    std::string_view cert_pem, std::string_view key_pem) {
  auto certs = tls::parse_pem_certificates(cert_pem);
  // Guarantees a chain of at least one certificate, which leaf() and the intermediates range rely
  // on.
  if (certs.empty()) return std::unexpected("no server cert in PEM");
  auto key_der = tls::parse_pem_private_key(key_pem);
  if (!key_der) return std::unexpected("server key not PKCS#8");

  auto key = tls::private_key_from_pkcs8(key_der->bytes, "server key does not parse",
                                         "server key not accepted");
  if (!key) return std::unexpected(std::move(key.error()));
  if (tls::key_kind(key->get()) == tls::KeyKind::kOther) {
    return std::unexpected("server key is not an RSA, ECDSA or Ed25519 key");
  }

  // Raw pointers that nothing frees by itself until CertifiedKey takes them. If the third
  // certificate fails to parse, the first two are freed by hand below; the key is still in its own
  // handle.
  std::vector<x509_st*> chain;
  for (const auto& der : certs) {
    auto cert = tls::certificate_from_der(der.bytes, "server certificate does not parse");
    if (!cert) {
      for (x509_st* c : chain) tls::X509Free()(c);
      return std::unexpected(std::move(cert.error()));
    }
    chain.push_back(cert->release());
  }
  return std::shared_ptr<const CertifiedKey>(new CertifiedKey(std::move(chain), key->release()));
}

WorkerClientVerifier::~WorkerClientVerifier() { tls::StoreFree()(store_); }

std::expected<std::shared_ptr<const WorkerClientVerifier>, std::string>
build_worker_client_verifier(std::string_view ca_text) {
  auto certs = tls::parse_pem_certificates(ca_text);
  if (certs.empty()) return std::unexpected("no worker CA cert in PEM");
  auto store = tls::anchor_store(certs);
  if (!store) {
    using Kind = tls::AnchorStoreError::Kind;
    const auto& e = store.error();
    switch (e.kind) {
      case Kind::kCertificateDoesNotParse:
        return std::unexpected("invalid worker CA: certificate does not parse");
      case Kind::kAddCertificate:
        return std::unexpected("invalid worker CA: " + e.library_text);
      // Failures of the store itself rather than of a certificate, reported as "client verifier:
      // ..." below.
      case Kind::kCreate:
      case Kind::kFlags:
        break;
    }
    return std::unexpected("client verifier: " + e.library_text);
  }
  return std::shared_ptr<const WorkerClientVerifier>(new WorkerClientVerifier(store->release()));
}

ServerTlsConfig::ServerTlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}

ServerTlsConfig::~ServerTlsConfig() { tls::ContextFree()(ctx_); }

ssl_st* ServerTlsConfig::new_connection() const { return tls::new_server_connection(ctx_); }

std::expected<std::shared_ptr<const ServerTlsConfig>, std::string> build_server_tls_config(
    ReloadingResolver resolver, std::shared_ptr<ReloadingClientVerifier> verifier) {
  // The hooks are owned by the context, so a connection that outlives this configuration
  // object still finds them.
  ServerTlsConfig::Hooks hooks{std::move(resolver), std::move(verifier)};
  // Each call takes the leaf and the CA store afresh, so the next handshake sees a swap; without
  // either there is no material.
  auto source = [hooks = std::move(hooks)]() -> std::optional<tls::ServerMaterial> {
    auto leaf = hooks.resolver();
    if (!leaf) return std::nullopt;
    auto inner = hooks.verifier->current();
    if (!inner) return std::nullopt;
    tls::ServerMaterial material;
    material.leaf = leaf->leaf();
    // For a chain of leaf, A, B this is A, B; for a lone leaf it is empty.
    material.intermediates.assign(leaf->chain().begin() + 1, leaf->chain().end());
    material.key = leaf->key();
    material.client_store = inner->store();
    // The pointers above are borrowed. This pair holds their owners, so a reload that swaps either
    // one cannot free them while the material is in use.
    material.owner = std::make_shared<std::pair<decltype(leaf), decltype(inner)>>(leaf, inner);
    return material;
  };
  auto ctx = tls::server_context(std::move(source), kSessionContext);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return std::shared_ptr<const ServerTlsConfig>(new ServerTlsConfig(ctx->release()));
}

std::vector<tls::CertificateDer> peer_certificates(const ssl_st* ssl) {
  return tls::peer_certificates(ssl);
}

std::optional<std::string> peer_worker_id(std::span<const tls::CertificateDer> chain) {
  if (chain.empty()) return std::nullopt;
  auto uris = tls::subject_alt_name_uris(chain.front().bytes);
  if (!uris) return std::nullopt;
  std::optional<std::string> found;
  for (std::string_view uri : *uris) {
    // A URI is ASCII; anything else means the extension is not a well-formed subjectAltName.
    for (char c : uri) {
      // The cast matters where char is signed: the byte 0xC3 would be negative and pass the
      // comparison.
      if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
    }
    if (!uri.starts_with(kWorkerUriPrefix)) continue;
    std::string_view rest = uri.substr(kWorkerUriPrefix.size());
    const std::size_t query = rest.find('?');
    // A worker URI without "?" is passed over like a foreign one, not treated as malformed.
    if (query == std::string_view::npos) continue;
    std::string id = percent_decode(rest.substr(0, query));
    // Checked after decoding, so "a%2Fb" is caught as "a/b". One bad id voids the whole
    // certificate, even when an earlier URI gave a good one.
    if (!text::is_valid_utf8(id) || id.empty() || id.find_first_of("/\\") != std::string::npos) {
      return std::nullopt;
    }
    // The same id may be repeated; two different ones leave the peer without an id.
    if (found && *found != id) return std::nullopt;
    found = std::move(id);
  }
  return found;
}

}  // namespace zorv::gateway
