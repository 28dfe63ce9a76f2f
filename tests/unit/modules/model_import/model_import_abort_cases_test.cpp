// The model_import module's abort cases (abort_cases.h): a model folder to probe, and a raw weights
// folder, fresh for every run, that an import copies into an empty primary cache or a clean-up
// deletes.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "import/operation.h"
#include "import/source.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

class ModelImportAbortCases final : public AbortCases {
 public:
  explicit ModelImportAbortCases(const stdfs::path& dir)
      : dir_(stdfs::canonical(dir)),
        cache_env_("ZORV_CACHE_HOST_PATH", (dir_ / "primary").string()) {
    model_import::test::make_file(dir_ / "probed" / "model.safetensors", 256 * 1024);
    model_import::test::make_file(dir_ / "probed" / "nested" / "tokenizer.json", 4096);
  }

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext&) override {
    if (command == "cmd:probe_model_folder") {
      return abort_in_jobs(R"({"path":")" + (dir_ / "probed").string() + R"("})");
    }
    if (command == "cmd:cancel_model_import") {
      return answers_at_once(R"({"operationId":"abort-none"})",
                             "no import of that id runs: nothing to stop or wait for");
    }
    if (command != "cmd:import_model_folder" && command != "cmd:delete_model_folder_units") {
      return std::nullopt;
    }
    // An earlier run may have imported or deleted the folder, or left its import running on.
    stdfs::remove_all(dir_ / "primary");
    stdfs::create_directories(dir_ / "primary" / "hub");
    const auto source = dir_ / "weights";
    stdfs::remove_all(source);
    model_import::test::make_file(source / "model.safetensors", std::uint64_t{8} << 20);
    const auto probed = model_import::validate_import_source(std::nullopt, source.string(),
                                                             model_import::never_cancelled())
                            .value();
    bj::object payload{{"path", probed.canonical_path},
                       {"expected", model_import::to_json(probed)},
                       {"selectedUnitIds", bj::array{probed.units.at(0).id}}};
    if (command == "cmd:import_model_folder") {
      payload["operationId"] = "abort-" + std::to_string(++imports_);
      payload["mode"] = "copy";
      payload["slug"] = *probed.suggested_slug;
    }
    return abort_in_jobs(bj::serialize(payload));
  }

 private:
  stdfs::path dir_;
  ScopedEnv cache_env_;
  int imports_ = 0;
};

[[maybe_unused]] const bool kModelImportAbortCases = register_abort_cases(
    "model_import",
    [](const stdfs::path& dir) { return std::make_unique<ModelImportAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
