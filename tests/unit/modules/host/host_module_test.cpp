/*
 * Checks HostModule through its public interface: the status for both runtimes, the command list,
 * and commands run to completion with block_on. Failures take two forms: creating a folder and
 * unknown commands return an error, while browsing succeeds and puts its refusal in an "error"
 * field.
 */
#include "modules/host/host_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/async/runtime.h"
#include "support/module_context.h"
#include "support/test_support.h"

namespace zorv::modules::host {
namespace {

namespace bj = boost::json;

TEST(HostModule, StatusFollowsTheEngineRuntime) {
  const ModuleContext ctx;
  EXPECT_EQ(HostModule().status(ctx),
            (ModuleStatus{"host", true, "fixed browse scope /; system paths excluded"}));
  // The flag marks the process runtime, where the module reports itself as unavailable.
  EXPECT_EQ(
      HostModule(true).status(ctx),
      (ModuleStatus{"host", false, "host filesystem controls unavailable in process runtime"}));
  // Compares the order of the names as well as the set.
  EXPECT_EQ(std::vector<std::string_view>(HostModule::command_names().begin(),
                                          HostModule::command_names().end()),
            (std::vector<std::string_view>{"cmd:host_mkdir", "cmd:host_browse"}));
}

TEST(HostModule, CommandsReadThePathFromThePayload) {
  test::TempDir dir;
  auto ctx = test::module_context();
  HostModule module;
  async::Runtime rt(1);
  // Does not exist yet, so the command has to create it.
  const auto target = (dir / "made").string();
  auto made = rt.block_on(module.handle("cmd:host_mkdir", bj::object{{"path", target}}, ctx));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->at("ok"), true);
  // A path that is not text counts as empty: browsing shows "/", creating refuses.
  auto browsed = rt.block_on(module.handle("cmd:host_browse", bj::parse(R"({"path": 7})"), ctx));
  ASSERT_TRUE(browsed);
  EXPECT_EQ(browsed->at("path"), "/");
  // An array has no "path" member, and this ends in the same refusal as an empty path.
  auto refused = rt.block_on(module.handle("cmd:host_mkdir", bj::parse("[]"), ctx));
  EXPECT_EQ(refused.error().to_string(), "bad payload: path is required");
  // Browsing never fails, even for a system tree.
  auto denied = rt.block_on(module.handle("cmd:host_browse", bj::object{{"path", "/proc"}}, ctx));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->at("error"), "\"/proc\" is at or under the system directory /proc");
  auto unknown = rt.block_on(module.handle("cmd:host_apply", nullptr, ctx));
  EXPECT_EQ(unknown.error().to_string(),
            "capability unavailable: host owns no command cmd:host_apply");
}

}  // namespace
}  // namespace zorv::modules::host
