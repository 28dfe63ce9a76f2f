// Every environment variable the README lists, given a value that does not parse: the reader the
// worker uses for it falls back, and says so once, naming the variable and the value.
#include "handover/environment.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/harness_binary.h"
#include "bench/pipeline.h"
#include "cache/audit.h"
#include "cache/hub_layout.h"
#include "common/async/stall.h"
#include "core/config.h"
#include "core/node_lock.h"
#include "core/node_paths.h"
#include "docker/client.h"
#include "engine/docker_runtime.h"
#include "engine/engine_runtime.h"
#include "gateway/containerd.h"
#include "gateway/limits.h"
#include "gateway/ports.h"
#include "handover/release.h"
#include "handover/self_update.h"
#include "handover/systemd.h"
#include "import/import_staging.h"
#include "link/discovery.h"
#include "link/host_facts.h"
#include "link/session.h"
#include "modules/docker/docker_module.h"
#include "staging/image.h"
#include "staging/plan_run.h"
#include "startup/agent.h"
#include "startup/cli.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "trust/identity.h"

namespace zorv {
namespace {

// The bytes 0xff and 0xfe never occur in UTF-8, so this value is bad even for a variable that
// would take free text.
const std::string kNotUtf8 = "bad\xff\xfe";
// Shared by the two connection limits. It does not name the variable, so their rows give it as
// own_message to replace the usual check of the wording.
constexpr const char* kListenerLimitWarning = "invalid listener connection limit; using default";

// One row of the table: set variable to value, call read, and expect one warning. The values in
// beside must be good ones, because a warning about them would be counted too.
struct BadValue {
  const char* variable;
  std::string value;
  std::function<void()> read;
  std::vector<std::pair<const char*, std::string>> beside = {};  // set for the case too
  // A reader whose warning has a text of its own (its fields name the variable); else the
  // warning reads "{variable} ..., using ...".
  const char* own_message = nullptr;
};

// The names in the first cells of the README's table under "Environment variables".
std::set<std::string> readme_variables() {
  // If the file cannot be opened, getline fails at once and the set stays empty, which the caller
  // checks for.
  std::ifstream in(std::string(ZORV_SOURCE_DIR) + "/README.md");
  std::set<std::string> names;
  bool inside = false;
  std::string line;
  static const re2::RE2 name("`([A-Z][A-Z0-9_]*)`");
  while (std::getline(in, line)) {
    // A heading of whatever level decides anew, so a sub-heading without these words ends the
    // section as well.
    if (line.starts_with("#")) {
      inside = line.find(" Environment variables") != std::string::npos;
      continue;
    }
    if (!inside || !line.starts_with("|")) continue;
    // Takes the text between the leading pipe and the next one. In "| `A` | x |" the second pipe
    // is at 6, so the cell starts at 1 and is 5 characters long. Names mentioned in later cells,
    // such as descriptions, are thus not collected.
    re2::StringPiece cell(line.data() + 1, line.find('|', 1) - 1);
    // FindAndConsume moves cell past each match, so a cell that lists several names yields them
    // all, and the loop ends when none is left.
    std::string found;
    while (re2::RE2::FindAndConsume(&cell, name, &found)) names.insert(found);
  }
  return names;
}

std::vector<BadValue> bad_values() {
  const char* const kHandover[] = {"ZORV_HANDOVER_GENERATION", "ZORV_HANDOVER_TOKEN",
                                   "ZORV_HANDOVER_GATEWAY_PORT", "ZORV_HANDOVER_OLD_PID"};
  // The four handover variables are read together, so a row that spoils one gives the other three
  // usable values. For ZORV_HANDOVER_TOKEN these are "x" for the generation, "8302" for the
  // gateway port and "12" for the old pid. Without them a missing companion could change what is
  // reported.
  auto handover_with = [&](const char* bad) {
    std::vector<std::pair<const char*, std::string>> others;
    for (const char* name : kHandover) {
      // The string_view makes this a comparison of text; two const char* would be compared by
      // address.
      if (std::string_view(name) == bad) continue;
      others.emplace_back(name, std::string_view(name).ends_with("PORT")  ? "8302"
                                : std::string_view(name).ends_with("PID") ? "12"
                                                                          : "x");
    }
    return others;
  };
  // Captures nothing, so the copies kept in the returned rows stay valid. handover_with refers to
  // a local array, but it is called while the table is being built and is not stored.
  auto config = [] { (void)read_worker_config(); };
  return {
      {"ZORV_CONTROLLER_URLS", "abc", config},
      {"ZORV_CONTROLLER_URLS", "wss://127.0.0.1:notaport", config},
      {"DISCOVERY_ENABLED", "no", config},
      {"ZORV_CLUSTER", kNotUtf8, config},
      {"ZORV_DISCOVERY_PORT", "70000", config},
      {"ZORV_SELF_ENROLL_FILE", kNotUtf8, config},
      {"NODE_ID", kNotUtf8, [] { (void)load_node_id(); }},
      {"HOME", kNotUtf8, [] { (void)node_id_path(); }},
      {"NODE_DISPLAY_NAME", kNotUtf8, config},
      {"NODE_LABELS", R"({"rack":1})", config},
      {"HOST_HOSTNAME", kNotUtf8, [] { (void)host_name("/nonexistent/hostname"); }},
      {"HOSTNAME", kNotUtf8, [] { (void)host_name("/nonexistent/hostname"); }},
      {"ZORV_WORKER_HEALTH_PORT", "health", config},
      {"ZORV_HEALTH_BIND", kNotUtf8, config},
      {"ZORV_LOG", "garbage=loud", warn_log_settings},
      {"ZORV_LOG_FORMAT", "xml", warn_log_settings},
      {"ZORV_MANIFEST_PATH", kNotUtf8, [] { (void)manifest_path(); }},
      {"ZORV_IDENTITY_DIR", kNotUtf8, [] { (void)identity_dir(); }},
      {"ZORV_MACHINE_ID_FILE", kNotUtf8, [] { (void)machine_id_path(); }},
      {"ZORV_CACHE_HOST_PATH", kNotUtf8, [] { (void)cache_path_inputs_from_env(std::nullopt); }},
      {"HF_HOME", kNotUtf8, [] { (void)cache_path_inputs_from_env(std::nullopt); }},
      {"ZORV_MODELS_SHARED_PATH", kNotUtf8, [] { (void)cache_path_inputs_from_env(std::nullopt); }},
      {"HF_HUB_CACHE", kNotUtf8,
       [] { (void)cache::cache_scan_candidates({.fixed = {}, .home = "/nonexistent"}); }},
      {"ZORV_DATA_GATEWAY", "false", [] { (void)gateway::data_gateway_enabled(); }},
      {"ZORV_DATA_PORT", "0", [] { (void)gateway::data_port_from_env(); }},
      {"ZORV_HANDOVER_DATA_PORT", "0", [] { (void)handover::handover_data_port_from_env(); }},
      {"ZORV_DATA_HOST", kNotUtf8, [] { (void)env_not_blank("ZORV_DATA_HOST"); }},
      {"ZORV_DATA_GATEWAY_MAX_CONNS",
       "5000",
       [] { (void)gateway::data_gateway_max_conns_from_env(); },
       {},
       kListenerLimitWarning},
      {"ZORV_MODEL_TRANSFER_PORT", "-1", [] { (void)gateway::model_transfer_port(); }},
      {"ZORV_MODEL_TRANSFER_MAX_CONNS",
       "0",
       [] { (void)gateway::model_transfer_max_conns_from_env(); },
       {},
       kListenerLimitWarning},
      {"ZORV_DOWNLOAD_PROGRESS_FLOOR", "0", [] { (void)staging::download_floors_from_env(); }},
      {"ZORV_DOWNLOAD_RATE_FLOOR", "1 KiB", [] { (void)staging::download_floors_from_env(); }},
      {"ZORV_DOWNLOAD_RATE_WINDOW", "3601", [] { (void)staging::download_floors_from_env(); }},
      {"ZORV_CONTAINERD_SOCKET", kNotUtf8, [] { (void)gateway::find_containerd_socket(); }},
      {"DOCKER_HOST", "tcp://127.0.0.1:2375", [] { (void)docker::local_socket_path(); }},
      {"ZORV_DOCKER_CERTS_DIR", kNotUtf8, [] { (void)staging::docker_certs_root(); }},
      {"ZORV_ENGINE_RUNTIME", "Process", [] { (void)engine_runtime_kind(); }},
      {"ZORV_PROCESS_ENGINE_COMMAND", kNotUtf8,
       [] { (void)env_not_blank("ZORV_PROCESS_ENGINE_COMMAND"); }},
      {"ZORV_ENGINE_IMAGE_DIGEST", kNotUtf8,
       [] { (void)env_not_blank("ZORV_ENGINE_IMAGE_DIGEST"); }},
      {"ZORV_FAT_IMAGE_DIGEST", kNotUtf8, [] { (void)env_not_blank("ZORV_FAT_IMAGE_DIGEST"); }},
      {"ZORV_ENGINE_BIND_IP", kNotUtf8, [] { (void)engine_bind_ip(); }},
      {"BACKEND_DOCKER_NETWORK", kNotUtf8, [] { (void)backend_docker_network(); }},
      {"ZORV_HTTP_FORWARD_ALLOWED_HOSTS", "node-b:notaport",
       [] { (void)forward_allowed_hosts_from_env(); }},
      {"ZORV_RUNTIME_DIR", kNotUtf8, [] { (void)handover::worker_runtime_dir(); }},
      {"ZORV_BENCH_BIN",
       kNotUtf8,
       [] { (void)bench::find_local_bench_binary(); },
       {{"ZORV_BENCH_DIR", "/nonexistent/zorv-bench"}}},
      {"ZORV_BENCH_DIR",
       kNotUtf8,
       [] { (void)bench::find_local_bench_binary(); },
       {{"ZORV_TEST_ROOT", "/nonexistent/zorv-root"}}},
      {"ZORV_BENCH_SIG", kNotUtf8,
       [] { (void)bench::bench_signature_text("/nonexistent/zorv-bench"); }},
      {"ZORV_BENCH_EXEC_DIR", kNotUtf8, [] { (void)bench::bench_exec_dirs("/tmp"); }},
      {"ZORV_BENCH_CORPUS_DIR", kNotUtf8, [] { (void)bench::bench_corpus_dirs("/tmp"); }},
      {"ZORV_BENCH_PCIE_PROBE", kNotUtf8, [] { (void)bench::bench_pcie_probe_enabled(); }},
      {"ZORV_CONTROLLER_RELEASE_URL", kNotUtf8,
       [] { (void)handover::controller_release_url(std::nullopt); }},
      {"ZORV_HANDOVER_GENERATION", kNotUtf8, [] { (void)handover::read_handover_environment(); },
       handover_with("ZORV_HANDOVER_GENERATION")},
      {"ZORV_HANDOVER_TOKEN", kNotUtf8, [] { (void)handover::read_handover_environment(); },
       handover_with("ZORV_HANDOVER_TOKEN")},
      {"ZORV_HANDOVER_GATEWAY_PORT", "0", [] { (void)handover::read_handover_environment(); },
       handover_with("ZORV_HANDOVER_GATEWAY_PORT")},
      {"ZORV_HANDOVER_OLD_PID", "pid", [] { (void)handover::read_handover_environment(); },
       handover_with("ZORV_HANDOVER_OLD_PID")},
      {"NOTIFY_SOCKET", kNotUtf8, [] { (void)handover::notify_systemd_status("demo"); }},
      {"ZORV_TEST_ROOT", kNotUtf8, [] { (void)node_lock_path(); }},
      {"ZORV_TEST_STALL_MS", "0", [] { async::stall::enable_from_environment(); }},
      {"ZORV_TEST_KEEPALIVE_MS",
       "soon",
       [] { (void)test_keepalive_period(); },
       {{"ZORV_TEST_ROOT", "/tmp"}}},
      {"ZORV_TEST_DOCKER_RECOVERY_MS",
       "soon",
       [] { (void)docker_module::docker_recovery_period(); },
       {{"ZORV_TEST_ROOT", "/tmp"}}},
      {"ZORV_TEST_IMPORT_PAUSE",
       kNotUtf8,
       [] { model_import::import_test_pause("after-move-rename"); },
       {{"ZORV_TEST_ROOT", "/tmp"}}},
      {"ZORV_TEST_CACHE_PAUSE",
       kNotUtf8,
       [] { cache::cache_test_pause("remove-after-rename"); },
       {{"ZORV_TEST_ROOT", "/tmp"}}},
      {"ZORV_TEST_HOLD_POOL_SHARE",
       kNotUtf8,
       [] { hold_pool_share_from_test_environment(); },
       {{"ZORV_TEST_ROOT", "/tmp"}}},
      {"ZORV_TEST_DISCOVERY_WINDOW_MS",
       "soon",
       [] { (void)enroll_discovery_window(); },
       {{"ZORV_TEST_ROOT", "/tmp"}}},
  };
}

TEST(EnvironmentVariables, EachBadValueIsWarnedAboutOnceNamingTheVariableAndTheValue) {
  for (const auto& k : bad_values()) {
    SCOPED_TRACE(std::string(k.variable) + "=" + k.value);
    test::TempDir home;  // the node id is written under HOME
    // Set before the row's own variable, so that in the HOME row the bad value replaces this
    // directory. Locals are destroyed in reverse order, so this setting outlasts the bad one, and
    // the directory outlasts both.
    test::ScopedEnv home_env("HOME", home.path().string());
    std::vector<std::unique_ptr<test::ScopedEnv>> beside;
    for (const auto& [name, value] : k.beside) {
      // The guards are held by pointer, so growth of the vector moves pointers and not the guards.
      // They live until the end of the iteration and so cover both reads.
      beside.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    test::ScopedEnv bad(k.variable, k.value);
    // Must exist before the first read, or its warning is missed. The argument names the log field
    // whose content is compared with the bad value below.
    test::LogCapture logs("value");
    k.read();
    // Once means once for a variable with a given value, not once for the variable: the two
    // ZORV_CONTROLLER_URLS rows run in the same process, and each expects a warning. A reader that
    // remembered just the variable's name would fail the second row.
    k.read();  // read on every use by some: still one warning
    std::vector<test::LoggedLine> warnings;
    for (auto& line : logs.lines()) {
      // Lines of other levels may appear in whatever number; they are not counted.
      if (line.level == log::Level::kWarn) warnings.push_back(std::move(line));
    }
    // Guards the indexing below. A failure here returns from the test, so the rows after it are
    // not run.
    ASSERT_EQ(warnings.size(), 1u);
    if (k.own_message) {
      EXPECT_EQ(warnings[0].message, k.own_message);
    } else {
      // The blank after the name keeps a longer name from passing: a warning that began with
      // ZORV_LOG_FORMAT would otherwise satisfy the ZORV_LOG row.
      EXPECT_TRUE(warnings[0].message.starts_with(std::string(k.variable) + " "))
          << warnings[0].message;
      EXPECT_NE(warnings[0].message.find(", using "), std::string::npos) << warnings[0].message;
    }
    // The value must arrive unchanged, including the bytes of kNotUtf8 that are not valid text.
    EXPECT_EQ(warnings[0].field, k.value);
  }
}

TEST(EnvironmentVariables, EveryVariableOfTheReadmeHasABadValueCase) {
  const auto listed = readme_variables();
  // With an empty list the first loop below would check nothing and so pass; this also catches a
  // renamed heading or a changed table layout.
  ASSERT_FALSE(listed.empty()) << "no table under 'Environment variables' in README.md";
  std::set<std::string> covered;
  // Building the table does not call the readers. The set merges rows that share a variable, such
  // as those for ZORV_CONTROLLER_URLS.
  for (const auto& k : bad_values()) covered.insert(k.variable);
  // The two loops look in opposite directions: this one finds a documented variable without a row,
  // the next a row whose variable the README does not list.
  for (const auto& name : listed) EXPECT_TRUE(covered.contains(name)) << name;
  for (const auto& name : covered) EXPECT_TRUE(listed.contains(name)) << name;
}

}  // namespace
}  // namespace zorv
