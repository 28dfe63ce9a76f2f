// Companion applications without a Docker daemon: the naming and data-folder rules, the apps-root
// test, payload records, and the data purge on real folders with planted links.
#include "hostapps/companion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// Turns success into "ok", so the tables below can hold accepted and refused cases as plain
// strings.
std::string error_text(const std::expected<void, ModuleError>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(CompanionChecks, ContainerNames) {
  const std::string refused = " a companion app container must be named zorv-app-<slug>";
  // Leading slashes are accepted, but the message quotes the name as it was given, slash included
  // and with inner quotes escaped. Inside the slug a single dot is fine while ".." is not, and the
  // slug can't begin with a dot or a hyphen.
  const std::pair<std::string, std::string> cases[] = {
      {"zorv-app-web", "ok"},
      {"/zorv-app-web", "ok"},
      {"//zorv-app-x", "ok"},
      {"web", "bad payload: refusing to launch \"web\":" + refused},
      {"zorv-app-", "bad payload: refusing to launch \"zorv-app-\":" + refused},
      {"/zorv-app-", "bad payload: refusing to launch \"/zorv-app-\":" + refused},
      {"bridge", "bad payload: refusing to launch \"bridge\":" + refused},
      {"x\"zorv-app-y", "bad payload: refusing to launch \"x\\\"zorv-app-y\":" + refused},
      // The slug follows Docker's name grammar: the name goes into Engine API paths, where the
      // daemon's cleaning of "/" and ".." would name another object.
      {"zorv-app-Web_1.2-x", "ok"},
      {"zorv-app-x/../victim-net",
       "bad payload: refusing to launch \"zorv-app-x/../victim-net\":" + refused},
      {"/zorv-app-x/../victim-net",
       "bad payload: refusing to launch \"/zorv-app-x/../victim-net\":" + refused},
      {"zorv-app-a..b", "bad payload: refusing to launch \"zorv-app-a..b\":" + refused},
      {"zorv-app-x/", "bad payload: refusing to launch \"zorv-app-x/\":" + refused},
      {"zorv-app-.x", "bad payload: refusing to launch \"zorv-app-.x\":" + refused},
      {"zorv-app--x", "bad payload: refusing to launch \"zorv-app--x\":" + refused},
      {"zorv-app-x y", "bad payload: refusing to launch \"zorv-app-x y\":" + refused},
      {"zorv-app-x%2f", "bad payload: refusing to launch \"zorv-app-x%2f\":" + refused},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(error_text(check_app_container_name(name)), want) << name;
}

TEST(CompanionChecks, DataSubdirs) {
  // The path's shape is judged first, so "/apps/x" and "apps/" get the canonical-path message.
  // Well-formed paths are then held to the apps/ folder by whole component: "appsx/y" fails
  // although it starts with the same letters, and "apps" alone fails because it would name the
  // root that all applications share.
  const std::pair<std::string, std::string> cases[] = {
      {"apps/x", "ok"},
      {"apps/x/y", "ok"},
      {"apps", "bad payload: invalid dataSubdir \"apps\": expected a path under apps/"},
      {"data/x", "bad payload: invalid dataSubdir \"data/x\": expected a path under apps/"},
      {"appsx/y", "bad payload: invalid dataSubdir \"appsx/y\": expected a path under apps/"},
      {"apps/x/../y", "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"/apps/x", "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"apps//x", "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"apps/", "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"", "bad payload: invalid dataSubdir: expected a canonical relative path"},
  };
  for (const auto& [subdir, want] : cases) {
    EXPECT_EQ(error_text(check_app_data_subdir(subdir)), want) << subdir;
  }
}

TEST(CompanionChecks, WithinTheAppsRootComponentWise) {
  TempDir dir;
  stdfs::create_directories(dir / "data" / "apps");
  stdfs::create_directory_symlink(dir / "data", dir / "link");
  const stdfs::path root = stdfs::canonical(dir / "data" / "apps");
  // The root counts as within itself, so a caller that must spare the root needs a check of its
  // own.
  EXPECT_TRUE(is_within_app_root(root, dir / "data" / "apps"));
  EXPECT_TRUE(is_within_app_root(root / "x" / "y", dir / "data" / "apps"));
  // The root is canonicalised; the path is taken as given.
  EXPECT_TRUE(is_within_app_root(root / "x", dir / "link" / "apps"));
  // This names a folder under the same root, but through a link, and it is refused because the
  // path isn't resolved here. Callers must canonicalise it first.
  EXPECT_FALSE(is_within_app_root(dir / "link" / "apps" / "x", dir / "data" / "apps"));
  // Gives ".../appsx", a sibling that a plain string prefix test would let through.
  EXPECT_FALSE(is_within_app_root(stdfs::path(root.string() + "x"), dir / "data" / "apps"));
  EXPECT_FALSE(is_within_app_root(root.parent_path(), dir / "data" / "apps"));
  // A root that doesn't exist can't be canonicalised, and the answer is then no.
  EXPECT_FALSE(is_within_app_root(root / "x", dir / "missing" / "apps"));
}

TEST(CompanionPayloads, ObjectAndArrayFormsAndReaderTexts) {
  EXPECT_EQ(read_app_payload<PullPayload>(boost::json::parse(R"({"image":"a:1"})"))->image, "a:1");
  // The array form fills the fields by position, so a single string stands for the image.
  EXPECT_EQ(read_app_payload<PullPayload>(boost::json::parse(R"(["a:1"])"))->image, "a:1");
  EXPECT_EQ(read_app_payload<PurgePayload>(boost::json::parse(R"({})")).error().to_string(),
            "bad payload: missing field `dataSubdir`");
  // A value of the wrong type is a bad payload, just as a missing field is.
  EXPECT_EQ(read_app_payload<NetworkPayload>(boost::json::parse(R"({"network":1})")).error().kind(),
            ModuleError::Kind::kBadPayload);
  // The record has one field, so a second array element is refused rather than ignored.
  EXPECT_FALSE(read_app_payload<PullPayload>(boost::json::parse(R"(["a", "b"])")).has_value());
}

// A node whose manifest names `data_root` (as written) and the apps of two applications.
class PurgeTest : public ::testing::Test {
 protected:
  // Replaces the whole manifest, so a test can call it again after SetUp to change the data root.
  // The unnamed stream closes the file at the end of the statement, before any purge reads it.
  void write_manifest(const std::string& data_root) {
    std::ofstream(dir_ / "manifest.json")
        << boost::json::serialize(boost::json::object{{"image", ""}, {"dataRoot", data_root}});
  }
  void SetUp() override {
    stdfs::create_directories(data_ / "apps" / "one" / "sub");
    stdfs::create_directories(data_ / "apps" / "two");
    std::ofstream(data_ / "apps" / "one" / "sub" / "file") << "1";
    std::ofstream(data_ / "apps" / "two" / "keep") << "2";
    stdfs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "precious") << "p";
    // The spaces around the path are part of the test: the purges work only if they are trimmed
    // off.
    write_manifest("  " + data_.string() + " ");
  }
  HandlerResult purge(std::string_view subdir) {
    return purge_app_data(dir_ / "manifest.json", subdir);
  }
  // Runs the purge for real and returns its error text, or "ok" when it succeeded, so a wrongly
  // accepted request has already deleted files by the time the comparison fails.
  std::string failure(std::string_view subdir) {
    auto r = purge(subdir);
    return r ? "ok" : r.error().to_string();
  }
  // The second application's file and the one outside the data root must survive each purge; tests
  // check this after the calls that could have reached them.
  bool others_intact() {
    return stdfs::exists(data_ / "apps" / "two" / "keep") &&
           stdfs::exists(dir_ / "outside" / "precious");
  }

  TempDir dir_;
  stdfs::path data_ = dir_ / "data";
};

TEST_F(PurgeTest, RemovesTheFolderOrSaysThereWasNone) {
  // A missing folder is a success with removed set to false, so repeating a purge does no harm.
  EXPECT_EQ(boost::json::serialize(*purge("apps/missing")), R"({"ok":true,"removed":false})");
  // The links inside the folder go with it; what they point to stays.
  stdfs::create_directory_symlink(dir_ / "outside", data_ / "apps" / "one" / "sub" / "out");
  EXPECT_EQ(boost::json::serialize(*purge("apps/one")), R"({"ok":true,"removed":true})");
  EXPECT_FALSE(stdfs::exists(data_ / "apps" / "one"));
  EXPECT_TRUE(others_intact());
}

TEST_F(PurgeTest, LinksOutOfTheAppsRootAreRefused) {
  // The link lies under apps/ but its target doesn't. The path is resolved before it is judged,
  // which is why the message names the target and not the link.
  stdfs::create_directory_symlink(dir_ / "outside", data_ / "apps" / "evil");
  EXPECT_EQ(failure("apps/evil"), "refusing to purge " +
                                      stdfs::canonical(dir_ / "outside").string() +
                                      ": it resolves outside " + (data_ / "apps").string());
  // This link resolves to the apps root itself, which passes the containment test, so it needs a
  // refusal of its own. Without it one application's purge would delete the data of them all.
  stdfs::create_directory_symlink(data_ / "apps", data_ / "apps" / "all");
  EXPECT_EQ(failure("apps/all"), "refusing to purge the whole apps data root");
  EXPECT_TRUE(stdfs::exists(data_ / "apps" / "one" / "sub" / "file"));
  EXPECT_TRUE(others_intact());
}

TEST_F(PurgeTest, ADataRootReachedThroughALinkStillGuardsTheAppsRoot) {
  // The manifest now names the root through a link, while "all" resolves to the real folder.
  // Comparing that with the path as written would find no match, so the root has to be resolved
  // too before the two are compared.
  stdfs::create_directory_symlink(data_, dir_ / "data-link");
  write_manifest((dir_ / "data-link").string());
  stdfs::create_directory_symlink(data_ / "apps", data_ / "apps" / "all");
  EXPECT_EQ(failure("apps/all"), "refusing to purge the whole apps data root");
  EXPECT_TRUE(stdfs::exists(data_ / "apps" / "one" / "sub" / "file"));
  EXPECT_TRUE(others_intact());
  // An ordinary application folder under the linked root is purged.
  EXPECT_EQ(boost::json::serialize(*purge("apps/one")), R"({"ok":true,"removed":true})");
  EXPECT_TRUE(others_intact());
}

TEST_F(PurgeTest, ManifestAndRequestFailures) {
  write_manifest(" ");
  EXPECT_EQ(failure("apps/one"), "the node manifest declares no dataRoot — nothing to purge");
  // The manifest still has a blank dataRoot here, yet the error is about the folder: the request
  // is checked before the data root is looked at.
  EXPECT_EQ(failure("data/one"),
            "bad payload: invalid dataSubdir \"data/one\": expected a path under apps/");
  stdfs::remove(dir_ / "manifest.json");
  // Just the start of the message is fixed. The second call to failure() runs only if the check
  // fails, to show the full text.
  EXPECT_TRUE(failure("apps/one").starts_with("cannot read manifest: ")) << failure("apps/one");
  EXPECT_TRUE(others_intact());
}

}  // namespace
}  // namespace zorv::hostapps
