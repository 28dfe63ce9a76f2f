/*
 * Checks how a JSON patch is laid over a manifest, and how a manifest is summarised with secret
 * names but no secret references. Patch tests mostly start from base() and compare either the
 * whole result with an expected copy or the exact error text. At the top level a scalar or an
 * array replaces the old value, while an object is merged one level deep and null removes an
 * entry. The merged result must still be a valid manifest, so a patch can fail on a type, a range
 * or a required field.
 */
#include "core/manifest_patch.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zorv {
namespace {

namespace bj = boost::json;

// Calls value() without a check, so the text passed in must be valid JSON.
bj::value js(std::string_view text) { return json::parse(text).value(); }

// Sets two entries or more in the maps and an NFS origin, so that a test can tell merging from
// replacing. The patch tests build their expected results from the same function, and a change
// here moves both sides.
Manifest base() {
  Manifest m;
  m.image = "registry.local/zorv:1";
  m.data_root = "/data";
  m.env = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
  m.ports = {{"gateway", 9000}, {"peer", 9001}};
  m.secrets_ref = {{"zeta", "vault://secret/z"}, {"alpha", "vault://secret/a"}};
  m.led_binary = "/usr/local/bin/led";
  m.shared_origin = SharedOrigin{SharedOriginNfs{.host = "nfs.local", .export_path = "/export"}};
  return m;
}

TEST(ManifestPatchTest, EmptyPatchChangesNothing) {
  const Manifest m = base();
  auto patched = manifest_apply_patch(m, bj::object());
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(*patched, m);
  // A manifest with nothing filled in passes as well: applying a patch asks that fields are
  // present, not that they hold something useful.
  auto defaults = manifest_apply_patch(Manifest{}, bj::object());
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, Manifest{});
}

TEST(ManifestPatchTest, Refusals) {
  struct Case {
    const char* patch;
    const char* error;
  };
  // secretsRef is refused by its mere presence, even when null or equal to the current value. The
  // aggregateMibps case fails because the current manifest already supplies aggregateMiBps, and
  // after the merge one field stands there under two spellings. The cacheDisks case fails because
  // arrays are not merged: the new entry gets no hostPath from anywhere.
  const Case cases[] = {
      {"[]", "patch must be a JSON object"},
      {R"("image")", "patch must be a JSON object"},
      {"null", "patch must be a JSON object"},
      {"3", "patch must be a JSON object"},
      {R"({"image":"new","secretsRef":{}})", "secretsRef cannot be modified via patch"},
      {R"({"secretsRef":{"alpha":"vault://secret/a","zeta":"vault://secret/z"}})",
       "secretsRef cannot be modified via patch"},
      {R"({"secretsRef":null})", "secretsRef cannot be modified via patch"},
      {R"({"image":null})", "invalid type: null, expected a string"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"peerServe":{"aggregateMibps":10}})", "duplicate field `aggregateMiBps`"},
      {R"({"ports":{"gateway":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"env":{"A":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"cacheDisks":[{"label":"x"}]})", "missing field `hostPath`"},
  };
  const Manifest m = base();
  for (const auto& c : cases) {
    auto patched = manifest_apply_patch(m, js(c.patch));
    ASSERT_FALSE(patched) << c.patch;
    EXPECT_EQ(patched.error(), c.error) << c.patch;
  }
}

TEST(ManifestPatchTest, UnknownTopLevelKeyListsTheNineteenKeys) {
  // The valid image next to the unknown key does not save the patch; it is refused as a whole.
  auto patched = manifest_apply_patch(base(), js(R"({"image":"x","restart":"always"})"));
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error(),
            "unknown field `restart`, expected one of `schemaVersion`, `image`, "
            "`containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, "
            "`dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, "
            "`secretsRef`, `ledBinary`, `peerServe`, `eviction`, `externalRental`");
}

TEST(ManifestPatchTest, TopLevelValuesAreReplacedWhole) {
  Manifest m = base();
  // Two disks to begin with, so that appending or merging by position would show: the result must
  // hold /c alone.
  m.cache_disks = {CacheDisk{.host_path = "/a", .label = "a"}, CacheDisk{.host_path = "/b"}};
  auto patched = manifest_apply_patch(
      m, js(R"({"image":"registry.local/zorv:2","gpus":[1,3],"cacheDisks":[{"hostPath":"/c"}],)"
            R"("externalRental":true,"ledBinary":null,"sharedOrigin":null})"));
  ASSERT_TRUE(patched) << patched.error();
  Manifest want = m;
  want.image = "registry.local/zorv:2";
  want.gpus = Gpus{std::vector<std::uint32_t>{1, 3}};
  want.cache_disks = {CacheDisk{.host_path = "/c"}};
  want.external_rental = true;
  // null clears a value that may be absent. For image, which must be a string, the same null is an
  // error.
  want.led_binary = std::nullopt;
  want.shared_origin = std::nullopt;
  EXPECT_EQ(*patched, want);
}

TEST(ManifestPatchTest, ObjectsMergeOneLevel) {
  auto patched = manifest_apply_patch(
      base(), js(R"({"env":{"B":"two","C":null,"D":"4","Z":null},"ports":{"peer":null},)"
                 R"("peerServe":{"maxSessions":9},"eviction":{"freeSpaceFloorGb":12.5}})"));
  ASSERT_TRUE(patched) << patched.error();
  Manifest want = base();
  // A is not in the patch and stays, B is replaced, C is removed by null and D is added. Z is null
  // but was never set, which is no error.
  want.env = {{"A", "1"}, {"B", "two"}, {"D", "4"}};
  want.ports = {{"gateway", 9000}};
  // The other peerServe fields keep their values, because the patch's object is merged into the
  // current one.
  want.peer_serve.max_sessions = 9;
  want.eviction.free_space_floor_gb = 12.5;
  EXPECT_EQ(*patched, want);
}

TEST(ManifestPatchTest, SharedOriginChanges) {
  // Only the subpath, over an NFS origin: the rest stays.
  auto patched = manifest_apply_patch(base(), js(R"({"sharedOrigin":{"subpath":"models"}})"));
  ASSERT_TRUE(patched) << patched.error();
  const auto* nfs = std::get_if<SharedOriginNfs>(&patched->shared_origin->value);
  ASSERT_NE(nfs, nullptr);
  EXPECT_EQ(nfs->host, "nfs.local");
  EXPECT_EQ(nfs->export_path, "/export");
  // The patch names no kind; it comes from the current origin, which is why the merged object
  // still reads as NFS.
  EXPECT_EQ(nfs->subpath, "models");

  // Switching kind: the NFS keys left over are ignored.
  patched =
      manifest_apply_patch(base(), js(R"({"sharedOrigin":{"kind":"path","hostPath":"/srv/m"}})"));
  ASSERT_TRUE(patched) << patched.error();
  // The merged object still holds host and export next to the new kind and hostPath. Comparing
  // with a plain path origin shows that they are dropped.
  EXPECT_EQ(patched->shared_origin, SharedOrigin{SharedOriginPath{"/srv/m"}});

  // Without a current origin there is nothing to merge into.
  Manifest none = base();
  none.shared_origin.reset();
  patched = manifest_apply_patch(none, js(R"({"sharedOrigin":{"subpath":"models"}})"));
  ASSERT_FALSE(patched);
  // With nothing to merge into, the object is just the patch's subpath, and a kind cannot be
  // inferred from that.
  EXPECT_EQ(patched.error(), "missing field `kind`");
}

// The summary leaves out restartPolicy, sharedOrigin, sharedOriginInventory, env and eviction, and
// turns secretsRef into secretKeys, a list of names. A field added to the manifest has to be added
// to the summary on purpose.
TEST(ManifestSummaryTest, FourteenKeysAndNoSecrets) {
  Manifest m = base();
  m.gpus = Gpus{std::vector<std::uint32_t>{0, 1}};
  m.cache_disks = {
      CacheDisk{.host_path = "/mnt/a", .budget_gb = 100.5},
      CacheDisk{
          .host_path = "/mnt/b", .label = "b", .container_path = "/cache/b", .read_only = true}};
  // Given out of order to show that the summary sorts by name: aa, mm, zz. The secret names, set
  // as zeta then alpha, come out sorted too.
  m.ports = {{"zz", 1}, {"aa", 2}, {"mm", 3}};
  EXPECT_EQ(
      json::to_compact(manifest_summary(m)),
      R"({"schemaVersion":1,"image":"registry.local/zorv:1","containerName":"gpu-zorvane",)"
      R"("mode":"worker","cluster":"default","networkMode":"host","gpus":[0,1],)"
      R"("dataRoot":"/data","cacheDisks":[)"
      R"({"hostPath":"/mnt/a","label":null,"containerPath":null,"budgetGb":100.5,"readOnly":false},)"
      R"({"hostPath":"/mnt/b","label":"b","containerPath":"/cache/b","budgetGb":null,"readOnly":true}],)"
      R"("ports":{"aa":2,"mm":3,"zz":1},"secretKeys":["alpha","zeta"],)"
      R"("ledBinary":"/usr/local/bin/led",)"
      R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":false})");

  // Empty lists and maps and an unset ledBinary are still written, as [], {} and null, so a reader
  // of the summary finds the same keys whatever is set.
  Manifest plain;
  plain.image = "i";
  plain.data_root = "/d";
  EXPECT_EQ(json::to_compact(manifest_summary(plain)),
            R"({"schemaVersion":1,"image":"i","containerName":"gpu-zorvane","mode":"worker",)"
            R"("cluster":"default","networkMode":"host","gpus":"all","dataRoot":"/d",)"
            R"("cacheDisks":[],"ports":{},"secretKeys":[],"ledBinary":null,)"
            R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},)"
            R"("externalRental":false})");
}

}  // namespace
}  // namespace zorv
