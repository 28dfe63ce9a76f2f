/*
 * Pins the JSON form of a probe answer and the rules that decide which import modes it offers. Two
 * sample answers, one for a hub cache and one for raw weights, are written to JSON and compared as
 * text, then read back with keys added, removed or spoiled. The reader ignores unknown keys and
 * accepts a missing optional one, but names the field or value it refuses. The mode tests call the
 * rule functions directly and check which reason wins when several apply.
 */
#include "import/probe_response.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zorv::model_import {
namespace {

namespace pj = boost::json;

// Parentheses matter here: they give 64 copies of the letter, while braces would make a string of
// two characters.
const std::string kId1(64, 'a');
const std::string kId2(64, 'b');

// One mode is refused, so both forms of a reason, null and text, appear wherever these modes are
// written.
ProbeModes all_modes() {
  return {ModeAvailability::yes(), ModeAvailability::no("x"), ModeAvailability::yes()};
}

ProbeModelFolderResponse hub_answer() {
  ProbeModelFolderResponse r;
  r.kind = ImportSourceKind::kHubCache;
  r.canonical_path = "/data/hf";
  r.repo_count = 1;
  // 2^53 - 1 = 9007199254740991, the end of the range in which a double holds each integer
  // exactly. The total must be set before the repository below, which takes its size from it.
  r.total_bytes = (std::uint64_t{1} << 53) - 1;
  r.source_ownership = SourceOwnership::kReferenced;
  ProbeRepository repo{
      "org/m", std::string(40, 'c'), r.total_bytes, "hub/models--org--m", {kId1, kId2},
      false,   all_modes()};
  r.repositories.push_back(repo);
  ProbeImportUnit q;
  q.kind = ImportUnitKind::kGgufQuant;
  q.id = kId1;
  q.label = "Q4_0";
  // The size is the sum of the two parts given below: 20 bytes of weights and 10 shared make 30.
  q.size_bytes = 30;
  q.modes = all_modes();
  q.hf_repo = "org/m";
  q.revision = repo.revision;
  q.group_key = "m-q4_0.gguf";
  q.weight_bytes = 20;
  q.shared_bytes = 10;
  q.shard_count = 1;
  // Leaves the group key, the weight and shared sizes and the shard count unset, so the written
  // unit must lack those keys.
  ProbeImportUnit whole;
  whole.kind = ImportUnitKind::kRepository;
  whole.id = kId2;
  whole.label = "org/m";
  whole.size_bytes = 7;
  whole.modes = all_modes();
  whole.hf_repo = "org/m";
  whole.revision = repo.revision;
  // Later tests pick units by index: 0 is the quant, 1 the whole repository.
  r.units = {q, whole};
  r.modes = all_modes();
  return r;
}

ProbeModelFolderResponse raw_answer() {
  ProbeModelFolderResponse r;
  r.kind = ImportSourceKind::kRawWeights;
  r.canonical_path = "/data/Llama";
  r.repo_count = 1;
  r.total_bytes = 9;
  r.source_ownership = SourceOwnership::kExternal;
  // Present here but unset in the hub answer, so the two samples cover a slug written as text and
  // one written as null.
  r.suggested_slug = "llama";
  ProbeImportUnit u;
  u.kind = ImportUnitKind::kRawWeights;
  u.id = kId1;
  u.label = "llama";
  u.size_bytes = 9;
  u.modes = all_modes();
  r.units = {u};
  r.modes = all_modes();
  return r;
}

json::Result<ProbeModelFolderResponse> read_back(const pj::value& v) {
  return json::read<ProbeModelFolderResponse>(v);
}

TEST(ProbeResponseTest, WritesEveryKeyInOrder) {
  const std::string modes =
      R"({"link":{"available":true,"reason":null},"move":{"available":false,"reason":"x"},)"
      R"("copy":{"available":true,"reason":null}})";
  // The whole text is compared, so the order of keys is part of the contract. An unset slug is
  // written as null in the hub answer, but a raw unit without a repository has no hf_repo or
  // revision key at all.
  EXPECT_EQ(json::to_compact(to_json(raw_answer())),
            R"({"kind":"raw_weights","canonicalPath":"/data/Llama","repoCount":1,"totalBytes":9,)"
            R"("sourceOwnership":"external","suggestedSlug":"llama","repositories":[],"units":[)"
            R"({"kind":"raw_weights","id":")" +
                kId1 + R"(","label":"llama","size_bytes":9,"modes":)" + modes + R"(}],"modes":)" +
                modes + "}");
  const std::string hub = json::to_compact(to_json(hub_answer()));
  EXPECT_TRUE(hub.starts_with(
      R"({"kind":"hub_cache","canonicalPath":"/data/hf","repoCount":1,)"
      R"("totalBytes":9007199254740991,"sourceOwnership":"referenced","suggestedSlug":null,)"
      R"("repositories":[{"hfRepo":"org/m","revision":")"))
      << hub;
  EXPECT_NE(hub.find(R"({"kind":"gguf_quant","id":")" + kId1 +
                     R"(","label":"Q4_0","size_bytes":30,"modes":)" + modes +
                     R"(,"hf_repo":"org/m","revision":")" + std::string(40, 'c') +
                     R"(","group_key":"m-q4_0.gguf","weight_bytes":20,"shared_bytes":10,)"
                     R"("shard_count":1})"),
            std::string::npos)
      << hub;
  // The closing brace straight after the revision proves that the quant's keys are left out and
  // not written as null.
  EXPECT_NE(hub.find(R"({"kind":"repository","id":")" + kId2 +
                     R"(","label":"org/m","size_bytes":7,"modes":)" + modes +
                     R"(,"hf_repo":"org/m","revision":")" + std::string(40, 'c') + R"("})"),
            std::string::npos);
  EXPECT_NE(hub.find(R"("sourceRelativePath":"hub/models--org--m","unitIds":[")" + kId1 + R"(",")" +
                     kId2 + R"("],"rootFullyListed":false,"modes":)"),
            std::string::npos);
}

TEST(ProbeResponseTest, LenientReaderRoundTrips) {
  for (const auto& answer : {hub_answer(), raw_answer()}) {
    const pj::value written = to_json(answer);
    auto back = read_back(written);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, answer);

    // Extra keys at every level are ignored.
    pj::value extra = written;
    extra.as_object()["future"] = 1;
    extra.as_object()["modes"].as_object()["link"].as_object()["hint"] = "x";
    extra.as_object()["units"].as_array()[0].as_object()["note"] = pj::array{1, 2};
    // The raw answer has no repositories, so the first one may not be touched without this check.
    if (!extra.as_object()["repositories"].as_array().empty()) {
      extra.as_object()["repositories"].as_array()[0].as_object()["extra"] = true;
    }
    auto with_extra = read_back(extra);
    ASSERT_TRUE(with_extra.has_value()) << with_extra.error().message;
    EXPECT_EQ(*with_extra, answer);

    // suggestedSlug and reason may be missing.
    pj::value sparse = written;
    sparse.as_object().erase("suggestedSlug");
    // The erased reason was null, so reading it as missing gives back the same value.
    sparse.as_object()["modes"].as_object()["link"].as_object().erase("reason");
    auto without = read_back(sparse);
    ASSERT_TRUE(without.has_value()) << without.error().message;
    auto expected = answer;
    // Matters for the raw answer, which loses its slug "llama"; the hub answer had none to lose.
    expected.suggested_slug.reset();
    EXPECT_EQ(*without, expected);
  }
}

TEST(ProbeResponseTest, LenientReaderStillRequiresTheRest) {
  // Starts from a fresh valid answer for every change, so the message can come from that change
  // alone. A change that is let through returns "accepted", which then shows up in the failed
  // comparison.
  auto refused = [](auto change) {
    pj::value v = to_json(hub_answer());
    change(v.as_object());
    auto r = read_back(v);
    return r ? std::string("accepted") : r.error().message;
  };
  EXPECT_EQ(refused([](pj::object& o) {
              o["repositories"].as_array()[0].as_object().erase("rootFullyListed");
            }),
            "missing field `rootFullyListed`");
  EXPECT_EQ(refused([](pj::object& o) { o["units"].as_array()[0].as_object()["kind"] = "lora"; }),
            "unknown variant `lora`, expected one of `gguf_quant`, `repository`, `raw_weights`");
  // Unit 0 is a quant, for which the shard count is required; a repository unit is written without
  // that key.
  EXPECT_EQ(
      refused([](pj::object& o) { o["units"].as_array()[0].as_object().erase("shard_count"); }),
      "missing field `shard_count`");
  EXPECT_EQ(refused([](pj::object& o) { o["totalBytes"] = -1; }),
            "invalid value: integer `-1`, expected u64");
  // A negative integer is a wrong value, a fraction is a wrong type, so the two are worded
  // differently. The 2.5 is not rounded.
  EXPECT_EQ(refused([](pj::object& o) { o["totalBytes"] = 2.5; }),
            "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(refused([](pj::object& o) { o["kind"] = "folder"; }),
            "unknown variant `folder`, expected one of `hub_cache`, `hub_repository`, "
            "`raw_weights`");
  EXPECT_EQ(refused([](pj::object& o) { o["modes"].as_object().erase("copy"); }),
            "missing field `copy`");
}

TEST(ProbeResponseTest, EqualityIsDeep) {
  auto a = hub_answer();
  auto b = hub_answer();
  EXPECT_EQ(a, b);
  b.units[1].modes.link = ModeAvailability::no(
      "source files and primary cache are on different "
      "filesystems");
  EXPECT_NE(a, b);
  // Built anew, so that the second inequality rests on the swapped ids alone and not on the mode
  // changed above. The order of the ids counts.
  b = hub_answer();
  std::swap(b.repositories[0].unit_ids[0], b.repositories[0].unit_ids[1]);
  EXPECT_NE(a, b);
}

TEST(ModeRulesTest, RawSource) {
  const auto no = [](std::string_view r) { return ModeAvailability::no(r); };
  const auto yes = ModeAvailability::yes();
  struct Case {
    SourceOwnership ownership;
    bool files_on_primary, folder_on_primary, absolute;
    ModeAvailability link, move;
  };
  const std::string kRename =
      "source cannot be renamed safely (different filesystem or absolute symlink)";
  // Linking depends on where the files lie; moving depends on the folder's filesystem, absolute
  // links and ownership. In the last row the folder is elsewhere and holds an absolute link, yet
  // the read-only reason is the one given, so ownership is checked first.
  const std::vector<Case> cases = {
      {SourceOwnership::kExternal, true, true, false, yes, yes},
      {SourceOwnership::kManaged, true, true, true, yes, no(kRename)},
      {SourceOwnership::kExternal, false, false, false,
       no("source files and primary cache are on different filesystems"), no(kRename)},
      {SourceOwnership::kReferenced, true, false, true, yes,
       no("referenced cache sources are read-only")},
  };
  for (const auto& c : cases) {
    const auto m =
        raw_source_modes(c.ownership, c.files_on_primary, c.folder_on_primary, c.absolute);
    EXPECT_EQ(m.link, c.link);
    EXPECT_EQ(m.move, c.move);
    EXPECT_EQ(m.copy, yes);
  }
}

TEST(ModeRulesTest, HubRepositoryMoveReasonsInOrder) {
  const std::optional<std::string> problem =
      "repository contains another snapshot revision that "
      "is not listed";
  // All four obstacles are present in this first call. Each later call takes away the one just
  // reported, so the reasons show up in order: ownership, repository problem, absolute link,
  // filesystem.
  EXPECT_EQ(repository_move_mode(SourceOwnership::kReferenced, problem, true, false).reason,
            "referenced cache sources are read-only");
  EXPECT_EQ(repository_move_mode(SourceOwnership::kExternal, problem, true, false).reason, problem);
  EXPECT_EQ(repository_move_mode(SourceOwnership::kExternal, std::nullopt, true, false).reason,
            "source cannot be renamed safely because it contains an absolute symlink");
  EXPECT_EQ(repository_move_mode(SourceOwnership::kManaged, std::nullopt, false, false).reason,
            "source repository and primary cache are on different filesystems");
  EXPECT_EQ(repository_move_mode(SourceOwnership::kManaged, std::nullopt, false, true),
            ModeAvailability::yes());
}

TEST(ModeRulesTest, HubSourceFromItsUnitsAndRepositories) {
  auto answer = hub_answer();
  answer.units[0].modes.link = ModeAvailability::yes();
  answer.units[1].modes.link = ModeAvailability::yes();
  answer.repositories[0].modes.move = ModeAvailability::yes();
  // The units still carry a refused move from all_modes(), yet the source can be moved: the move
  // follows from the repositories, the link from the units.
  auto m = hub_source_modes(answer.repositories, answer.units);
  EXPECT_EQ(
      m, (ProbeModes{ModeAvailability::yes(), ModeAvailability::yes(), ModeAvailability::yes()}));
  answer.units[1].modes.link = ModeAvailability::no("x");
  answer.repositories[0].modes.move = ModeAvailability::no("y");
  m = hub_source_modes(answer.repositories, answer.units);
  // One refusal is enough to refuse the whole source. The reason is a general one; the texts "x"
  // and "y" are not passed on.
  EXPECT_EQ(m.link,
            ModeAvailability::no("at least one selected source file is on another filesystem"));
  EXPECT_EQ(m.move, ModeAvailability::no("at least one repository cannot be moved safely"));
}

}  // namespace
}  // namespace zorv::model_import
