/*
 * Drives the RGB controllers through fixed scripts against simulated i2c chips and renders the
 * result as lines of text. Each table row ties a script name to JSON describing the chips and to a
 * function that opens a device from its environment, runs one controller and notes what came back.
 * Outcomes are noted as text, so a refused call becomes a line and the script goes on.
 * merge_script_output weaves those notes into the recorded transfers, while golden_lines cuts a
 * text into comparable lines. TransferCounter wraps a device so that its transfers are tallied in
 * a shared counter.
 */
#include "golden_scripts.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "rgb/controllers/colorful.h"
#include "rgb/controllers/ene.h"
#include "rgb/controllers/evga.h"
#include "rgb/controllers/galax.h"
#include "rgb/controllers/gigabyte.h"
#include "rgb/controllers/msi.h"
#include "rgb/controllers/pny.h"
#include "rgb/discover/probe.h"

namespace zorv::fakes::i2c {

namespace {

using rgb::RgbColor;
using rgb::RgbDirection;
using rgb::RgbEffectRequest;
namespace ep = rgb::effect_params;

// The error text goes into the note, so a refusal becomes part of the script's expected output
// instead of stopping it.
std::string outcome(const rgb::RgbResult<void>& r) {
  return r ? std::string("ok") : "error: " + r.error().to_string();
}

// Bytes are printed in order as two hex digits: {0xE0, 1} gives "snapshot e0 01". A failed
// snapshot yields its error text in the same place.
std::string snapshot_text(const rgb::RgbResult<rgb::RgbSnapshot>& s) {
  if (!s) return "error: " + s.error().to_string();
  std::string out = "snapshot";
  for (auto b : *s) out += fmt::format(" {:02x}", b);
  return out;
}

// Runs an effect and notes its outcome under a label.
void effect(ScriptEnv& env, rgb::RgbController& c, RgbEffectRequest request) {
  const std::string label = request.effect;
  env.note(label + ": " + outcome(c.apply_effect(request)));
}

// The ENE chip of an ASUS ROG STRIX RTX 4090 (part 0107: LED count from configuration byte 3).
constexpr std::string_view kEne4090 =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107",
         "config": {"0x02": 8, "0x03": 12}}])";
// Configuration bytes 0x02 and 0x03 differ (8 and 12), so the zones figure in the probe's note
// tells which of them a layout took its LED count from.
constexpr std::string_view kEne0101 =
    R"([{"address": "0x67", "model": "ene", "part": "AUDA0-E6K5-0101",
         "config": {"0x02": 8, "0x03": 12}}])";
// Differs from kEne4090 in the part number alone, so any difference in the output comes from how
// that part is looked up.
constexpr std::string_view kEneUnknownPart =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-9999",
         "config": {"0x02": 8, "0x03": 12}}])";
// The colour registers match four_led_layout(): at three bytes per LED, four LEDs span
// 0x8100..0x810b and 0x8160..0x816b, so 0x8109 starts the fourth direct colour and 0x816b ends the
// effect block. Plain JSON numbers are decimal: 17, 34 and 51 print as 11 22 33 in a snapshot.
constexpr std::string_view kEneFourLeds =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107", "config": {"0x03": 4},
         "registers": {"0x8020": 0, "0x8021": 4, "0x8022": 2, "0x8023": 1,
                       "0x8100": 17, "0x8101": 34, "0x8102": 51, "0x8109": 255,
                       "0x8160": 1, "0x8161": 2, "0x8162": 3, "0x816b": 128}}])";
// Signature register 0xa5 would normally answer 0x05, its offset from 0xa0; answering 0x06 breaks
// the run at that one register.
constexpr std::string_view kEneBadSignature =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107",
         "config": {"0x03": 4}, "signature": {"0xa5": "0x06"}}])";
constexpr std::string_view kAura =
    R"([{"address": "0x29", "model": "aura", "registers": {"0x04": 16, "0x05": 32, "0x06": 48,
                                                          "0x07": 2}}])";
// The runs 0x30..0x32, 0x27..0x29 and 0x2a..0x2c hold 1 to 9, so a colour byte read from the wrong
// register or in the wrong order shows up in the snapshot line.
constexpr std::string_view kMsiV1 =
    R"([{"address": "0x68", "model": "msi", "generation": 1,
         "registers": {"0x22": 19, "0x36": 100, "0x38": 2, "0x30": 1, "0x31": 2, "0x32": 3,
                       "0x27": 4, "0x28": 5, "0x29": 6, "0x2a": 7, "0x2b": 8, "0x2c": 9}}])";
constexpr std::string_view kMsiV2 = R"([{"address": "0x68", "model": "msi", "generation": 2}])";

// The bases and the LED count have to agree with the registers in kEneFourLeds; otherwise a
// snapshot would read registers the scenario did not fill.
rgb::EneLayout four_led_layout() { return {"AUMA0-E6K5-0107", 4, 0x8100, 0x8160}; }

// Probes an ASUS RTX 4090's adapter and notes what was found.
std::optional<rgb::RgbProbeResult> probe_asus_4090(ScriptEnv& env) {
  // The ids stay the same for every scenario that probes, so differences between those scripts
  // come from the chip's answers and not from the catalogue lookup.
  const rgb::PciIds ids{0x1043, 0x889C, 0x10DE, 0x2684};
  auto r = rgb::probe_rgb_controller(env.open(), true, rgb::catalog_probe_set(ids));
  if (!r) {
    env.note("no controller answered");
    return std::nullopt;
  }
  // The reference form of dynamic_cast throws std::bad_cast for any other controller type, so this
  // helper suits only scenarios whose chip is found as an ENE one.
  const auto& layout = dynamic_cast<rgb::EneController&>(*r->controller).layout();
  env.note(fmt::format("{} {} zones={} direct=0x{:04x} effect=0x{:04x} {} {}",
                       r->controller->name(), layout.part_number, layout.zones, layout.direct_base,
                       layout.effect_base, rgb::matched_by_name(r->matched_by),
                       rgb::identified_by_name(r->identified_by)));
  // *r is an lvalue: without the move, the return would try to copy the result along with the
  // controller it holds. It comes last because the note above still reads from r.
  return std::move(*r);
}

// The result is discarded, which destroys the controller at once; the script consists of the
// probe's transfers and its note.
void ene_probe(ScriptEnv& env) { probe_asus_4090(env); }

// The probe, then one colour, which shows where the layout puts the direct colours.
void ene_probe_and_color(ScriptEnv& env) {
  auto r = probe_asus_4090(env);
  if (r) env.note("set_color: " + outcome(r->controller->set_color({0x0A, 0x0B, 0x0C})));
}

// Notes whether anything answered and does not cast to EneController, so it gives a line for
// whatever kind of controller is found.
void ene_signature_rejected(ScriptEnv& env) {
  const rgb::PciIds ids{0x1043, 0x889C, 0x10DE, 0x2684};
  auto r = rgb::probe_rgb_controller(env.open(), true, rgb::catalog_probe_set(ids));
  env.note(r ? "found " + std::string(r->controller->name()) : "no controller answered");
}

// Builds the controller directly from a known layout, which keeps probe traffic out of the script.
// Both colours go through the same object, so the second shows what is sent once the first has set
// things up.
void ene_set_color(ScriptEnv& env) {
  rgb::EneController ene(env.open(), 0x67, four_led_layout());
  env.note("set_color: " + outcome(ene.set_color({0xFF, 0x80, 0x00})));
  env.note("set_color: " + outcome(ene.set_color({0x01, 0x02, 0x03})));
}

void ene_snapshot_restore(ScriptEnv& env) {
  rgb::EneController ene(env.open(), 0x67, four_led_layout());
  // Taken before the first colour, because this is the state that restore later puts back.
  auto snap = ene.snapshot();
  env.note(snapshot_text(snap));
  env.note("set_color: " + outcome(ene.set_color({0x00, 0xFF, 0x00})));
  env.note("restore: " + outcome(ene.restore(*snap)));
  // The restored direct-mode byte was 0: the next colour switches direct mode on again.
  env.note("set_color: " + outcome(ene.set_color({0x00, 0x00, 0xFF})));
}

void ene_restore_refused(ScriptEnv& env) {
  rgb::EneController ene(env.open(), 0x67, four_led_layout());
  // The labels count the bytes after the leading 0xE0: four bytes here make "3 bytes", and the 27
  // below make "26 bytes".
  const std::vector<std::uint8_t> short_one{0xE0, 1, 0, 0};
  env.note("restore 3 bytes: " + outcome(ene.restore(short_one)));
  std::vector<std::uint8_t> incomplete(27, 0);
  incomplete[0] = 0xE0;
  env.note("restore 26 bytes: " + outcome(ene.restore(incomplete)));
  // With no bytes at all there is not even a leading byte to check.
  env.note("restore empty: " + outcome(ene.restore({})));
  // Starts with 0xA0, the leading byte that the Aura script uses, to show how a snapshot from
  // another controller is answered.
  const std::vector<std::uint8_t> foreign{0xA0, 1, 2, 3, 4};
  env.note("restore Aura snapshot: " + outcome(ene.restore(foreign)));
}

void ene_effects(ScriptEnv& env) {
  // Uses its own layout instead of four_led_layout(). Two LEDs at three bytes each take
  // 0x8000..0x8005, clear of the effect colours at 0x8010.
  rgb::EneController ene(env.open(), 0x67, {"", 2, 0x8000, 0x8010});
  const RgbColor red{0xFF, 0, 0};
  const RgbColor teal{0x00, 0x80, 0x80};
  effect(env, ene, {"off", {}, ep::None{}});
  effect(env, ene, {"static", {red}, ep::None{}});
  effect(env, ene, {"breathing", {teal}, ep::Speed{50}});
  effect(env, ene, {"flashing", {red}, ep::Speed{100}});
  effect(env, ene, {"spectrum-cycle", {}, ep::Speed{0}});
  effect(env, ene, {"rainbow", {}, ep::SpeedDirection{30, RgbDirection::Right}});
  effect(env, ene, {"chase-fade", {teal}, ep::SpeedDirection{70, RgbDirection::Left}});
  // The other speeds in this script lie between 0 and 100; 200 shows what happens to one beyond
  // that span.
  effect(env, ene, {"chase", {red, teal}, ep::SpeedDirection{200, RgbDirection::Right}});
  effect(env, ene, {"random-flicker", {}, ep::Speed{20}});
  effect(env, ene, {"direct", {teal}, ep::None{}});
  effect(env, ene, {"direct", {red}, ep::None{}});
  // Repeats the earlier static request with a Speed in place of None, so the two notes show
  // whether the parameter kind matters.
  effect(env, ene, {"static", {red}, ep::Speed{50}});
  effect(env, ene, {"wave", {}, ep::None{}});
}

void aura(ScriptEnv& env) {
  rgb::AuraDirectController aura(env.open(), 0x29);
  auto snap = aura.snapshot();
  env.note(snapshot_text(snap));
  env.note("set_color: " + outcome(aura.set_color({0xFF, 0x80, 0x40})));
  const RgbColor blue{0, 0, 0xFF};
  effect(env, aura, {"off", {}, ep::None{}});
  effect(env, aura, {"direct", {blue}, ep::None{}});
  effect(env, aura, {"static", {}, ep::None{}});
  effect(env, aura, {"breathing", {blue}, ep::None{}});
  effect(env, aura, {"flashing", {blue}, ep::None{}});
  effect(env, aura, {"spectrum-cycle", {blue}, ep::None{}});
  // The same breathing request as above except for its Speed parameter.
  effect(env, aura, {"breathing", {blue}, ep::Speed{10}});
  effect(env, aura, {"rainbow", {}, ep::None{}});
  env.note("restore: " + outcome(aura.restore(*snap)));
  const std::vector<std::uint8_t> short_one{0xA0, 1, 2, 3};
  env.note("restore short: " + outcome(aura.restore(short_one)));
  // The counterpart of the foreign snapshot in ene_restore_refused: five bytes again, but led by
  // the ENE value 0xE0.
  const std::vector<std::uint8_t> foreign{0xE0, 1, 2, 3, 4};
  env.note("restore ENE snapshot: " + outcome(aura.restore(foreign)));
}

void msi_v1(ScriptEnv& env) {
  // The false here goes with generation 1 in kMsiV1, as the true in msi_v2 goes with generation 2;
  // each pair must change together. Pauses go through env.sleep, which leaves it to the
  // environment how they pass.
  rgb::MsiController msi(env.open(), 0x68, false, env.sleep);
  auto snap = msi.snapshot();
  env.note(snapshot_text(snap));
  env.note("set_color: " + outcome(msi.set_color({0x10, 0x20, 0x30})));
  const RgbColor red{0xFF, 0, 0};
  const RgbColor green{0, 0xFF, 0};
  // Brightness 150 lies above the 100 that is the highest value elsewhere in this script.
  effect(env, msi, {"static", {red, green}, ep::Brightness{150}});
  effect(env, msi, {"wave", {red}, ep::SpeedBrightness{10, 40}});
  effect(env, msi, {"rainbow", {red}, ep::SpeedBrightness{50, 100}});
  effect(env, msi, {"rhythm", {}, ep::SpeedBrightness{74, 0}});
  effect(env, msi, {"off", {}, ep::None{}});
  effect(env, msi, {"breathing", {red}, ep::Speed{10}});
  effect(env, msi, {"sparkle", {red}, ep::Brightness{10}});
  env.note("restore: " + outcome(msi.restore(*snap)));
  // The same two bytes that msi_v2 hands to its own controller, given here to the other
  // generation.
  const std::vector<std::uint8_t> second_generation{0x33, 0x00};
  env.note("restore v2 snapshot: " + outcome(msi.restore(second_generation)));
}

void msi_v2(ScriptEnv& env) {
  rgb::MsiController msi(env.open(), 0x68, true, env.sleep);
  env.note(snapshot_text(msi.snapshot()));
  env.note("set_color: " + outcome(msi.set_color({0x10, 0x20, 0x30})));
  const RgbColor red{0xFF, 0, 0};
  const RgbColor green{0, 0xFF, 0};
  const RgbColor blue{0, 0, 0xFF};
  effect(env, msi,
         {"wave", {red, green, blue}, ep::SpeedBrightnessDirection{80, 50, RgbDirection::Left}});
  effect(env, msi, {"rainbow-wave", {}, ep::SpeedBrightnessDirection{0, 0, RgbDirection::Right}});
  effect(env, msi, {"color-cycle", {red, green}, ep::SpeedBrightness{25, 100}});
  effect(env, msi, {"magic", {}, ep::SpeedBrightness{75, 10}});
  effect(env, msi, {"breathing", {red}, ep::SpeedBrightness{50, 50}});
  effect(env, msi, {"static", {green}, ep::Brightness{100}});
  effect(env, msi, {"off", {}, ep::None{}});
  effect(env, msi, {"rhythm", {red}, ep::SpeedBrightness{50, 50}});
  effect(env, msi, {"wave", {red}, ep::Speed{50}});
  // Restores fixed bytes rather than the snapshot noted at the start, so this step does not depend
  // on that read.
  env.note("restore: " + outcome(msi.restore(std::vector<std::uint8_t>{0x33, 0x00})));
}

constexpr std::string_view kFusion2 = R"([{"address": "0x63", "model": "fusion2"}])";
constexpr std::string_view kEvgaTuring =
    R"([{"address": "0x49", "model": "evga-turing",
         "registers": {"0x19": 1, "0x60": 34, "0x6c": 200, "0x6f": 100, "0x74": 226,
                       "0x75": 4}}])";
constexpr std::string_view kPnyLovelace = R"([{"address": "0x60", "model": "pny-lovelace"}])";
constexpr std::string_view kGalaxV2 =
    R"([{"address": "0x51", "model": "galax-v2",
         "registers": {"0x02": 17, "0x03": 34, "0x04": 51, "0x21": 4, "0x22": 5, "0x27": 1,
                       "0x2d": 2, "0x30": 22}}])";
constexpr std::string_view kColorful = R"([{"address": "0x61", "model": "colorful"}])";

// The simulated chip takes packets and cannot be read back, so there is no snapshot step and
// restore gets a hand-written byte. The PNY and Colorful scripts do the same.
void gigabyte_fusion2(ScriptEnv& env) {
  rgb::Fusion2Controller fusion(env.open(), 0x63);
  env.note("set_color: " + outcome(fusion.set_color({0x00, 0x80, 0x80})));
  const RgbColor red{0xFF, 0, 0};
  const RgbColor blue{0, 0, 0xFF};
  effect(env, fusion, {"static", {red}, ep::Brightness{100}});
  effect(env, fusion, {"color-shift", {red, blue, red}, ep::SpeedBrightness{100, 0}});
  effect(env, fusion, {"static", {red}, ep::SpeedBrightness{100, 0}});
  env.note("restore: " + outcome(fusion.restore(std::vector<std::uint8_t>{0x72})));
}

// While locked, the simulated chip acknowledges writes and drops them, so an "ok" note does not
// prove that a write was stored. The unlock run has to appear among the transfers ahead of the
// writes it is meant to enable.
void evga_turing(ScriptEnv& env) {
  rgb::EvgaTuringController evga(env.open(), 0x49);
  auto snap = evga.snapshot();
  env.note(snapshot_text(snap));
  // The six channel values are all different, so each byte in the transfers can be traced to its
  // colour and channel.
  const RgbColor a{1, 2, 3};
  const RgbColor b{4, 5, 6};
  effect(env, evga, {"flashing", {a, b}, ep::SpeedBrightness{100, 40}});
  env.note("restore: " + outcome(evga.restore(*snap)));
}

void pny_lovelace(ScriptEnv& env) {
  rgb::PnyLovelaceController pny(env.open(), 0x60);
  env.note("set_color: " + outcome(pny.set_color({1, 2, 3})));
  const RgbColor red{0xFF, 0, 0};
  effect(env, pny, {"flashing", {red}, ep::SpeedBrightness{0, 100}});
  effect(env, pny, {"breathing", {red}, ep::Speed{0}});
  env.note("restore: " + outcome(pny.restore(std::vector<std::uint8_t>{0x60})));
}

void galax_v2(ScriptEnv& env) {
  rgb::GalaxV2Controller galax(env.open(), 0x51);
  auto snap = galax.snapshot();
  env.note(snapshot_text(snap));
  effect(env, galax, {"static", {{1, 2, 3}}, ep::SpeedBrightness{100, 0}});
  effect(env, galax, {"external-sync", {}, ep::None{}});
  env.note("restore: " + outcome(galax.restore(*snap)));
}

void colorful(ScriptEnv& env) {
  rgb::ColorfulController colorful(env.open(), 0x61);
  env.note("set_color: " + outcome(colorful.set_color({0xFF, 0, 0})));
  // Direct and static get the same colour, so any difference between their transfers comes from
  // the effect.
  effect(env, colorful, {"direct", {{0, 0x80, 0}}, ep::None{}});
  effect(env, colorful, {"static", {{0, 0x80, 0}}, ep::None{}});
  env.note("restore: " + outcome(colorful.restore(std::vector<std::uint8_t>{0x23, 1})));
}

// A row holds the name, the chips and the function. The device address in the JSON must equal the
// one its function passes to the controller, such as 0x63 for Fusion2. Keep the array size equal
// to the number of rows: too small fails to compile, too large leaves value-initialised entries at
// the end.
constexpr std::array<GoldenScript, 16> kGoldenScripts{{
    {"ene-probe", kEne4090, &ene_probe},
    {"ene-probe-0101", kEne0101, &ene_probe_and_color},
    {"ene-probe-unknown-part", kEneUnknownPart, &ene_probe_and_color},
    {"ene-signature-rejected", kEneBadSignature, &ene_signature_rejected},
    {"ene-set-color", kEneFourLeds, &ene_set_color},
    {"ene-snapshot-restore", kEneFourLeds, &ene_snapshot_restore},
    {"ene-restore-refused", kEneFourLeds, &ene_restore_refused},
    {"ene-effects", kEneFourLeds, &ene_effects},
    {"aura", kAura, &aura},
    {"msi-v1", kMsiV1, &msi_v1},
    {"msi-v2", kMsiV2, &msi_v2},
    {"gigabyte-fusion2", kFusion2, &gigabyte_fusion2},
    {"evga-turing", kEvgaTuring, &evga_turing},
    {"pny-lovelace", kPnyLovelace, &pny_lovelace},
    {"galax-v2", kGalaxV2, &galax_v2},
    {"colorful", kColorful, &colorful},
}};

// Passes every call on unchanged and returns the inner device's result. The count goes up before
// the call, so failed transfers are included.
class CountingDevice final : public rgb::I2cDevice {
 public:
  CountingDevice(std::unique_ptr<rgb::I2cDevice> inner, std::shared_ptr<std::uint64_t> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    ++*count_;
    return inner_->write(address, bytes);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address,
                                                 std::size_t length) override {
    ++*count_;
    return inner_->read(address, length);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> write_then_read(std::uint8_t address,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t length) override {
    // A combined write and read counts as one transfer, not two.
    ++*count_;
    return inner_->write_then_read(address, bytes, length);
  }

 private:
  std::unique_ptr<rgb::I2cDevice> inner_;
  // Shared with the counter that made the wrapper, so the total can still be read after the device
  // is destroyed.
  std::shared_ptr<std::uint64_t> count_;
};

}  // namespace

std::span<const GoldenScript> golden_scripts() { return kGoldenScripts; }

// Matches the whole name exactly and returns null when there is none. The pointer refers to the
// static table, so the caller must not free it.
const GoldenScript* find_golden_script(std::string_view name) {
  for (const auto& s : kGoldenScripts) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Takes ownership of the device. Devices wrapped by the same counter add to one total.
std::unique_ptr<rgb::I2cDevice> TransferCounter::wrap(std::unique_ptr<rgb::I2cDevice> device) {
  return std::make_unique<CountingDevice>(std::move(device), count_);
}

// A note's `after` is the number of transfers that precede it: with three transfers, a note at 2
// lands between the second and the third. Notes must come in ascending order of `after`, since one
// with a larger value holds back those behind it.
std::vector<std::string> merge_script_output(const std::vector<TransferRecord>& transfers,
                                             const std::vector<ScriptNote>& notes) {
  std::vector<std::string> out;
  std::size_t next_note = 0;
  // Runs one step past the last transfer so that notes made after it are written too.
  for (std::size_t i = 0; i <= transfers.size(); ++i) {
    while (next_note < notes.size() && notes[next_note].after <= i) {
      out.push_back("= " + notes[next_note++].text);
    }
    if (i < transfers.size()) out.push_back(compact(transfers[i]));
  }
  // Picks up notes whose `after` exceeds the number of transfers, so that none is lost.
  for (; next_note < notes.size(); ++next_note) out.push_back("= " + notes[next_note].text);
  return out;
}

// Drops blank lines and lines starting with '#', and trims trailing spaces and carriage returns:
// "a \r\n\n# x\nb" gives "a" and "b". Leading spaces stay, so an indented '#' line is kept.
std::vector<std::string> golden_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size, where find and substr are still valid and give an empty line. After
  // the last line, end is the size and start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty() && !line.starts_with('#')) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace zorv::fakes::i2c
