#include "common/env/host_root.h"

#include <cstdlib>

#include "common/env/env.h"

namespace zorv::env {

std::filesystem::path fixed_path(std::string_view absolute) {
  // Read here, beneath core/config's readers, because every layer's fixed paths come from here.
  auto root = nonempty("ZORV_TEST_ROOT");
  if (!root) {
    const char* raw = std::getenv("ZORV_TEST_ROOT");
    if (raw != nullptr && *raw != '\0') {
      warn_setting("ZORV_TEST_ROOT", raw, "is not valid UTF-8", "the real host paths");
    }
    return std::filesystem::path(absolute);
  }
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return std::filesystem::path(*root) / absolute;
}

}  // namespace zorv::env
