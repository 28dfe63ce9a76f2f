#include "core/manifest.h"

#include <array>

#include "common/json/json.h"
#include "common/log/log.h"

namespace zorv {

namespace bj = boost::json;

namespace {
// An operator's per-host file of cache disks and options: a few kilobytes in practice.
constexpr std::size_t kManifestMaxBytes = 1024 * 1024;
}  // namespace

json::Result<Gpus> from_json(json::Tag<Gpus>, const bj::value& v, const json::Context& ctx) {
  // Untagged: the text form first, then the list of indices.
  if (const auto* s = v.if_string()) return Gpus{std::string(s->data(), s->size())};
  if (v.is_array()) {
    // A failed variant is reported as a whole, not by its inner error.
    auto list = json::read<std::vector<std::uint32_t>>(v, json::Context());
    if (list) return Gpus{std::move(*list)};
  }
  return std::unexpected(json::untagged_error(ctx, v, "Gpus"));
}

bj::value to_json(const Gpus& g) {
  if (const auto* s = std::get_if<std::string>(&g.value)) return bj::string(*s);
  return json::to_value(std::get<std::vector<std::uint32_t>>(g.value));
}

json::Result<SharedOrigin> from_json(json::Tag<SharedOrigin>, const bj::value& v,
                                     const json::Context& ctx) {
  static constexpr std::array<std::string_view, 2> kTags{"path", "nfs"};
  auto tag = json::read_tag(v, ctx, "SharedOrigin", "kind", kTags);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) {
    static constexpr auto rec = json_record(json::Tag<SharedOriginPath>{});
    auto p = json::read_record(rec, v, ctx, "kind");
    if (!p) return std::unexpected(std::move(p.error()));
    return SharedOrigin{std::move(*p)};
  }
  static constexpr auto rec = json_record(json::Tag<SharedOriginNfs>{});
  auto n = json::read_record(rec, v, ctx, "kind");
  if (!n) return std::unexpected(std::move(n.error()));
  return SharedOrigin{std::move(*n)};
}

bj::value to_json(const SharedOrigin& o) {
  // The tag first, then the variant's fields.
  bj::object out;
  bj::value fields;
  if (const auto* p = std::get_if<SharedOriginPath>(&o.value)) {
    out.emplace("kind", "path");
    fields = json::to_value(*p);
  } else {
    out.emplace("kind", "nfs");
    fields = json::to_value(std::get<SharedOriginNfs>(o.value));
  }
  for (auto& kv : fields.as_object()) out.emplace(kv.key(), std::move(kv.value()));
  return out;
}

std::expected<Manifest, json::Error> parse_manifest_text(std::string_view text) {
  return json::parse_as<Manifest>(text);
}

std::expected<Manifest, std::string> manifest_from_value(const bj::value& v) {
  auto m = json::read<Manifest>(v);
  if (!m) return std::unexpected(std::move(m.error().message));
  return std::move(*m);
}

fs::Result<Manifest> deserialize_manifest(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kManifestMaxBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto m = parse_manifest_text(*text);
  if (!m) return std::unexpected(fs::Error::invalid_data(std::move(m.error().message)));
  return std::move(*m);
}

std::expected<Manifest, std::string> parse_node_manifest(const std::filesystem::path& path) {
  auto m = deserialize_manifest(path);
  if (!m) {
    // Most callers fall back to no manifest; a file that is there but unusable is worth a line.
    if (!m.error().not_found()) {
      log::warn("gpu_zorvane_worker::manifest", "cannot read the node manifest",
                {{"path", path.string()}, {"error", m.error().to_string()}});
    }
    return std::unexpected("cannot read manifest: " + m.error().to_string());
  }
  return std::move(*m);
}

bj::object manifest_to_value(const Manifest& m) { return json::to_value(m).as_object(); }

std::string manifest_json_text(const Manifest& m) { return json::to_pretty(manifest_to_value(m)); }

fs::Result<void> write_manifest_json(const std::filesystem::path& path, const Manifest& m) {
  return fs::write_durably(path, manifest_json_text(m), {.mode = 0600});
}

}  // namespace zorv
