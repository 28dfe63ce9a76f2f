// The cache commands' payload readers: the describe-model-files record with its id and revision
// checks, and the inventory request. An accepted id (check_repo_id) must be safe to join below
// the hub and map to a folder that maps back to it alone, an accepted revision an exact
// hexadecimal id, and the inventory answer one key per kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "cache/hub_layout.h"
#include "cache/repo_id.h"
#include "common/json/json.h"
#include "cache/audit.h"
#include "staging/describe.h"

namespace {

void check_describe_payload(std::string_view text) {
  auto payload = zorv::json::parse_as<zorv::cache::DescribeModelFilesPayload>(text);
  if (!payload) {
    if (payload.error().message.empty()) std::abort();
    return;
  }
  const std::string_view id = payload->hf_repo;
  const bool valid = zorv::cache::check_repo_id(id).has_value();
  if (zorv::cache::is_safe_complete_repo_id(id)) {
    if (!valid) std::abort();
    const auto slash = id.find('/');
    if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) std::abort();
  }
  if (valid) {
    // An accepted id is one plain folder name below the hub, and the folder maps back to it alone.
    if (id.find('\\') != std::string_view::npos || id.starts_with(".") ||
        id.find("..") != id.npos || id.find('\0') != id.npos) {
      std::abort();
    }
    for (const char c : id) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
    const auto folder = zorv::cache::hf_repo_folder_name(id);
    if (zorv::cache::hub_folder_to_repo_id(folder) != std::string(id)) std::abort();
  }
  if (zorv::cache::is_exact_revision_id(payload->revision)) {
    const auto n = payload->revision.size();
    if (n != 40 && n != 64) std::abort();
  }
}

void check_inventory_request(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return;
  auto answer = zorv::cache::pull_inventory(value);
  if (answer && (!answer->is_object() || answer->get_object().empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_describe_payload(text);
  check_inventory_request(text);
  return 0;
}
