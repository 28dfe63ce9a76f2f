/*
 * Writes a model folder's probe answer as JSON, reads its enum words and units back, and works out
 * which import modes a source allows. Writing goes from the response down through repositories and
 * units to the single mode, and both directions share the same word tables. The mode functions
 * touch no disk: they turn facts passed in about ownership, filesystems and symlinks into
 * availabilities. For a hub source, hub_source_modes comes last, since it sums up modes already
 * set in the units and repositories.
 */
#include "import/probe_response.h"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zorv::model_import {

namespace {

namespace pj = boost::json;

// A word's position is the numeric value of its enumerator, here and in the three tables below.
// to_string indexes by that value and the readers cast the position back, so a table and its enum
// must change together: kMove = 1 gives "move", and "move" at index 1 gives kMove.
constexpr std::array<std::string_view, 3> kSourceKindWords = {"hub_cache", "hub_repository",
                                                              "raw_weights"};
constexpr std::array<std::string_view, 3> kOwnershipWords = {"managed", "referenced", "external"};
constexpr std::array<std::string_view, 3> kModeWords = {"link", "move", "copy"};
constexpr std::array<std::string_view, 3> kUnitKindWords = {"gguf_quant", "repository",
                                                            "raw_weights"};

// A unit variant's fields after "kind", one record per kind over the same struct.
constexpr auto kGgufQuantRecord = json::record<ProbeImportUnit>(
    "GgufQuant", json::Unknown::kIgnore, json::field("id", &ProbeImportUnit::id, json::kRequired),
    json::field("label", &ProbeImportUnit::label, json::kRequired),
    json::field("size_bytes", &ProbeImportUnit::size_bytes, json::kRequired),
    json::field("modes", &ProbeImportUnit::modes, json::kRequired),
    json::field("hf_repo", &ProbeImportUnit::hf_repo, json::kRequired),
    json::field("revision", &ProbeImportUnit::revision, json::kRequired),
    json::field("group_key", &ProbeImportUnit::group_key, json::kRequired),
    json::field("weight_bytes", &ProbeImportUnit::weight_bytes, json::kRequired),
    json::field("shared_bytes", &ProbeImportUnit::shared_bytes, json::kRequired),
    json::field("shard_count", &ProbeImportUnit::shard_count, json::kRequired));
constexpr auto kRepositoryUnitRecord = json::record<ProbeImportUnit>(
    "Repository", json::Unknown::kIgnore, json::field("id", &ProbeImportUnit::id, json::kRequired),
    json::field("label", &ProbeImportUnit::label, json::kRequired),
    json::field("size_bytes", &ProbeImportUnit::size_bytes, json::kRequired),
    json::field("modes", &ProbeImportUnit::modes, json::kRequired),
    json::field("hf_repo", &ProbeImportUnit::hf_repo, json::kRequired),
    json::field("revision", &ProbeImportUnit::revision, json::kRequired));
constexpr auto kRawWeightsUnitRecord = json::record<ProbeImportUnit>(
    "RawWeights", json::Unknown::kIgnore, json::field("id", &ProbeImportUnit::id, json::kRequired),
    json::field("label", &ProbeImportUnit::label, json::kRequired),
    json::field("size_bytes", &ProbeImportUnit::size_bytes, json::kRequired),
    json::field("modes", &ProbeImportUnit::modes, json::kRequired));

// Exact, case-sensitive lookup: "copy" sits at index 2 of kModeWords and becomes
// ImportMode::kCopy, while "Copy" fails. A value of another type and an unlisted word give
// different errors.
template <class E, std::size_t N>
json::Result<E> read_word(const pj::value& v, const json::Context& ctx, std::string_view name,
                          const std::array<std::string_view, N>& words) {
  const auto* s = v.if_string();
  if (s == nullptr) return std::unexpected(json::invalid_type(ctx, v, "enum " + std::string(name)));
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == std::string_view(*s)) return static_cast<E>(i);
  }
  return std::unexpected(ctx.fail(v, json::unknown_variant_text(*s, words)));
}

pj::value optional_text(const std::optional<std::string>& s) {
  return s ? pj::value(pj::string(*s)) : pj::value(nullptr);
}

}  // namespace

// The value is an index with no range check, so it must be a declared enumerator. The returned
// view points at a string literal and never dangles.
std::string_view to_string(ImportSourceKind kind) {
  return kSourceKindWords[static_cast<std::size_t>(kind)];
}
std::string_view to_string(SourceOwnership ownership) {
  return kOwnershipWords[static_cast<std::size_t>(ownership)];
}
std::string_view to_string(ImportMode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }
std::string_view to_string(ImportUnitKind kind) {
  return kUnitKindWords[static_cast<std::size_t>(kind)];
}

// Returns a reference into this object, which must outlive its use. kCopy leaves the switch for
// the final return, so that every path returns a value.
const ModeAvailability& ProbeModes::of(ImportMode mode) const {
  switch (mode) {
    case ImportMode::kLink:
      return link;
    case ImportMode::kMove:
      return move;
    case ImportMode::kCopy:
      break;
  }
  return copy;
}

// A boost::json::object keeps insertion order, so the order of the emplace calls in these writers
// is the key order of the output.
pj::value to_json(const ModeAvailability& m) {
  pj::object o;
  o.reserve(2);
  o.emplace("available", m.available);
  o.emplace("reason", optional_text(m.reason));
  return o;
}

pj::value to_json(const ProbeModes& m) {
  pj::object o;
  o.reserve(3);
  o.emplace("link", to_json(m.link));
  o.emplace("move", to_json(m.move));
  o.emplace("copy", to_json(m.copy));
  return o;
}

// The kinds nest, so early returns are enough: raw_weights stops after 5 keys, repository after 7,
// and gguf_quant writes all 11. The keys are snake_case, unlike those of the repository and the
// response, and must match the unit records above.
pj::value to_json(const ProbeImportUnit& u) {
  pj::object o;
  o.reserve(11);
  o.emplace("kind", to_string(u.kind));
  o.emplace("id", u.id);
  o.emplace("label", u.label);
  o.emplace("size_bytes", u.size_bytes);
  o.emplace("modes", to_json(u.modes));
  if (u.kind == ImportUnitKind::kRawWeights) return o;
  o.emplace("hf_repo", u.hf_repo);
  o.emplace("revision", u.revision);
  if (u.kind == ImportUnitKind::kRepository) return o;
  o.emplace("group_key", u.group_key);
  o.emplace("weight_bytes", u.weight_bytes);
  o.emplace("shared_bytes", u.shared_bytes);
  o.emplace("shard_count", u.shard_count);
  return o;
}

pj::value to_json(const ProbeRepository& r) {
  pj::object o;
  o.reserve(7);
  o.emplace("hfRepo", r.hf_repo);
  o.emplace("revision", r.revision);
  o.emplace("sizeBytes", r.size_bytes);
  o.emplace("sourceRelativePath", r.source_relative_path);
  pj::array ids;
  ids.reserve(r.unit_ids.size());
  for (const auto& id : r.unit_ids) ids.emplace_back(id);
  o.emplace("unitIds", std::move(ids));
  o.emplace("rootFullyListed", r.root_fully_listed);
  o.emplace("modes", to_json(r.modes));
  return o;
}

// Both arrays follow the order of their vectors. That order matters, because the defaulted
// operator== compares vectors element by element: the same units in another order make two answers
// unequal.
pj::value to_json(const ProbeModelFolderResponse& r) {
  pj::object o;
  o.reserve(9);
  o.emplace("kind", to_string(r.kind));
  o.emplace("canonicalPath", r.canonical_path);
  o.emplace("repoCount", r.repo_count);
  o.emplace("totalBytes", r.total_bytes);
  o.emplace("sourceOwnership", to_string(r.source_ownership));
  o.emplace("suggestedSlug", optional_text(r.suggested_slug));
  pj::array repositories;
  repositories.reserve(r.repositories.size());
  for (const auto& repo : r.repositories) repositories.push_back(to_json(repo));
  o.emplace("repositories", std::move(repositories));
  pj::array units;
  units.reserve(r.units.size());
  for (const auto& unit : r.units) units.push_back(to_json(unit));
  o.emplace("units", std::move(units));
  o.emplace("modes", to_json(r.modes));
  return o;
}

json::Result<ImportSourceKind> from_json(json::Tag<ImportSourceKind>, const pj::value& v,
                                         const json::Context& ctx) {
  return read_word<ImportSourceKind>(v, ctx, "ImportSourceKind", kSourceKindWords);
}

json::Result<SourceOwnership> from_json(json::Tag<SourceOwnership>, const pj::value& v,
                                        const json::Context& ctx) {
  return read_word<SourceOwnership>(v, ctx, "SourceOwnership", kOwnershipWords);
}

json::Result<ImportMode> from_json(json::Tag<ImportMode>, const pj::value& v,
                                   const json::Context& ctx) {
  return read_word<ImportMode>(v, ctx, "ImportMode", kModeWords);
}

// The tag is read first because it decides which fields are required: a missing "group_key" is an
// error for gguf_quant only.
json::Result<ProbeImportUnit> from_json(json::Tag<ProbeImportUnit>, const pj::value& v,
                                        const json::Context& ctx) {
  auto tag = json::read_tag(v, ctx, "ProbeImportUnit", "kind", kUnitKindWords);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const auto kind = static_cast<ImportUnitKind>(*tag);
  // The last branch takes whatever is left, so a fourth word in kUnitKindWords would be read as
  // raw weights unless it gets a branch of its own.
  json::Result<ProbeImportUnit> unit =
      kind == ImportUnitKind::kGgufQuant ? json::read_record(kGgufQuantRecord, v, ctx, "kind")
      : kind == ImportUnitKind::kRepository
          ? json::read_record(kRepositoryUnitRecord, v, ctx, "kind")
          : json::read_record(kRawWeightsUnitRecord, v, ctx, "kind");
  if (!unit) return unit;
  // None of the three records maps "kind", so it is stored by hand from the tag.
  unit->kind = kind;
  return unit;
}

// Link depends on the files and move on the folder, so they can differ: an external source with
// files_on_primary true and folder_on_primary false gets link but not move. `copy` keeps its
// default, available.
ProbeModes raw_source_modes(SourceOwnership ownership, bool files_on_primary,
                            bool folder_on_primary, bool has_absolute_symlink) {
  ProbeModes modes;
  modes.link =
      files_on_primary ? ModeAvailability::yes() : ModeAvailability::no(kDifferentFilesystemReason);
  if (ownership == SourceOwnership::kReferenced) {
    modes.move = ModeAvailability::no(kReferencedReadOnlyReason);
  } else if (!folder_on_primary || has_absolute_symlink) {
    modes.move = ModeAvailability::no(kRawNotRenamableReason);
  } else {
    modes.move = ModeAvailability::yes();
  }
  return modes;
}

// Any listing_problem blocks the move, and its text becomes the reason word for word. A repository
// with both a listing problem and an absolute symlink reports only the listing problem.
ModeAvailability repository_move_mode(SourceOwnership ownership,
                                      const std::optional<std::string>& listing_problem,
                                      bool has_absolute_symlink, bool folder_on_primary) {
  if (ownership == SourceOwnership::kReferenced) {
    return ModeAvailability::no(kReferencedReadOnlyReason);
  }
  if (listing_problem) return ModeAvailability::no(*listing_problem);
  if (has_absolute_symlink) return ModeAvailability::no(kRepositoryAbsoluteSymlinkReason);
  if (!folder_on_primary) return ModeAvailability::no(kRepositoryOtherFilesystemReason);
  return ModeAvailability::yes();
}

ModeAvailability hub_link_mode(bool files_on_primary) {
  return files_on_primary ? ModeAvailability::yes()
                          : ModeAvailability::no(kDifferentFilesystemReason);
}

// A mode is open to the source only if all its parts allow it: link over the units, move over the
// repositories. If one of three units lacks link, the source gives kHubLinkReason and that unit
// keeps its own reason. Empty lists leave both modes available, since nothing clears the flags.
ProbeModes hub_source_modes(const std::vector<ProbeRepository>& repositories,
                            const std::vector<ProbeImportUnit>& units) {
  ProbeModes modes;
  bool link = true;
  for (const auto& u : units) link = link && u.modes.link.available;
  bool move = true;
  for (const auto& r : repositories) move = move && r.modes.move.available;
  modes.link = link ? ModeAvailability::yes() : ModeAvailability::no(kHubLinkReason);
  modes.move = move ? ModeAvailability::yes() : ModeAvailability::no(kHubMoveReason);
  return modes;
}

}  // namespace zorv::model_import
