// The model_import module's abort cases (abort_cases.h): a model folder to probe. The import,
// its clean-up and its cancel are not built yet.
#include <filesystem>
#include <memory>

#include "unit/import/import_fixtures.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

[[maybe_unused]] const bool kModelImportAbortCases =
    register_abort_cases("model_import", [](const stdfs::path& dir) {
      const auto folder = stdfs::canonical(dir) / "weights";
      model_import::test::make_file(folder / "model.safetensors", 256 * 1024);
      model_import::test::make_file(folder / "nested" / "tokenizer.json", 4096);
      return std::make_unique<FixedAbortCases>(std::map<std::string, AbortCase, std::less<>>{
          {"cmd:probe_model_folder", abort_in_jobs(R"({"path":")" + folder.string() + R"("})")},
          {"cmd:import_model_folder", answers_at_once("{}", kNotBuiltYet)},
          {"cmd:delete_model_folder_units", answers_at_once("{}", kNotBuiltYet)},
          {"cmd:cancel_model_import", answers_at_once("{}", kNotBuiltYet)}});
    });

}  // namespace
}  // namespace zorv::test
