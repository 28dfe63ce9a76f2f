// Commands whose work outlives the shared abort payload's refusal: each case builds, in a test
// folder, the files and the payload that take its command into its long-running job.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "import/source.h"
#include "unit/import/import_fixtures.h"

namespace zorv::modules {

struct AbortCase {
  std::string_view command;
  // Given a fresh folder whose "primary" sub-folder is the primary cache.
  std::function<boost::json::value(const std::filesystem::path&)> payload;
};

inline std::vector<AbortCase> abort_cases() {
  return {
      // A copy of a raw folder: the detached import runs on after its command is dropped.
      {"cmd:import_model_folder",
       [](const std::filesystem::path& dir) -> boost::json::value {
         const auto source = dir / "weights";
         model_import::test::make_file(source / "model.safetensors", std::uint64_t{64} << 20);
         const auto probed = model_import::validate_import_source(std::nullopt, source.string(),
                                                                  model_import::never_cancelled())
                                 .value();
         return boost::json::object{{"operationId", "abort-1"},
                                    {"path", probed.canonical_path},
                                    {"mode", "copy"},
                                    {"slug", *probed.suggested_slug},
                                    {"expected", model_import::to_json(probed)},
                                    {"selectedUnitIds", boost::json::array{probed.units[0].id}}};
       }},
  };
}

}  // namespace zorv::modules
