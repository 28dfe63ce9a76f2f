// The model import payload readers: the four command records and the echoed probe answer, each
// from the same text. What reads must pass the request checks without a crash, an echoed answer
// must write back to one that reads equal, and the slug rule must accept its own suggestion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "import/operation.h"
#include "import/request_checks.h"
#include "import/source.h"
#include "modules/model_import/model_import_module.h"

namespace {

namespace mi = zorv::model_import;

void check_answer(const mi::ProbeModelFolderResponse& answer,
                  const std::vector<std::string>& selected) {
  (void)mi::validate_expected_repositories(answer);
  (void)mi::validate_expected_import_plan(answer, selected, std::nullopt);
  (void)mi::validate_expected_import_plan(answer, selected, mi::ImportMode::kMove);
  auto again = zorv::json::read<mi::ProbeModelFolderResponse>(mi::to_json(answer));
  if (!again || !(*again == answer)) std::abort();
}

void check_slug(std::string_view text) {
  const std::string slug = mi::suggest_model_slug(text);
  if (slug.empty() || slug.size() > mi::kMaxSlugBytes || mi::suggest_model_slug(slug) != slug) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_slug(text);
  if (auto probe = zorv::json::parse_as<mi::ProbeModelFolderPayload>(text)) {
    (void)mi::check_request_path(probe->path);
  }
  if (auto import = zorv::json::parse_as<mi::ImportModelFolderPayload>(text)) {
    (void)mi::check_operation_id(import->operation_id);
    (void)mi::check_request_path(import->path);
    if (import->slug) check_slug(*import->slug);
    check_answer(import->expected, import->selected_unit_ids);
  } else if (import.error().message.empty()) {
    std::abort();
  }
  if (auto cleanup = zorv::json::parse_as<mi::DeleteModelFolderUnitsPayload>(text)) {
    check_answer(cleanup->expected, cleanup->selected_unit_ids);
  }
  if (auto answer = zorv::json::parse_as<mi::ProbeModelFolderResponse>(text)) {
    check_answer(*answer, {});
  }
  (void)zorv::json::parse_as<mi::CancelModelImportPayload>(text);
  return 0;
}
