/*
 * Tests how a rendered manifest is put in place of the installed one. A plain install merges: the
 * rendered file decides some fields, while settings of the operator survive from the existing
 * file. A reset replaces the file instead, archives the old one and lists what was not carried
 * over. The first tests call the merge and loss functions directly; the fixture then runs
 * install_manifest with command-line options against a temporary directory, and checks its output,
 * its errors and the files it leaves.
 */
#include "startup/manifest_install.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/json/json.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// value() throws when the text is refused, so a mistake in a test's JSON fails that test instead
// of giving an empty manifest.
Manifest manifest_of(std::string_view text) { return parse_manifest_text(text).value(); }

TEST(ManifestMergeTest, RenderedFieldsWinOperatorSettingsStay) {
  const Manifest existing = manifest_of(R"({
    "image": "old/app:1", "dataRoot": "/srv/old", "containerName": "operators-name",
    "gpus": [1], "restartPolicy": "always", "ledBinary": "/opt/led", "peerServe": {"maxSessions": 9},
    "cluster": "old", "ports": {"8080": 1}, "secretsRef": {"OLD": "/s/old"},
    "env": {"A": "old-a", "B": "old-b", "C": "old-c"},
    "cacheDisks": [{"hostPath": "/mnt/a", "label": "mine"}, {"hostPath": "/mnt/b"}]})");
  const Manifest rendered = manifest_of(R"({
    "image": "new/app:2", "dataRoot": "/srv/new", "containerName": "rendered-name",
    "gpus": "all", "restartPolicy": "no", "ledBinary": "/opt/other", "peerServe": {"maxSessions": 1},
    "cluster": "new", "mode": "app", "networkMode": "bridge", "schemaVersion": 2,
    "ports": {"9000": 2}, "secretsRef": {"NEW": "/s/new"}, "env": {"A": "new-a"},
    "cacheDisks": [{"hostPath": "/mnt/a", "label": "rendered", "readOnly": true},
                   {"hostPath": "/mnt/ignored"}]})");
  // Names of environment variables that the renderer owns. A is rendered and takes the new value;
  // B is owned but no longer rendered, so it goes; C is neither and stays as the operator had it.
  const std::vector<std::string> own = {"B"};
  const Manifest merged = merge_rendered_manifest(existing, rendered, own);
  EXPECT_EQ(merged.image, "new/app:2");
  EXPECT_EQ(merged.data_root, "/srv/new");
  EXPECT_EQ(merged.cluster, "new");
  EXPECT_EQ(merged.mode, "app");
  EXPECT_EQ(merged.network_mode, "bridge");
  EXPECT_EQ(merged.schema_version, 2u);
  // Ports and secrets are replaced whole, not joined: 8080 and OLD are gone afterwards.
  EXPECT_EQ(merged.ports, rendered.ports);
  EXPECT_EQ(merged.secrets_ref, rendered.secrets_ref);
  // From here to peerServe the rendered file has values of its own, and the existing ones must
  // still win.
  EXPECT_EQ(merged.container_name, "operators-name");
  EXPECT_EQ(merged.gpus, existing.gpus);
  EXPECT_EQ(merged.restart_policy, "always");
  EXPECT_EQ(merged.led_binary, "/opt/led");
  EXPECT_EQ(merged.peer_serve.max_sessions, 9u);
  EXPECT_EQ(merged.env, (std::map<std::string, std::string>{{"A", "new-a"}, {"C", "old-c"}}));
  ASSERT_EQ(merged.cache_disks.size(), 2u);
  // Just the first disk comes from the rendered file, here with the label "rendered" and readOnly,
  // as both files name /mnt/a first. The operator's second disk stays, and the rendered second
  // disk, /mnt/ignored, is not added.
  EXPECT_EQ(merged.cache_disks[0], rendered.cache_disks[0]);
  EXPECT_EQ(merged.cache_disks[1], existing.cache_disks[1]);
}

TEST(ManifestMergeTest, FirstCacheDiskRule) {
  const Manifest rendered =
      manifest_of(R"({"image": "i", "dataRoot": "/d", "cacheDisks": [{"hostPath": "/mnt/new"}]})");
  const Manifest other_disk =
      manifest_of(R"({"image": "i", "dataRoot": "/d", "cacheDisks": [{"hostPath": "/mnt/x"}]})");
  // The first disks differ, /mnt/x against /mnt/new, so the operator's list is left alone. With no
  // disk in the existing manifest, the rendered list is taken.
  EXPECT_EQ(merge_rendered_manifest(other_disk, rendered, {}).cache_disks, other_disk.cache_disks);
  const Manifest no_disk = manifest_of(R"({"image": "i", "dataRoot": "/d"})");
  EXPECT_EQ(merge_rendered_manifest(no_disk, rendered, {}).cache_disks, rendered.cache_disks);
}

TEST(ManifestResetTest, LossList) {
  const Manifest rendered = manifest_of(R"({"image": "i", "dataRoot": "/d",
    "env": {"A": "1"}, "cacheDisks": [{"hostPath": "/mnt/a"}],
    "eviction": {"freeSpaceFloorGb": 50.0}})");
  struct Case {
    const char* previous;
    // Compared as a vector, so order counts: entries come sorted by name, not in the order of the
    // previous file.
    std::vector<std::string> lost;
  };
  // A key that the rendered manifest also sets is not a loss even if its value differs, as image
  // and env.A show; eviction is listed because its content differs as JSON. Maps and lists are
  // reported by entry. A disk is named by its index in the previous file and its path, with ?
  // where it has none, so /mnt/b, second in that list, becomes cacheDisks[1] (/mnt/b).
  const std::vector<Case> cases = {
      {"{not json", {"(the previous file is not valid JSON \u2014 read the archive by hand)"}},
      {"[]", {}},
      {R"({"image": "other", "dataRoot": "/x", "peerServe": {"enabled": true,
          "aggregateMiBps": 0, "maxSessions": 4}})",
       {}},
      // Settings of the operator that the rendered file does not repeat, compared as JSON: 50 is
      // not 50.0.
      {R"({"image": "i", "eviction": {"allowUnmanaged": false, "freeSpaceFloorGb": 50},
          "ledBinary": "/opt/led", "externalRental": false, "unknownKey": 1})",
       {"eviction", "ledBinary", "unknownKey"}},
      // A key held as null had nothing to lose.
      {R"({"ledBinary": null, "sharedOrigin": null})", {}},
      {R"({"env": {"A": "0", "B": "1", "Z": "2"}, "secretsRef": {"TOKEN": "/s"},
          "cacheDisks": [{"hostPath": "/mnt/a"}, {"hostPath": "/mnt/b"}, {"label": "x"}]})",
       {"cacheDisks[1] (/mnt/b)", "cacheDisks[2] (?)", "env.B", "env.Z", "secretsRef.TOKEN"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reset_loss_list(c.previous, rendered), c.lost) << c.previous;
  }
}

class InstallManifestTest : public ::testing::Test {
 protected:
  std::expected<ManifestCommandOutput, std::string> install(std::vector<std::string> args,
                                                            std::uint64_t now = 1700000000) {
    // The time is passed in rather than read from the clock, so that a test can predict the
    // archive's name and make two resets share a second.
    return install_manifest(args, target_, now);
  }
  // extra is pasted in after the last member, so it must be empty or start with a comma. Repeated
  // calls rewrite the same file.
  stdfs::path rendered(const std::string& extra = "") {
    return dir_.write("rendered.json",
                      R"({"image": "new/app:2", "dataRoot": "/srv/new")" + extra + "}");
  }

  test::TempDir dir_;
  // Has to be declared after dir_, which its initializer uses. The etc directory does not exist
  // yet, so a first install must create it.
  stdfs::path target_ = dir_ / "etc" / "manifest.json";
};

TEST_F(InstallManifestTest, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string usage = " (expected: --from <file> [--own-env K1,K2] [--reset])";
  // A last --from without a value is an error even when an earlier one had a value. The form
  // --from=x is not understood. With --reset --force the unknown option is reported, not the
  // missing --from.
  for (const Case& c :
       {Case{{}, "install-manifest needs --from <rendered manifest>"},
        Case{{"--from"}, "install-manifest needs --from <rendered manifest>"},
        Case{{"--from", "x", "--from"}, "install-manifest needs --from <rendered manifest>"},
        Case{{"--from=x"}, "unknown install-manifest option '--from=x'" + usage},
        Case{{"--reset", "--force"}, "unknown install-manifest option '--force'" + usage}}) {
    EXPECT_EQ(install(c.args).error(), c.error);
  }
  const auto missing = (dir_ / "nope.json").string();
  // The rest of the message is the system's reason, so just the start is compared.
  EXPECT_TRUE(install({"--from", missing})
                  .error()
                  .starts_with("cannot read the rendered manifest " + missing + ": "));
  const auto invalid = rendered(R"(, "peerServe": {"maxSessions": 0})");
  EXPECT_EQ(install({"--from", invalid.string()}).error(),
            "manifest.peerServe.maxSessions must be positive");
  // None of the failed calls above may have created the manifest.
  EXPECT_FALSE(stdfs::exists(target_));
}

TEST_F(InstallManifestTest, FirstInstallThenMerge) {
  const auto from = rendered(R"(, "env": {"A": "1"})");
  // The empty name between the two commas is accepted. Options may come in either order: the
  // second install below gives --from first.
  auto first = install({"--own-env", "B,,C", "--from", from.string()});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->err, "");
  const bj::value line = bj::parse(first->out);
  EXPECT_TRUE(first->out.ends_with("}\n"));
  EXPECT_EQ(line.at("ok"), true);
  EXPECT_EQ(line.at("merged"), false);
  EXPECT_EQ(line.at("manifest").at("image"), "new/app:2");

  // The operator's container name stays; an env name the rendered file owns but dropped goes.
  auto existing = deserialize_manifest(target_).value();
  existing.container_name = "mine";
  // Covers the ways an entry can go: A is rendered again and becomes "1", B and C are owned but
  // not rendered and disappear, and D belongs to the operator and keeps "z".
  existing.env = {{"A", "0"}, {"B", "x"}, {"C", "y"}, {"D", "z"}};
  ASSERT_TRUE(write_manifest_json(target_, existing));
  auto second = install({"--from", from.string(), "--own-env", "B,C"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(bj::parse(second->out).at("merged"), true);
  const Manifest merged = deserialize_manifest(target_).value();
  EXPECT_EQ(merged.container_name, "mine");
  EXPECT_EQ(merged.env, (std::map<std::string, std::string>{{"A", "1"}, {"D", "z"}}));

  // A merge needs the existing settings, so a file that does not parse stops the install.
  dir_.write("etc/manifest.json", "{broken");
  const std::string unreadable = install({"--from", from.string()}).error();
  EXPECT_TRUE(
      unreadable.starts_with("existing manifest is unreadable at " + target_.string() + " ("))
      << unreadable;
  EXPECT_TRUE(unreadable.ends_with("); fix or remove it before reinstalling")) << unreadable;
  // The refusal must leave the broken file byte for byte, since the operator may still want to
  // repair it.
  EXPECT_EQ(test::read_file(target_), "{broken");
}

TEST_F(InstallManifestTest, ResetArchivesReportsLossesAndNeverReplacesAnArchive) {
  const auto from = rendered();
  // A reset with nothing to replace succeeds. The archive member is then present as null and the
  // list of losses is empty.
  auto fresh = install({"--reset", "--from", from.string()});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->err,
            "[worker] no previous manifest; the fresh one is written\n"
            "[worker] nothing from the previous manifest is lost\n");
  const bj::value fresh_line = bj::parse(fresh->out);
  EXPECT_TRUE(fresh_line.at("archive").is_null());
  EXPECT_TRUE(fresh_line.at("lost").as_array().empty());

  dir_.write("etc/manifest.json",
             R"({"image": "old", "dataRoot": "/srv/old", "ledBinary": "/opt/led",
                 "env": {"X": "1"}})");
  // The time given here becomes the suffix of the archive's name.
  auto reset = install({"--reset", "--from", from.string()}, 1700000001);
  ASSERT_TRUE(reset) << reset.error();
  const auto archive = dir_ / "etc" / "manifest.json.before-reset.1700000001";
  // image and dataRoot changed too, but they are not listed, because the rendered file sets them.
  EXPECT_EQ(reset->err, "[worker] previous manifest archived at " + archive.string() +
                            "\n[worker] NOT carried over (recover them from the archive, then "
                            "set them again from the UI): env.X, ledBinary\n");
  // The line is compared as text, so its layout counts as well as its values. The manifest member
  // equals that of the first reset, as both install the same rendered file and a reset merges
  // nothing.
  EXPECT_EQ(reset->out,
            json::to_compact(bj::object{{"ok", true},
                                        {"reset", true},
                                        {"archive", archive.string()},
                                        {"lost", bj::array{"env.X", "ledBinary"}},
                                        {"manifest", bj::parse(fresh->out).at("manifest")}}) +
                "\n");
  // /opt/led occurs in the previous manifest and not in the rendered one, so finding it shows that
  // the archive holds the old content.
  EXPECT_NE(test::read_file(archive).find("/opt/led"), std::string::npos);
  EXPECT_EQ(deserialize_manifest(target_)->image, "new/app:2");

  // A second reset in the same second keeps the first archive and the manifest as they are.
  const std::string installed = test::read_file(target_);
  // The same second gives the same archive name. The name has to be refused before the manifest is
  // touched, or the installed file would be lost without a copy.
  EXPECT_EQ(install({"--reset", "--from", from.string()}, 1700000001).error(),
            "archive already exists: " + archive.string());
  EXPECT_NE(test::read_file(archive).find("/opt/led"), std::string::npos);
  EXPECT_EQ(test::read_file(target_), installed);
}

TEST(ManifestResetTest, ArchiveName) {
  EXPECT_EQ(reset_archive_path("/etc/gpu-zorvane/manifest.json", 5),
            "/etc/gpu-zorvane/manifest.json.before-reset.5");
  // A path that ends in a slash has no file name, so manifest.json is used for it.
  EXPECT_EQ(reset_archive_path("/etc/node/", 5), "/etc/node/manifest.json.before-reset.5");
}

}  // namespace
}  // namespace zorv
