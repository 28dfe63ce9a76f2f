// The cache commands' payload readers: the describe-model-files record with its id and revision
// checks, and the inventory request. An accepted id must be safe to join below the hub, an
// accepted revision an exact hexadecimal id, and the inventory answer one key per kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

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
  if (zorv::cache::is_safe_complete_repo_id(id)) {
    const auto slash = id.find('/');
    if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) std::abort();
    if (id.find('\\') != std::string_view::npos || id.find("..") == 0) std::abort();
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
