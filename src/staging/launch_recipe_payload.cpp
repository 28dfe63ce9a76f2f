/*
 * Turns the JSON of a launch request into typed values and refuses what does not fit with a
 * message tied to the offending value. The name-only enumerations share read_unit_variant, which
 * returns a position in a name table that the callers turn into their enumeration value. Policy
 * actions are read by their tag, in object or array form. Some settings arrive as JSON text inside
 * a string; they pass the first reading as plain text and are parsed later by the decode
 * functions, which answer none instead of an error.
 */
#include "staging/launch_recipe_payload.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "common/json/json.h"

namespace zorv::staging {

namespace bj = boost::json;

namespace {

// The position found here is cast straight to ArgSourceKind, so the order must match that
// enumeration. An unknown name yields 7, one past the last entry, which stands for "other".
constexpr std::array<std::string_view, 7> kArgSourceNames = {
    "model.hfRepo",  "model.localFile", "runtime.port", "gpu.count",
    "recipe.params", "fixed",           "default"};
// Used in both directions, position to class when reading and class to name when writing, so the
// order must follow EngineFailureClass.
constexpr std::array<std::string_view, 11> kFailureClassNames = {
    "oom",          "engine_arg", "unsupported_quant",
    "model_load",   "image_pull", "driver_mismatch",
    "boot_timeout", "preflight",  "runtime_timeout",
    "no_progress",  "unknown"};
// The order is also part of the input format, as this table may be addressed by index: 0 is
// "docker", 1 is "process".
constexpr std::array<std::string_view, 2> kRuntimeKindNames = {"docker", "process"};
constexpr std::array<std::string_view, 1> kDeviceOrderNames = {"pci_bus_id"};
constexpr std::array<std::string_view, 1> kPolicyActionTags = {"cuda_device_order"};

// With both switches off, only a listed name is accepted, as for the failure classes.
struct UnitVariantRules {
  bool index_allowed = false;   // the name's position also names it
  bool other_fallback = false;  // an unknown name reads as "other" (names.size())
};

// A name-only enumeration: a string, an object with exactly one key (the name) whose value is
// null, or where allowed the name's index.
json::Result<std::size_t> read_unit_variant(const bj::value& v, const json::Context& ctx,
                                            std::span<const std::string_view> names,
                                            UnitVariantRules rules) {
  // Returns the position in names. The fallback gives names.size(), which is no valid index into
  // the table, so a caller that turns it on must handle that value.
  auto by_name = [&](std::string_view name, const bj::value& at) -> json::Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    if (rules.other_fallback) return names.size();
    return std::unexpected(ctx.fail(at, json::unknown_variant_text(name, names)));
  };
  if (const auto* s = v.if_string()) return by_name(std::string_view(*s), v);
  // Boost.JSON holds integers as signed or unsigned, so both are handled; the sign is tested
  // before the cast. With two names, 1 is accepted while 2 and -1 are refused.
  if (rules.index_allowed && (v.is_int64() || v.is_uint64())) {
    const bool in_range =
        v.is_uint64()
            ? v.get_uint64() < names.size()
            : v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) < names.size();
    if (in_range) return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    return std::unexpected(
        ctx.fail(v, fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                                json::unexpected_text(v), names.size())));
  }
  if (const auto* o = v.if_object()) {
    if (o->size() != 1) {
      return std::unexpected(ctx.fail(v, "invalid value: map, expected map with a single key"));
    }
    const auto& kv = *o->begin();
    // The name is judged before the value: {"docker":null} is accepted, {"docker":1} fails on its
    // value, and an unknown key is reported as such whatever it holds. Under the fallback an
    // unknown key still needs a null value.
    auto index = by_name(std::string_view(kv.key()), v);
    if (!index) return index;
    if (!kv.value().is_null()) {
      return std::unexpected(json::invalid_type(ctx, kv.value(), "unit variant"));
    }
    return index;
  }
  return std::unexpected(json::invalid_type(ctx, v, "string or map"));
}

}  // namespace

json::Result<ArgSource> from_json(json::Tag<ArgSource>, const bj::value& v,
                                  const json::Context& ctx) {
  // Unknown source names are let through as "other" instead of failing the whole payload.
  auto index = read_unit_variant(v, ctx, kArgSourceNames, {.other_fallback = true});
  if (!index) return std::unexpected(std::move(index.error()));
  return ArgSource{static_cast<ArgSourceKind>(*index)};
}

// The lookup is unchecked, so the class must be one of the eleven in the table.
std::string_view engine_failure_class_name(EngineFailureClass c) {
  return kFailureClassNames[static_cast<std::size_t>(c)];
}

json::Result<EngineFailureClass> from_json(json::Tag<EngineFailureClass>, const bj::value& v,
                                           const json::Context& ctx) {
  auto index = read_unit_variant(v, ctx, kFailureClassNames, {});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<EngineFailureClass>(*index);
}

// Checks only that the value is a string. Malformed JSON inside it passes here and shows up when
// the text is decoded.
json::Result<EmbeddedJson> from_json(json::Tag<EmbeddedJson>, const bj::value& v,
                                     const json::Context& ctx) {
  if (const auto* s = v.if_string()) return EmbeddedJson{std::string(*s)};
  return std::unexpected(json::invalid_type(ctx, v, "a string"));
}

json::Result<EngineRuntimeKind> from_json(json::Tag<EngineRuntimeKind>, const bj::value& v,
                                          const json::Context& ctx) {
  auto index = read_unit_variant(v, ctx, kRuntimeKindNames, {.index_allowed = true});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<EngineRuntimeKind>(*index);
}

json::Result<CudaDeviceOrderValue> from_json(json::Tag<CudaDeviceOrderValue>, const bj::value& v,
                                             const json::Context& ctx) {
  auto index = read_unit_variant(v, ctx, kDeviceOrderNames, {.index_allowed = true});
  if (!index) return std::unexpected(std::move(index.error()));
  // The table has a single name, so a successful read can only mean this value.
  return CudaDeviceOrderValue::kPciBusId;
}

// Accepts an object whose "type" names the action, or an array that starts with that name. Both
// forms end in the same CudaDeviceOrder record.
json::Result<EnginePolicyAction> from_json(json::Tag<EnginePolicyAction>, const bj::value& v,
                                           const json::Context& ctx) {
  static constexpr auto rec = json_record(json::Tag<CudaDeviceOrder>{});
  if (const auto* a = v.if_array()) {
    // The array form: the type name, then the variant's fields.
    if (a->empty()) {
      return std::unexpected(
          ctx.fail(v, "invalid length 0, expected internally tagged enum EnginePolicyAction"));
    }
    const auto* tag = a->front().if_string();
    if (!tag) return std::unexpected(json::invalid_type(ctx, a->front(), "variant identifier"));
    if (std::string_view(*tag) != kPolicyActionTags[0]) {
      return std::unexpected(ctx.fail(
          a->front(), json::unknown_variant_text(std::string_view(*tag), kPolicyActionTags)));
    }
    // The tag and three fields make four elements. The message counts the fields alone: an array
    // of three reports length 2.
    if (a->size() != 4) {
      return std::unexpected(
          ctx.fail(v, fmt::format("invalid length {}, expected struct variant "
                                  "EnginePolicyAction::CudaDeviceOrder with 3 elements",
                                  a->size() - 1)));
    }
    // The tag is cut off because the record reader expects just the three field values in its
    // array form.
    bj::array fields(a->begin() + 1, a->end());
    auto order = json::read_record(rec, bj::value(std::move(fields)), json::Context{});
    if (!order) return std::unexpected(std::move(order.error()));
    return EnginePolicyAction{std::move(*order)};
  }
  auto tag = json::read_tag(v, ctx, "EnginePolicyAction", "type", kPolicyActionTags);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto order = json::read_record(rec, v, ctx, "type");
  if (!order) return std::unexpected(std::move(order.error()));
  return EnginePolicyAction{std::move(*order)};
}

// Covers the shape of the payload only; handle_launch_recipe checks the failure patterns and the
// GPU index range afterwards.
json::Result<LaunchRecipePayload> read_launch_recipe_payload(const bj::value& payload,
                                                             const json::Context& ctx) {
  return json::read<LaunchRecipePayload>(payload, ctx);
}

std::optional<std::vector<std::pair<std::string, ArgMapping>>> decode_args_map(
    std::string_view text) {
  // A key written twice is not a reason to refuse the text here.
  auto parsed = json::parse(text, {.reject_duplicates = false});
  if (!parsed) return std::nullopt;
  const auto* object = parsed->if_object();
  if (!object) return std::nullopt;
  std::vector<std::pair<std::string, ArgMapping>> out;
  out.reserve(object->size());
  for (const auto& kv : *object) {
    // One mapping that cannot be read discards the whole map, so an engine is not started with
    // part of its arguments. An empty object is different: it gives an empty list, not none.
    auto mapping = json::read<ArgMapping>(kv.value());
    if (!mapping) return std::nullopt;
    out.emplace_back(std::string(kv.key()), std::move(*mapping));
  }
  return out;
}

// Text that does not parse and a config of the wrong shape both give none; the reason is dropped.
std::optional<HealthCheckConfig> decode_health_check(std::string_view text) {
  auto config = json::parse_as<HealthCheckConfig>(text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace zorv::staging
