/*
 * Checks the value types that the RGB code shares: error texts, colour parsing, snapshot tags,
 * effect parameter forms, and the tables of controller kinds and known boards. These are calls on
 * plain values that touch no bus. Many expectations compare complete messages, so the wording
 * counts as part of the behaviour.
 */
#include "rgb/color.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "rgb/catalog.h"
#include "rgb/error.h"

namespace zorv::rgb {
namespace {

TEST(RgbErrorTest, DisplayTextsCarryTheirPrefix) {
  // Each factory sets the kind, and to_string puts that kind's prefix before the detail text it
  // was given.
  EXPECT_EQ(RgbError::no_controller("0000:01:00.0: x").to_string(),
            "no controllable RGB controller for 0000:01:00.0: x");
  EXPECT_EQ(RgbError::i2c("t").to_string(), "i2c error: t");
  EXPECT_EQ(RgbError::invalid_color("t").to_string(), "invalid color: t");
  EXPECT_EQ(RgbError::unsupported("t").to_string(), "unsupported: t");
  // The number is kept next to the system's own wording, so 6 stays readable in the message.
  EXPECT_EQ(os_error_text(6), "No such device or address (os error 6)");
}

TEST(RgbColorTest, ParseHexColor) {
  // Digits are taken in pairs and in either case: FF is 255, 00 is 0, aa is 170. Comparing the
  // result directly with a colour also requires that parsing succeeded.
  EXPECT_EQ(parse_hex_color("FF00aa"), (RgbColor{255, 0, 170}));
  EXPECT_EQ(parse_hex_color("000000"), kBlack);
  // The rejected inputs cover a leading '#', five and seven digits, six characters that are not
  // all hex, empty text, and a leading space, which is not trimmed.
  for (const char* bad : {"#ff0000", "ff000", "ff00000", "gg0000", "", " ff0000"}) {
    auto r = parse_hex_color(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, RgbError::Kind::InvalidColor);
    // The input is echoed unchanged, so for empty text the message ends right after "got ".
    EXPECT_EQ(r.error().to_string(),
              std::string("invalid color: expected 6 hex digits without '#', got ") + bad);
  }
}

TEST(RgbColorTest, ParseEffectColors) {
  auto ok = parse_effect_colors(boost::json::parse(R"(["ff0000","00FF00"])").as_array());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<RgbColor>{{255, 0, 0}, {0, 255, 0}}));
  // An empty array is a valid request for no colours, not an error.
  EXPECT_EQ(parse_effect_colors(boost::json::array{}).value(), std::vector<RgbColor>{});
  // One bad element rejects the whole list, even though the colour before it is valid.
  EXPECT_EQ(parse_effect_colors(boost::json::parse(R"(["ff0000", 7])").as_array()).error(),
            "effect colors must be hex strings");
  // A string that is no colour reports the colour parser's full text, prefix included.
  EXPECT_EQ(parse_effect_colors(boost::json::parse(R"(["#ff0000"])").as_array()).error(),
            "invalid color: expected 6 hex digits without '#', got #ff0000");
}

TEST(RgbColorTest, ColorAtRepeatsTheLastThenBlack) {
  const std::vector<RgbColor> two{{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(color_at(two, 0), (RgbColor{1, 2, 3}));
  EXPECT_EQ(color_at(two, 1), (RgbColor{4, 5, 6}));
  // With two colours, index 7 is past the end and yields the last one, index 1.
  EXPECT_EQ(color_at(two, 7), (RgbColor{4, 5, 6}));
  // An empty list has no last colour to repeat, so the fallback is black.
  EXPECT_EQ(color_at({}, 0), kBlack);
}

TEST(RgbSnapshotTest, TagAndCheck) {
  const std::uint8_t payload[] = {1, 2};
  // The tag becomes the first byte, so two payload bytes give a snapshot of three; the check hands
  // back the bytes after it.
  const auto snap = tag_snapshot(0xE0, payload);
  EXPECT_EQ(snap, (RgbSnapshot{0xE0, 1, 2}));
  auto body = check_snapshot_tag(snap, 0xE0);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(body->begin(), body->end()),
            (std::vector<std::uint8_t>{1, 2}));
  const std::string foreign =
      "unsupported: restore called with a snapshot from a different controller";
  // An empty snapshot has no tag byte to read, and it gets the same refusal as a wrong tag.
  EXPECT_EQ(check_snapshot_tag({}, 0xE0).error().to_string(), foreign);
  EXPECT_EQ(check_snapshot_tag(snap, 0xA0).error().to_string(), foreign);
}

TEST(RgbEffectParamsTest, FormNamesAndFields) {
  using namespace effect_params;
  const std::vector<std::pair<RgbEffectParams, std::string_view>> forms = {
      {None{}, "none"},
      {Speed{1}, "speed"},
      {Brightness{2}, "brightness"},
      {Direction{RgbDirection::Left}, "direction"},
      {SpeedBrightness{1, 2}, "speed+brightness"},
      {SpeedDirection{1, RgbDirection::Left}, "speed+direction"},
      {BrightnessDirection{2, RgbDirection::Left}, "brightness+direction"},
      {SpeedBrightnessDirection{1, 2, RgbDirection::Right}, "speed+brightness+direction"},
  };
  for (const auto& [params, name] : forms) {
    EXPECT_EQ(form_name(params), name);
    // The form name doubles as the expected answer: "speed+direction" must yield a speed and a
    // direction but no brightness.
    EXPECT_EQ(speed_of(params).has_value(), name.find("speed") != std::string_view::npos);
    EXPECT_EQ(brightness_of(params).has_value(), name.find("bright") != std::string_view::npos);
    EXPECT_EQ(direction_of(params).has_value(), name.find("direction") != std::string_view::npos);
  }
  // Speed 1 and brightness 2 differ, so swapped fields would show.
  EXPECT_EQ(speed_of(SpeedBrightnessDirection{1, 2, RgbDirection::Right}), 1);
  EXPECT_EQ(brightness_of(SpeedBrightnessDirection{1, 2, RgbDirection::Right}), 2);
  EXPECT_EQ(direction_of(SpeedBrightnessDirection{1, 2, RgbDirection::Right}), RgbDirection::Right);
  EXPECT_EQ(unexpected_form({"rainbow", {}, Speed{3}}).to_string(),
            "unsupported: effect rainbow has unexpected validated parameter form speed");
}

TEST(RgbKindTest, KindTable) {
  EXPECT_EQ(kind_info(RgbControllerKind::EneGpu).id, "asus-ene");
  EXPECT_EQ(kind_info(RgbControllerKind::AuraGpuDirect).name, "ENE/ITE (Aura direct)");
  EXPECT_EQ(kind_info(RgbControllerKind::MsiGpuV2).restore, "off");
  // Both MSI kinds carry tag 0x33, so the tag by itself does not say which of the two took a
  // snapshot.
  EXPECT_EQ(kind_info(RgbControllerKind::MsiGpu).snapshot_tag, 0x33);
  EXPECT_EQ(kind_info(RgbControllerKind::MsiGpuV2).snapshot_tag, 0x33);
  EXPECT_EQ(kind_info(RgbControllerKind::Colorful).snapshot_tag, 0x61);
  EXPECT_EQ(kind_info(RgbControllerKind::EvgaGpuV2).identified_by, IdentifiedBy::VendorPresence);
  EXPECT_EQ(kind_info(RgbControllerKind::GalaxV2).kind_name, "GalaxV2");
}

TEST(RgbBoardCatalogTest, RowsInOrderWithTheirDashes) {
  const auto catalog = rgb_board_catalog();
  // This must be an assertion that ends the test, because the fixed indices below, up to 25, rely
  // on the size.
  ASSERT_EQ(catalog.size(), 26u);
  EXPECT_EQ(catalog[0].subsystem_device, 0x889C);
  EXPECT_EQ(catalog[12].description,
            "ASUS Aura ENE GPU (RTX 30/40/50) \u2014 read-only probe + self-describing config "
            "table");
  EXPECT_EQ(catalog[15].description,
            "MSI GPU at 0x68 \u2014 v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by "
            "generation.");
  EXPECT_EQ(catalog[16].description,
            "Gigabyte GeForce RTX 3090 Vision OC \u2014 exact board row, Fusion 2 at 0x63");
  EXPECT_EQ(catalog[25].kind, RgbControllerKind::Colorful);
  for (const auto& row : catalog) {
    EXPECT_NE(row.subsystem_vendor, 0) << row.description;
    EXPECT_FALSE(row.validated) << row.description;
    // I2C addresses here are 7 bits wide, so 0x7F is the highest that can occur.
    EXPECT_LT(row.address, 0x80) << row.description;
  }
}

}  // namespace
}  // namespace zorv::rgb
