#include "core/manifest.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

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

namespace {

// What tells one state of a file from the next: a rewrite changes the inode (a rename) or the
// modification time and size (an edit in place).
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string error;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const std::filesystem::path& path, std::string error) {
  FileState state;
  state.error = std::move(error);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.size = st.st_size;
    state.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return state;
}

// Every command and background task reads the manifest anew: one line per state of a broken file,
// not one per reader.
struct WarnedStates {
  std::mutex mutex;
  std::map<std::string, FileState> by_path;
};

WarnedStates& warned_states() {
  static WarnedStates warned;
  return warned;
}

bool first_warning_for(const std::filesystem::path& path, FileState state) {
  auto& warned = warned_states();
  std::lock_guard lock(warned.mutex);
  auto [it, inserted] = warned.by_path.try_emplace(path.string(), state);
  if (inserted) return true;
  if (it->second == state) return false;
  it->second = std::move(state);
  return true;
}

// A file that reads again is warned about anew when it breaks again.
void forget_warning(const std::filesystem::path& path) {
  auto& warned = warned_states();
  std::lock_guard lock(warned.mutex);
  warned.by_path.erase(path.string());
}

std::string manifest_error_text(const std::filesystem::path& path, const fs::Error& error) {
  // The reader's text names a line and a column but not the file; file system errors name it.
  std::string text = error.to_string().starts_with(path.string())
                         ? error.to_string()
                         : path.string() + ": " + error.to_string();
  if (!error.not_found() && first_warning_for(path, file_state(path, text))) {
    log::warn("gpu_zorvane_worker::manifest", "cannot read the node manifest",
              {{"path", path.string()}, {"error", text}});
  }
  return "cannot read manifest: " + text;
}

}  // namespace

std::expected<Manifest, std::string> parse_node_manifest(const std::filesystem::path& path) {
  auto m = deserialize_manifest(path);
  if (!m) return std::unexpected(manifest_error_text(path, m.error()));
  forget_warning(path);
  return std::move(*m);
}

std::expected<std::optional<Manifest>, std::string> read_node_manifest_if_present(
    const std::filesystem::path& path) {
  auto m = deserialize_manifest(path);
  if (m || m.error().not_found()) forget_warning(path);
  if (m) return std::optional<Manifest>(std::move(*m));
  if (m.error().not_found()) return std::optional<Manifest>();
  return std::unexpected(manifest_error_text(path, m.error()));
}

bj::object manifest_to_value(const Manifest& m) { return json::to_value(m).as_object(); }

std::string manifest_json_text(const Manifest& m) { return json::to_pretty(manifest_to_value(m)); }

fs::Result<void> write_manifest_json(const std::filesystem::path& path, const Manifest& m) {
  return fs::write_durably(path, manifest_json_text(m), {.mode = 0600});
}

}  // namespace zorv
