#include "common/env/host_root.h"

#include "common/env/env.h"

namespace zorv::env {

std::filesystem::path fixed_path(std::string_view absolute) {
  auto root = nonempty("ZORV_TEST_ROOT");
  if (!root) return std::filesystem::path(absolute);
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return std::filesystem::path(*root) / absolute;
}

}  // namespace zorv::env
