// A client certificate's DER bytes, as a peer presents them to the data gateway, through the
// subjectAltName URI reader that names the peer worker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<zorv::tls::CertificateDer> chain{
      {std::string(reinterpret_cast<const char*>(data), size)}};
  auto id = zorv::gateway::peer_worker_id(chain);
  if (id && (id->empty() || id->find('/') != std::string::npos)) std::abort();
  return 0;
}
