// The worker's real i2c-dev code (open, the I2C_RDWR ioctl) under the seccomp trap, which serves
// the ioctls from the same device models as SimI2cBus (tests/fakes/i2c).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "bus_model.h"
#include "golden_scripts.h"
#include "rgb/i2c_device.h"
#include "support/test_support.h"

namespace zorv::fakes::i2c {
namespace {

// What one trapped run leaves behind. `state` stays JSON null when no state file was written, so a
// test must know that the run succeeded before it calls at() on it.
struct TrapRun {
  test::ProcessResult process;
  std::vector<TransferRecord> log;
  boost::json::value state;
  std::filesystem::path root;
};

// Each test gets its own temporary directory, and run() gathers the log and state files into
// memory before it returns.
class I2cTrapTest : public ::testing::Test {
 protected:
  // Runs `program` under the trap with `scenario` below a fresh root.
  TrapRun run(const std::string& scenario, const std::vector<std::string>& program) {
    // The names are fixed, so a test that calls run() in a loop writes over the scenario and hands
    // the launcher the same log path again. The exact log comparisons hold only if each launch
    // starts its log anew.
    const auto scenario_file = dir_.write("scenario.json", scenario);
    const auto log_file = dir_ / "transfers.jsonl";
    const auto state_file = dir_ / "state.json";
    std::vector<std::string> argv = {trap_binary(),
                                     "--scenario",
                                     scenario_file.string(),
                                     "--root",
                                     (dir_ / "root").string(),
                                     "--log",
                                     log_file.string(),
                                     "--state",
                                     state_file.string(),
                                     "--"};
    // The program's own arguments follow "--", which keeps a flag such as --version from being
    // read as one of the launcher's options.
    argv.insert(argv.end(), program.begin(), program.end());
    TrapRun out;
    // canonical() fails on a path that does not exist, so it resolves the temporary directory,
    // which does, and "root" is added afterwards. Error texts that print a path below the root are
    // compared against this form.
    out.root = std::filesystem::canonical(dir_.path()) / "root";
    out.process = test::run_process(argv);
    // If the log file is missing the loop body does not run and the log is empty. A line that is
    // JSON but not a transfer is reported and left out; EXPECT is used because ASSERT cannot
    // return from a function with a result.
    std::ifstream log(log_file);
    for (std::string line; std::getline(log, line);) {
      auto t = transfer_from_json(boost::json::parse(line));
      EXPECT_TRUE(t.has_value()) << line;
      if (t) out.log.push_back(std::move(*t));
    }
    if (std::filesystem::exists(state_file)) {
      out.state = boost::json::parse(test::read_file(state_file));
    }
    return out;
  }

  static std::string trap_binary() {
    return std::string(ZORV_BINARY_DIR) + "/tests/fakes/i2c/i2c_trap";
  }
  static std::string client() {
    return std::string(ZORV_BINARY_DIR) + "/tests/fakes/i2c/i2c_trap_client";
  }

  test::TempDir dir_;
};

// `bus_fields` is pasted as raw JSON after a comma, so it must hold at least one member, such as
// `"devices": []`. The bus number 3 is the one the client commands name.
std::string one_card(std::string_view bus_fields) {
  return R"({"cards": [{"pci": "0000:01:00.0", "vendor": "0x10de", "device": "0x2684",
                        "subsystem_vendor": "0x1043", "subsystem_device": "0x889c"}],
             "buses": [{"bus": 3, "card": "0000:01:00.0", )" +
         std::string(bus_fields) + "}]}";
}

// The client prints its notes as "count, tab, text", where the count is the number of transfers
// made before the note. Merging them with the launcher's log rebuilds the sequence that the golden
// file holds.
TEST_F(I2cTrapTest, GoldenLogsComeOutTheSameThroughTheRealIoctl) {
  for (const auto& script : golden_scripts()) {
    SCOPED_TRACE(std::string(script.name));
    auto r = run(one_card(R"("devices": )" + std::string(script.devices)),
                 {client(), "script", std::string(script.name), "3"});
    ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
    std::vector<ScriptNote> notes;
    std::istringstream out(r.process.out);
    for (std::string line; std::getline(out, line);) {
      const auto tab = line.find('\t');
      // This has to stop the test before the split: with no tab, npos + 1 wraps to 0 and the whole
      // line would pass as the note's text. Only the first tab splits, so the text itself may
      // contain tabs.
      ASSERT_NE(tab, std::string::npos) << line;
      notes.push_back({std::stoull(line.substr(0, tab)), line.substr(tab + 1)});
    }
    const auto path = std::filesystem::path(ZORV_SOURCE_DIR) / "tests/unit/rgb/golden" /
                      (std::string(script.name) + ".txt");
    EXPECT_EQ(merge_script_output(r.log, notes), golden_lines(test::read_file(path)));
    // The golden lines carry no bus number (compare "W 29 04 01 ! ENXIO" below), so the bus is
    // checked separately.
    for (const auto& t : r.log) EXPECT_EQ(t.bus, 3u);
  }
}

// The client prints an I2C error on stdout and still exits with 0, so the exit status says nothing
// about the transfer. A refused transfer is logged too, with its bytes and the error name.
TEST_F(I2cTrapTest, ASilentAddressAnswersEnxio) {
  auto r = run(one_card(R"("devices": [])"), {client(), "write", "3", "0x29", "0401"});
  ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
  EXPECT_EQ(r.process.out,
            "i2c error: I2C_RDWR ioctl failed: No such device or address (os error 6)\n");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(compact(r.log[0]), "W 29 04 01 ! ENXIO");
}

// A read of zero bytes must still reach the bus: it is logged once, with nothing after the colon.
TEST_F(I2cTrapTest, AnEmptyReadIsOneTransfer) {
  auto r = run(one_card(R"("devices": [{"address": "0x68", "model": "msi", "generation": 1}])"),
               {client(), "read", "3", "0x68", "0"});
  ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
  EXPECT_EQ(r.process.out, "read\n");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(compact(r.log[0]), "R 68 :");
}

TEST_F(I2cTrapTest, AnUnopenableNodeGivesTheOpenText) {
  struct Case {
    std::string_view node;
    std::string error;
  };
  for (const Case& c : {Case{"absent", "No such file or directory (os error 2)"},
                        Case{"directory", "Is a directory (os error 21)"}}) {
    auto r = run(one_card(R"("node": ")" + std::string(c.node) + R"(")"), {client(), "open", "3"});
    ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
    EXPECT_EQ(r.process.out,
              "i2c error: open " + (r.root / "dev/i2c-3").string() + ": " + c.error + "\n");
  }
}

// The exact transfer count makes one additional or missing probe fail the test. The scenario's
// config key 0x03 turns up in the final state as register 0x1c03, with the same value 12.
TEST_F(I2cTrapTest, DiscoveryFindsTheChipThroughSysfsAndTheDeviceNode) {
  auto r = run(one_card(R"("devices": [{"address": "0x67", "model": "ene",
                                         "part": "AUMA0-E6K5-0107", "config": {"0x03": 12}}])"),
               {client(), "discover", "0000:01:00.0"});
  ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
  EXPECT_EQ(r.process.out, "ENE-6K5xx exact_board\n");
  EXPECT_EQ(r.log.size(), 16u + 160u);
  const auto& device = r.state.at("buses").at(0).at("devices").at(0);
  EXPECT_EQ(device.at("address"), "0x67");
  EXPECT_EQ(device.at("model"), "ene");
  EXPECT_EQ(device.at("registers").at("0x1c03"), 12);
}

// The direct run supplies the expected output, so the test does not depend on the version text.
// The client's usage error then shows that a non-zero status, 2, comes through the launcher
// unchanged.
TEST_F(I2cTrapTest, RunsTheWorkerAndPassesItsExitStatusOn) {
  const auto plain = test::run_process({test::worker_binary(), "--version"});
  ASSERT_EQ(plain.exit_code, 0);
  auto r = run(one_card(R"("devices": [])"), {test::worker_binary(), "--version"});
  EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
  EXPECT_EQ(r.process.out, plain.out);
  EXPECT_TRUE(r.log.empty());
  auto usage = run(one_card(R"("devices": [])"), {client(), "bogus", "x"});
  EXPECT_EQ(usage.process.exit_code, 2);
}

// Status 125 is the launcher's own, distinct from the client's usage status 2, and the rejected
// model is named on stderr.
TEST_F(I2cTrapTest, ABadScenarioStopsTheLauncher) {
  auto r = run(R"({"buses": [{"bus": 3, "devices": [{"address": "0x67", "model": "nope"}]}]})",
               {client(), "open", "3"});
  EXPECT_EQ(r.process.exit_code, 125);
  EXPECT_NE(r.process.err.find("unknown device model \"nope\""), std::string::npos)
      << r.process.err;
}

// Without the trap, the ioctl reaches the kernel, which refuses it on a plain file.
TEST(I2cDeviceTest, TheIoctlOnAPlainFileFailsWithTheKernelsError) {
  test::TempDir dir;
  dir.write("dev/i2c-3", "");
  // With this root, bus 3 resolves to the empty file written above, so opening succeeds and the
  // first failure is the transfer's.
  test::ScopedEnv env("ZORV_TEST_ROOT", dir.path().string());
  auto device = rgb::open_i2c_device(3);
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  auto r = (*device)->read(0x29, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "i2c error: I2C_RDWR ioctl failed: Inappropriate ioctl for device (os error 25)");
  // The plain file answers an I2C_RDWR ioctl with error 25, as just seen. Error 22 for 8193 bytes
  // therefore comes from a length check ahead of the kernel call, although the text still names
  // the ioctl.
  const std::vector<std::uint8_t> too_long(8193, 0);
  EXPECT_EQ((*device)->write(0x29, too_long).error().to_string(),
            "i2c error: I2C_RDWR ioctl failed: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace zorv::fakes::i2c
