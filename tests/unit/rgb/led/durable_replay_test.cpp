/*
 * Checks how LED effects are saved to the worker's state file and applied again later. A saved
 * record is validated, matched to a GPU in the current inventory and then applied, through either
 * the built-in path or a callback from the test. Records that are skipped or fail do not fail the
 * replay, so they show up only in the log, which the fixture captures. The persist tests go the
 * other way: they save effects for a card and compare the stored elements, the file's mode and its
 * inode. Both directions find the state file through the same manifest path.
 */
#include "rgb/led/durable_replay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/log/log.h"
#include "core/worker_state.h"
#include "support/test_support.h"

namespace zorv::rgb {
namespace {

// `fields` is the record's fields flattened into one string, such as
// "pci_bdf=0000:17:00.0;error=...;", so a test can compare names, values and order at once.
struct Logged {
  std::string message;
  std::string fields;
};

// Captures the LED module's log records while it lives. The log has a single observer slot that
// points at this object, so two instances must not overlap, and the destructor has to clear the
// slot.
class LedLogs {
 public:
  LedLogs() {
    log::set_observer([this](const log::Record& r) {
      // The target must match in full, so records from related targets such as the led_report one
      // are dropped.
      if (r.target != "gpu_zorvane_worker::modules::led") return;
      std::string f;
      for (const auto& field : r.fields) {
        f += field.key + "=";
        // Only strings and unsigned 64-bit numbers are rendered; a field of another type would
        // appear as "key=;".
        if (const auto* s = std::get_if<std::string>(&field.value.v)) f += *s;
        if (const auto* u = std::get_if<std::uint64_t>(&field.value.v)) f += std::to_string(*u);
        f += ";";
      }
      // The text is built before the lock is taken, so the lock covers only the shared vector.
      // all() returns a copy for the same reason: the caller reads it without holding the lock.
      std::lock_guard lock(mutex_);
      logged_.push_back({std::string(r.message), f});
    });
  }
  ~LedLogs() { log::set_observer(nullptr); }
  std::vector<Logged> all() {
    std::lock_guard lock(mutex_);
    return logged_;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> logged_;
};

// Builds a physical GPU with a fixed name. Saved records must hold that name in lower case to
// match it when they have no UUID.
gpu::GpuInventoryEntry gpu_entry(std::uint32_t index, std::string uuid, std::string bus) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = "NVIDIA GeForce RTX 4090";
  e.gpu_uuid = std::move(uuid);
  e.gpu_uuid_kind = "physical";
  e.pci_bus_id = std::move(bus);
  return e;
}

TEST(PersistedLedEffectTest, ReadsAndValidatesEachElement) {
  struct Case {
    const char* json;
    const char* error;  // empty: valid
  };
  // The valid case sits on both inclusive limits, speed 100 and brightness 0, and has an unknown
  // key that must be ignored. Speed 150 fits in a u8 and so reaches the 0 to 100 check, while 300
  // further down already fails in the reader.
  const std::vector<Case> cases = {
      {R"({"gpuUuid":" GPU-AB ","pciBdf":"0000:17:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"static","colors":["FF00aa"],"speed":100,"brightness":0,"direction":"left","extra":1})",
       ""},
      {R"({"pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"LOCATE"})",
       "Locate is transient and cannot be restored"},
      {R"({"pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"wave","speed":150})",
       "LED speed and brightness must be between 0 and 100"},
      {R"({"pciBdf":" ","gpuName":"rtx","vendor":"nvidia","effect":"wave"})",
       "LED identity requires a PCI address, GPU name and vendor"},
      {R"({"pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static","colors":["#ff0000"]})",
       "invalid color: expected 6 hex digits without '#', got #ff0000"},
      {R"({"pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"wave","direction":"up"})",
       "unknown variant `up`, expected `left` or `right`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    auto r = read_persisted_led_effect(*v);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // The input was " GPU-AB ", so the UUID is both trimmed and lowercased; name and vendor are
      // lowercased as well.
      EXPECT_EQ(r->gpu_uuid, "gpu-ab");
      EXPECT_EQ(r->gpu_name, "rtx");
      EXPECT_EQ(r->vendor, "nvidia");
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Out of the u8 range or missing a required key: the reader's own text.
  for (const char* bad : {R"({"pciBdf":"x","gpuName":"r","vendor":"n","effect":"w","speed":300})",
                          R"({"gpuName":"r","vendor":"n","effect":"w"})", R"([1,2])", "7"}) {
    // The literals are all well-formed JSON, so parsing succeeds and the failure is the effect
    // reader's, also for an array and a bare number.
    EXPECT_FALSE(read_persisted_led_effect(*json::parse(bad)).has_value()) << bad;
  }
}

TEST(PersistedLedEffectTest, PciAddressesAreNormalizedToTheSysfsForm) {
  // An eight-digit domain is cut to four digits, a missing one becomes 0000, and hex digits are
  // lowercased. Trailing characters or a missing device part give no address at all, not a partial
  // one.
  EXPECT_EQ(normalize_pci_bdf("00000000:17:00.0"), "0000:17:00.0");
  EXPECT_EQ(normalize_pci_bdf("0000:AB:00.1"), "0000:ab:00.1");
  EXPECT_EQ(normalize_pci_bdf("17:00.0"), "0000:17:00.0");
  EXPECT_FALSE(normalize_pci_bdf("0000:17:00.0x").has_value());
  EXPECT_FALSE(normalize_pci_bdf("").has_value());
  EXPECT_FALSE(normalize_pci_bdf("0000:17").has_value());

  // A MIG instance is identified by its parent card, because the LEDs belong to the board. A blank
  // UUID counts as none, which leaves address, name and vendor to identify the card.
  auto mig = gpu_entry(0, "MIG-1", "00000000:17:00.0");
  mig.gpu_uuid_kind = "mig";
  mig.parent_gpu_uuid = " GPU-PARENT ";
  EXPECT_EQ(led_identity_uuid(mig), "gpu-parent");
  EXPECT_EQ(led_identity_uuid(gpu_entry(0, "GPU-X", "")), "gpu-x");
  EXPECT_EQ(led_identity_uuid(gpu_entry(0, "  ", "")), std::nullopt);
}

class ReplayTest : public ::testing::Test {
 protected:
  // Stores the elements as given, without validation, so a test can plant records that a normal
  // save would refuse. The lock is released on return, before the test calls replay. A failed
  // ASSERT here leaves only this helper; the test itself carries on.
  void write_effects(const std::string& effects_json) {
    std::lock_guard lock(worker_state_lock());
    WorkerLocalState state;
    auto v = json::parse(effects_json);
    ASSERT_TRUE(v.has_value());
    for (const auto& e : v->as_array()) state.led_effects.push_back(e);
    ASSERT_TRUE(save_worker_local_state(worker_state_path(manifest_), state).has_value());
  }

  // Must stay above manifest_, whose initializer uses it; members are initialized in order of
  // declaration.
  test::TempDir dir_;
  std::filesystem::path manifest_ = dir_ / "etc/manifest.json";
  LightingState state_;
  LedLogs logs_;
};

TEST_F(ReplayTest, CardsWithoutControllerAreReportedAndNothingCounts) {
  // An empty root makes the built-in apply path find no i2c bus. Without it the test would look at
  // the sysfs of the machine it runs on.
  test::TempDir no_sysfs;
  test::ScopedEnv root("ZORV_TEST_ROOT", no_sysfs.path().string());
  write_effects(R"([
    {"pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"locate"},
    {"gpuUuid":"GPU-A","pciBdf":"0000:17:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"static","colors":["ff0000"]},
    {"pciBdf":"0000:65:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"off"}
  ])");
  const std::vector<gpu::GpuInventoryEntry> inventory = {gpu_entry(0, "GPU-A", "00000000:17:00.0"),
                                                         gpu_entry(1, "GPU-B", "00000000:65:00.0")};
  // With no callback the built-in path is used. The first record is invalid and the other two
  // match a GPU but cannot be applied, so the call succeeds with a count of 0.
  auto count = replay_durable_led_effects(state_, inventory, manifest_);
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 0u);
  // An effect that failed to apply must not be remembered as the card's last one.
  EXPECT_TRUE(state_.runtime->last_effects.empty());

  const auto logged = logs_.all();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message, "ignoring invalid durable LED state entry");
  // The number in the text is the element's position in the stored array.
  EXPECT_EQ(logged[0].fields,
            "error=LED state entry 0: Locate is transient and cannot be restored;");
  EXPECT_EQ(logged[1].message, "could not replay durable LED effect");
  EXPECT_EQ(logged[1].fields,
            "gpu_uuid=gpu-a;pci_bdf=0000:17:00.0;error=no controllable RGB controller for "
            "0000:17:00.0: no GPU i2c bus found in sysfs;");
  // The record has no UUID, so the gpu_uuid field is left out, although the GPU it matched has
  // one.
  EXPECT_EQ(logged[2].fields,
            "pci_bdf=0000:65:00.0;error=no controllable RGB controller for 0000:65:00.0: no GPU "
            "i2c bus found in sysfs;");
}

TEST_F(ReplayTest, MatchesByUuidOnlyWhenTheRecordHasOneAndCountsWhatWasApplied) {
  // The first record fits GPU-A by address and name, but its UUID is unknown and there is no
  // fallback. The second matches GPU-B by UUID despite a stale address and name. The third has no
  // UUID and matches GPU-A by address, name and vendor; the fourth differs in name and matches
  // nothing.
  write_effects(R"([
    {"gpuUuid":"gpu-gone","pciBdf":"0000:17:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"static"},
    {"gpuUuid":"gpu-b","pciBdf":"0000:99:00.0","gpuName":"other","vendor":"nvidia","effect":"breathing","speed":40},
    {"pciBdf":"0000:17:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"rainbow"},
    {"pciBdf":"0000:17:00.0","gpuName":"other name","vendor":"nvidia","effect":"rainbow"}
  ])");
  const std::vector<gpu::GpuInventoryEntry> inventory = {gpu_entry(0, "GPU-A", "00000000:17:00.0"),
                                                         gpu_entry(1, "GPU-B", "00000000:65:00.0")};
  std::vector<std::string> applied;
  // The callback replaces the hardware and reports success, so the count depends on matching
  // alone.
  auto count = replay_durable_led_effects(
      state_, inventory, manifest_,
      [&](const std::string& bdf, const LedEffectRequest& r) -> std::expected<void, std::string> {
        applied.push_back(bdf + " " + r.effect);
        return {};
      });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
  // GPU-B is addressed at 0000:65:00.0, its place in the inventory, not at the saved 0000:99:00.0.
  EXPECT_EQ(applied, (std::vector<std::string>{"0000:65:00.0 breathing", "0000:17:00.0 rainbow"}));
  // The last effects are keyed by inventory index, so 1 is GPU-B and 0 is GPU-A.
  EXPECT_EQ(state_.runtime->last_effects.at(1).speed, 40);
  EXPECT_EQ(state_.runtime->last_effects.at(0).effect, "rainbow");

  const auto logged = logs_.all();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].fields,
            "gpu_uuid=gpu-gone;pci_bdf=0000:17:00.0;error=saved GPU identity is not present "
            "(uuid=Some(\"gpu-gone\"), pciBdf=0000:17:00.0);");
  EXPECT_EQ(logged[1].fields,
            "pci_bdf=0000:17:00.0;error=saved GPU identity is not present (uuid=None, "
            "pciBdf=0000:17:00.0);");
}

TEST_F(ReplayTest, UnreadableStateFileIsAnErrorAndAMissingOneReplaysNothing) {
  auto none = replay_durable_led_effects(state_, {}, manifest_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  // The state file lies beside the manifest. An unsupported version fails the whole replay, unlike
  // a bad element, which is logged and skipped.
  dir_.write("etc/worker-state.json", R"({"version":2})");
  auto bad = replay_durable_led_effects(state_, {}, manifest_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("unsupported worker state version 2"), std::string::npos)
      << bad.error();
}

class PersistTest : public ReplayTest {
 protected:
  // Reads the file back through the normal reader and prints each element compactly, so
  // comparisons also cover the order of keys.
  std::vector<std::string> stored() {
    auto state = read_worker_local_state(worker_state_path(manifest_));
    EXPECT_TRUE(state.has_value());
    std::vector<std::string> out;
    for (const auto& e : state->led_effects) out.push_back(json::to_compact(e));
    return out;
  }
  std::filesystem::path file() { return worker_state_path(manifest_); }
};

TEST_F(PersistTest, ReplacesTheSameCardInPlaceAndKeepsInvalidElements) {
  write_effects(R"([
    {"effect":"LOCATE","pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia"},
    {"pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"off"},
    {"gpuUuid":"gpu-b","pciBdf":"0000:65:00.0","gpuName":"rtx","vendor":"nvidia","effect":"off"}
  ])");
  // The earlier record has no UUID, so address, name and vendor decide.
  const LedTarget a{0, "0000:17:00.0", "RTX ", "NVIDIA", "GPU-A"};
  // This card matches no stored record, so it is appended at the end, and with no UUID its element
  // has no gpuUuid key.
  const LedTarget c{2, "0000:99:00.0", "rtx", "nvidia", std::nullopt};
  // The request fields are effect, colors, speed, brightness and direction; those left empty
  // produce no key in the stored element.
  const std::vector<std::pair<LedTarget, LedEffectRequest>> items = {
      {a, {"wave", {"FF00aa"}, 10, 20, "left"}}, {c, {"static", {}, {}, {}, {}}}};
  ASSERT_TRUE(persist_durable_led_effects(manifest_, items).has_value());
  // The LOCATE element has the same address, name and vendor as card `a`, yet it stays untouched
  // because it is not a valid record. The second element is replaced where it stands and gains the
  // UUID "gpu-a", so later matches can use it. Name, vendor and color are stored in lower case.
  EXPECT_EQ(
      stored(),
      (std::vector<std::string>{
          R"({"effect":"LOCATE","pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia"})",
          R"({"gpuUuid":"gpu-a","pciBdf":"0000:17:00.0","gpuName":"rtx","vendor":"nvidia","effect":"wave","colors":["ff00aa"],"speed":10,"brightness":20,"direction":"left"})",
          R"({"gpuUuid":"gpu-b","pciBdf":"0000:65:00.0","gpuName":"rtx","vendor":"nvidia","effect":"off"})",
          R"({"pciBdf":"0000:99:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static"})"}));
  EXPECT_TRUE(file_mode_is_0600(file()));
}

TEST_F(PersistTest, UnchangedPrivateFileIsNotRewrittenAndAnOpenOneIs) {
  const LedTarget a{0, "0000:17:00.0", "rtx", "nvidia", "gpu-a"};
  const LedEffectRequest off{"off", {}, {}, {}, {}};
  ASSERT_TRUE(save_durable_led_effect(manifest_, a, off).has_value());
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // The same effect for the same card leaves the content unchanged, and the file already has mode
  // 0600, so there is nothing to write.
  ASSERT_TRUE(save_durable_led_effect(manifest_, a, off).has_value());
  struct stat same {};
  ASSERT_EQ(::stat(file().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);  // an atomic rewrite would give a new inode

  // The content is still the same, but group and others can now read the file. Equal content alone
  // must not skip the save, which has to bring the mode back to 0600.
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  ASSERT_TRUE(save_durable_led_effect(manifest_, a, off).has_value());
  EXPECT_TRUE(file_mode_is_0600(file()));
}

// Both refusals must come before the state file is created, which the last check confirms. Locate
// is recognized whatever its case, and a name of one space counts as missing.
TEST_F(PersistTest, RefusesLocateAndAnonymousCardsWithoutWriting) {
  const LedTarget a{0, "0000:17:00.0", "rtx", "nvidia", "gpu-a"};
  EXPECT_EQ(save_durable_led_effect(manifest_, a, {"Locate", {}, {}, {}, {}}).error(),
            "Locate is transient and cannot be persisted");
  EXPECT_EQ(save_durable_led_effect(manifest_, {0, "0000:17:00.0", " ", "nvidia", {}},
                                    {"off", {}, {}, {}, {}})
                .error(),
            "LED identity requires a PCI address, GPU name and vendor");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace zorv::rgb
