// Names and link targets that come from a cache or an origin: GGUF shard keys and quant labels,
// and the link-target rule. A key never grows a name, a label is a piece of the name, and a target
// the rule accepts never resolves above the repository directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cache/link_target.h"
#include "cache/inventory.h"

namespace {

// Resolves `target` from the link's directory by the text alone; false when it climbs out.
bool origin_names_stays_inside(std::string_view link, std::string_view target) {
  std::vector<std::string_view> stack;
  auto push_all = [&](std::string_view path, bool drop_last) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t slash = path.find('/', start);
      const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
      parts.push_back(path.substr(start, end - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (drop_last && !parts.empty()) parts.pop_back();
    for (auto p : parts) {
      if (p.empty() || p == ".") continue;
      if (p == "..") {
        if (stack.empty()) return false;
        stack.pop_back();
      } else {
        stack.push_back(p);
      }
    }
    return true;
  };
  return push_all(link, true) && push_all(target, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string key = zorv::cache::derive_gguf_shard_group(input);
  if (key.size() > input.size()) std::abort();
  const std::string label = zorv::cache::gguf_quant_label(input);
  if (input.find(label) == std::string_view::npos) std::abort();

  const std::size_t split = input.find('\n');
  if (split != std::string_view::npos) {
    const auto link = input.substr(0, split);
    const auto target = input.substr(split + 1);
    if (zorv::cache::check_link_target(link, target) &&
        !origin_names_stays_inside(link, target)) {
      std::abort();
    }
  }
  return 0;
}
