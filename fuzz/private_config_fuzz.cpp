// The architecture figures a private import reads from a raw model's config.json: any text gives
// figures, each absent or within 1..2^31-1, and a key-value count only with an attention count
// or a key-value key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "import/private_import.h"

namespace {

void check_count(const std::optional<std::int64_t>& v) {
  if (v && (*v < 1 || *v > 2147483647)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto a = zorv::model_import::parse_private_config_architecture(text);
  check_count(a.num_attention_heads);
  check_count(a.num_key_value_heads);
  check_count(a.max_position_embeddings);
  check_count(a.hidden_size);
  check_count(a.num_hidden_layers);
  return 0;
}
