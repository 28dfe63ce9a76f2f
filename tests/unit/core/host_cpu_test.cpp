// The CPU description from /proc/cpuinfo: physical cores by (physical id, core id), the logical
// count standing in when the file cannot be read or names no core.
#include "core/host_cpu.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorv {
namespace {

TEST(HostCpuDescriptionTest, CoresFromTheFileOrTheLogicalCount) {
  test::TempDir dir;
  const auto two_sockets = dir.write("two",
                                     "model name\t: Test CPU\nphysical id\t: 0\ncore id\t: 0\n"
                                     "physical id\t: 0\ncore id\t: 1\nphysical id\t: 1\n"
                                     "core id\t: 0\nphysical id\t: 1\ncore id\t: 0\n");
  EXPECT_EQ(host_cpu_description(8, two_sockets), (HostCpuDescription{"Test CPU", 3}));
  const auto no_cores = dir.write("arm", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  EXPECT_EQ(host_cpu_description(8, no_cores), (HostCpuDescription{std::nullopt, 8}));
  EXPECT_EQ(host_cpu_description(6, dir / "missing"), (HostCpuDescription{std::nullopt, 6}));
  const auto not_text = dir.write("bad", "model name : X\nphysical id : 0\ncore id : 0\n\xc3\x28");
  EXPECT_EQ(host_cpu_description(5, not_text), (HostCpuDescription{std::nullopt, 5}));
  EXPECT_GE(logical_cpu_count(), 1);
  EXPECT_GE(host_cpu_description(logical_cpu_count()).physical_cores, 1);
}

}  // namespace
}  // namespace zorv
