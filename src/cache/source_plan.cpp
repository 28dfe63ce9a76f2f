/*
 * Turns the JSON of a download plan into typed values, writes a source back as JSON, and checks a
 * whole plan against its revision. Tagged values are read in two steps: the tag picks the
 * alternative, then a record reader takes the fields that belong to it. Reading settles only the
 * shape of the data. Paths, digests and duplicates are judged by validate_source_plan, so a plan
 * that has been read still has to go through it before use.
 */
#include "cache/source_plan.h"

#include <array>
#include <boost/json/object.hpp>
#include <set>

#include "cache/hub_layout.h"

namespace zorv::staging {

namespace {

constexpr auto json_record(json::Tag<PeerSource>) {
  return json::record<PeerSource>("PeerSource", json::Unknown::kIgnore,
                                  json::field("baseUrl", &PeerSource::base_url, json::kRequired),
                                  json::field("grant", &PeerSource::grant, json::kRequired),
                                  json::field("source", &PeerSource::source));
}

constexpr auto json_record(json::Tag<UpstreamSource>) {
  return json::record<UpstreamSource>(
      "UpstreamSource", json::Unknown::kIgnore,
      json::field("url", &UpstreamSource::url, json::kRequired));
}

// Carries the digest alone, because the algorithm is taken from the tag and becomes an enum value
// outside the record.
struct DigestOnly {
  std::string digest;
};

constexpr auto json_record(json::Tag<DigestOnly>) {
  return json::record<DigestOnly>("ModelFileIntegrity", json::Unknown::kIgnore,
                                  json::field("digest", &DigestOnly::digest, json::kRequired));
}

// Accepts both letter cases and exactly `n` characters, with no prefix or surrounding space.
bool is_hex_of_length(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Compares the alternative first, so the std::get calls below cannot throw. A peer's grant and
// source are left out: two peers with one base_url and different grants are the same place, though
// operator== tells them apart. Addresses are compared as text, so a trailing slash makes a
// difference.
bool ModelSourceRef::same_place(const ModelSourceRef& other) const {
  if (value.index() != other.value.index()) return false;
  if (const auto* p = std::get_if<PeerSource>(&value)) {
    return p->base_url == std::get<PeerSource>(other.value).base_url;
  }
  if (const auto* u = std::get_if<UpstreamSource>(&value)) {
    return u->url == std::get<UpstreamSource>(other.value).url;
  }
  return true;
}

json::Result<ModelSourceRef> from_json(json::Tag<ModelSourceRef>, const boost::json::value& v,
                                       const json::Context& ctx) {
  static constexpr std::array<std::string_view, 3> kKinds = {"origin", "peer", "upstream"};
  auto tag = json::read_tag(v, ctx, "ModelSourceRef", "kind", kKinds);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The tag is the index into kKinds, so the array and these branches must change together.
  // Whatever is neither 0 nor 1 is read as an upstream; a fourth kind would need its own branch.
  if (*tag == 0) return ModelSourceRef{OriginSource{}};
  if (*tag == 1) {
    static constexpr auto rec = json_record(json::Tag<PeerSource>{});
    auto p = json::read_record(rec, v, ctx, "kind");
    if (!p) return std::unexpected(std::move(p.error()));
    return ModelSourceRef{std::move(*p)};
  }
  static constexpr auto rec = json_record(json::Tag<UpstreamSource>{});
  auto u = json::read_record(rec, v, ctx, "kind");
  if (!u) return std::unexpected(std::move(u.error()));
  return ModelSourceRef{std::move(*u)};
}

boost::json::value to_json(const ModelSourceRef& source) {
  boost::json::object o;
  if (const auto* p = std::get_if<PeerSource>(&source.value)) {
    o.emplace("kind", "peer");
    o.emplace("baseUrl", p->base_url);
    o.emplace("grant", p->grant);
    // Left out when absent, not written as null.
    if (p->source) o.emplace("source", *p->source);
  } else if (const auto* u = std::get_if<UpstreamSource>(&source.value)) {
    o.emplace("kind", "upstream");
    o.emplace("url", u->url);
  } else {
    o.emplace("kind", "origin");
  }
  return o;
}

json::Result<ModelFileIntegrity> from_json(json::Tag<ModelFileIntegrity>,
                                           const boost::json::value& v, const json::Context& ctx) {
  static constexpr std::array<std::string_view, 2> kAlgorithms = {"sha256", "git-blob-sha1"};
  auto tag = json::read_tag(v, ctx, "ModelFileIntegrity", "algorithm", kAlgorithms);
  if (!tag) return std::unexpected(std::move(tag.error()));
  static constexpr auto rec = json_record(json::Tag<DigestOnly>{});
  auto d = json::read_record(rec, v, ctx, "algorithm");
  if (!d) return std::unexpected(std::move(d.error()));
  // Index 1, "git-blob-sha1", gives kGitBlobSha1. The digest is taken as it stands; its length is
  // checked against the algorithm in validate_source_plan.
  return ModelFileIntegrity{*tag == 0 ? ModelFileIntegrity::Algorithm::kSha256
                                      : ModelFileIntegrity::Algorithm::kGitBlobSha1,
                            std::move(d->digest)};
}

json::Result<ModelSourcePlan> read_model_source_plan(const boost::json::value& v,
                                                     const json::Context& ctx) {
  return json::read<ModelSourcePlan>(v, ctx);
}

std::expected<void, std::string> validate_source_plan(const ModelSourcePlan& plan,
                                                      const std::optional<std::string>& revision) {
  if (!revision) return std::unexpected("a per-file source plan requires an exact model revision");
  if (plan.files.empty()) return std::unexpected("source plan contains no files");
  if (!is_hex_of_length(*revision, 40) && !is_hex_of_length(*revision, 64)) {
    return std::unexpected("source plan revision must be a 40- or 64-character hexadecimal value");
  }
  // The views point into the plan's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& f : plan.files) {
    auto canonical = cache::validate_canonical_relative_path(f.rel_path, "source plan file path");
    if (!canonical) return canonical;
    // Paths are compared byte by byte, so the canonical check has to come first, and "A" and "a"
    // count as two files.
    if (!seen.insert(f.rel_path).second) {
      return std::unexpected("source plan repeats file " + f.rel_path);
    }
    if (f.sources.empty()) return std::unexpected("source plan file " + f.rel_path + " has no sources");
    const bool sha256 = f.integrity.algorithm == ModelFileIntegrity::Algorithm::kSha256;
    // SHA-256 gives 32 bytes, so 64 digits, and SHA-1 gives 20 bytes, so 40. A 40-digit digest
    // tagged sha256 is refused.
    if (!is_hex_of_length(f.integrity.digest, sha256 ? 64 : 40)) {
      return std::unexpected("source plan file " + f.rel_path + " has an invalid " +
                             (sha256 ? "sha256" : "git-blob-sha1") + " digest");
    }
  }
  return {};
}

}  // namespace zorv::staging
