// Replays fuzz inputs (files, or every file of the folders given) through one named target without
// libFuzzer, so that normal test runs keep each target compiling and its seeds passing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace {
// A target reports a broken rule by aborting, so the first bad input ends the whole replay at that
// file.
void run_file(const zorv::fuzz::Target& target, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Matches the whole name, case included; null makes main print the known targets and exit with 2.
const zorv::fuzz::Target* find_target(const char* name) {
  for (const auto& target : zorv::fuzz::targets()) {
    if (std::strcmp(target.name, name) == 0) return &target;
  }
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  const zorv::fuzz::Target* target = argc > 1 ? find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\ntargets:");
    for (const auto& known : zorv::fuzz::targets()) std::fprintf(stderr, " %s", known.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t runs = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg = argv[i];
    if (std::filesystem::is_directory(arg)) {
      // Descends into subfolders; directory entries themselves are skipped and not counted.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          run_file(*target, entry.path());
          ++runs;
        }
      }
    } else {
      run_file(*target, arg);
      ++runs;
    }
  }
  // Every target also gets the empty input, with a null pointer, so it must check the size before
  // reading data[0]. This run is left out of the count.
  target->run(nullptr, 0);
  std::printf("replayed %zu inputs\n", runs);
  // A folder without files prints "replayed 0 inputs" and exits with 1, so missing seeds can't
  // pass as success.
  return runs == 0 ? 1 : 0;
}
