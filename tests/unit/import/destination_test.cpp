/*
 * Checks how an import judges the folder it is about to fill: absent, already present with a byte
 * count, or in conflict with a message that says why. The tests build a complete repository on
 * disk, then spoil one property at a time and compare the message, which also pins down the order
 * of some checks. Private repositories need coherent metadata and a current verification proof on
 * top of the ownership marker that hub ones need. The last test covers the removal of a move's
 * source when the import has nothing left to copy.
 */
#include "import/destination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "cache/hub_layout.h"
#include "cache/private_metadata.h"
#include "cache/weights_verify.h"
#include "common/crypto/crypto.h"
#include "support/test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

// Forty characters long, and also the content of refs/main, so it adds 40 bytes to the hub sizes
// below.
constexpr const char* kDestinationHubRev = "0123456789abcdef0123456789abcdef01234567";

// Creates the parent folders and replaces an existing file, so tests can use it both to build a
// repository and to spoil one.
void put_destination_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A private repository "zorv/<slug>" with its metadata, marker and ownership marker.
struct PrivateRepo {
  stdfs::path dir;
  std::string revision;
  cache::WeightsManifest manifest;

  // Builds the repository in the order its parts depend on each other: file hashes, root hash,
  // revision, snapshot files, metadata and finally the verification.
  PrivateRepo(const stdfs::path& hub, const std::string& slug,
              const std::vector<std::pair<std::string, std::string>>& files) {
    dir = hub / ("models--zorv--" + slug);
    for (const auto& [path, content] : files) {
      manifest.files.push_back({path, crypto::hex(crypto::sha256(content)), content.size()});
      manifest.total_size += content.size();
    }
    manifest.root_sha256 = cache::compute_weights_root_hash(manifest.files);
    // The revision is the root hash of the files. snapshot() builds its path from it, so it must
    // be set before the first file is written.
    revision = manifest.root_sha256;
    for (const auto& [path, content] : files) put_destination_file(snapshot() / path, content);
    cache::PrivateModelMetadata metadata;
    metadata.handle = "zorv/" + slug;
    metadata.manifest = manifest;
    put_destination_file(dir / ".zorv-private.json", cache::write_private_model_metadata(metadata));
    put_destination_file(dir / "refs" / "main", revision);
    put_destination_file(cache::build_lock_marker_path(dir), "{}");
    // A progress callback that reports success each time, so it does not stop the hashing.
    const cache::HashProgress quiet = [](std::uint64_t) -> cache::WeightsResult<void> {
      return {};
    };
    // Comes last because it reads the snapshot files and records the proof that later inspections
    // look for. EXPECT is used since ASSERT cannot return from a constructor.
    EXPECT_TRUE(
        cache::verify_weights_files(dir, snapshot(), manifest, "node", true, quiet).has_value());
  }
  stdfs::path snapshot() const { return dir / "snapshots" / revision; }
  // Describes an import that this repository satisfies exactly; tests change one field of it to
  // get a conflict.
  ImportTarget target(const std::string& slug) const {
    ImportTarget t;
    t.hf_repo = "zorv/" + slug;
    t.revision = revision;
    t.size_bytes = manifest.total_size;
    return t;
  }
};

// Reduces a result to one string for comparison. Errors get a prefix and the other states a fixed
// text, so neither can pass for an expected conflict message.
std::string destination_conflict_text(const ImportResultOf<DestinationState>& state) {
  if (!state) return "error: " + state.error().display();
  if (const auto* c = std::get_if<DestinationConflict>(&*state)) return c->text;
  return "not a conflict";
}

TEST(ImportDestinationTest, HubDestinations) {
  zorv::test::TempDir hub;
  const auto dest = hub / "models--org--name";
  ImportTarget target;
  target.hf_repo = "org/name";
  target.revision = kDestinationHubRev;
  target.size_bytes = 47;  // the weights and refs/main

  // Nothing has been written yet, so the folder does not exist.
  EXPECT_EQ(inspect_import_destination(dest, target, false).value(),
            DestinationState(DestinationAbsent{}));

  // Complete and equal, but nobody marked it as ours.
  put_destination_file(dest / "refs" / "main", kDestinationHubRev);
  // Seven bytes of weights and the forty of refs/main make the 47 that the target expects.
  put_destination_file(dest / "snapshots" / kDestinationHubRev / "model.bin", "1234567");
  EXPECT_EQ(destination_conflict_text(inspect_import_destination(dest, target, false)),
            "org/name is not owned by GPU Zorvane");

  // The marker is the only thing added, and it turns the refusal into a match. Its own bytes are
  // not part of the 47.
  put_destination_file(cache::build_lock_marker_path(dest), "{}");
  EXPECT_EQ(inspect_import_destination(dest, target, false).value(),
            DestinationState(DestinationPresent{47}));

  target.size_bytes = 9;
  EXPECT_EQ(destination_conflict_text(inspect_import_destination(dest, target, false)),
            "org/name has an unexpected volume: 47 bytes, expected 9");

  // Another revision: no slug advice for a hub model.
  target.revision = std::string(40, 'b');
  // The target's size is still the wrong 9, yet the message names the revision, so the revision is
  // checked before the size.
  EXPECT_EQ(destination_conflict_text(inspect_import_destination(dest, target, false)),
            "org/name holds revision " + std::string(kDestinationHubRev) + ", expected " +
                std::string(40, 'b'));

  // refs/main still names a revision other than the target's, but the missing snapshot is reported
  // first.
  stdfs::remove_all(dest / "snapshots");
  EXPECT_EQ(destination_conflict_text(inspect_import_destination(dest, target, false)),
            "org/name is present but incomplete");
}

TEST(ImportDestinationTest, PrivateDestinations) {
  zorv::test::TempDir hub;
  // The files hold 2 and 7 bytes, hence the 9 below. Unlike the hub case, refs/main is not
  // counted.
  const PrivateRepo repo(hub.path(), "llama", {{"config.json", "{}"}, {"w/model.bin", "weights"}});
  const auto target = repo.target("llama");
  EXPECT_EQ(inspect_import_destination(repo.dir, target, true).value(),
            DestinationState(DestinationPresent{9}));

  auto other = target;
  // As long as a real root hash, so it differs in value and not in form.
  other.revision = std::string(64, 'e');
  EXPECT_EQ(destination_conflict_text(inspect_import_destination(repo.dir, other, true)),
            "zorv/llama holds revision " + repo.revision + ", expected " + std::string(64, 'e') +
                ". Choose a new slug, or delete the existing model and import it again");

  // A file touched after verification: the marker no longer vouches for the snapshot.
  put_destination_file(repo.snapshot() / "w" / "model.bin", "WEIGHTS");
  // The new text has the same seven bytes in length, so the sizes still agree and it is the proof
  // that fails.
  EXPECT_EQ(destination_conflict_text(inspect_import_destination(repo.dir, target, true)),
            "zorv/llama has no current manifest verification proof");
}

// Each case breaks the repository in one way, and they all give the same message, whether the
// metadata or the snapshot is at fault.
TEST(ImportDestinationTest, PrivateSnapshotsThatDisagreeWithTheirMetadata) {
  const std::string incoherent = "zorv/m has absent or incoherent private metadata";
  struct Case {
    const char* name;
    std::function<void(const PrivateRepo&)> spoil;
  } cases[] = {
      {"a listed file missing",
       [](const PrivateRepo& r) { stdfs::remove(r.snapshot() / "a.bin"); }},
      {"a file of another length",
       [](const PrivateRepo& r) { put_destination_file(r.snapshot() / "a.bin", "xx"); }},
      {"a link out of the repository",
       [](const PrivateRepo& r) {
         // The outside file has the same four bytes as the original, so its length matches and the
         // refusal rests on where the link leads.
         put_destination_file(r.dir.parent_path() / "outside.bin", "aaaa");
         stdfs::remove(r.snapshot() / "a.bin");
         stdfs::create_symlink(r.dir.parent_path() / "outside.bin", r.snapshot() / "a.bin");
       }},
      {"no metadata", [](const PrivateRepo& r) { stdfs::remove(r.dir / ".zorv-private.json"); }},
      {"metadata through a link",
       [](const PrivateRepo& r) {
         // The metadata keeps its content and stays readable through the link; being a link is
         // enough to refuse it.
         stdfs::rename(r.dir / ".zorv-private.json", r.dir.parent_path() / "meta.json");
         stdfs::create_symlink(r.dir.parent_path() / "meta.json", r.dir / ".zorv-private.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorv::test::TempDir hub;
    const PrivateRepo repo(hub.path(), "m", {{"a.bin", "aaaa"}});
    c.spoil(repo);
    EXPECT_EQ(
        destination_conflict_text(inspect_import_destination(repo.dir, repo.target("m"), true)),
        incoherent);
  }
}

// A destination that is a link is not ours, even when it leads to a complete, owned model of the
// target's revision and size, with a marker planted beside the link.
TEST(ImportDestinationTest, ALinkedDestinationIsNotOurs) {
  struct Case {
    const char* name;
    bool raw;
    bool inside_hub;
  };
  for (const auto& c : {Case{"hub model outside the cache", false, false},
                        Case{"hub model of another repository", false, true},
                        Case{"private model outside the cache", true, false}}) {
    SCOPED_TRACE(c.name);
    zorv::test::TempDir dir;
    const auto hub = dir / "hub";
    // Puts the real model either elsewhere in the same hub or outside it, since a link must be
    // refused in both places.
    const auto real_root = c.inside_hub ? hub / "real" : dir / "outside";
    stdfs::create_directories(hub);
    ImportTarget target;
    stdfs::path real;
    if (c.raw) {
      const PrivateRepo repo(real_root, "m", {{"a.bin", "aaaa"}});
      target = repo.target("m");
      real = repo.dir;
    } else {
      real = real_root / "models--org--name";
      put_destination_file(real / "refs" / "main", kDestinationHubRev);
      put_destination_file(real / "snapshots" / kDestinationHubRev / "model.bin", "1234567");
      put_destination_file(cache::build_lock_marker_path(real), "{}");
      target.hf_repo = "org/name";
      target.revision = kDestinationHubRev;
      target.size_bytes = 47;
    }
    // The real folder is accepted on its own, so the later refusal can only come from reaching it
    // through the link.
    ASSERT_EQ(inspect_import_destination(real, target, c.raw).value(),
              DestinationState(DestinationPresent{target.size_bytes}));
    const auto linked = hub / real.filename();
    stdfs::create_symlink(real, linked);
    // The marker path is derived from the link's path, so this marks the link itself as owned,
    // apart from the model's own marker.
    put_destination_file(cache::build_lock_marker_path(linked), "{}");
    EXPECT_THAT(destination_conflict_text(inspect_import_destination(linked, target, c.raw)),
                ::testing::StartsWith("model repository folder " + linked.string() +
                                      " is a symbolic link and is refused"));
  }
}

TEST(ImportDestinationTest, IdempotentMoveRemovesTheSource) {
  zorv::test::TempDir dir;
  put_destination_file(dir / "src" / "sub" / "f", "x");
  ImportModelFolderPayload request;
  ImportOperation op(request);
  EXPECT_TRUE(remove_source_after_idempotent_move(dir / "src", &op).has_value());
  EXPECT_FALSE(stdfs::exists(dir / "src"));
  // The source is already gone, and removing it again still succeeds, so a repeated move can
  // finish.
  EXPECT_TRUE(remove_source_after_idempotent_move(dir / "src", &op).has_value());

  put_destination_file(dir / "src2" / "f", "x");
  // The same operation worked above, so the cancellation alone makes the next call fail. It is
  // noticed before anything is removed, and the file is still there afterwards.
  cancel_import_operation(op);
  EXPECT_EQ(remove_source_after_idempotent_move(dir / "src2", &op).error().kind(),
            ImportError::Kind::kCancelled);
  EXPECT_TRUE(stdfs::exists(dir / "src2" / "f"));
}

}  // namespace
}  // namespace zorv::model_import
