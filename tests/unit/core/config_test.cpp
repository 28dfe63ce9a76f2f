/*
 * Checks how the worker reads its settings from the environment: controller addresses, labels,
 * discovery, ports, the node id with its file, and logging. The ConfigEnv fixture unsets the
 * variables and points HOME at a temporary directory, so read_worker_config() and load_node_id()
 * see just what a test sets and keep the id file in that directory. Unusable values give way to
 * defaults, and where a warning is due, LogCapture collects it. The logging tests do without the
 * fixture, and the last two start a child process because they install the real logger.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/env/env.h"
#include "common/log/log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

// Unset before each ConfigEnv test. A setting missing from this list would leak in from the shell
// that runs the tests and could change the expected defaults.
const char* const kVariables[] = {
    "ZORV_CONTROLLER_URLS",  "NODE_LABELS",       "DISCOVERY_ENABLED",       "ZORV_CLUSTER",
    "ZORV_DISCOVERY_PORT",   "NODE_DISPLAY_NAME", "ZORV_WORKER_HEALTH_PORT", "ZORV_HEALTH_BIND",
    "ZORV_SELF_ENROLL_FILE", "NODE_ID",           "ZORV_TEST_ROOT",
};

// The 4 opening the third group is the version, and 8, 9, a or b opening the fourth is the
// variant. FullMatch covers the whole string, so a trailing line feed fails too.
bool is_uuid_v4(const std::string& s) {
  static const re2::RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return re2::RE2::FullMatch(s, re);
}

// A clean environment: every setting unset and HOME in a private temp directory.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      scoped_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
    set("HOME", home_.path().string());
  }
  // The change is kept in scoped_ and so lasts until the test ends; a later call for the same name
  // takes over from the earlier one. nullopt unsets the variable.
  void set(const char* name, std::optional<std::string> value) {
    scoped_.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
  }
  // Spelled out here instead of asking node_id_path(), so that the function can be checked against
  // it.
  stdfs::path id_file() const { return home_ / ".gpu-zorvane-node-id"; }

  // Declared before scoped_ and so destroyed after it: the directory outlives the setting of HOME
  // that points to it.
  test::TempDir home_;
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped_;
};

// The first text splits at its commas into three pieces: the middle one is empty and dropped, the
// others lose their spaces, tab and line feed. Order is kept, and nothing here judges whether a
// piece is an address: "b" and "a" pass.
TEST(ControllerUrls, SplitTrimAndDropEmptyPieces) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" wss://a:8443 ,, \twss://b \n", {"wss://a:8443", "wss://b"}},
      {"wss://only", {"wss://only"}},
      {" , ,", {}},
      {"\xc2\xa0wss://nbsp\xe3\x80\x80", {"wss://nbsp"}},  // Unicode spaces trimmed too
      {"b,a", {"b", "a"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_controller_urls(text), expected) << text;
  }
}

// All or nothing: a single value that is not a string drops the whole set, so
// {"zone":"b","gpus":4} loses its zone as well. Parsing is strict, with no trailing comma and no
// text after the object. An empty result alone does not tell "{}" from a bad value.
TEST(NodeLabels, OnlyObjectsOfStrings) {
  using Map = std::map<std::string, std::string>;
  const std::vector<std::pair<std::string, Map>> cases = {
      {R"({"zone":"b","rack":"r1"})", Map{{"rack", "r1"}, {"zone", "b"}}},
      {R"({})", Map{}},
      {R"({"zone":"b","gpus":4})", Map{}},
      {R"({"zone":null})", Map{}},
      {R"(["zone"])", Map{}},
      {R"("zone")", Map{}},
      {R"({"zone":"b",})", Map{}},
      {"not json", Map{}},
      {R"({"zone":"b"} trailing)", Map{}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_node_labels(text), expected) << text;
  }
}

TEST_F(ConfigEnv, DefaultsWhenNothingIsSet) {
  auto config = read_worker_config();
  EXPECT_TRUE(config.controller_urls.empty());
  EXPECT_TRUE(config.node_labels.empty());
  // On because no controller address is given; the worker then has to find one.
  EXPECT_TRUE(config.discovery_enabled);
  EXPECT_EQ(config.cluster, "default");
  EXPECT_EQ(config.discovery_port, 48700);
  EXPECT_EQ(config.display_name, "");
  EXPECT_EQ(config.health_port, 8001);
  EXPECT_EQ(config.health_bind, "127.0.0.1");
  EXPECT_FALSE(config.self_enroll_file);
  EXPECT_TRUE(is_uuid_v4(config.node_id)) << config.node_id;
}

TEST_F(ConfigEnv, ReadsEverySetting) {
  set("ZORV_CONTROLLER_URLS", " wss://c1 , ,wss://c2 ");
  set("NODE_LABELS", R"({"zone":"eu"})");
  set("ZORV_CLUSTER", " lab ");  // taken as it stands
  set("ZORV_DISCOVERY_PORT", "0");
  set("NODE_DISPLAY_NAME", "rig 7");
  set("ZORV_WORKER_HEALTH_PORT", "65535");
  set("ZORV_HEALTH_BIND", "0.0.0.0");
  set("ZORV_SELF_ENROLL_FILE", "/srv/enroll.json");
  set("NODE_ID", "node-7");
  auto config = read_worker_config();
  EXPECT_EQ(config.controller_urls, (std::vector<std::string>{"wss://c1", "wss://c2"}));
  EXPECT_EQ(config.node_labels, (std::map<std::string, std::string>{{"zone", "eu"}}));
  // DISCOVERY_ENABLED is unset here, so the given addresses are what turns discovery off.
  EXPECT_FALSE(config.discovery_enabled);
  EXPECT_EQ(config.cluster, " lab ");
  // Zero is a value of its own and is not replaced by the default.
  EXPECT_EQ(config.discovery_port, 0);
  EXPECT_EQ(config.display_name, "rig 7");
  EXPECT_EQ(config.health_port, 65535);
  EXPECT_EQ(config.health_bind, "0.0.0.0");
  EXPECT_EQ(config.self_enroll_file, stdfs::path("/srv/enroll.json"));
  EXPECT_EQ(config.node_id, "node-7");
}

// A value that is set and not empty decides alone: exactly "false" turns discovery off and
// anything else turns it on, including "FALSE", "0" and " false". Otherwise discovery is on only
// if ZORV_CONTROLLER_URLS holds no piece after splitting and trimming.
TEST_F(ConfigEnv, DiscoveryEnabledRules) {
  struct Case {
    std::optional<std::string> urls;
    std::optional<std::string> discovery;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {"wss://c", std::nullopt, false},
      {" , ", std::nullopt, true},  // no address left after splitting
      {"wss://c", "", false},       // empty counts as unset
      {"wss://c", "true", true},
      {std::nullopt, "false", false},
      {std::nullopt, "FALSE", true},
      {std::nullopt, "False", true},
      {std::nullopt, "0", true},
      {std::nullopt, "no", true},
      {std::nullopt, " false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.value_or("<unset>") + " / " + c.discovery.value_or("<unset>"));
    // These last for one round and cover the fixture's unset state, so no case sees the values of
    // the one before.
    test::ScopedEnv urls("ZORV_CONTROLLER_URLS", c.urls);
    test::ScopedEnv discovery("DISCOVERY_ENABLED", c.discovery);
    EXPECT_EQ(read_worker_config().discovery_enabled, c.expected);
  }
}

// A typo in an address or a switch is named, not searched for ever or taken silently.
TEST_F(ConfigEnv, EntriesAndSwitchesThatDoNotParseAreNamed) {
  struct Case {
    const char* variable;
    std::string value;
    std::vector<std::string> urls;  // what ZORV_CONTROLLER_URLS gives
    bool discovery;
    std::vector<std::string> warned;  // the values named, in order
  };
  // An entry is dropped when its scheme is unknown or its port is not a number from 1 to 65535,
  // and the good entries beside it stay. Dropped entries still count as given: "abc" leaves no
  // address, yet discovery stays off, so a mistyped address does not quietly become a search.
  const Case cases[] = {
      {"ZORV_CONTROLLER_URLS", "abc", {}, false, {"abc"}},
      {"ZORV_CONTROLLER_URLS",
       "wss://127.0.0.1:notaport, ws://c:0,https://c:70000",
       {},
       false,
       {"wss://127.0.0.1:notaport", "ws://c:0", "https://c:70000"}},
      // The session's parser takes these schemes, in lower case, and a bare "host:port".
      {"ZORV_CONTROLLER_URLS",
       "wss://a:8443,ws://b,https://c/ws/worker,http://d:80,localhost:8443,WSS://e:1,wss://:1,"
       "ftp://f",
       {"wss://a:8443", "ws://b", "https://c/ws/worker", "http://d:80", "localhost:8443"},
       false,
       {"WSS://e:1", "wss://:1", "ftp://f"}},
      {"DISCOVERY_ENABLED", "true", {}, true, {}},
      {"DISCOVERY_ENABLED", "false", {}, false, {}},
      {"DISCOVERY_ENABLED", "no", {}, true, {"no"}},
      {"DISCOVERY_ENABLED", "0", {}, true, {"0"}},
      {"DISCOVERY_ENABLED", "FALSE", {}, true, {"FALSE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    test::ScopedEnv env(c.variable, c.value);
    // The argument picks the log field that each captured line hands back as line.field, here the
    // offending value.
    test::LogCapture logs("value");
    auto config = read_worker_config();
    EXPECT_EQ(config.controller_urls, c.urls);
    EXPECT_EQ(config.discovery_enabled, c.discovery);
    std::vector<std::string> warned;
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.level, log::Level::kWarn);
      // The space after the name makes sure that the whole variable name stands there and not just
      // the start of a longer one.
      EXPECT_TRUE(line.message.starts_with(std::string(c.variable) + " ")) << line.message;
      warned.push_back(line.field);
    }
    EXPECT_EQ(warned, c.warned);
  }
  test::LogCapture logs("value");
  set("NODE_LABELS", R"({"rack":1})");
  EXPECT_TRUE(read_worker_config().node_labels.empty());
  set("NODE_LABELS", "{}");
  EXPECT_TRUE(read_worker_config().node_labels.empty());
  // Counts over both reads: the number as a label draws the one warning, and the valid but empty
  // "{}" draws none.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message,
            "NODE_LABELS is not a JSON object of strings, using no labels");
}

// A port is digits only, from 0 to 65535. A sign or a leading space gives the default, while
// leading zeros are accepted: "00080" is 80. 65535 and 65536 test both sides of the upper limit.
TEST_F(ConfigEnv, PortsAndBindFallBackToDefaults) {
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {"70000", 48700}, {"abc", 48700}, {"0", 0},         {"", 48700},   {"+5", 48700},
      {" 5", 48700},    {"-1", 48700},  {"65535", 65535}, {"00080", 80}, {"65536", 48700},
  };
  for (const auto& [value, expected] : cases) {
    test::ScopedEnv port("ZORV_DISCOVERY_PORT", value);
    EXPECT_EQ(read_worker_config().discovery_port, expected) << value.value_or("<unset>");
  }
  set("ZORV_HEALTH_BIND", "");
  set("ZORV_CLUSTER", "\xff\xfe");  // not valid UTF-8: unset
  // An empty bind address counts as unset, as does a cluster name that is not UTF-8; neither
  // reaches the config as given.
  auto config = read_worker_config();
  EXPECT_EQ(config.health_bind, "127.0.0.1");
  EXPECT_EQ(config.cluster, "default");
}

// A port typed wrong is not silently replaced by the default: the warning names the variable and
// the value as it was given.
TEST_F(ConfigEnv, UnparsablePortIsLogged) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
    bool warned;
  };
  // Unset and empty both give 8001, but only the empty value is warned about: somebody set it.
  // Zero parses and is kept. "80\x1b" fails as a whole instead of being read as 80.
  const Case cases[] = {
      {std::nullopt, 8001, false}, {"9100", 9100, false}, {"0", 0, false},  {"abc", 8001, true},
      {"70000", 8001, true},       {"-1", 8001, true},    {"", 8001, true}, {"80\x1b", 8001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test::ScopedEnv port("ZORV_WORKER_HEALTH_PORT", c.value);
    test::LogCapture logs("value");
    EXPECT_EQ(read_worker_config().health_port, c.port);
    auto lines = logs.lines();
    if (!c.warned) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::kWarn);
    EXPECT_EQ(lines[0].message, "ZORV_WORKER_HEALTH_PORT is not a port number, using 8001");
    // The field holds the raw value, so even the escape byte of "80\x1b" must come back unchanged.
    EXPECT_EQ(lines[0].field, *c.value);
  }
}

// The file would give "from-file", so the result shows which source comes first. Unlike the text
// of the file, the variable is not trimmed.
TEST_F(ConfigEnv, NodeIdFromEnvironmentWins) {
  home_.write(".gpu-zorvane-node-id", "from-file");
  set("NODE_ID", "  from-env ");
  EXPECT_EQ(load_node_id(), "  from-env ");
}

TEST_F(ConfigEnv, NodeIdFileIsTrimmed) {
  home_.write(".gpu-zorvane-node-id", "  1234 \n");
  EXPECT_EQ(load_node_id(), "1234");
  EXPECT_EQ(test::read_file(id_file()), "  1234 \n");  // a usable file is left as it is
}

TEST_F(ConfigEnv, UnusableFileIsReplacedByAFreshId) {
  // An empty file, one with white space alone, which trims to nothing, and one that is not UTF-8:
  // none of them yields an id.
  const std::vector<std::string> contents = {"", " \n\t ", "\xff\xfe id"};
  for (const auto& content : contents) {
    // Overwrites the id stored by the round before, which would otherwise be read back as usable.
    home_.write(".gpu-zorvane-node-id", content);
    auto id = load_node_id();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(test::read_file(id_file()), id);  // no line feed
  }
}

// The first call makes the id and stores it; the later ones read the file, also when they come
// through read_worker_config(). Without the file the node would get a new identity at every start.
TEST_F(ConfigEnv, FreshIdIsReusedNextStart) {
  auto first = load_node_id();
  EXPECT_TRUE(is_uuid_v4(first));
  EXPECT_EQ(test::read_file(id_file()), first);
  EXPECT_EQ(load_node_id(), first);
  EXPECT_EQ(read_worker_config().node_id, first);
}

TEST_F(ConfigEnv, UnwritableLocationStillGivesAnId) {
  set("HOME", (home_ / "missing-dir").string());  // no directory is created
  auto first = load_node_id();
  EXPECT_TRUE(is_uuid_v4(first));
  EXPECT_FALSE(stdfs::exists(home_ / "missing-dir"));
  // Nothing could be stored, so each call makes an id of its own. The worker starts all the same,
  // but its id lasts only for that run.
  EXPECT_NE(load_node_id(), first);
}

TEST_F(ConfigEnv, NodeIdPathFollowsHome) {
  EXPECT_EQ(node_id_path(), id_file());
  set("HOME", "");
  // An empty HOME is still a usable value and gives a path in the root directory. Only the path is
  // asked for here, as load_node_id() would go on to read or write that file.
  EXPECT_EQ(node_id_path(), stdfs::path("/.gpu-zorvane-node-id"));
  set("HOME", "\xff");
  set("ZORV_TEST_ROOT", home_.path().string());
  // A HOME that is not UTF-8 is treated like an unset one: the file moves to /tmp. ZORV_TEST_ROOT
  // is put in front of that path, which keeps the test out of the machine's real /tmp.
  EXPECT_EQ(node_id_path(), home_ / "tmp/.gpu-zorvane-node-id");
  set("HOME", std::nullopt);
  EXPECT_EQ(node_id_path(), home_ / "tmp/.gpu-zorvane-node-id");
}

TEST_F(ConfigEnv, WithoutHomeTheTmpFileIsUsed) {
  set("HOME", std::nullopt);
  set("ZORV_TEST_ROOT", home_.path().string());
  // The fallback directory is made by the test, as load_node_id() does not create missing
  // directories.
  stdfs::create_directories(home_ / "tmp");
  home_.write("tmp/.gpu-zorvane-node-id", "tmp-id\n");
  EXPECT_EQ(load_node_id(), "tmp-id");
}

// Debian empties /tmp at boot: an id kept there is a new id after every reboot, which the operator
// must hear about. A usable HOME or NODE_ID keeps the start quiet.
TEST_F(ConfigEnv, TmpNodeIdFileIsWarnedAbout) {
  set("ZORV_TEST_ROOT", home_.path().string());
  const std::string tmp_file = (home_ / "tmp/.gpu-zorvane-node-id").string();
  const std::string tail =
      tmp_file + " for the node id, which a reboot may delete (set HOME or NODE_ID)";
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> node_id;
    std::string warning;  // empty: none
  };
  // The first two cases differ only in the reason given for leaving HOME. In the last, NODE_ID
  // settles the id before a file is needed, so the missing HOME does not matter.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "HOME is not set, using " + tail},
      {"\xff", std::nullopt, "HOME is not valid UTF-8, using " + tail},
      {home_.path().string(), std::nullopt, ""},
      {std::nullopt, "node-7", ""},
  };
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("NODE_ID", c.node_id);
    test::LogCapture logs;
    (void)load_node_id();
    std::vector<std::string> warnings;
    // Lines at other levels are allowed; only the warnings are compared, and there must be no more
    // than the expected one.
    for (const auto& line : logs.lines()) {
      if (line.level == log::Level::kWarn) warnings.push_back(line.message);
    }
    const auto expected =
        c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
    EXPECT_EQ(warnings, expected) << c.home.value_or("(unset)") << " " << c.node_id.value_or("");
  }
}

// The node-id file may live in /tmp, where anyone can plant a file first.
TEST_F(ConfigEnv, SymlinkAtNodeIdPathIsNeitherTrustedNorWrittenThrough) {
  auto target = home_.write("elsewhere/secret", "planted-id");
  // Reading through the link would return "planted-id", and writing through it would destroy the
  // target. Neither may happen, and the link itself is left in place, so the fresh id is not
  // stored.
  stdfs::create_symlink(target, id_file());
  auto id = load_node_id();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(test::read_file(target), "planted-id");
  EXPECT_TRUE(stdfs::is_symlink(id_file()));
}

TEST_F(ConfigEnv, HardLinkedFileIsNeitherTrustedNorTruncated) {
  auto target = home_.write("elsewhere/shadow", "root:secret-hash");
  // Both names now share one file, so truncating either would empty the other. Type and owner are
  // what they should be here; the link count of two is what sets the file apart.
  stdfs::create_hard_link(target, id_file());
  auto id = load_node_id();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(test::read_file(target), "root:secret-hash");
}

TEST_F(ConfigEnv, FifoAtNodeIdPathDoesNotBlock) {
  // A plain open for reading waits on a FIFO until a writer comes. None ever does here, so a
  // blocking open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(id_file().c_str(), 0644), 0);
  EXPECT_TRUE(is_uuid_v4(load_node_id()));
  EXPECT_TRUE(stdfs::is_fifo(id_file()));
}

TEST_F(ConfigEnv, ForeignOwnedFileIsNeitherTrustedNorOverwritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto path = home_.write(".gpu-zorvane-node-id", "attacker-id");
  // Root may read and write files of any owner, so file permissions would not stop load_node_id()
  // here; the owner has to be compared.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto id = load_node_id();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(test::read_file(path), "attacker-id");
}

// Info passes and debug does not: together the two checks pin the fallback level to exactly info,
// for an unset, an empty and a malformed filter alike.
TEST(LogSettings, FilterFallsBackToInfoAndOnlyJsonSelectsJsonLines) {
  constexpr std::string_view kConnection = "gpu_zorvane_worker::connection";
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("a=nonsense"), std::optional<std::string>("=")}) {
    test::ScopedEnv env("ZORV_LOG", value);
    auto filter = log_filter_from_env();
    EXPECT_TRUE(filter.enabled(log::Level::kInfo, kConnection));
    EXPECT_FALSE(filter.enabled(log::Level::kDebug, kConnection));
  }
  {
    test::ScopedEnv env("ZORV_LOG", "debug");
    EXPECT_TRUE(log_filter_from_env().enabled(log::Level::kDebug, kConnection));
  }
  // The format is trimmed and compared without regard to case, but as a whole word: "jsonl" and
  // "js on" stay text.
  const std::vector<std::pair<std::optional<std::string>, log::Format>> formats = {
      {"json", log::Format::kJson},       {" JSON ", log::Format::kJson},
      {"\tJsOn\n", log::Format::kJson},   {"jsonl", log::Format::kText},
      {"", log::Format::kText},           {"text", log::Format::kText},
      {std::nullopt, log::Format::kText}, {"js on", log::Format::kText},
  };
  for (const auto& [value, expected] : formats) {
    test::ScopedEnv env("ZORV_LOG_FORMAT", value);
    EXPECT_EQ(log_format_from_env(), expected) << value.value_or("<unset>");
  }
}

// What a ZORV_LOG value gives: which lines pass, and the one warning it draws, if any.
TEST(LogSettings, BareWordsThatNameNothingAreWarnedAboutAndGiveInfo) {
  constexpr std::string_view kConnection = "gpu_zorvane_worker::connection";
  constexpr std::string_view kHealth = "gpu_zorvane_worker::health";
  constexpr std::string_view kUnknownWord =
      "which is neither a log level nor a target of this worker, using info";
  struct Case {
    std::string value;
    // Each entry is a level, a target and whether such a line passes. Most cases pair a level that
    // passes with the next one that does not, which fixes the threshold.
    std::vector<std::tuple<log::Level, std::string_view, bool>> passes;
    std::string warning;  // the whole message; empty: none
  };
  // The expectation shared by the values that end up at plain info: info passes for the target and
  // debug does not.
  const auto info = [&](std::string_view target) {
    return std::vector<std::tuple<log::Level, std::string_view, bool>>{
        {log::Level::kInfo, target, true}, {log::Level::kDebug, target, false}};
  };
  // A value is a comma-separated list of levels, known targets and target=level pairs. One unknown
  // bare word gives up the whole list: in "error, warnings ,gpu_zorvane_worker::connection=debug"
  // the last pair is valid, yet debug does not pass for the connection. A bare target also covers
  // the paths below it, as "modules" does "modules::led". Lists with nothing in them give info
  // without a warning.
  const std::vector<Case> cases = {
      {"debug",
       {{log::Level::kDebug, kConnection, true}, {log::Level::kTrace, kConnection, false}}},
      {"ERROR", {{log::Level::kError, kHealth, true}, {log::Level::kWarn, kHealth, false}}},
      {"warn", {{log::Level::kWarn, kHealth, true}, {log::Level::kInfo, kHealth, false}}},
      {"warning", {{log::Level::kWarn, kHealth, true}, {log::Level::kInfo, kHealth, false}}},
      {"WARNING", {{log::Level::kWarn, kHealth, true}, {log::Level::kInfo, kHealth, false}}},
      {"off", {{log::Level::kError, kHealth, false}}},
      {"verbose", info(kHealth),
       std::string("ZORV_LOG has 'verbose', ") + std::string(kUnknownWord)},
      {"garbage", info(kHealth),
       std::string("ZORV_LOG has 'garbage', ") + std::string(kUnknownWord)},
      // An unknown word beside valid directives still names the word.
      {"error, warnings ,gpu_zorvane_worker::connection=debug", info(kConnection),
       std::string("ZORV_LOG has 'warnings', ") + std::string(kUnknownWord)},
      // A typo in a target's path is no target either.
      {"gpu_zorvane_worker::conection", info(kConnection),
       std::string("ZORV_LOG has 'gpu_zorvane_worker::conection', ") + std::string(kUnknownWord)},
      // A segment's prefix is not a target: "gpu" matches every target as text, not as a path.
      {"gpu", info(kConnection), std::string("ZORV_LOG has 'gpu', ") + std::string(kUnknownWord)},
      {"gpu_zorvane_worker::", info(kConnection),
       std::string("ZORV_LOG has 'gpu_zorvane_worker::', ") + std::string(kUnknownWord)},
      // Real targets, bare: everything of theirs, nothing of the others.
      {"gpu_zorvane_worker::connection",
       {{log::Level::kTrace, kConnection, true}, {log::Level::kError, kHealth, false}}},
      {"gpu_zorvane_worker::modules",
       {{log::Level::kTrace, "gpu_zorvane_worker::modules::led", true},
        {log::Level::kError, kHealth, false}}},
      {"gpu_zorvane_worker", {{log::Level::kTrace, kHealth, true}}},
      // Pairs name their level; the target of a pair is taken as written.
      {"warn,gpu_zorvane_worker::connection=debug",
       {{log::Level::kDebug, kConnection, true}, {log::Level::kInfo, kHealth, false}}},
      {"info,gpu_zorvane_worker::health=warning",
       {{log::Level::kWarn, kHealth, true},
        {log::Level::kInfo, kHealth, false},
        {log::Level::kInfo, kConnection, true}}},
      {"gpu_zorvane_worker::connection=loud", info(kConnection),
       "ZORV_LOG is not a valid filter, using info"},
      {"!!!", info(kHealth), "ZORV_LOG is not a valid filter, using info"},
      {",,", info(kHealth)},
      {" ", info(kHealth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ZORV_LOG=" + c.value);
    test::ScopedEnv env("ZORV_LOG", c.value);
    // Warnings already given are remembered for the whole process, so without this a value warned
    // about earlier would stay quiet.
    env::forget_setting_warnings();
    const auto filter = log_filter_from_env();
    for (const auto& [level, target, expected] : c.passes) {
      EXPECT_EQ(filter.enabled(level, target), expected) << log::level_name(level) << " " << target;
    }
    // Capture starts after the filter has been read, so the lines counted are those of
    // warn_log_settings().
    test::LogCapture logs("value");
    warn_log_settings();
    warn_log_settings();  // the same value again: no second warning
    std::vector<test::LoggedLine> warnings;
    for (auto& line : logs.lines()) {
      if (line.level == log::Level::kWarn) warnings.push_back(std::move(line));
    }
    if (c.warning.empty()) {
      // The message is evaluated only when the check fails, and then there is a first warning to
      // show.
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      // The message names the one bad word, while the field carries the entire value as it was
      // set.
      EXPECT_EQ(warnings[0].field, c.value);
    }
  }
}

// The logger is installed once per process, so each case runs in a fresh one.
TEST(LogSettings, ReadOnceAndBadValuesNamedInTheChosenFormat) {
  // In this style the child starts the test program anew and runs just this test, instead of
  // continuing from a fork that would inherit the parent's threads and logger state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ScopedEnv format("ZORV_LOG_FORMAT", " JSON ");
  // The bad filter draws its warning through the logger it is meant to set up, so that line must
  // already be JSON. It falls back to info, which is why the debug line below is missing from the
  // pattern. The pattern is anchored at both ends: a second warning, or text lines after the
  // changed format, would not match.
  test::ScopedEnv filter("ZORV_LOG", "gpu_zorvane_worker=nonsense");
  EXPECT_EXIT(
      {
        init_logging_from_env();
        ::setenv("ZORV_LOG_FORMAT", "text", 1);
        init_logging_from_env();  // changes nothing, warns about nothing
        log::debug("gpu_zorvane_worker", "not at info");
        log::info("gpu_zorvane_worker", "at info");
        log::flush();  // _Exit runs no at-exit handler
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(^\{"timestamp":"[^"]+","level":"WARN","fields":\{"message":"ZORV_LOG is not a valid filter, using info","variable":"ZORV_LOG","value":"gpu_zorvane_worker=nonsense"\},"target":"gpu_zorvane_worker::config"\}
\{"timestamp":"[^"]+","level":"INFO","fields":\{"message":"at info"\},"target":"gpu_zorvane_worker"\}
$)");
}

TEST(LogSettings, TextToNonTerminalHasNoColour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ScopedEnv format("ZORV_LOG_FORMAT", std::nullopt);
  // Debug is needed for the one line written below to appear at all. The pattern is put together
  // from three literals because a raw string would keep \x1b as four characters; the ordinary
  // literal in the middle places the real escape byte in the excluded set.
  test::ScopedEnv filter("ZORV_LOG", "debug");
  // Standard error of the child is a pipe: any escape byte would fail the pattern.
  EXPECT_EXIT(
      {
        init_logging_from_env();
        log::debug("gpu_zorvane_worker", "plain", {{"k", "v"}});
        log::flush();  // _Exit runs no at-exit handler
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(^[^)"
      "\x1b"
      R"(]*DEBUG gpu_zorvane_worker: plain k="v"
$)");
}

}  // namespace
}  // namespace zorv
