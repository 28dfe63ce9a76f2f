/*
 * Checks how cached models are listed: how GGUF files form quant groups, how a build turns
 * repositories on disk and in a shared origin into published entries, and how those entries are
 * hashed. Tests write small fake repositories into a temporary folder and then either call
 * group_gguf_quants directly or run a whole build. A build takes its roots from NodeCachePaths and
 * its shared repositories from a lister function, and its result is read back from a record that
 * outlives the build. The fixture therefore resets that record around each of its tests. Listing
 * ages are tested with a manual clock instead of waiting.
 */
#include "cache/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "cache/hub_layout.h"
#include "cache/private_metadata.h"
#include "cache/shared_origin.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "support/log_capture.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

// Both are 40 characters long, which the size checks count as the bytes of refs/main. A sorts
// before B, and the quant group test relies on that to place the older snapshot first.
const std::string kInvRevA = "1111111111111111111111111111111111111111";
const std::string kInvRevB = "2222222222222222222222222222222222222222";

// A complete hub repository under <root>/hub with the given snapshot files (relative path ->
// content) in snapshots/<revision>, refs/main naming `revision`.
stdfs::path make_inventory_repo(const stdfs::path& root, std::string_view repo_id,
                                const std::string& revision,
                                const std::map<std::string, std::string>& files = {}) {
  const auto repo = build_hf_repo_dir(root, repo_id);
  stdfs::create_directories(repo / "refs");
  {
    // Opening with "w" replaces an earlier ref, so a second call for the same repository leaves
    // refs/main naming the newer call's revision. No newline is written, so the file is exactly as
    // long as the revision.
    std::FILE* f = std::fopen((repo / "refs/main").c_str(), "w");
    std::fputs(revision.c_str(), f);
    std::fclose(f);
  }
  const auto snap = repo / "snapshots" / revision;
  stdfs::create_directories(snap);
  for (const auto& [rel, content] : files) {
    // The relative path may hold folders, such as nested/deep/m-Q2_K.gguf, and fopen does not
    // create them.
    stdfs::create_directories((snap / rel).parent_path());
    std::FILE* f = std::fopen((snap / rel).c_str(), "w");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  return repo;
}

NodeCachePaths inventory_paths_for(const stdfs::path& primary) {
  NodeCachePaths paths;
  paths.primary.host_path = primary;
  // This copies the primary disk, so host_path has to be set first; otherwise the list would hold
  // a disk with an empty path.
  paths.disks = {paths.primary};
  return paths;
}

// Runs one build with `lister` and returns the published record.
ModelsInventory inventory_build_with(const NodeCachePaths& paths, SharedOriginLister lister) {
  test::TestIo io;
  // The build is a coroutine, so it makes progress only while run_until drives the executor. The
  // result is not returned by the task but read from the published record, which the next build in
  // the same test replaces.
  auto [task, out] = start(io.get_executor(), build_cache_inventory(paths, std::move(lister)));
  EXPECT_TRUE(run_until(io, [&] { return out->done; }));
  return read_models_inventory();
}

// A lister that records the maximum it was asked for and answers `count` repositories.
struct CountingLister {
  // Shared ownership lets the test read the requests after the build, although the lister handed
  // to the build holds its own copy of the captures.
  std::shared_ptr<std::vector<std::uint64_t>> asked =
      std::make_shared<std::vector<std::uint64_t>>();
  std::size_t count = 0;
  SharedOriginLister lister() const {
    // The count is captured by value, so a test must set it before calling lister(). Later changes
    // to the struct do not reach a lister already made, while the request log stays common to all
    // of them.
    return
        [asked = asked, count = count](ResolvedSharedOrigin, std::uint64_t max)
            -> boost::asio::awaitable<std::expected<std::vector<SharedRepoSummary>, std::string>> {
          asked->push_back(max);
          std::vector<SharedRepoSummary> out;
          // The answer never exceeds the requested maximum, as with a real limit: 50 available and
          // 13 asked for gives 13. The zero-padded names keep the repositories in numeric order
          // when sorted as text.
          for (std::size_t i = 0; i < std::min<std::uint64_t>(count, max); ++i)
            out.push_back({fmt::format("shared/m{:03}", i), kInvRevA, 1024, std::nullopt});
          co_return out;
        };
  }
};

class InventoryTest : public ::testing::Test {
 protected:
  // The published record is reached through free functions and not through the fixture, so it
  // would carry over from one test to the next. Resetting on both sides also protects tests that
  // run before or after this fixture.
  void SetUp() override { reset_models_inventory_for_tests(); }
  void TearDown() override { reset_models_inventory_for_tests(); }
  test::TempDir dir_;
};

// A shard key is the name without its "-NNNNN-of-NNNNN" part and in lower case, so all shards of
// one model share it. A name that is not a shard is its own key and keeps its case, as
// Model-Q8_0.gguf shows.
TEST(GgufNamesTest, ShardKeysAndQuantLabels) {
  struct ShardCase {
    std::string name, key;
  } shard_cases[] = {
      {"dir/Model-Q4_K_M-00001-of-00003.gguf", "dir/model-q4_k_m.gguf"},
      {"dir/Model-Q4_K_M-00002-of-00003.gguf", "dir/model-q4_k_m.gguf"},
      {"Model-Q8_0.gguf", "Model-Q8_0.gguf"},
      {"-00001-of-00002.gguf", ".gguf"},
      {"A-00001-OF-00002.GGUF", "a.gguf"},
      {"a-0001-of-00002.gguf", "a-0001-of-00002.gguf"},    // four digits: no shard
      {"a-00001-of-0000x.gguf", "a-00001-of-0000x.gguf"},  // not digits
      {"a-00001-of-00002.bin", "a-00001-of-00002.bin"},
  };
  for (const auto& c : shard_cases) EXPECT_EQ(derive_gguf_shard_group(c.name), c.key) << c.name;

  // The label is the first quant name that stands between separators or at an end of the stem, in
  // the case it was written. Folders are ignored, and without a match the whole stem is the label.
  struct LabelCase {
    std::string path, label;
  } label_cases[] = {
      {"Model-8B-Instruct-Q4_K_M.gguf", "Q4_K_M"},
      {"weights.gguf", "weights"},
      {"Model-F16-Q4_K_M.gguf", "F16"},  // the match of F16 takes the "-" before Q4_K_M
      {"Model-Q4_K_M-Q8_0.gguf", "Q4_K_M"},
      {"model.q8_0.gguf", "q8_0"},
      {"sub/dir/Llama-3-IQ2_XXS.GGUF", "IQ2_XXS"},
      {"m-bf16.gguf", "bf16"},
      {"m_mxfp4.gguf", "mxfp4"},
      {"m-TQ1_0.gguf", "TQ1_0"},
      {"q4_0", "q4_0"},                   // a whole stem matches through ^ and $
      {"Model-Q4xK.gguf", "Model-Q4xK"},  // no separator after the label
      {"m-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},
  };
  for (const auto& c : label_cases) EXPECT_EQ(gguf_quant_label(c.path), c.label) << c.path;
}

// Groups come back by ascending weight: 1, 2, 15 and 40 bytes. The two projector files are dropped
// whatever the case of their prefix, and the readme is dropped because it is not a GGUF file.
TEST_F(InventoryTest, QuantGroupsJoinShardsSkipProjectorsAndPreferTheRefSnapshot) {
  const auto root = dir_.path();
  const auto repo = make_inventory_repo(root, "org/gguf", kInvRevB,
                                        {{"a-00001-of-00002.gguf", std::string(10, 'x')},
                                         {"a-00002-of-00002.gguf", std::string(5, 'x')},
                                         {"mmproj-a.gguf", std::string(3, 'x')},
                                         {"MMPROJ-F16.gguf", std::string(3, 'x')},
                                         {"m-q8_0.gguf", std::string(40, 'x')},
                                         {"nested/deep/m-Q2_K.gguf", std::string(2, 'x')},
                                         {"readme.md", "text"}});
  // An older snapshot, sorted before the ref's: its copy of m-q8_0 is ignored, its own quant
  // still forms a group named after it.
  make_inventory_repo(
      root, "org/gguf", kInvRevA,
      {{"m-q8_0.gguf", std::string(7, 'x')}, {"old-Q3_K.gguf", std::string(1, 'x')}});
  // The second make_inventory_repo call pointed refs/main at revision A. It has to name B again,
  // or the preferred snapshot would be the older one and m-q8_0 would be reported with 7 bytes.
  std::FILE* f = std::fopen((repo / "refs/main").c_str(), "w");
  std::fputs(kInvRevB.c_str(), f);
  std::fclose(f);

  const auto groups = group_gguf_quants(repo);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], (QuantGroup{"old-Q3_K.gguf", "Q3_K", {"old-Q3_K.gguf"}, kInvRevA, 1}));
  EXPECT_EQ(
      groups[1],
      (QuantGroup{"nested/deep/m-Q2_K.gguf", "Q2_K", {"nested/deep/m-Q2_K.gguf"}, kInvRevB, 2}));
  // The two shards add up to 10 + 5 = 15 bytes. Neither name contains a quant, so the label falls
  // back to the stem of the first file, shard suffix included.
  EXPECT_EQ(groups[2], (QuantGroup{"a.gguf",
                                   "a-00001-of-00002",
                                   {"a-00001-of-00002.gguf", "a-00002-of-00002.gguf"},
                                   kInvRevB,
                                   15}));
  // 40 bytes is the copy in the ref's snapshot alone; the 7-byte copy in A is neither chosen nor
  // added.
  EXPECT_EQ(groups[3], (QuantGroup{"m-q8_0.gguf", "q8_0", {"m-q8_0.gguf"}, kInvRevB, 40}));

  // The compact text pins the field names and their order as well as the values. Index 2 is the
  // sharded group, the one with more than one file.
  const auto json = write_quant_groups_json(groups);
  EXPECT_EQ(
      json::to_compact(json[2]),
      R"({"groupKey":"a.gguf","label":"a-00001-of-00002","files":["a-00001-of-00002.gguf","a-00002-of-00002.gguf"],"weightBytes":15,"revision":")" +
          kInvRevB + "\"}");
}

TEST_F(InventoryTest, AtMostThirtyTwoGroupsSmallestFirstAndLinkLoopsEnd) {
  // Sizes run from 100 bytes for i = 0 down to 61 for i = 39, so weight order is the reverse of
  // name order and the test can tell the two apart.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i)
    files[fmt::format("m{:02}-Q{}_K.gguf", i, i % 8)] = std::string(100 - i, 'x');
  const auto repo = make_inventory_repo(dir_.path(), "org/many", kInvRevA, files);
  // A link back to the snapshot itself must not make the walk endless.
  stdfs::create_directory_symlink(".", repo / "snapshots" / kInvRevA / "loop");
  const auto groups = group_gguf_quants(repo);
  ASSERT_EQ(groups.size(), 32u);
  // The 32 smallest of 61 to 100 are 61 to 92. If the loop link made the same files count again
  // under other keys, each size would appear twice and the last kept group would weigh 76.
  EXPECT_EQ(groups.front().weight_bytes, 61u);
  EXPECT_EQ(groups.back().weight_bytes, 92u);
  EXPECT_EQ(groups.back().files.size(), 1u);
}

// A name that is not UTF-8 has no key that names it again (the answer would carry U+FFFD, and a
// deletion by that key would miss the file): such a file, or a folder with what it holds, is left
// out of the groups, and the log says so once per path.
TEST_F(InventoryTest, QuantGroupsLeaveOutNamesThatAreNotText) {
  // One bad name is a file and one is a folder. The name with a line break is odd but valid UTF-8,
  // so it stays, and the bad readme is not a GGUF file, so it must not be logged either.
  const auto repo = make_inventory_repo(dir_.path(), "org/names", kInvRevA,
                                        {{"good-Q4_K.gguf", "4444"},
                                         {"bad\xff-Q2_K.gguf", "22"},
                                         {"\xfe-folder/inner-Q3_K.gguf", "333"},
                                         {"new\nline-Q5_0.gguf", "55555"},
                                         {"\xff-readme.txt", "not a model file"}});
  // The capture has to exist before the first pass, since that is when the messages are written.
  test::LogCapture logs("path");
  // The second pass must give the same groups but add no log lines, which shows that a path
  // already reported is not reported again.
  for (int pass = 0; pass < 2; ++pass) {
    const auto groups = group_gguf_quants(repo);
    std::vector<std::string> keys;
    for (const auto& g : groups) keys.push_back(g.group_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"good-Q4_K.gguf", "new\nline-Q5_0.gguf"}));
  }
  std::vector<std::string> logged;
  for (const auto& line : logs.lines()) {
    if (line.message == "leaving a file out of the GGUF quant groups") logged.push_back(line.field);
  }
  const auto snap = (repo / "snapshots" / kInvRevA).string();
  // Sorting makes the check independent of the order in which the folder is walked.
  std::sort(logged.begin(), logged.end());
  // The log shows each invalid byte as U+FFFD, here the bytes EF BF BD. The folder is logged once
  // by its own path, and the file inside it gets no line.
  EXPECT_EQ(logged, (std::vector<std::string>{snap + "/bad\xef\xbf\xbd-Q2_K.gguf",
                                              snap + "/\xef\xbf\xbd-folder"}));
}

// What an answer carries of one repository's groups is bounded: the smallest groups whose names
// fit the budget are kept, and a snapshot with more GGUF files than any model has gets none (a
// partial listing could miss a shard).
TEST_F(InventoryTest, QuantGroupsStayWithinTheirBudget) {
  std::map<std::string, std::string> files;
  // The long stem makes the names, not the file contents, use up the budget. Four groups of 40
  // shards weigh 40, 80, 120 and 160 bytes, so p3 is the heaviest and the first to go.
  const std::string stem(200, 'y');
  for (int g = 0; g < 4; ++g) {
    for (int i = 1; i <= 40; ++i)
      files[fmt::format("p{}{}-Q4_K-{:05}-of-00040.gguf", g, stem, i)] = std::string(g + 1, 'x');
  }
  const auto wide = make_inventory_repo(dir_.path(), "org/wide", kInvRevA, files);
  const auto groups = group_gguf_quants(wide);
  ASSERT_EQ(groups.size(), 3u);  // 40 names of 228 bytes each: three groups fit 32 KiB
  // The lightest group comes first, and its key is in lower case because its files are shards.
  EXPECT_EQ(groups[0].group_key, "p0" + stem + "-q4_k.gguf");
  // A group is kept or dropped as a whole: the last one kept still names all 40 of its shards.
  EXPECT_EQ(groups[2].files.size(), 40u);

  const auto crowded = make_inventory_repo(dir_.path(), "org/crowded", kInvRevA);
  // The loop includes the limit itself, so it makes one file too many. The result is then empty,
  // not the groups of the first files found.
  for (std::size_t i = 0; i <= kMaxGgufFilesPerSnapshot; ++i)
    std::ofstream(crowded / "snapshots" / kInvRevA / fmt::format("f{}-Q8_0.gguf", i)).close();
  EXPECT_TRUE(group_gguf_quants(crowded).empty());
}

// An engine can plant links in a snapshot: only those that stay inside the repository (the
// snapshot's links into ../../blobs) are followed; a folder or file outside is never listed, and a
// snapshot folder that is itself a link is no snapshot of the repository.
TEST_F(InventoryTest, QuantGroupsFollowOnlyLinksInsideTheRepository) {
  const auto root = dir_.path() / "cache";
  const auto repo =
      make_inventory_repo(root, "org/planted", kInvRevA, {{"own-Q8_0.gguf", std::string(8, 'x')}});
  const auto host = dir_.path() / "host";
  stdfs::create_directories(host);
  std::FILE* f = std::fopen((host / "secret-Q4_K_M.gguf").c_str(), "w");
  std::fputs("host bytes", f);
  std::fclose(f);
  const auto snap = repo / "snapshots" / kInvRevA;
  // Each link below leads to a file or folder that exists, so a missing entry shows that the link
  // was refused and not that it was broken.
  stdfs::create_directory_symlink(host, snap / "sub");
  stdfs::create_symlink(host / "secret-Q4_K_M.gguf", snap / "abs-Q5_K.gguf");
  // Five steps up from the snapshot pass snapshots, the repository, hub and cache, and end in the
  // temporary folder that holds host.
  stdfs::create_symlink("../../../../../host/secret-Q4_K_M.gguf", snap / "rel-Q6_K.gguf");
  // This link sits beside the real snapshot and points to a folder with a GGUF file in it, so
  // following it would add a group with the revision zz.
  stdfs::create_directory_symlink(host, repo / "snapshots/zz");
  // A link into the repository's own blobs counts, with the blob's size.
  stdfs::create_directories(repo / "blobs");
  f = std::fopen((repo / "blobs/b1").c_str(), "w");
  std::fputs("12345", f);
  std::fclose(f);
  stdfs::create_symlink("../../blobs/b1", snap / "blob-Q2_K.gguf");

  const auto groups = group_gguf_quants(repo);
  ASSERT_EQ(groups.size(), 2u);
  // The group has the name of the link but the 5 bytes of the blob it points to, which also puts
  // it before the 8-byte file.
  EXPECT_EQ(groups[0], (QuantGroup{"blob-Q2_K.gguf", "Q2_K", {"blob-Q2_K.gguf"}, kInvRevA, 5}));
  EXPECT_EQ(groups[1], (QuantGroup{"own-Q8_0.gguf", "Q8_0", {"own-Q8_0.gguf"}, kInvRevA, 8}));

  // The same through the published inventory, and nothing at all through a linked hub.
  auto published = inventory_build_with(inventory_paths_for(root), default_shared_origin_lister());
  ASSERT_EQ(published.entries.size(), 1u);
  EXPECT_EQ(json::to_compact(published.entries[0].at("quants")),
            R"(["blob-Q2_K.gguf","own-Q8_0.gguf"])");
  // The repositories stay complete and reachable under the same path, so the empty result below
  // comes only from hub now being a link.
  stdfs::rename(root / "hub", dir_.path() / "moved-hub");
  stdfs::create_directory_symlink(dir_.path() / "moved-hub", root / "hub");
  published = inventory_build_with(inventory_paths_for(root), default_shared_origin_lister());
  EXPECT_TRUE(published.entries.empty());
}

TEST_F(InventoryTest, EntriesCarryRootsSizesQuantsAndPrivateMetadata) {
  const auto primary = dir_ / "primary";
  const auto extra = dir_ / "extra";
  make_inventory_repo(primary, "org/plain", kInvRevA, {{"config.json", "{}"}});
  make_inventory_repo(primary, "org/gguf", kInvRevA, {{"m-Q4_K_M.gguf", "1234"}});
  make_inventory_repo(extra, "other/model", kInvRevB, {{"w.bin", "12345678"}});
  // Not complete: no snapshot of the ref's revision.
  stdfs::create_directories(primary / "hub/models--org--partial/refs");
  dir_.write("primary/hub/models--org--partial/refs/main", kInvRevA);
  // Private models: one without metadata, one with valid metadata, one whose metadata is broken.
  make_inventory_repo(primary, "zorv/missing", kInvRevA, {{"w.bin", "w"}});

  PrivateModelMetadata metadata;
  metadata.handle = "zorv/good";
  // The listed file has to match what is written to the snapshot below: the name w.bin, the hash
  // of "w" and a size of 1.
  metadata.manifest.files = {{"w.bin", crypto::hex(crypto::sha256("w")), 1}};
  metadata.manifest.total_size = 1;
  // The root hash is computed from the file list, so the list must be filled in first. The hash
  // then also serves as the snapshot's revision.
  metadata.manifest.root_sha256 = compute_weights_root_hash(metadata.manifest.files);
  const std::string private_rev = metadata.manifest.root_sha256;
  const auto good = make_inventory_repo(primary, "zorv/good", private_rev, {{"w.bin", "w"}});
  dir_.write(stdfs::relative(good / kPrivateMetadataName, dir_.path()),
             write_private_model_metadata(metadata));
  // This repository has the same snapshot as zorv/good, so only its unreadable metadata can be the
  // reason it is left out.
  const auto broken = make_inventory_repo(primary, "zorv/broken", private_rev, {{"w.bin", "w"}});
  dir_.write(stdfs::relative(broken / kPrivateMetadataName, dir_.path()), "{not json");

  auto paths = inventory_paths_for(primary);
  paths.read_only_roots = {extra};
  const auto inv = inventory_build_with(paths, CountingLister{}.lister());

  // Seven repositories were made. The one without a snapshot and the two private ones with absent
  // or broken metadata are left out without failing the build.
  ASSERT_EQ(inv.entries.size(), 4u);
  EXPECT_EQ(inv.entries[0].at("hfRepo"), "org/gguf");
  EXPECT_EQ(inv.entries[1].at("hfRepo"), "org/plain");
  EXPECT_EQ(inv.entries[2].at("hfRepo"), "zorv/good");
  // Entries are sorted within a root, and the primary's come first: other/model follows zorv/good
  // although it sorts before it by name.
  EXPECT_EQ(inv.entries[3].at("hfRepo"), "other/model");
  EXPECT_EQ(inv.entries[3].at("disk"), "extra");
  EXPECT_FALSE(inv.truncated);

  const auto& gguf = inv.entries[0];
  std::vector<std::string> keys;
  // A boost::json object keeps insertion order, so this checks the order of the fields and not
  // just their presence.
  for (const auto& kv : gguf) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk",
                                            "quants", "quantSelections"}));
  EXPECT_EQ(json::to_compact(gguf.at("quants")), R"(["m-Q4_K_M.gguf"])");
  // refs/main (40 bytes) and the 4-byte file.
  EXPECT_EQ(gguf.at("sizeBytes").as_uint64(), 44u);
  // The value in GB is rounded, so 44 bytes give exactly 0.0; sizeBytes is the field that keeps
  // small sizes.
  EXPECT_EQ(gguf.at("sizeGb").as_double(), 0.0);
  EXPECT_FALSE(inv.entries[1].contains("privateMetadata"));
  EXPECT_FALSE(inv.entries[1].contains("quants"));
  ASSERT_TRUE(inv.entries[2].contains("privateMetadata"));
  EXPECT_EQ(inv.entries[2].at("privateMetadata").at("handle"), "zorv/good");
  EXPECT_EQ(inv.digest, inventory_digest(inv.entries));
}

TEST_F(InventoryTest, DigestOfTheSortedLines) {
  // With no entries nothing is hashed, and the result is the 64-bit FNV-1a starting value.
  EXPECT_EQ(inventory_digest({}), "cbf29ce484222325");
  bj::object a{{"hfRepo", "a/b"},
               {"revision", kInvRevA},
               {"disk", "primary"},
               {"quants", bj::array{"x.gguf", 3, "y.gguf"}}};
  bj::object b{{"hfRepo", "c/d"}, {"privateMetadata", bj::object{{"k", 1}}}};
  const std::vector<bj::object> ab{a, b};
  const std::vector<bj::object> ba{b, a};
  EXPECT_EQ(inventory_digest(ab), inventory_digest(ba));
  // A line is repository, revision, disk, quants and private metadata joined by "@", with a line
  // break between entries but none at the end. Absent fields are empty, except that an absent disk
  // reads as primary. The number 3 among the quants is skipped because it is not a string.
  const std::string text = "a/b@" + kInvRevA + "@primary@x.gguf,y.gguf@\nc/d@@primary@@{\"k\":1}";
  EXPECT_EQ(inventory_digest(ab), fmt::format("{:016x}", [&] {
              std::uint64_t h = 0xcbf29ce484222325ull;
              // FNV-1a mixes in the byte before multiplying. Reading the text as unsigned char
              // keeps bytes above 127 from being sign-extended into the hash.
              for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
              return h;
            }()));
  auto changed = ab;
  changed[0]["disk"] = "extra";
  EXPECT_NE(inventory_digest(changed), inventory_digest(ab));
}

TEST_F(InventoryTest, TruncationBetweenLocalAndSharedEntries) {
  // An inventory holds at most 512 entries. The lister is asked for one more than fits, so 500
  // local entries give 512 - 500 + 1 = 13. If 13 come back, one is cut and the result is
  // truncated; if 12 come back, it is exactly full and complete.
  struct Case {
    std::size_t local;
    std::size_t shared_available;
    std::vector<std::uint64_t> asked;
    std::size_t entries;
    bool truncated;
  } cases[] = {
      {513, 50, {}, 512, true},  // the local scan already overflows: the origin is not listed
      {500, 13, {13}, 512, true},
      {500, 12, {13}, 512, false},
      {0, 3, {513}, 3, false},
  };
  for (const auto& c : cases) {
    // Each case needs its own folder, or the repositories of the earlier cases would be counted
    // too.
    test::TempDir dir;
    for (std::size_t i = 0; i < c.local; ++i)
      make_inventory_repo(dir.path(), fmt::format("org/m{:04}", i), kInvRevA);
    auto paths = inventory_paths_for(dir.path());
    paths.shared_origin = ResolvedSharedOrigin{dir / "origin"};
    CountingLister lister;
    lister.count = c.shared_available;
    const auto inv = inventory_build_with(paths, lister.lister());
    EXPECT_EQ(*lister.asked, c.asked) << c.local << "+" << c.shared_available;
    EXPECT_EQ(inv.entries.size(), c.entries) << c.local << "+" << c.shared_available;
    EXPECT_EQ(inv.truncated, c.truncated) << c.local << "+" << c.shared_available;
    // In the first case no shared entry is present, so there is nothing to check. In the others
    // the shared entries follow the local ones, which makes the last entry a shared one.
    if (c.shared_available > 0 && c.local < 512) {
      EXPECT_EQ(inv.entries.back().at("disk"), "shared");
      EXPECT_FALSE(inv.entries.back().contains("quants"));
    }
  }
}

TEST_F(InventoryTest, HostPathOriginIsListedAndPrivateReposNeedMetadata) {
  const auto origin = dir_ / "origin";
  make_inventory_repo(origin, "b/two", kInvRevB, {{"w.bin", "12"}});
  make_inventory_repo(origin, "a/one", kInvRevA, {{"m-Q8_0.gguf", "1"}});
  make_inventory_repo(origin, "zorv/nometa", kInvRevA, {{"w.bin", "1"}});
  // Nothing is created under primary, so both entries can only come from the origin. The missing
  // folder does not fail the build.
  auto paths = inventory_paths_for(dir_ / "primary");
  paths.shared_origin = ResolvedSharedOrigin{origin};
  const auto inv = inventory_build_with(paths, default_shared_origin_lister());
  ASSERT_EQ(inv.entries.size(), 2u);
  // a/one was created second but comes first, so the listing is sorted. It holds a GGUF file, yet
  // shared entries carry no quants.
  EXPECT_EQ(inv.entries[0].at("hfRepo"), "a/one");
  EXPECT_EQ(inv.entries[0].at("disk"), "shared");
  EXPECT_FALSE(inv.entries[0].contains("quants"));
  EXPECT_EQ(inv.entries[1].at("revision").as_string(), kInvRevB);

  // The switch off: no shared entries at all.
  paths.shared_origin_inventory = false;
  EXPECT_TRUE(inventory_build_with(paths, default_shared_origin_lister()).entries.empty());
}

TEST_F(InventoryTest, FailedListingIsLoggedAndLeftOut) {
  make_inventory_repo(dir_ / "primary", "org/local", kInvRevA);
  auto paths = inventory_paths_for(dir_ / "primary");
  // The slashes around the export and the subfolder are deliberate: the URL checked at the end
  // must join the parts with single ones.
  paths.shared_origin = ResolvedSharedOrigin{ResolvedNfsOrigin{"127.0.0.1", "/export/", "sub/"}};
  test::LogCapture logs("error");
  const auto inv = inventory_build_with(
      paths,
      [](ResolvedSharedOrigin, std::uint64_t)
          -> boost::asio::awaitable<std::expected<std::vector<SharedRepoSummary>, std::string>> {
        co_return std::unexpected(std::string("nfs origin mount: refused"));
      });
  // A failed listing costs only the shared entries; the local repository is still published.
  ASSERT_EQ(inv.entries.size(), 1u);
  // The flag is needed because the checks inside the loop would pass unnoticed if no such line had
  // been logged.
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.message == "shared origin inventory unavailable") {
      logged = true;
      EXPECT_EQ(line.target, kInventoryLogTarget);
      EXPECT_EQ(line.field, "nfs origin mount: refused");
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(format_shared_origin_url(*paths.shared_origin), "nfs://127.0.0.1/export/sub");
}

TEST_F(InventoryTest, NfsListingIsReusedForSixtySecondsWhenItWasComplete) {
  // The clock is not passed to the cache functions; the test relies on it setting the time they
  // read.
  time::ManualClock clock;
  const std::string key = "nfs://h/e";
  auto listing = [](std::size_t n) {
    std::vector<SharedRepoSummary> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].repo_id = fmt::format("o/m{}", i);
    return out;
  };
  // 40 of at most 100: the origin holds no more, so a larger request is served too.
  cache_shared_inventory(key, 100, listing(40));
  EXPECT_EQ(get_cached_shared_inventory(key, 200, kSharedListingMaxAge)->size(), 40u);
  // A smaller request is served from the same listing, cut down to the 10 entries asked for.
  EXPECT_EQ(get_cached_shared_inventory(key, 10, kSharedListingMaxAge)->size(), 10u);
  EXPECT_FALSE(get_cached_shared_inventory("nfs://h/other", 10, kSharedListingMaxAge));
  clock.advance(std::chrono::seconds(60));
  // The age limit is inclusive: at exactly 60 seconds the listing is still used, and one
  // millisecond later it is not.
  EXPECT_TRUE(get_cached_shared_inventory(key, 100, kSharedListingMaxAge));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(get_cached_shared_inventory(key, 100, kSharedListingMaxAge));

  // 100 of at most 100 may be cut short: a request for more lists again.
  cache_shared_inventory(key, 100, listing(100));
  // As many entries came back as were asked for, so the origin may hold more. The listing can
  // answer requests up to 100 but not one for 200.
  EXPECT_FALSE(get_cached_shared_inventory(key, 200, kSharedListingMaxAge));
  EXPECT_TRUE(get_cached_shared_inventory(key, 100, kSharedListingMaxAge));
  clear_shared_inventory_cache();
  EXPECT_FALSE(get_cached_shared_inventory(key, 100, kSharedListingMaxAge));
}

TEST_F(InventoryTest, BuildsReuseTheNfsListingButNotAHostPathOne) {
  time::ManualClock clock;
  auto paths = inventory_paths_for(dir_ / "primary");
  CountingLister lister;
  lister.count = 2;
  paths.shared_origin = ResolvedSharedOrigin{ResolvedNfsOrigin{"h", "e"}};
  inventory_build_with(paths, lister.lister());
  inventory_build_with(paths, lister.lister());
  // The second build did not call the lister, but its record still has both shared entries, taken
  // from the stored listing.
  EXPECT_EQ(lister.asked->size(), 1u);
  EXPECT_EQ(read_models_inventory().entries.size(), 2u);
  // 61 seconds is past the 60-second limit, so the next build has to ask the origin again.
  clock.advance(std::chrono::seconds(61));
  inventory_build_with(paths, lister.lister());
  EXPECT_EQ(lister.asked->size(), 2u);

  paths.shared_origin = ResolvedSharedOrigin{dir_ / "origin"};
  inventory_build_with(paths, lister.lister());
  inventory_build_with(paths, lister.lister());
  // Each of the two builds with a folder as origin calls the lister, which takes the count from 2
  // to 4 although the clock has not moved between them.
  EXPECT_EQ(lister.asked->size(), 4u);
}

}  // namespace
}  // namespace zorv::cache
