/*
 * Checks the stages that turn an operator's LED request into settings for a card. An inventory
 * entry becomes a target with a normalized PCI address, a JSON payload becomes an effect request,
 * and the request is held against effect descriptors to give colours and typed parameters.
 * Refusals are compared by their full text, so rewording a message breaks these tests.
 */
#include "rgb/led/led_target.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zorv::rgb {
namespace {

// The padding and capitals in these values make trimming and lower-casing visible in a target
// built from the entry.
gpu::GpuInventoryEntry inventory_entry(std::uint32_t index, std::optional<std::string> bus) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = "  NVIDIA GeForce RTX 4090 ";
  e.vendor = "NVIDIA";
  e.gpu_uuid = "GPU-AAAA";
  e.gpu_uuid_kind = "physical";
  e.pci_bus_id = std::move(bus);
  return e;
}

TEST(LedTargetTest, MigInstanceIsAddressedAsItsPhysicalCard) {
  // The UUID is taken from the parent, trimmed and lower-cased, so instances of one card share an
  // identity. The bus id's eight-digit domain shrinks to four: 00000000:17:00.0 becomes
  // 0000:17:00.0.
  auto mig = inventory_entry(3, "00000000:17:00.0");
  mig.gpu_uuid = "MIG-1234";
  mig.gpu_uuid_kind = "mig";
  mig.parent_gpu_uuid = " GPU-PARENT-ABC ";
  const auto target = build_led_target(mig);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target,
            (LedTarget{3, "0000:17:00.0", "nvidia geforce rtx 4090", "nvidia", "gpu-parent-abc"}));
  // A blank parent counts as absent; the instance's own MIG-1234 is not used in its place.
  mig.parent_gpu_uuid = "  ";
  EXPECT_EQ(build_led_target(mig)->gpu_uuid, std::nullopt);
}

TEST(LedTargetTest, ResolvesIndicesAgainstTheInventory) {
  // Entries 0 and 4 spell one address in two ways, which gives the reverse lookup a duplicate to
  // settle. A missing bus id (1) and an unparsable one (2) share an error, unlike the unknown
  // index 7.
  const std::vector inventory = {inventory_entry(0, "00000000:01:00.0"),
                                 inventory_entry(1, std::nullopt), inventory_entry(2, "zz"),
                                 inventory_entry(4, "0000:01:00.0")};
  EXPECT_EQ(led_target_in(inventory, 0)->pci_bdf, "0000:01:00.0");
  EXPECT_EQ(led_target_in(inventory, 7).error().to_string(), "bad payload: unknown GPU index 7");
  EXPECT_EQ(led_target_in(inventory, 1).error().to_string(), "GPU 1 has no usable PCI bus id");
  EXPECT_EQ(led_target_in(inventory, 2).error().to_string(), "GPU 2 has no usable PCI bus id");
  // The first entry with the address wins.
  EXPECT_EQ(led_gpu_index_for_bdf(inventory, "0000:01:00.0"), 0u);
  EXPECT_EQ(led_gpu_index_for_bdf(inventory, "0000:02:00.0"), std::nullopt);
}

TEST(LedEffectRequestTest, ParsesOrRefusesWithTheOperatorsText) {
  struct Case {
    std::string_view payload;
    std::string_view error;  // empty: accepted
  };
  // The rainbow payload shows where parsing is lenient: colors given as a string and a numeric
  // direction cause no refusal. Speed is strict, so a present null is refused instead of being
  // read as absent.
  const Case cases[] = {
      {R"({"effect":"static","colors":["FF0000"],"speed":0,"brightness":100,"direction":"left"})",
       ""},
      {R"({"effect":"rainbow","colors":"ff0000","direction":7})", ""},
      {R"({})", "bad payload: missing or invalid effect"},
      {R"({"effect":""})", "bad payload: missing or invalid effect"},
      {R"({"effect":3})", "bad payload: missing or invalid effect"},
      {R"({"effect":"static","colors":[1]})", "bad payload: effect colors must be hex strings"},
      {R"({"effect":"static","colors":["#ff0000"]})",
       "bad payload: invalid color: expected 6 hex digits without '#', got #ff0000"},
      {R"({"effect":"wave","direction":"up"})",
       "bad payload: direction must be \"left\" or \"right\", got \"up\""},
      {R"({"effect":"wave","speed":101})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect":"wave","speed":-1})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect":"wave","speed":null})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect":"wave","brightness":2.5})",
       "bad payload: brightness must be an integer from 0 to 100"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_led_effect_request(*json::parse(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.payload;
    } else {
      ASSERT_FALSE(parsed) << c.payload;
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.payload;
    }
  }
  const auto full = parse_led_effect_request(*json::parse(
      R"({"effect":"static","colors":["FF0000"],"speed":0,"brightness":100,"direction":"left"})"));
  EXPECT_EQ(*full, (LedEffectRequest{"static", {"ff0000"}, 0, 100, "left"}));
}

TEST(LedEffectSupportTest, ChecksColoursAndParametersAgainstTheDescriptor) {
  // After the id and label come the least and greatest number of colours, then flags for the
  // parameters, speed first. Static needs exactly one colour; wave takes up to two and needs all
  // three parameters.
  static constexpr RgbEffectDescriptor kEffects[] = {
      {"static", "Static", 1, 1, false, false, false},
      {"wave", "Wave", 0, 2, true, true, true},
      {"breathing", "Breathing", 1, 1, true, false, false},
  };
  struct Case {
    LedEffectRequest request;
    std::string_view error;
  };
  // Ids match case-sensitively, so the label Static is unknown, and a quote in an id is escaped in
  // the message.
  const Case cases[] = {
      {{"static", {"00ff00"}, {}, {}, {}}, ""},
      {{"Static", {"00ff00"}, {}, {}, {}}, "unsupported: unknown RGB effect \"Static\""},
      {{"st\"x", {}, {}, {}, {}}, "unsupported: unknown RGB effect \"st\\\"x\""},
      {{"static", {}, {}, {}, {}}, "unsupported: effect \"static\" expects 1..=1 colors, got 0"},
      {{"breathing", {"ffffff"}, {}, {}, {}},
       "unsupported: effect \"breathing\" requires parameter speed"},
      {{"static", {"ffffff"}, 5, {}, {}},
       "unsupported: effect \"static\" does not accept parameter speed"},
      {{"wave", {}, 5, {}, "left"}, "unsupported: effect \"wave\" requires parameter brightness"},
      {{"wave", {}, 5, 5, {}}, "unsupported: effect \"wave\" requires parameter direction"},
  };
  for (const auto& c : cases) {
    auto checked = check_led_effect_support(c.request, kEffects);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.request.effect;
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
  const auto wave = check_led_effect_support({"wave", {"010203"}, 7, 8, "right"}, kEffects);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->colors, (std::vector<RgbColor>{{1, 2, 3}}));
  // The variant's alternative follows the descriptor's flags; get_if gives null for another one,
  // hence the check before the reads.
  const auto* params = std::get_if<effect_params::SpeedBrightnessDirection>(&wave->params);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->speed, 7);
  EXPECT_EQ(params->brightness, 8);
  EXPECT_EQ(params->direction, RgbDirection::Right);
}

}  // namespace
}  // namespace zorv::rgb
