/*
 * Builds a small model folder on disk, hashes it, and imports it into a hub cache by copy, link
 * and move, then compares the result with independent sha256 sums. The hash comes first: its file
 * list, sizes and root sha256 are the plan the import holds the source to, and the root sha256
 * also names the staging and snapshot folders. Several tests change the source or the destination
 * between the two steps and expect a typed error with the source still in place. The fixture keeps
 * source and hub in one temporary tree, so renames and hard links between them work.
 */
#include "import/private_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "cache/hub_layout.h"
#include "cache/private_metadata.h"
#include "cache/weights_verify.h"
#include "common/json/json.h"
#include "import/destination.h"
#include "import/import_staging.h"
#include "support/test_support.h"
#include "unit/import/import_test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

// Replaces an existing file and creates missing parent folders, so a test can plant a file in a
// folder that does not exist yet. The stream is a temporary that closes at the end of its
// statement, so the content is written out before the caller goes on.
void put_private_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each figure is looked up on its own: in the first case the attention count comes from the nested
// text_config and the key-value count from the top level, where it is the text "8". Text with
// spaces and a plus sign still counts as a number, and 2147483647 is accepted where 2147483648 is
// not. Text that is no JSON, or JSON that is no object, gives an empty result instead of an error.
TEST(PrivateConfigTest, ArchitectureFigures) {
  struct Case {
    const char* config;
    cache::PrivateModelArchitecture expected;
  } cases[] = {
      {R"({"text_config": {"num_attention_heads": 32}, "num_key_value_heads": "8"})",
       {32, 8, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"text_config": {"num_attention_heads": 32}, "num_key_value_heads": "  +8 "})",
       {32, 8, std::nullopt, std::nullopt, std::nullopt}},
      // Without a key-value count the attention count stands in.
      {R"({"n_head": 16, "n_positions": 2048, "n_embd": 1024, "n_layer": 24})",
       {16, 16, 2048, 1024, 24}},
      // Zero, negatives, fractions and hexadecimal text are passed over for the next key.
      {R"({"num_attention_heads": 0, "n_head": -4, "num_heads": 2.5, "hidden_size": "0x10",
           "n_embd": 4096, "num_hidden_layers": 2147483648, "n_layer": "2147483647"})",
       {std::nullopt, std::nullopt, std::nullopt, 4096, 2147483647}},
      // The nested object is searched first; the first object among the three names counts.
      {R"({"llm_config": 5, "language_config": {"hidden_size": 64}, "hidden_size": 128})",
       {std::nullopt, std::nullopt, std::nullopt, 64, std::nullopt}},
      {"not json", {}},
      {"[1, 2]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(parse_private_config_architecture(c.config), c.expected);
  }
}

class PrivateImportTest : public ::testing::Test {
 protected:
  // Leaves three regular files and one relative link, so a hash lists four entries. The seeds 1
  // and 2 make the two weight files differ, and the odd 17 bytes keep the second off a round size.
  // The hub folder exists, but the destination inside it does not.
  void SetUp() override {
    test::write_random(source() / "model-00001.safetensors", 2 << 20, 1);
    test::write_random(source() / "sub" / "model-00002.safetensors", (1 << 20) + 17, 2);
    put_private_file(source() / "config.json", R"({"num_attention_heads": 8, "hidden_size": 512})");
    stdfs::create_symlink("sub/model-00002.safetensors", source() / "alias.safetensors");
    stdfs::create_directories(hub());
  }

  stdfs::path source() const { return dir_ / "raw"; }
  stdfs::path hub() const { return dir_ / "cache" / "hub"; }
  stdfs::path destination() const { return hub() / "models--zorv--my-model"; }

  // Hashes the source as it is at the moment of the call. A test that changes the source
  // afterwards holds an outdated plan, which is what the tests of changed files rely on.
  PrivateModelHash hash() {
    auto h = hash_private_model(nullptr, nullptr, source(), std::string("my-model"));
    EXPECT_TRUE(h.has_value()) << h.error().display();
    return std::move(*h);
  }

  // The staging name follows from the destination and the root hash alone, so a test can work out
  // the same path again later and look at what the import left there. A null operation means that
  // nothing can cancel the import.
  ImportResultOf<void> import(const PrivateModelHash& h, ImportMode mode,
                              const ImportOperation* op = nullptr) {
    const auto staging = import_staging_dir_name(destination(), h.root_sha256).value();
    return import_private_model(op, nullptr, h, source(), staging, destination(), mode, "node-3");
  }

  zorv::test::TempDir dir_;
};

TEST_F(PrivateImportTest, HashesEveryFileAndTheRootIndependently) {
  const auto h = hash();
  EXPECT_EQ(h.handle, "zorv/my-model");
  EXPECT_FALSE(h.has_absolute_symlink);
  ASSERT_EQ(h.files.size(), 4u);
  // Rebuilds the text the root hash is taken over: path, sha256 and decimal size, each ended by a
  // newline, in the order of the file list. Another order or separator would give another root
  // hash, and with it other snapshot and staging names.
  std::string listing;
  for (const auto& f : h.files) {
    EXPECT_EQ(f.sha256, test::sha256sum(source() / f.relative_path)) << f.relative_path;
    listing += f.relative_path + "\n" + f.sha256 + "\n" + std::to_string(f.size) + "\n";
  }
  // A link is listed under its own name, with the path of its target in source_rel. Its sha256 and
  // size are those of the target's content.
  EXPECT_EQ(h.files[0].relative_path, "alias.safetensors");
  EXPECT_EQ(h.files[0].source_rel, "sub/model-00002.safetensors");
  put_private_file(dir_ / "listing", listing);
  EXPECT_EQ(h.root_sha256, test::sha256sum(dir_ / "listing"));
  // The target of the alias counts twice, once under each name: 2097152 + 2 * 1048593 = 4194338
  // bytes, plus config.json.
  EXPECT_EQ(h.total_size,
            (2u << 20) + 2 * ((1u << 20) + 17) + stdfs::file_size(source() / "config.json"));
  EXPECT_EQ(h.architecture.num_attention_heads, 8);
  // The config gives no key-value count, so the 8 attention heads stand in for it.
  EXPECT_EQ(h.architecture.num_key_value_heads, 8);
  EXPECT_EQ(h.architecture.hidden_size, 512);

  // A config.json above 4 MiB is not read; the hash still succeeds.
  put_private_file(source() / "config.json", R"({"hidden_size": 512})" + std::string(5 << 20, ' '));
  // The 5 MiB of trailing spaces leave the text valid JSON, so the empty architecture comes from
  // the size limit and not from a parse failure.
  const auto big = hash();
  EXPECT_EQ(big.architecture, cache::PrivateModelArchitecture{});
}

TEST_F(PrivateImportTest, WalkRefusals) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    std::string error;
  } cases[] = {
      {"reserved name",
       [](const stdfs::path& s) { put_private_file(s / "sub" / ".zorv.lock", "x"); },
       "private model source contains reserved GPU Zorvane entry sub/.zorv.lock"},
      {"link out of the folder",
       [](const stdfs::path& s) { stdfs::create_symlink("../outside", s / "escape"); },
       "private model symlink escape escapes its source"},
      {"link to a folder",
       [](const stdfs::path& s) { stdfs::create_symlink("sub", s / "dirlink"); },
       "private model symlink dirlink does not target a regular file"},
      {"fifo", [](const stdfs::path& s) { ::mkfifo((s / "pipe").c_str(), 0600); },
       "unsupported private model entry pipe"},
  };
  // The target of the escaping link exists, one level above the copied folder. The refusal is
  // therefore about leaving the source and not about a dangling link.
  put_private_file(dir_ / "outside", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir_ / c.name;
    // Every case plants its entry in a fresh copy, so one refusal cannot hide another. Links are
    // copied as links; otherwise the alias would turn into a regular file.
    stdfs::copy(source(), copy,
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    c.plant(copy);
    auto h = hash_private_model(nullptr, nullptr, copy, std::string("m"));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().display(), c.error);
  }
  // A subfolder is not a file, so a tree made of folders alone counts as empty.
  stdfs::create_directories(dir_ / "empty" / "sub");
  EXPECT_EQ(
      hash_private_model(nullptr, nullptr, dir_ / "empty", std::string("m")).error().display(),
      "raw model folder contains no files to import");
  EXPECT_EQ(hash_private_model(nullptr, nullptr, source(), std::nullopt).error().display(),
            "private import lost its slug");
}

TEST_F(PrivateImportTest, CopyLinkAndMoveBuildVerifiedRepositories) {
  // The modes share one source folder and one destination, so each round has to undo its own
  // import before the next can start from the same state.
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    const auto h = hash();
    ASSERT_TRUE(import(h, mode).has_value());

    const auto snapshot = destination() / "snapshots" / h.root_sha256;
    for (const auto& f : h.files) {
      EXPECT_EQ(test::sha256sum(snapshot / f.relative_path), f.sha256) << f.relative_path;
    }
    EXPECT_EQ(zorv::test::read_file(destination() / "refs" / "main"), h.root_sha256);
    const std::string metadata = zorv::test::read_file(destination() / ".zorv-private.json");
    EXPECT_TRUE(metadata.starts_with("{\n  \"version\": 1,\n  \"handle\": \"zorv/my-model\",\n"))
        << metadata;
    // The metadata records the derived key-value count, while a figure the config does not give is
    // written as null instead of being left out.
    EXPECT_NE(metadata.find("\"numKeyValueHeads\": 8"), std::string::npos);
    EXPECT_NE(metadata.find("\"maxPositionEmbeddings\": null"), std::string::npos);
    const auto marker =
        json::parse(zorv::test::read_file(cache::build_lock_marker_path(destination()))).value();
    EXPECT_EQ(marker.at("source").as_string(), "import");
    EXPECT_EQ(marker.at("repo").as_string(), "zorv/my-model");
    EXPECT_TRUE(cache::is_weights_marker_current(destination(), h.manifest, snapshot));
    // The target is filled from the hash, so the inspection has to find the published repository
    // under the same handle, revision and total size.
    ImportTarget target;
    target.hf_repo = h.handle;
    target.revision = h.root_sha256;
    target.size_bytes = h.total_size;
    EXPECT_EQ(inspect_import_destination(destination(), target, true).value(),
              DestinationState(DestinationPresent{h.total_size}));
    const auto staging = import_staging_dir_name(destination(), h.root_sha256).value();
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(import_staging_identity_path(staging).value()));
    EXPECT_EQ(stdfs::exists(source()), mode != ImportMode::kMove);

    if (mode == ImportMode::kMove) {
      // After a move the snapshot is the source folder under a new name, so renaming it back
      // restores the source. This must come before the destination is removed, or the model files
      // would be deleted with it.
      stdfs::rename(snapshot, source());
    }
    stdfs::remove_all(destination());
    // The markers are removed through their own paths, so that the next mode cannot pass on those
    // written by this one.
    stdfs::remove(cache::build_lock_marker_path(destination()));
    stdfs::remove(cache::build_weights_marker_path(destination()));
  }
}

TEST_F(PrivateImportTest, AMoveWithAnAbsoluteLinkIsRefusedBeforeAnythingMoves) {
  stdfs::remove(source() / "alias.safetensors");
  // An absolute target names the source's present location. Once the folder is renamed that path
  // is gone, and the moved link would dangle.
  stdfs::create_symlink(source() / "sub" / "model-00002.safetensors",
                        source() / "alias.safetensors");
  const auto h = hash();
  EXPECT_TRUE(h.has_absolute_symlink);
  auto moved = import(h, ImportMode::kMove);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(),
            "raw model contains an absolute symlink and cannot be moved safely; choose Link or "
            "Copy");
  EXPECT_TRUE(stdfs::exists(source() / "model-00001.safetensors"));
  EXPECT_FALSE(stdfs::exists(destination()));
  // A link import leaves the source folder where it is, so the absolute target stays valid. That
  // the same hash is still accepted also shows that the refused move changed nothing.
  EXPECT_TRUE(import(h, ImportMode::kLink).has_value());
}

// File times come from the kernel's coarse clock: a change made within the tick that wrote the
// file would leave its times as they were.
void next_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Another file of the same size renamed over `path`, or new bytes written into it with its
// modification time put back.
void swap_file(const stdfs::path& path) {
  test::write_random(path.string() + ".new", stdfs::file_size(path), 99);
  // The rename puts a different inode behind the same name and the same size, so a check of the
  // size alone would not notice it.
  stdfs::rename(path.string() + ".new", path);
}
void rewrite_file(const stdfs::path& path) {
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  test::write_random(path, stdfs::file_size(path), 98);
  // Restores the access and modification times. The change time cannot be set this way: the kernel
  // advances it on the write and again here, so it still betrays the rewrite.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file swapped or rewritten between its hashing and its staging is never published, whichever
// way it is staged: a copy reads the new bytes, a link or a move finds another file than the one
// hashed.
TEST_F(PrivateImportTest, AFileChangedAfterHashingIsNeverPublished) {
  struct Case {
    ImportMode mode;
    const char* verb;
    void (*change)(const stdfs::path&);
  } cases[] = {
      {ImportMode::kCopy, "copied", swap_file}, {ImportMode::kCopy, "copied", rewrite_file},
      {ImportMode::kLink, "linked", swap_file}, {ImportMode::kLink, "linked", rewrite_file},
      {ImportMode::kMove, "moved", swap_file},  {ImportMode::kMove, "moved", rewrite_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.mode)) + (c.change == swap_file ? " swap" : " rewrite"));
    // As the engine does before hashing: the last case's link staging goes, its hard links with
    // it, before the source's change times are taken.
    clear_unrecorded_stagings(destination());
    const auto h = hash();
    next_clock_tick();
    // The change has to come after the hash and in a later clock tick; within the same tick a
    // rewrite could leave the change time equal to the hashed one.
    c.change(source() / "model-00001.safetensors");
    auto imported = import(h, c.mode);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind(), ImportError::Kind::kIntegrityFailure);
    const auto staging = import_staging_dir_name(destination(), h.root_sha256).value();
    const auto staged = staging / "snapshots" / h.root_sha256 / "model-00001.safetensors";
    EXPECT_EQ(imported.error().display(), std::string(c.verb) + " file " + staged.string() +
                                              " does not match its planned sha256");
    // A copy that fails its check is taken out of the staging folder. Nothing is asserted here for
    // a link, whose staging may stay until the next clearing.
    if (c.mode == ImportMode::kCopy) {
      EXPECT_FALSE(stdfs::exists(staged));
    }
    EXPECT_FALSE(stdfs::exists(destination()));
    EXPECT_FALSE(stdfs::exists(cache::build_weights_marker_path(destination())));
    EXPECT_FALSE(stdfs::exists(cache::build_lock_marker_path(destination())));
    // A move puts the folder back where it was, and leaves no staging folder.
    EXPECT_TRUE(stdfs::exists(source() / "model-00001.safetensors"));
    if (c.mode == ImportMode::kMove) {
      EXPECT_FALSE(stdfs::exists(staging));
    }
    // Same size and seed as in SetUp, so the next case hashes the original bytes again.
    test::write_random(source() / "model-00001.safetensors", 2 << 20, 1);
  }
  // The source as it was: a link import of it goes through after the failed ones.
  clear_unrecorded_stagings(destination());
  EXPECT_TRUE(import(hash(), ImportMode::kLink).has_value());
}

// The marker of a linked import records the file it checked: bytes written later through the
// source's own name (the same inode), its modification time put back, make it stale.
TEST_F(PrivateImportTest, AWriteThroughTheSourceAfterALinkImportStalesTheMarker) {
  const auto h = hash();
  ASSERT_TRUE(import(h, ImportMode::kLink).has_value());
  const auto snapshot = destination() / "snapshots" / h.root_sha256;
  // Checked before the write as well, so that the later false is known to come from the write and
  // not from a marker that was never current.
  ASSERT_TRUE(cache::is_weights_marker_current(destination(), h.manifest, snapshot));
  next_clock_tick();
  rewrite_file(source() / "model-00001.safetensors");
  // Size, inode and modification time are as recorded, so a marker that compared just these would
  // still look current.
  EXPECT_FALSE(cache::is_weights_marker_current(destination(), h.manifest, snapshot));
}

TEST_F(PrivateImportTest, AFailedMovePublicationPutsTheSourceBack) {
  const auto h = hash();
  // Someone else's half-written folder at the destination: publication refuses to replace it.
  put_private_file(destination() / "partial", "x");
  auto moved = import(h, ImportMode::kMove);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "publish conflict: incomplete destination " +
                                         destination().string() + " is not owned by GPU Zorvane");
  // The list is sorted by path: alias.safetensors, config.json, model-00001.safetensors,
  // sub/model-00002.safetensors. Index 2 is therefore the file read here.
  EXPECT_EQ(test::sha256sum(source() / "model-00001.safetensors"), h.files[2].sha256);
  EXPECT_FALSE(stdfs::exists(import_staging_dir_name(destination(), h.root_sha256).value()));
  EXPECT_FALSE(stdfs::exists(cache::build_weights_marker_path(destination())));
  EXPECT_TRUE(stdfs::exists(destination() / "partial"));
}

TEST_F(PrivateImportTest, ACopyIsCancelledBetweenFiles) {
  const auto h = hash();
  ImportModelFolderPayload request;
  ImportOperation op(request);
  // Cancelled before the import begins, so the result does not depend on timing: the copy finds
  // the request already made when it first checks.
  cancel_import_operation(op);
  auto copied = import(h, ImportMode::kCopy, &op);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind(), ImportError::Kind::kCancelled);
  EXPECT_FALSE(stdfs::exists(destination()));
}

}  // namespace
}  // namespace zorv::model_import
