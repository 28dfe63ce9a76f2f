/*
 * Checks the manifest that lists a private model's files and the metadata document that carries
 * it, first as values and then as read back from a repository folder. The fixture writes one
 * coherent repository whose snapshot folder is named by the manifest's root hash. The tests then
 * spoil one aspect at a time and expect the read or the validation to refuse it. Where a test goes
 * on to another plant, it restores the good state and often reads it once more, so that the next
 * refusal has a single cause.
 */
#include "cache/private_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cache/hub_layout.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "support/test_support.h"
#include "unit/cache/fifo_rescue.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

ManifestFile file_of(std::string path, std::string_view content) {
  return {std::move(path), crypto::hex(crypto::sha256(content)), content.size()};
}

// Derives the total and the root hash from the files given, so a manifest built here agrees with
// itself unless a test alters it or the sum of the sizes wraps.
WeightsManifest manifest_of(std::vector<ManifestFile> files) {
  WeightsManifest m;
  m.files = std::move(files);
  for (const auto& f : m.files) m.total_size += f.size;
  m.root_sha256 = compute_weights_root_hash(m.files);
  return m;
}

TEST(WeightsManifestTest, RootHashIsOrderFreeAndConsistencyChecksSums) {
  auto m = manifest_of({file_of("b.bin", "bb"), file_of("a.bin", "a")});
  auto reordered = manifest_of({m.files[1], m.files[0]});
  EXPECT_EQ(m.root_sha256, reordered.root_sha256);
  // Spells out the hashed text: for each file, in path order, the path, its digest and its size,
  // each ended by a newline. a.bin was given second, so files[1] comes first here.
  EXPECT_EQ(m.root_sha256,
            crypto::hex(crypto::sha256("a.bin\n" + m.files[1].sha256 + "\n1\nb.bin\n" +
                                       m.files[0].sha256 + "\n2\n")));
  EXPECT_TRUE(check_weights_manifest_consistency(m));
  auto changed = m;
  // The sizes become 3 and 1 and the total 4, so the sum still agrees. What gives the change away
  // is the root hash, which covers the old size 2.
  changed.files[0].size = 3;
  changed.total_size = 4;
  EXPECT_FALSE(check_weights_manifest_consistency(changed));
  // The root hash is computed over these same files and so agrees. The sizes 2^64 - 1 and 2 wrap
  // to 1, so a plain comparison with the total would pass; the check has to notice the overflow.
  auto overflow =
      manifest_of({{"a", std::string(64, '0'), ~std::uint64_t{0}}, {"b", std::string(64, '0'), 2}});
  overflow.total_size = 1;  // what a wrapping sum would give
  EXPECT_FALSE(check_weights_manifest_consistency(overflow));
}

class PrivateMetadataTest : public ::testing::Test {
 protected:
  // The order matters: the manifest gives the revision, and the revision names the snapshot folder
  // that the files are written to.
  void SetUp() override {
    metadata_.handle = "zorv/my-model";
    metadata_.manifest = manifest_of({file_of("w/model.bin", "weights"), file_of("c.json", "{}")});
    metadata_.architecture.hidden_size = 4096;
    revision_ = metadata_.manifest.root_sha256;
    repo_ = dir_ / "models--zorv--my-model";
    dir_.write(repo_ / "snapshots" / revision_ / "w/model.bin", "weights");
    dir_.write(repo_ / "snapshots" / revision_ / "c.json", "{}");
    dir_.write(repo_ / kPrivateMetadataName, write_private_model_metadata(metadata_));
  }
  // Goes back to disk on each call, so a test can alter the repository and read again. An empty
  // result means that it was refused.
  std::optional<PrivateModelMetadata> read() {
    return read_private_model_metadata(repo_, "zorv/my-model", revision_);
  }

  test::TempDir dir_;
  PrivateModelMetadata metadata_;
  std::string revision_;
  stdfs::path repo_;
};

TEST_F(PrivateMetadataTest, WrittenIndentedWithVersionFirst) {
  const std::string text = test::read_file(repo_ / kPrivateMetadataName);
  // Pins the exact start of the text: two-space indentation, with version and then handle as the
  // first keys.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"handle\": \"zorv/my-model\"")) << text;
  auto back = read();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, metadata_);
}

TEST_F(PrivateMetadataTest, ValidationRefusesIncoherentDocuments) {
  // The unchanged document must pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(validate_private_metadata(metadata_, "zorv/my-model", revision_));
  struct Case {
    const char* what;
    std::function<void(PrivateModelMetadata&, std::string&, std::string&)> change;
  };
  // The handle cases that assign m.handle and id together keep the two equal, so the form of the
  // name is what gets refused and not a mismatch.
  const std::vector<Case> cases = {
      {"version", [](auto& m, auto&, auto&) { m.version = 2; }},
      {"handle differs", [](auto& m, auto&, auto&) { m.handle = "zorv/other"; }},
      {"not zorv/", [](auto& m, auto& id, auto&) { m.handle = id = "org/my-model"; }},
      {"double dash", [](auto& m, auto& id, auto&) { m.handle = id = "zorv/a--b"; }},
      {"upper case", [](auto& m, auto& id, auto&) { m.handle = id = "zorv/Model"; }},
      {"ends with dot", [](auto& m, auto& id, auto&) { m.handle = id = "zorv/model."; }},
      {"revision", [](auto&, auto&, auto& rev) { rev = std::string(64, 'a'); }},
      {"no files",
       [](auto& m, auto&, auto& rev) {
         // The revision follows the new root hash here and in the next two cases. Otherwise the
         // mismatch would be refused and the file list would go untested.
         m.manifest = manifest_of({});
         rev = m.manifest.root_sha256;
       }},
      {"internal path",
       [](auto& m, auto&, auto& rev) {
         m.manifest = manifest_of({file_of("a/.zorv.x", "1")});
         rev = m.manifest.root_sha256;
       }},
      {"repeated path",
       [](auto& m, auto&, auto& rev) {
         m.manifest = manifest_of({file_of("a", "1"), file_of("a", "1")});
         rev = m.manifest.root_sha256;
       }},
      {"architecture 0", [](auto& m, auto&, auto&) { m.architecture.num_hidden_layers = 0; }},
  };
  for (const auto& c : cases) {
    // Works on copies, so one case's change does not reach the next.
    auto m = metadata_;
    std::string id = "zorv/my-model";
    std::string rev = revision_;
    c.change(m, id, rev);
    EXPECT_FALSE(validate_private_metadata(m, id, rev)) << c.what;
  }
}

TEST_F(PrivateMetadataTest, SnapshotMustHoldEveryListedFile) {
  ASSERT_TRUE(read().has_value());
  // Three bytes where the manifest lists two.
  dir_.write(repo_ / "snapshots" / revision_ / "c.json", "{ }");  // another length
  EXPECT_FALSE(read().has_value());
  stdfs::remove(repo_ / "snapshots" / revision_ / "c.json");
  EXPECT_FALSE(read().has_value());
  // A link that leads out of the repository folder.
  dir_.write("outside.json", "{}");
  // The target holds exactly the listed bytes, so it is the place the link leads to that gets
  // refused.
  stdfs::create_symlink(dir_ / "outside.json", repo_ / "snapshots" / revision_ / "c.json");
  EXPECT_FALSE(read().has_value());
}

TEST_F(PrivateMetadataTest, MetadataFileMustBeTheFolderOwnRegularFile) {
  // The document itself stays valid; it is now merely reached through a link.
  stdfs::rename(repo_ / kPrivateMetadataName, dir_ / "meta.json");
  stdfs::create_symlink(dir_ / "meta.json", repo_ / kPrivateMetadataName);
  EXPECT_FALSE(read().has_value());
  stdfs::remove(repo_ / kPrivateMetadataName);
  // The version key appears twice, each time with an accepted value.
  dir_.write(repo_ / kPrivateMetadataName, "{\"version\": 1, \"version\": 1}");
  EXPECT_FALSE(read().has_value());
}

// An engine's plants: a FIFO where the metadata goes (or at its temporary name) is never opened
// for reading, so the read answers at once; a snapshot folder that is a link, or a parent folder
// that is one, leads nowhere.
TEST_F(PrivateMetadataTest, PlantsAreNeitherFollowedNorWaitedOn) {
  ASSERT_TRUE(read().has_value());
  // A FIFO at the temporary name must not disturb reading: the real metadata is still in place and
  // is returned.
  ASSERT_EQ(::mkfifo((repo_ / kPrivateMetadataTmpName).c_str(), 0600), 0);
  ASSERT_TRUE(read().has_value());
  stdfs::rename(repo_ / kPrivateMetadataName, dir_ / "meta.json");
  ASSERT_EQ(::mkfifo((repo_ / kPrivateMetadataName).c_str(), 0600), 0);
  {
    // Set up before the read so that a blocked open can be released. The scope ends it before the
    // FIFO is removed.
    test_fifo::FifoRescue rescue({repo_ / kPrivateMetadataName});
    EXPECT_FALSE(read().has_value());
    EXPECT_FALSE(rescue.done()) << "the read waited on a FIFO";
  }
  stdfs::remove(repo_ / kPrivateMetadataName);
  stdfs::rename(dir_ / "meta.json", repo_ / kPrivateMetadataName);

  // The snapshot moved outside and linked back: every file is still there, through the link.
  stdfs::rename(repo_ / "snapshots", dir_ / "outside-snapshots");
  stdfs::create_symlink(dir_ / "outside-snapshots", repo_ / "snapshots");
  EXPECT_FALSE(read().has_value());
  stdfs::remove(repo_ / "snapshots");
  stdfs::rename(dir_ / "outside-snapshots", repo_ / "snapshots");
  // Shows that the repository is whole again, so the refusal below is due to the linked parent
  // alone.
  ASSERT_TRUE(read().has_value());

  // The repository folder reached through a linked parent (its hub).
  const auto real_hub = dir_.path().parent_path() / (dir_.path().filename().string() + "-real");
  // This folder lies beside the temporary folder, not in it, so it has to be removed by hand at
  // the end.
  stdfs::create_directories(real_hub);
  stdfs::rename(repo_, real_hub / repo_.filename());
  const auto linked_hub = dir_ / "hub";
  stdfs::create_symlink(real_hub, linked_hub);
  // Calls the reader directly because repo_ has moved. As an EXPECT, a failure here still lets the
  // removal below run.
  EXPECT_FALSE(
      read_private_model_metadata(linked_hub / repo_.filename(), "zorv/my-model", revision_));
  stdfs::remove_all(real_hub);
}

}  // namespace
}  // namespace zorv::cache
