/*
 * Runs the LED jobs end to end on simulated I2C buses: applying an effect to one GPU or a batch,
 * locating a GPU with white light, and clearing that. The fixture wraps the fake host's opener in
 * a recorder, so a job's writes, their order and the adapters it opened can be checked next to its
 * JSON reply. What a job leaves behind is read in two places, the runtime maps in the shared
 * LightingState and the worker state file beside the manifest. Jobs in a test run in sequence on
 * that one state, so later steps depend on what earlier ones remembered.
 */
#include "rgb/led/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "common/json/json.h"
#include "core/worker_state.h"
#include "support/fake_i2c_host.h"

namespace zorv::rgb {
namespace {

using test::FakeI2cHost;

// Four ASUS cards with ENE chips on buses 10..13 (GPU i on card 0000:1i:00.0) and a card whose
// adapter answers nothing (bus 14).
std::string lighting_host() {
  std::string cards, buses;
  for (int i = 0; i < 5; ++i) {
    // The separator goes before each element but the first, since JSON allows no trailing comma.
    if (i) cards += ",", buses += ",";
    cards += fmt::format(
        R"({{"pci":"0000:1{}:00.0","vendor":4318,"device":9860,"subsystem_vendor":4163,"subsystem_device":34972}})",
        i);
    // For i = 4 the chip text is empty, so bus 14 is listed with an empty device array: the
    // adapter opens but no address answers.
    const std::string chip =
        i < 4
            ? R"({"address":"0x67","model":"ene","part":"AUMA0-E6K5-0107","config":{"0x02":8,"0x03":12}})"
            : "";
    buses += fmt::format(R"({{"bus":{},"card":"0000:1{}:00.0","devices":[{}]}})", 10 + i, i, chip);
  }
  return R"({"cards":[)" + cards + R"(],"buses":[)" + buses + "]}";
}

// Every transfer of every bus in one order, as "bus W bytes"; and the adapters opened.
class Recorder {
 public:
  // The returned opener holds a copy of the inner one but only a pointer to this recorder, so the
  // recorder must outlive the opener and the devices it hands out.
  I2cOpener wrap(I2cOpener inner) {
    return [this, inner](std::uint32_t bus) -> RgbResult<std::unique_ptr<I2cDevice>> {
      auto device = inner(bus);
      // A failed open is passed on before the bus is noted, so opened() counts successful opens
      // only.
      if (!device) return device;
      {
        std::lock_guard lock(mutex_);
        opened_.push_back(bus);
      }
      return std::unique_ptr<I2cDevice>(new Device(this, bus, std::move(*device)));
    };
  }
  // Returns a copy made under the lock. Two calls give two separate vectors, so iterators from one
  // must not be compared with those of the other.
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::size_t transfers() {
    std::lock_guard lock(mutex_);
    return transfers_;
  }
  std::size_t opened(std::uint32_t bus) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(opened_, bus));
  }

 private:
  // Notes each transfer before forwarding it, so one that the inner device fails is still counted.
  struct Device final : I2cDevice {
    Device(Recorder* r, std::uint32_t bus, std::unique_ptr<I2cDevice> inner)
        : r(r), bus(bus), inner(std::move(inner)) {}
    RgbResult<void> write(std::uint8_t a, std::span<const std::uint8_t> bytes) override {
      r->note(bus, bytes);
      return inner->write(a, bytes);
    }
    RgbResult<std::vector<std::uint8_t>> read(std::uint8_t a, std::size_t n) override {
      r->note(bus, {});
      return inner->read(a, n);
    }
    RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t a,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::size_t n) override {
      // The bytes sent ahead of a read are left out on purpose of the text log: an empty span
      // raises the transfer count but adds no line, so writes() lists plain writes alone.
      r->note(bus, {});
      return inner->write_then_read(a, bytes, n);
    }
    Recorder* r;
    std::uint32_t bus;
    std::unique_ptr<I2cDevice> inner;
  };
  // Bytes ff 00 00 on bus 10 are stored as "10 W ff 00 00". The one mutex gives transfers on
  // different buses a single order.
  void note(std::uint32_t bus, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    ++transfers_;
    if (bytes.empty()) return;
    std::string w = fmt::format("{} W", bus);
    for (auto b : bytes) w += fmt::format(" {:02x}", b);
    writes_.push_back(std::move(w));
  }
  std::mutex mutex_;
  std::vector<std::string> writes_;
  std::vector<std::uint32_t> opened_;
  std::size_t transfers_ = 0;
};

// The GPU index and the card number are separate so that two indices can share one address:
// card(5, 0, ...) is GPU 5 on 0000:10:00.0, reached through bus 10.
LedTarget card(std::uint32_t index, int card_number, std::string uuid) {
  return {index, fmt::format("0000:1{}:00.0", card_number), "rtx 4090", "nvidia", std::move(uuid)};
}

const LedEffectRequest kRed{"static", {"ff0000"}, {}, {}, {}};

class LedJobTest : public ::testing::Test {
 protected:
  // Reads the file back from disk and not from state_, so a test sees what was really saved.
  std::vector<std::string> durable_records() {
    auto state = read_worker_local_state(worker_state_path(manifest_));
    EXPECT_TRUE(state.has_value());
    std::vector<std::string> out;
    for (const auto& e : state->led_effects) out.push_back(json::to_compact(e));
    return out;
  }
  // Index of the first write on `bus` holding the locate colour, after `from`.
  static std::ptrdiff_t first_white(const std::vector<std::string>& w, std::uint32_t bus) {
    const auto prefix = fmt::format("{} W", bus);
    const auto at = std::ranges::find_if(w, [&](const std::string& s) {
      return s.starts_with(prefix) && s.find("cc cc cc") != std::string::npos;
    });
    // Gives -1 when no such write exists, which callers must rule out before comparing positions.
    return at == w.end() ? -1 : at - w.begin();
  }

  FakeI2cHost host_{lighting_host()};
  Recorder recorder_;
  // Captures a pointer to recorder_ and a copy of the host's opener, so both members above have to
  // be declared, and therefore built, first.
  I2cOpener open_ = recorder_.wrap(host_.opener());
  test::TempDir dir_;
  std::filesystem::path manifest_ = dir_ / "manifest.json";
  LightingState state_;
};

TEST_F(LedJobTest, SingleEffectIsAppliedRememberedAndSaved) {
  auto reply = apply_led_effect_job(card(0, 0, "gpu-a"), kRed, manifest_, state_, open_);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(
      json::to_compact(*reply),
      R"({"ok":true,"gpuIndex":0,"intent":"effect","effect":"static","vendor":"asus-ene","chip":"ENE-6K5xx","applied":true,"durable":true})");
  // The runtime map is keyed by GPU index, while the saved record below identifies the card by
  // UUID and PCI address.
  EXPECT_EQ(state_.runtime->last_effects.at(0), kRed);
  EXPECT_EQ(
      durable_records(),
      (std::vector<std::string>{
          R"({"gpuUuid":"gpu-a","pciBdf":"0000:10:00.0","gpuName":"rtx 4090","vendor":"nvidia","effect":"static","colors":["ff0000"]})"}));
  EXPECT_TRUE(file_mode_is_0600(worker_state_path(manifest_)));

  // A parameter the effect needs, missing: nothing is applied, remembered or saved.
  auto refused = apply_led_effect_job(card(1, 1, "gpu-b"), {"breathing", {"ffffff"}, {}, {}, {}},
                                      manifest_, state_, open_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "unsupported: effect \"breathing\" requires parameter speed");
  // The single record is the one saved for GPU 0 above.
  EXPECT_EQ(durable_records().size(), 1u);
  EXPECT_FALSE(state_.runtime->last_effects.contains(1));
  // The controller is probed to learn what it supports; the refused colour never reaches it.
  const auto carries = [&](std::string_view bus, std::string_view colour) {
    return std::ranges::any_of(recorder_.writes(), [&](const std::string& w) {
      return w.starts_with(bus) && w.find(colour) != std::string::npos;
    });
  };
  EXPECT_TRUE(carries("10 W", "ff 00 00"));
  EXPECT_FALSE(carries("11 W", "ff ff ff"));

  auto absent = apply_led_effect_job(card(4, 4, "gpu-e"), kRed, manifest_, state_, open_);
  EXPECT_EQ(absent.error().to_string(),
            "capability unavailable: 0000:14:00.0: i2c bus present but no known RGB controller "
            "answered");
}

TEST_F(LedJobTest, UnsavableEffectStaysOnTheCardAndSaysSo) {
  // A state file with a version the reader does not support makes the save fail. The card has
  // changed by then, so the job still succeeds and reports the failure through durable and
  // persistenceError.
  dir_.write("worker-state.json", R"({"version":9})");
  auto reply = apply_led_effect_job(card(0, 0, "gpu-a"), kRed, manifest_, state_, open_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("applied"), true);
  EXPECT_EQ(reply->at("durable"), false);
  EXPECT_NE(
      json::to_compact(reply->at("persistenceError")).find("unsupported worker state version"),
      std::string::npos);
  EXPECT_EQ(state_.runtime->last_effects.at(0), kRed);
}

TEST_F(LedJobTest, BatchDrivesEachCardOnceAndReportsEveryIndex) {
  // Located without a restore effect, so GPU 1 is busy when the batch reaches it.
  ASSERT_TRUE(start_led_locate(card(1, 1, "gpu-b"), std::nullopt, manifest_, state_, open_));
  // Written after the locate, so that the batch is the first job to meet the planted element when
  // it saves.
  dir_.write("worker-state.json",
             R"({"version":1,"ledEffects":[{"pciBdf":"planted","effect":"locate"}]})");
  // Taken after the locate, so the difference below covers the batch alone.
  const auto opened_before = recorder_.opened(10);
  // GPUs 0 and 5 are MIG instances of card 0; GPU 1 is located; card 4 has no controller.
  const std::vector<LedTarget> targets = {card(0, 0, "gpu-a"), card(5, 0, "gpu-a"),
                                          card(1, 1, "gpu-b"), card(2, 2, "gpu-c"),
                                          card(4, 4, "gpu-e")};
  const auto reply = run_led_session(targets, kRed, manifest_, state_, open_);
  EXPECT_EQ(
      json::to_compact(reply),
      R"({"ok":true,"intent":"effect_batch","effect":"static","results":[)"
      R"({"gpuIndex":0,"ok":true,"applied":true,"durable":true},)"
      R"({"gpuIndex":5,"ok":true,"applied":true,"durable":true},)"
      R"({"gpuIndex":1,"ok":false,"error":"GPU 1 is being located; clear locate before applying an effect","applied":false,"durable":false},)"
      R"({"gpuIndex":2,"ok":true,"applied":true,"durable":true},)"
      R"({"gpuIndex":4,"ok":false,"error":"capability unavailable: 0000:14:00.0: i2c bus present but no known RGB controller answered","applied":false,"durable":false}],)"
      R"("durable":true})");
  // Indices 0 and 5 both resolve to 0000:10:00.0 and share one open, yet each gets its own result
  // and its own remembered effect.
  EXPECT_EQ(recorder_.opened(10) - opened_before, 1u);  // one probe for the two MIG indices
  EXPECT_TRUE(state_.runtime->last_effects.contains(5));
  EXPECT_FALSE(state_.runtime->last_effects.contains(1));
  // The planted invalid element stays first and untouched; one record per card.
  const auto records = durable_records();
  // The planted element plus cards 0 and 2. Indices 0 and 5 share a record, and the refused GPUs 1
  // and 4 add none.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], R"({"pciBdf":"planted","effect":"locate"})");
  EXPECT_NE(records[1].find("0000:10:00.0"), std::string::npos);
  EXPECT_NE(records[2].find("0000:12:00.0"), std::string::npos);

  // A batch where nothing could be prepared saves nothing and still reports durable true.
  const std::vector<LedTarget> none = {card(4, 4, "gpu-e")};
  const auto failed = run_led_session(none, kRed, manifest_, state_, open_);
  EXPECT_EQ(failed.at("durable"), true);
  EXPECT_EQ(durable_records().size(), 3u);
}

TEST_F(LedJobTest, LocatingAnotherGpuEndsTheFirstBeforeLightingWhite) {
  const auto red = kRed;
  auto first = start_led_locate(card(3, 3, "gpu-d"), red, manifest_, state_, open_);
  ASSERT_TRUE(first) << first.error().to_string();
  // The zone count is copied from the reply itself, so this comparison fixes the other fields and
  // their order but not that number.
  EXPECT_EQ(
      json::to_compact(*first),
      R"({"ok":true,"gpuIndex":3,"intent":"locate","vendor":"asus-ene","chip":"ENE-6K5xx","zones":)" +
          std::to_string(first->at("zones").as_uint64()) +
          R"(,"restoreCapability":"exact","restorePresetKnown":true,"color":"cccccc","brightness":80,"animation":"static"})");
  // The restore effect was saved before the card changed.
  EXPECT_EQ(durable_records().size(), 1u);
  // The write log only grows, so its present length marks where the second locate's writes begin.
  const auto before = recorder_.writes().size();
  ASSERT_TRUE(start_led_locate(card(2, 2, "gpu-c"), std::nullopt, manifest_, state_, open_));
  const auto writes = recorder_.writes();
  const std::vector<std::string> later(writes.begin() + static_cast<std::ptrdiff_t>(before),
                                       writes.end());
  // Bus 13 belongs to GPU 3. Its restore effect is red, so a write there containing ff shows the
  // first locate being ended.
  const auto restored = std::ranges::find_if(later, [](const std::string& w) {
    return w.starts_with("13 W") && w.find("ff") != std::string::npos;
  });
  ASSERT_NE(restored, later.end());
  const auto white = first_white(later, 12);
  ASSERT_GE(white, 0);
  // Both positions count from the start of later. Restoring first means that two cards are not lit
  // as located at once.
  EXPECT_LT(restored - later.begin(), white);
  EXPECT_EQ(state_.runtime->locates.size(), 1u);
  EXPECT_TRUE(state_.runtime->locates.contains(2));

  // Clear of a GPU without locate touches no hardware.
  const auto transfers = recorder_.transfers();
  auto note = clear_led_locate_job(state_, 7);
  EXPECT_EQ(json::to_compact(*note),
            R"({"ok":true,"gpuIndex":7,"intent":"clear","note":"no active locate"})");
  EXPECT_EQ(recorder_.transfers(), transfers);
  auto cleared = clear_led_locate_job(state_, 2);
  EXPECT_EQ(json::to_compact(*cleared), R"({"ok":true,"gpuIndex":2,"intent":"clear"})");
  EXPECT_TRUE(state_.runtime->locates.empty());
}

TEST_F(LedJobTest, RelocateKeepsTheSnapshotAndTheLastEffectBecomesTheRestore) {
  ASSERT_TRUE(apply_led_effect_job(card(0, 0, "gpu-a"), kRed, manifest_, state_, open_));
  auto located = start_led_locate(card(0, 0, "gpu-a"), std::nullopt, manifest_, state_, open_);
  ASSERT_TRUE(located);
  // No restore effect was passed; the red applied just before fills that place.
  EXPECT_EQ(located->at("restorePresetKnown"), true);
  // A copy, so the comparison after the second locate is against the old value and not the map
  // entry itself.
  const auto snapshot = state_.runtime->locates.at(0).snapshot;
  const LedEffectRequest green{"static", {"00ff00"}, {}, {}, {}};
  auto again = start_led_locate(card(0, 0, "gpu-a"), green, manifest_, state_, open_);
  ASSERT_TRUE(again);
  // By now the card shows the locate colour, so a fresh snapshot would lose the state from before
  // the first locate. Only the restore effect is replaced.
  EXPECT_EQ(state_.runtime->locates.at(0).snapshot, snapshot);
  EXPECT_EQ(state_.runtime->locates.at(0).restore_effect, green);
  EXPECT_NE(durable_records()[0].find("00ff00"), std::string::npos);
  // An effect on a located GPU is refused, and so is one on its MIG sibling.
  EXPECT_EQ(
      apply_led_effect_job(card(6, 0, "gpu-a"), kRed, manifest_, state_, open_).error().to_string(),
      "GPU 6 is being located; clear locate before applying an effect");
  ASSERT_TRUE(clear_led_locate_job(state_, 0));
  EXPECT_EQ(state_.runtime->last_effects.at(0), kRed);  // a clear leaves it
}

}  // namespace
}  // namespace zorv::rgb
