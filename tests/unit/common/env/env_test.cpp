/*
 * Checks how environment variables are read and how a fixed absolute path is moved below a test
 * root. Each block holds a ScopedEnv that sets or unsets one variable before the calls under test.
 */
#include "common/env/env.h"

#include <gtest/gtest.h>

#include "common/env/host_root.h"
#include "support/test_support.h"

namespace zorv::env {
namespace {

using test::ScopedEnv;

TEST(EnvText, SetMeansPresentValidAndNotEmpty) {
  constexpr const char* kVar = "ZORV_ENV_TEST_TEXT";
  {
    ScopedEnv var(kVar, std::nullopt);
    EXPECT_EQ(get_text(kVar), std::nullopt);
    EXPECT_EQ(nonempty(kVar), std::nullopt);
  }
  {
    ScopedEnv var(kVar, "");
    EXPECT_EQ(get_text(kVar), "");
    EXPECT_EQ(nonempty(kVar), std::nullopt);
  }
  {
    ScopedEnv var(kVar, " value ");
    EXPECT_EQ(get_text(kVar), " value ");
    EXPECT_EQ(nonempty(kVar), " value ");
  }
  {
    // The byte 0xff occurs in no valid UTF-8 text, so the variable reads as absent although it is
    // set.
    ScopedEnv var(kVar, "bad\xff");
    EXPECT_EQ(get_text(kVar), std::nullopt);
    EXPECT_EQ(nonempty(kVar), std::nullopt);
  }
}

TEST(EnvFixedPath, PrefixesTheTestRootOnlyWhenSet) {
  {
    ScopedEnv root("ZORV_TEST_ROOT", std::nullopt);
    EXPECT_EQ(fixed_path("/run/lock/x.lock"), "/run/lock/x.lock");
  }
  {
    ScopedEnv root("ZORV_TEST_ROOT", "");
    EXPECT_EQ(fixed_path("/run/lock/x.lock"), "/run/lock/x.lock");
  }
  {
    ScopedEnv root("ZORV_TEST_ROOT", "/tmp/zorv-root");
    // The root must stay in front: a plain std::filesystem operator/ would drop it, because the
    // right side is absolute.
    EXPECT_EQ(fixed_path("/run/lock/x.lock"), "/tmp/zorv-root/run/lock/x.lock");
    EXPECT_EQ(fixed_path("/etc/gpu-zorvane"), "/tmp/zorv-root/etc/gpu-zorvane");
  }
}

}  // namespace
}  // namespace zorv::env
