// Repository ids as the commands read them, and the model target locks keyed by the folder an
// id maps to.
#include "cache/repo_id.h"

#include <gtest/gtest.h>

#include <string>

#include "cache/hub_layout.h"
#include "cache/target_lock.h"

namespace zorv::cache {
namespace {

// In a folder name the slash of an id becomes "--", so an id with its own "--" could share a
// folder with another id: "org--model" with "org/model". The table holds both sides of the limits,
// such as two parts of 96 characters accepted and one of 97 refused.
TEST(RepoId, OnlyIdsThatMapToOneFolderOfTheirOwnPass) {
  struct Case {
    std::string id;
    std::string fault;  // empty: accepted
  } cases[] = {
      {"org/model", ""},
      {"e2e/tiny-model", ""},
      {"gpt2", ""},
      {"Org_1/Model.v2-final", ""},
      {std::string(96, 'a') + "/" + std::string(96, 'b'), ""},
      {"", "an empty part"},
      {"..", "\"..\""},
      {"..org/model", "\"..\""},
      {"org/model\n", "a character other than"},
      {"models--x", "\"--\""},
      {"a--b", "\"--\""},
      {"/abs", "an empty part"},
      {"org/", "an empty part"},
      {std::string("a\0/../../x", 10), "more than one \"/\""},
      {std::string("a\0b", 3), "a character other than"},
      {"a/b/c", "more than one \"/\""},
      {"org/.hidden", "beginning or ending"},
      {"org/model-", "beginning or ending"},
      {"org\\model", "a character other than"},
      {"org/mödel", "a character other than"},
      {std::string(97, 'a'), "longer than 96"},
  };
  for (const auto& c : cases) {
    auto checked = check_repo_id(c.id);
    EXPECT_EQ(checked.has_value(), c.fault.empty()) << c.id;
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("invalid repository id \"")) << checked.error();
      // The fault column is a fragment of the message, so the row pins the reason for the refusal
      // without fixing the whole wording.
      EXPECT_NE(checked.error().find(c.fault), std::string::npos) << checked.error();
      // The id is shown escaped: no control character reaches a log line or a reply.
      for (const char ch : checked.error()) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    } else {
      // Going to the folder name and back must give the same id, which shows that the accepted id
      // can be recovered from its folder.
      EXPECT_EQ(hub_folder_to_repo_id(hf_repo_folder_name(c.id)), c.id);
    }
  }
}

// "org--model" would fail the id check, but it maps to the same folder as "org/model", so both
// must give the same lock. Another storage kind or another folder must give a different one.
TEST(RepoId, TargetLocksAreKeyedByTheFolder) {
  auto a = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/model");
  EXPECT_EQ(a, acquire_model_target_lock(CacheStorageKind::kPrimary, "org--model"));
  EXPECT_NE(a, acquire_model_target_lock(CacheStorageKind::kShared, "org/model"));
  EXPECT_NE(a, acquire_model_target_lock(CacheStorageKind::kPrimary, "org/model2"));
}

}  // namespace
}  // namespace zorv::cache
