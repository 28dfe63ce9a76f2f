// The drivers' transaction logs on SimI2cBus against the golden files in golden/. The same
// scripts run through the real i2c-dev code under the trap in i2c_trap_test.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include "golden_scripts.h"
#include "sim_i2c_bus.h"
#include "support/test_support.h"

namespace zorv::fakes::i2c {
namespace {

std::filesystem::path golden_path(std::string_view name) {
  return std::filesystem::path(ZORV_SOURCE_DIR) / "tests/unit/rgb/golden" /
         (std::string(name) + ".txt");
}

std::vector<std::string> run_on_sim(const GoldenScript& script) {
  auto bus = SimI2cBus::with_devices(script.devices, 3);
  TransferCounter counter;
  std::vector<ScriptNote> notes;
  ScriptEnv env;
  env.open = [&] { return counter.wrap(bus->handle()); };
  env.sleep = bus->sleeper();
  env.note = [&](std::string text) { notes.push_back({counter.count(), std::move(text)}); };
  script.run(env);
  return merge_script_output(bus->log(), notes);
}

TEST(GoldenLogTest, EveryScriptMatchesItsGoldenFile) {
  for (const auto& script : golden_scripts()) {
    SCOPED_TRACE(std::string(script.name));
    const auto got = run_on_sim(script);
    const auto path = golden_path(script.name);
    if (std::getenv("ZORV_UPDATE_GOLDEN") != nullptr && !std::filesystem::exists(path)) {
      std::ofstream out(path);
      for (const auto& line : got) out << line << "\n";
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    const auto want = golden_lines(test::read_file(path));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace zorv::fakes::i2c
