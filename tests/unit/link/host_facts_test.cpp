#include "link/host_facts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "common/text/text.h"
#include "support/test_support.h"

namespace zorv {
namespace {

using test::ScopedEnv;
using test::TempDir;

// ---- host name ----

struct HostnameCase {
  const char* name;
  std::optional<std::string> host_hostname;
  std::optional<std::string> file;  // none: the file does not exist
  std::optional<std::string> hostname_env;
  std::string expected;
};

TEST(HostNameTest, FirstNonBlankSourceWins) {
  const HostnameCase cases[] = {
      {"HOST_HOSTNAME trimmed", "  node-a \n", "file-host\n", "env-host", "node-a"},
      {"blank HOST_HOSTNAME falls through to the file", " \t ", "file-host\n", "env-host",
       "file-host"},
      {"empty HOST_HOSTNAME falls through", "", "  file-host  ", std::nullopt, "file-host"},
      {"missing file falls through to HOSTNAME", std::nullopt, std::nullopt, " env-host ",
       "env-host"},
      {"blank file falls through to HOSTNAME", std::nullopt, "\n\n", "env-host", "env-host"},
      {"invalid UTF-8 file counts as unreadable", std::nullopt, "bad\xff\n", "env-host",
       "env-host"},
      {"nothing usable", std::nullopt, " ", "   ", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "hostname";
    if (c.file) dir.write("hostname", *c.file);
    ScopedEnv a("HOST_HOSTNAME", c.host_hostname);
    ScopedEnv b("HOSTNAME", c.hostname_env);
    EXPECT_EQ(host_name(file), c.expected);
  }
}

TEST(HostOsTest, KernelReleaseOrLinuxAlone) {
  TempDir dir;
  EXPECT_EQ(host_os(dir.write("osrelease", "6.1.0-18-amd64\n")), "Linux 6.1.0-18-amd64");
  EXPECT_EQ(host_os(dir.write("blank", "  \n")), "Linux");
  EXPECT_EQ(host_os(dir / "missing"), "Linux");
}

// ---- /proc/cpuinfo ----

// Two sockets of two cores with two threads each: eight processors, four physical cores.
constexpr std::string_view kTwoSocketCpuinfo = R"(processor	: 0
vendor_id	: GenuineIntel
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
physical id	: 0
core id		: 0

processor	: 1
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
physical id	: 0
core id		: 1

processor	: 2
physical id	: 0
core id		: 0

processor	: 3
physical id	: 0
core id		: 1

processor	: 4
physical id	: 1
core id		: 0

processor	: 5
physical id	: 1
core id		: 1

processor	: 6
physical id	: 1
core id		: 0

processor	: 7
physical id	: 1
core id		: 1
)";

// An AArch64 kernel lists neither model names nor physical ids.
constexpr std::string_view kArmCpuinfo = R"(processor	: 0
BogoMIPS	: 50.00
Features	: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid
CPU implementer	: 0x41
CPU part	: 0xd0c

processor	: 1
BogoMIPS	: 50.00
)";

TEST(CpuinfoTest, ModelAndPhysicalCores) {
  EXPECT_EQ(cpu_model_from_cpuinfo(kTwoSocketCpuinfo), "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(physical_cores_from_cpuinfo(kTwoSocketCpuinfo), 4);
  EXPECT_EQ(cpu_model_from_cpuinfo(kArmCpuinfo), "");
  EXPECT_EQ(physical_cores_from_cpuinfo(kArmCpuinfo), 0);
}

TEST(CpuinfoTest, MalformedLinesAreSkippedNotFatal) {
  // A "model name" without a colon or with an empty value is passed over; a "physical id" without
  // a colon forgets the current socket, so the core ids after it count for nothing; a "core id"
  // before any socket counts for nothing either.
  constexpr std::string_view text =
      "core id : 9\n"
      "model name without colon\n"
      "model name :   \n"
      "model name\t: Second Model  \n"
      "model name\t: Third Model\n"
      "physical id : 0\n"
      "core id : 0\n"
      "core id without colon\n"
      "physical id broken\n"
      "core id : 1\n"
      "physical id : 0\n"
      "core id : 0\n"
      "core id:2\n"
      "\x01\x02\n"
      "physical id :\n"
      "core id : 0";
  EXPECT_EQ(cpu_model_from_cpuinfo(text), "Second Model");
  // (0,0), (0,2), ("",0)
  EXPECT_EQ(physical_cores_from_cpuinfo(text), 3);
  EXPECT_EQ(cpu_model_from_cpuinfo(""), "");
  EXPECT_EQ(physical_cores_from_cpuinfo(""), 0);
}

// ---- /proc/meminfo ----

TEST(MeminfoTest, GibWithOneDecimalRoundedHalfAwayFromZero) {
  // 33554432 kB is 32 GiB; 5242880 kB is 5 GiB; 262144 kB is 0.25 GiB, which rounds to 0.3.
  EXPECT_EQ(meminfo_from_text("MemTotal:       33554432 kB\n"
                              "MemFree:          1048576 kB\n"
                              "MemAvailable:     5242880 kB\n"),
            (HostMeminfo{32.0, 27.0, 5.0}));
  EXPECT_EQ(meminfo_from_text("MemTotal: 262144 kB\nMemAvailable: 0 kB\nMemFree: 262144 kB\n"),
            (HostMeminfo{0.3, 0.0, 0.3}));
  // 16318480 kB = 15.5625 GiB -> 15.6; available 8159240 kB = 7.78125 GiB -> 7.8.
  EXPECT_EQ(meminfo_from_text("MemTotal: 16318480 kB\nMemAvailable: 8159240 kB\n"),
            (HostMeminfo{15.6, 7.8, 7.8}));
}

TEST(MeminfoTest, MalformedValuesReadAsZero) {
  struct Case {
    const char* name;
    std::string_view text;
    HostMeminfo expected;
  };
  const Case cases[] = {
      {"no MemAvailable: MemFree is used",
       "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n",
       {2.0, 1.0, 1.0}},
      {"unparsable total", "MemTotal: lots kB\nMemFree: 1048576 kB\n", {0.0, 0.0, 1.0}},
      {"negative value", "MemTotal: -5 kB\nMemAvailable: 1048576\n", {0.0, 0.0, 1.0}},
      {"without unit", "MemTotal: 2097152\nMemAvailable: 1048576\n", {2.0, 1.0, 1.0}},
      {"key compared exactly", "memtotal: 2097152 kB\nMemTotal : 2097152 kB\n", {0, 0, 0}},
      {"lines without colon", "garbage\n\n:\nMemTotal 5\n", {0, 0, 0}},
      // More available than total must not wrap the used figure around.
      {"available above total",
       "MemTotal: 1048576 kB\nMemAvailable: 2097152 kB\n",
       {1.0, 0.0, 2.0}},
      {"huge value", "MemTotal: 99999999999999999999999 kB\n", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meminfo_from_text(c.text), c.expected);
  }
}

TEST(MeminfoTest, UnreadableFileGivesZeros) {
  TempDir dir;
  EXPECT_EQ(read_host_meminfo(dir / "missing"), (HostMeminfo{}));
  EXPECT_EQ(read_host_meminfo(dir.write("binary", "MemTotal: 1048576 kB\n\xff\xfe")),
            (HostMeminfo{}));
  EXPECT_EQ(read_host_meminfo(dir.write("meminfo", "MemTotal: 1048576 kB\n")),
            (HostMeminfo{1.0, 1.0, 0.0}));
}

// ---- the whole set ----

HostFactSources fixture_sources(const TempDir& dir) {
  return {dir / "hostname", dir / "osrelease", dir / "cpuinfo", dir / "meminfo"};
}

TEST(HostIdentityFactsTest, ReadsEveryFixture) {
  TempDir dir;
  dir.write("hostname", "gpu-node-7\n");
  dir.write("osrelease", "6.1.0-18-amd64\n");
  dir.write("cpuinfo", std::string(kTwoSocketCpuinfo));
  dir.write("meminfo", "MemTotal: 33554432 kB\nMemAvailable: 5242880 kB\n");
  ScopedEnv host("HOST_HOSTNAME", std::nullopt);

  HostFacts facts = host_identity_facts("nvidia", "550.54.15", fixture_sources(dir));
  EXPECT_EQ(facts.hostname, "gpu-node-7");
  EXPECT_EQ(facts.os, "Linux 6.1.0-18-amd64");
  EXPECT_EQ(facts.arch, host_arch());
  EXPECT_EQ(facts.cpu_model, "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(facts.cpu_cores_physical, 4);
  EXPECT_EQ(facts.cpu_cores_logical, test::affinity_cpus());
  EXPECT_EQ(facts.ram_total_gb, 32.0);
  EXPECT_EQ(facts.ram_used_gb, 27.0);
  EXPECT_EQ(facts.ram_free_gb, 5.0);
  EXPECT_EQ(facts.gpu_vendor, "nvidia");
  EXPECT_EQ(facts.gpu_driver, "550.54.15");
}

TEST(HostIdentityFactsTest, MissingAndMalformedSourcesFallBack) {
  TempDir dir;
  dir.write("cpuinfo", std::string(kArmCpuinfo));
  ScopedEnv a("HOST_HOSTNAME", std::nullopt);
  ScopedEnv b("HOSTNAME", std::nullopt);

  HostFacts facts = host_identity_facts("nvidia", std::nullopt, fixture_sources(dir));
  EXPECT_EQ(facts.hostname, "unknown");
  EXPECT_EQ(facts.os, "Linux");
  EXPECT_EQ(facts.cpu_model, "");
  EXPECT_EQ(facts.cpu_cores_physical, facts.cpu_cores_logical);
  EXPECT_EQ(facts.ram_total_gb, 0.0);
  // A vendor means nothing without a driver version.
  EXPECT_EQ(facts.gpu_vendor, std::nullopt);
  EXPECT_EQ(facts.gpu_driver, std::nullopt);

  // An unreadable cpuinfo (not UTF-8) counts like a missing one.
  dir.write("cpuinfo", "model name : X\nphysical id : 0\ncore id : 0\n\xc3\x28");
  facts = host_identity_facts(std::nullopt, std::nullopt, fixture_sources(dir));
  EXPECT_EQ(facts.cpu_model, "");
  EXPECT_EQ(facts.cpu_cores_physical, facts.cpu_cores_logical);
}

TEST(HostIdentityFactsTest, TextsAreCutAt512Utf16Units) {
  TempDir dir;
  // 511 ASCII characters then U+1F600 (two UTF-16 units): the emoji would make 513, so it goes.
  const std::string emoji = "\xF0\x9F\x98\x80";
  dir.write("hostname", std::string(511, 'h') + emoji + "tail");
  dir.write("cpuinfo", "model name : " + std::string(600, 'm') + "\n");
  ScopedEnv a("HOST_HOSTNAME", std::nullopt);
  HostFacts facts =
      host_identity_facts(std::string(513, 'v'), std::string(512, 'd') + "x", fixture_sources(dir));
  EXPECT_EQ(facts.hostname, std::string(511, 'h'));
  EXPECT_EQ(facts.cpu_model, std::string(512, 'm'));
  EXPECT_EQ(facts.gpu_vendor, std::string(512, 'v'));
  EXPECT_EQ(facts.gpu_driver, std::string(512, 'd'));
}

// ---- installation id ----

TEST(MachineIdTest, ValidatesTheStoredUuid) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;  // none: refused
  };
  const Case cases[] = {
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c\n", "3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c"},
      {"3F2B8C1E-9D4A-4B7E-B1C2-0D9E8F7A6B5C\n", "3F2B8C1E-9D4A-4B7E-B1C2-0D9E8F7A6B5C"},
      {"  3f2b8c1e-9d4a-4b7e-81c2-0d9e8f7a6b5c \r\n", "3f2b8c1e-9d4a-4b7e-81c2-0d9e8f7a6b5c"},
      {"3f2b8c1e-9d4a-4b7e-91c2-0d9e8f7a6b5c", "3f2b8c1e-9d4a-4b7e-91c2-0d9e8f7a6b5c"},
      {"3f2b8c1e-9d4a-3b7e-a1c2-0d9e8f7a6b5c\n", std::nullopt},  // version 3
      {"3f2b8c1e-9d4a-4b7e-c1c2-0d9e8f7a6b5c\n", std::nullopt},  // variant c
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5\n", std::nullopt},   // 35 characters
      {"3f2b8c1e9d4a-4b7e-a1c2-0d9e8f7a6b5c0\n", std::nullopt},  // hyphen misplaced
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5g\n", std::nullopt},  // not hex
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c\n3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c\n",
       std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto path = dir.write("machine-id", c.content);
    auto id = read_machine_id_at(path);
    if (c.expected) {
      ASSERT_TRUE(id.has_value()) << id.error().to_string();
      EXPECT_EQ(*id, *c.expected);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().to_string(),
                "identity store: " + path.string() + " does not contain a valid UUIDv4");
    }
    // A refused file is left as it was.
    EXPECT_EQ(test::read_file(path), c.content);
  }
}

TEST(MachineIdTest, CreatesAPrivateFileOnceAndKeepsIt) {
  TempDir dir;
  const auto path = dir / "nested" / "etc" / "machine-id";
  auto first = read_machine_id_at(path);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(is_uuid_v4(*first));
  EXPECT_EQ(*first, text::to_lower_ascii(*first));
  EXPECT_EQ(test::read_file(path), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temp name is gone
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  auto second = read_machine_id_at(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

TEST(MachineIdTest, UnreadableFileIsAnIdentityStoreError) {
  TempDir dir;
  const auto path = dir / "machine-id";
  std::filesystem::create_directory(path);
  auto id = read_machine_id_at(path);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().to_string(), "identity store: " + path.string() + ": Is a directory");
}

TEST(MachineIdTest, UncreatableParentIsAnIoError) {
  TempDir dir;
  dir.write("blocker", "a file where a directory should be");
  auto id = read_machine_id_at(dir / "blocker" / "machine-id");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().is<StartupError::Io>()) << id.error().to_string();
}

// The writer that loses the race finds the winner's file when it publishes and reports the
// winner's id; its own temp file is removed and the winner's file is never replaced.
TEST(MachineIdTest, LosingWriterAdoptsThePublishedId) {
  TempDir dir;
  const auto path = dir / "machine-id";
  std::optional<std::string> winner;
  bool hooked = false;
  machine_id_testing::set_before_publish_hook([&] {
    if (hooked) return;  // the winner's own call runs straight through
    hooked = true;
    auto id = read_machine_id_at(path);
    ASSERT_TRUE(id.has_value());
    winner = *id;
  });
  auto loser = read_machine_id_at(path);
  machine_id_testing::set_before_publish_hook(nullptr);
  ASSERT_TRUE(winner.has_value());
  ASSERT_TRUE(loser.has_value()) << loser.error().to_string();
  EXPECT_EQ(*loser, *winner);
  EXPECT_EQ(test::read_file(path), *winner + "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(MachineIdTest, ConcurrentCreatorsAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto path = dir / "machine-id";
    constexpr int kWriters = 4;
    std::barrier start(kWriters);
    std::vector<std::string> ids(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto id = read_machine_id_at(path);
        ids[i] = id ? *id : "error: " + id.error().to_string();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_TRUE(is_uuid_v4(ids[0])) << ids[0];
    EXPECT_EQ(test::read_file(path), ids[0] + "\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(MachineIdTest, PathFromEnvironment) {
  {
    ScopedEnv e("ZORV_MACHINE_ID_FILE", "/srv/id/machine-id");
    EXPECT_EQ(machine_id_path(), "/srv/id/machine-id");
  }
  ScopedEnv e("ZORV_MACHINE_ID_FILE", "");
  ScopedEnv root("ZORV_TEST_ROOT", std::nullopt);
  EXPECT_EQ(machine_id_path(), "/etc/gpu-zorvane/machine-id");
}

// ---- labels ----

TEST(LabelFilterTest, KeysValuesAndCount) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emoji_key_31, emoji_key_32;
  for (int i = 0; i < 31; ++i) emoji_key_31 += emoji;
  emoji_key_32 = emoji_key_31 + emoji;

  std::map<std::string, std::string> labels = {
      {"", "empty key"},
      {std::string(63, 'k'), "63-character key"},
      {std::string(64, 'l'), "64-character key"},
      {emoji_key_31, "62 units"},
      {emoji_key_32, "64 units"},
      {"long", std::string(300, 'v')},
      {"split", std::string(252, 'a') + emoji},
      {"zone", "eu-west"},
  };
  auto out = filter_labels(labels);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {std::string(63, 'k'), "63-character key"},
      {"long", std::string(253, 'v')},
      {"split", std::string(252, 'a')},
      {"zone", "eu-west"},
      {emoji_key_31, "62 units"},
  };
  EXPECT_EQ(out, expected);
}

TEST(LabelFilterTest, AtMost32InKeyOrder) {
  std::map<std::string, std::string> labels;
  for (int i = 0; i < 40; ++i) labels[fmt::format("label-{:02}", i)] = "v";
  labels[std::string(70, 'a')] = "dropped before counting";
  auto out = filter_labels(labels);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out.front().first, "label-00");
  EXPECT_EQ(out.back().first, "label-31");
  EXPECT_TRUE(filter_labels({}).empty());
}

}  // namespace
}  // namespace zorv
