#include "common/env/env.h"

#include <gtest/gtest.h>

#include "common/env/host_root.h"
#include "support/test_support.h"

namespace zorv::env {
namespace {

using test::ScopedEnv;

TEST(EnvPort, ParsesDecimalSixteenBitNumbersOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> out;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"8080", 8080},
      {"65535", 65535},
      {"065535", 65535},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parse_port(c.in), c.out);
  }
}

TEST(EnvPort, VariableFallsBackToTheDefault) {
  constexpr const char* kVar = "ZORV_ENV_TEST_PORT";
  struct Case {
    std::optional<std::string> value;
    std::uint16_t out;
  };
  const Case cases[] = {
      {std::nullopt, 4242}, {"", 4242}, {"9000", 9000}, {"65536", 4242}, {"nine", 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv var(kVar, c.value);
    EXPECT_EQ(port_or_default(kVar, 4242), c.out);
  }
}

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
    EXPECT_EQ(fixed_path("/run/lock/x.lock"), "/tmp/zorv-root/run/lock/x.lock");
    EXPECT_EQ(fixed_path("/etc/gpu-zorvane"), "/tmp/zorv-root/etc/gpu-zorvane");
  }
}

}  // namespace
}  // namespace zorv::env
