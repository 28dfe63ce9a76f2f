// The worker's keys and certificate requests: RSA-2048 key generation, PKCS#10 requests for a
// stored key, and the check that a certificate belongs to a key. OpenSSL stays behind this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "core/startup_error.h"

namespace zorv {

// The request's only subject attribute: a fixed common name, never the worker's own names.
inline constexpr std::string_view kCsrCommonName = "gpu-zorvane-worker";

// A certificate request for the key of the first PEM block of `key_pem` (PKCS#8): subject
// CN=kCsrCommonName, no extensions, signed with SHA-256 (RSA PKCS#1 v1.5 for RSA keys).
// "CERTIFICATE REQUEST" PEM, or CertificateGeneration with "load key: ", "csr params: " or
// "csr sign: " and the reason.
std::expected<std::string, StartupError> build_csr_pem(std::string_view key_pem);

// A new RSA key with a 2048-bit modulus (exponent 65537) as PKCS#8 "PRIVATE KEY" PEM. Failures are
// CertificateGeneration with `error_prefix` (for example "keypair: ") and the reason. Takes tens of
// milliseconds: call it on the blocking pool.
std::expected<std::string, StartupError> generate_rsa_key_pem(std::string_view error_prefix);

struct KeyAndCsr {
  std::string key_pem;
  std::string csr_pem;
};

// A new key and its request, made on the blocking pool (enrollment, the data-gateway key).
boost::asio::awaitable<std::expected<KeyAndCsr, StartupError>> generate_key_and_csr(
    std::string error_prefix);

// True when the first certificate of `cert_pem` parses and carries the public half of the key of
// `key_pem` (PKCS#8).
bool certificate_matches_key(std::string_view cert_pem, std::string_view key_pem);

}  // namespace zorv
