/*
 * Checks the validation of an import request and of the expected plan that goes with it: path and
 * operation id, ownership of a path relative to the cache roots, the listed repositories, and the
 * chosen units and mode. hub() and raw() build small plans that pass; a test takes a fresh copy,
 * spoils it through a lambda and hands it to the validator. text_of() turns the outcome into a
 * string, so acceptance and the exact wording of a refusal are compared the same way. Only the
 * authorization test creates folders.
 */
#include "import/request_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

const std::string kRev(40, 'A');  // upper-case revisions pass

// Repeating a hex digit 64 times gives the shape of a lowercase sha256 digest; id('A') has the
// right length but the wrong case, which a case below relies on.
std::string id(char c) { return std::string(64, c); }

// Every mode starts out available, so a case has to switch off just the one it is about.
ProbeImportUnit quant(const std::string& unit_id, const std::string& repo) {
  ProbeImportUnit u;
  u.kind = ImportUnitKind::kGgufQuant;
  u.id = unit_id;
  u.label = "Q4_0";
  u.size_bytes = 10;
  u.modes = {ModeAvailability::yes(), ModeAvailability::yes(), ModeAvailability::yes()};
  u.hf_repo = repo;
  u.revision = kRev;
  u.group_key = "m.gguf";
  return u;
}

// Two repositories: org/a with units a1 and a2, org/b with unit b1.
ProbeModelFolderResponse hub() {
  // The figures have to agree with each other: two units of 10 make 20 for org/a, one makes 10 for
  // org/b, and 20 + 10 is the total of 30. Changing one figure alone makes the plan inconsistent.
  ProbeModelFolderResponse r;
  r.kind = ImportSourceKind::kHubCache;
  r.canonical_path = "/data/hf";
  r.repo_count = 2;
  r.total_bytes = 30;
  r.repositories = {
      {"org/a", kRev, 20, "hub/models--org--a", {id('1'), id('2')}, true, {}},
      {"org/b", kRev, 10, "hub/models--org--b", {id('3')}, true, {}},
  };
  r.units = {quant(id('1'), "org/a"), quant(id('2'), "org/a"), quant(id('3'), "org/b")};
  return r;
}

// Raw weights name no repository: the list stays empty although repo_count is 1, and the total
// equals the size of the single unit.
ProbeModelFolderResponse raw() {
  ProbeModelFolderResponse r;
  r.kind = ImportSourceKind::kRawWeights;
  r.repo_count = 1;
  r.total_bytes = 5;
  ProbeImportUnit u;
  u.kind = ImportUnitKind::kRawWeights;
  u.id = id('f');
  u.size_bytes = 5;
  // The second entry is the move mode; its reason comes back word for word when the last test asks
  // for a move.
  u.modes = {ModeAvailability::yes(),
             ModeAvailability::no("referenced cache sources are read-only"),
             ModeAvailability::yes()};
  r.units = {u};
  return r;
}

std::string text_of(const CheckResult& r) { return r ? "ok" : r.error().to_string(); }

TEST(RequestChecksTest, PathAndOperationId) {
  EXPECT_EQ(text_of(check_request_path("  ")), "bad payload: path is required");
  EXPECT_EQ(text_of(check_request_path("data/x")), "bad payload: path must be absolute");
  // A "." component is accepted, while ".." is refused even where, as in /data/x/.., the path
  // would still end inside /data.
  EXPECT_EQ(text_of(check_request_path("/data/./x")), "ok");
  EXPECT_EQ(text_of(check_request_path("/data/x/..")), "path traversal ('..') is not allowed");
  // The limit is inclusive: 128 characters pass and 129 do not. Three blanks are within the length
  // but count as no id.
  EXPECT_EQ(text_of(check_operation_id(std::string(128, 'x'))), "ok");
  EXPECT_EQ(text_of(check_operation_id(std::string(129, 'x'))),
            "bad payload: operationId must contain 1 to 128 characters");
  EXPECT_EQ(text_of(check_operation_id("   ")),
            "bad payload: operationId must contain 1 to 128 characters");
}

TEST(RequestChecksTest, AuthorizationOtherRootsFirst) {
  zorv::test::TempDir tmp;
  // Roots and tested paths are built from one resolved base, so a link in the temporary folder's
  // own path cannot make them differ.
  const auto base = stdfs::canonical(tmp.path());
  stdfs::create_directories(base / "primary/disk2/models");
  stdfs::create_directories(base / "origin");
  CacheAuthorizationRoots roots;
  roots.primary = base / "primary";
  // The root that does not exist comes first on purpose: it must not keep the search from reaching
  // disk2 behind it.
  roots.other_roots = {base / "missing-root", base / "primary/disk2"};
  roots.shared_origin = base / "origin";
  const auto primary = base / "primary";
  using P = PathAuthorization;
  // Inside another root that is also inside the primary: referenced.
  EXPECT_EQ(classify_path_authorization(roots, base / "primary/disk2/models", primary),
            (P{SourceOwnership::kReferenced, true}));
  EXPECT_EQ(classify_path_authorization(roots, base / "origin", primary),
            (P{SourceOwnership::kReferenced, true}));
  // This folder was never created; a path is classified by where it lies, whether or not it
  // exists.
  EXPECT_EQ(classify_path_authorization(roots, base / "primary/other", primary),
            (P{SourceOwnership::kManaged, true}));
  // The name begins with the text of the primary root but is a sibling folder, so it must not be
  // taken as managed.
  EXPECT_EQ(classify_path_authorization(roots, base / "primary-2", primary),
            (P{SourceOwnership::kExternal, true}));
  EXPECT_EQ(classify_path_authorization(roots, "/etc/x", primary),
            (P{SourceOwnership::kExternal, false}));
  EXPECT_EQ(classify_path_authorization(roots, "/var", primary),
            (P{SourceOwnership::kExternal, false}));
  // A trailing slash on the root makes no difference, and the match ends at a component boundary:
  // "/ab" starts with "/a" without lying inside it.
  EXPECT_TRUE(path_is_within("/a/b", "/a/"));
  EXPECT_FALSE(path_is_within("/ab", "/a"));
}

TEST(RequestChecksTest, ExpectedRepositories) {
  EXPECT_EQ(text_of(validate_expected_repositories(hub())), "ok");
  EXPECT_EQ(text_of(validate_expected_repositories(raw())), "ok");
  const std::string kRawText = "bad payload: raw weights require one anonymous expected repository";
  const std::string kHubText = "bad payload: expected Hugging Face repository plan is inconsistent";
  // The changes give a second unit, a total of 6 against a unit of 5, and a count of 2; all get
  // the same text.
  const std::vector<std::pair<std::function<void(ProbeModelFolderResponse&)>, std::string>>
      raw_cases = {
          {[](auto& r) { r.units.push_back(r.units[0]); }, kRawText},
          {[](auto& r) { r.total_bytes += 1; }, kRawText},
          {[](auto& r) { r.repo_count = 2; }, kRawText},
      };
  for (const auto& [change, text] : raw_cases) {
    auto r = raw();
    change(r);
    EXPECT_EQ(text_of(validate_expected_repositories(r)), text);
  }
  // The revision cases differ in one respect each: 39 characters is too short, and 40 times 'g'
  // has the right length but is not hexadecimal.
  const std::vector<std::function<void(ProbeModelFolderResponse&)>> hub_cases = {
      [](auto& r) { r.repo_count = 3; },
      [](auto& r) { r.total_bytes = 31; },
      [](auto& r) { r.repositories[0].hf_repo = " "; },
      [](auto& r) { r.repositories[0].revision = std::string(39, 'a'); },
      [](auto& r) { r.repositories[0].revision = std::string(40, 'g'); },
      [](auto& r) { r.repositories[1].unit_ids.clear(); },
      [](auto& r) { r.repositories[1].source_relative_path = "../b"; },
      [](auto& r) { r.repositories[1].source_relative_path = "/abs"; },
      [](auto& r) {
        // The repository sizes still add up to the total (2^53 + 0), so the sum is not what gets
        // this plan refused. 2^53 is one more than the largest integer up to which a double holds
        // every integer exactly.
        r.repositories[0].size_bytes = std::uint64_t{1} << 53;
        r.repositories[1].size_bytes = 0;
        r.total_bytes = std::uint64_t{1} << 53;
      },
  };
  for (const auto& change : hub_cases) {
    auto r = hub();
    change(r);
    EXPECT_EQ(text_of(validate_expected_repositories(r)), kHubText);
  }
  // "." stands for the selected folder itself being the repository, so it must pass where "../b"
  // and "/abs" do not.
  auto dot = hub();
  dot.repositories[0].source_relative_path = ".";
  EXPECT_EQ(text_of(validate_expected_repositories(dot)), "ok");
}

TEST(RequestChecksTest, ExpectedPlanAndSelection) {
  using Plan = std::function<void(ProbeModelFolderResponse&)>;
  // A case applies `change` to a fresh hub() and then validates `selected` with `mode`; nullopt
  // asks for no mode, so availability plays no part.
  struct Case {
    Plan change;
    std::vector<std::string> selected;
    std::optional<ImportMode> mode;
    std::string text;
  };
  const Plan same = [](auto&) {};
  // Several cases spoil a unit that is not selected, such as id('A') on the first unit while the
  // second is chosen: the whole plan has to hold, not just the selection. Availability is the
  // exception. For a move, choosing units 1 and 3 leaves out unit 2 of org/a, which is refused,
  // while the same choice is fine for a copy.
  const std::vector<Case> cases = {
      {same, {id('1')}, ImportMode::kCopy, "ok"},
      {same, {id('1'), id('2'), id('3')}, ImportMode::kMove, "ok"},
      {same, {id('3')}, std::nullopt, "ok"},
      {[](auto& r) { r.units.clear(); },
       {id('1')},
       std::nullopt,
       "bad payload: expected import units must contain 1 to 2048 entries"},
      {[](auto& r) { r.units[1].id = id('1'); },
       {id('1')},
       std::nullopt,
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {[](auto& r) { r.units[0].id = id('A'); },
       {id('2')},
       std::nullopt,
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {[](auto& r) { r.units[0].size_bytes = std::uint64_t{1} << 53; },
       {id('2')},
       std::nullopt,
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {same,
       {},
       std::nullopt,
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {same,
       {id('1'), id('1')},
       std::nullopt,
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {same,
       {id('9')},
       std::nullopt,
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {[](auto& r) { r.units[1].modes.link = ModeAvailability::no("why not"); },
       {id('2')},
       ImportMode::kLink,
       "bad payload: why not"},
      {[](auto& r) {
         // Unavailable without a reason: the answer falls back to a general text that names the
         // mode, instead of the unit's own words.
         r.units[1].modes.link = ModeAvailability{false, std::nullopt};
       },
       {id('2')},
       ImportMode::kLink,
       "bad payload: selected import mode link is unavailable"},
      // Only selected units are asked.
      {[](auto& r) { r.units[1].modes.link = ModeAvailability::no("why not"); },
       {id('1')},
       ImportMode::kLink,
       "ok"},
      {same,
       {id('1'), id('3')},
       ImportMode::kMove,
       "bad payload: move requires every import unit of repository org/a"},
      {same, {id('1'), id('3')}, ImportMode::kCopy, "ok"},
      {[](auto& r) { r.repositories[1].unit_ids.push_back(id('1')); },
       {id('1')},
       std::nullopt,
       "bad payload: expected import units do not match their repositories"},
      {[](auto& r) { r.repositories[0].unit_ids.pop_back(); },
       {id('1')},
       std::nullopt,
       "bad payload: expected import units do not match their repositories"},
      {[](auto& r) { r.units[2].revision = std::string(40, 'b'); },
       {id('1')},
       std::nullopt,
       "bad payload: expected import units do not match their repositories"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = hub();
    cases[i].change(r);
    EXPECT_EQ(text_of(validate_expected_import_plan(r, cases[i].selected, cases[i].mode)),
              cases[i].text)
        << "case " << i;
  }
  // The mode's own reason becomes the error text here too, and the same unit still passes for a
  // link.
  EXPECT_EQ(text_of(validate_expected_import_plan(raw(), {id('f')}, ImportMode::kMove)),
            "bad payload: referenced cache sources are read-only");
  EXPECT_EQ(text_of(validate_expected_import_plan(raw(), {id('f')}, ImportMode::kLink)), "ok");
}

}  // namespace
}  // namespace zorv::model_import
