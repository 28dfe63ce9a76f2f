// zorv_import_probe [--print] PATH: probes PATH as cmd:probe_model_folder does (the primary cache
// from ZORV_CACHE_HOST_PATH and the manifest beside ZORV_MANIFEST_PATH) and prints the size of the
// answer's JSON text with its repository and unit counts (scripts/bench-import-probe), or with
// --print the answer itself.
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/json/json.h"
#include "import/source.h"

int main(int argc, char** argv) {
  const bool print = argc == 3 && std::string_view(argv[1]) == "--print";
  if (argc != 2 && !print) {
    std::fprintf(stderr, "usage: zorv_import_probe [--print] PATH\n");
    return 2;
  }
  namespace mi = zorv::model_import;
  auto answer = mi::validate_import_source(std::nullopt, argv[argc - 1], mi::never_cancelled());
  if (!answer) {
    std::fprintf(stderr, "zorv_import_probe: %s\n", answer.error().to_string().c_str());
    return 1;
  }
  const std::string text = zorv::json::to_compact(mi::to_json(*answer));
  if (print) {
    std::printf("%s\n", text.c_str());
    return 0;
  }
  std::printf("%zu bytes, %zu repositories, %zu units\n", text.size(), answer->repositories.size(),
              answer->units.size());
  return 0;
}
