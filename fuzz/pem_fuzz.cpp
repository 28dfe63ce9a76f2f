// PEM text from disk (key.pem, cert.pem, ca.pem, data-gateway files) through the block reader,
// the certificate and key helpers, the pin and the chain verifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto structure = zorv::tls::pem_structure_error(text);
  if (structure && structure->empty()) std::abort();
  auto blocks = zorv::tls::pem_blocks(text, "CERTIFICATE");
  auto certs = zorv::tls::parse_pem_certificates(text);
  if (blocks.size() != certs.size()) std::abort();
  (void)zorv::tls::parse_pem_private_key(text);
  auto pin = zorv::tls::spki_pin_of_pem(text);
  if (pin && pin->size() != 43) std::abort();
  // The chain against its own first pin (or a pin nothing carries).
  (void)zorv::tls::verify_server_chain(certs, pin ? *pin : "none");
  return 0;
}
