/*
 * Turns the process's command line into one action and an exit code. worker_main builds the
 * runtime and blocks on cli_dispatch, which answers the information options, sets up logging,
 * refuses flags that would weaken the channel and then picks a coroutine by the first argument.
 * Failures travel as StartupError to report, which prints them and supplies the exit code.
 * Blocking work such as reading the token, taking the lock or installing a manifest goes through
 * async::blocking. The agent path keeps a strict order: node lock or hand-over claim, crash-loop
 * check, sweep of stale temporaries, then run_worker.
 */
#include "startup/cli.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <string>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/async/stall.h"
#include "common/async/task.h"
#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/node_lock.h"
#include "core/node_paths.h"
#include "core/startup_error.h"
#include "core/worker_state.h"
#include "handover/environment.h"
#include "handover/replacement.h"
#include "handover/update_marker.h"
#include "hostapps/app_container.h"
#include "link/connection.h"
#include "link/enroll.h"
#include "link/router.h"
#include "startup/agent.h"
#include "startup/manifest_install.h"
#include "trust/identity.h"

namespace zorv {
namespace {

constexpr std::string_view kCliTarget = "gpu_zorvane_worker";

// The command line has nothing better to do on a failed write.
void write_fd(int fd, std::string_view text) { (void)fs::write_all(fd, text); }

// For text whose loss does not change the exit code; a failed write goes unnoticed here, unlike in
// out_checked.
void out(std::string_view text) { write_fd(1, text); }
// For a result the caller must know was delivered (--build-info): 0 or the errno.
int out_checked(std::string_view text) { return fs::write_all(1, text); }
// After the log lines queued before it, as it would read in a terminal.
void err(std::string_view text) {
  log::flush();
  write_fd(2, text);
}

// Compares whole arguments at any position, so a flag counts even after a subcommand, while a
// "--flag=value" spelling does not match.
bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

// What `enroll --token-stdin` reads: a token is a few hundred bytes, and standard input may be
// endless (a pipe from the wrong command, a device), so nothing past the token file's cap is read.
constexpr std::size_t kTokenStdinCap = 64 * 1024;

// Reads to end of input, and tells "exactly at the cap" from "over it" by allowing itself one byte
// beyond kTokenStdinCap. An empty input is a success here; run_enroll rejects it after trimming.
std::expected<std::string, StartupError> read_token_stdin() {
  std::string input;
  char buf[16 * 1024];
  while (input.size() <= kTokenStdinCap) {
    // With 65536 bytes already read, want is min(16384, 1) = 1: if that byte arrives the size is
    // 65537 and the input is refused, and if the read returns 0 a token of exactly 64 KiB is
    // accepted. The loop condition keeps the subtraction from wrapping below zero.
    const std::size_t want = std::min(sizeof buf, kTokenStdinCap + 1 - input.size());
    const ssize_t n = fs::read_some(0, buf, want);
    if (n < 0) {
      return std::unexpected(
          StartupError::Io{fs::Error::from_errno(errno, "cannot read standard input")});
    }
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (input.size() > kTokenStdinCap) {
    return std::unexpected(
        StartupError::Io{fs::Error::invalid_data("token on standard input is larger than 64 KiB")});
  }
  // Checked on the whole input, since a multi-byte character may be split between two reads.
  if (!text::is_valid_utf8(input)) {
    return std::unexpected(
        StartupError::Io{fs::Error::invalid_data("standard input did not contain valid UTF-8")});
  }
  return input;
}

// The exit codes at the end restate in prose what report, run_agent_path and run_apply return, so
// a change to any of those codes has to be made here as well.
constexpr std::string_view kUsage =
    "Usage: gpu-zorvane-worker [SUBCOMMAND] [OPTIONS]\n"
    "\n"
    "The node agent of the GPU inference fleet.\n"
    "\n"
    "Subcommands:\n"
    "  run                connect to the controller and serve it (the default)\n"
    "  enroll             get this node's identity from a controller with an enrollment token\n"
    "                     (`gpu-zorvane-worker enroll --help`)\n"
    "  apply              replace the application container the node manifest declares\n"
    "  install-manifest   install a rendered node manifest:\n"
    "                     --from FILE [--own-env K1,K2] [--reset]\n"
    "  help               print this help\n"
    "\n"
    "Options:\n"
    "  -h, --help         print this help\n"
    "  -V, --version      print the build id\n"
    "  --build-info       print the build information as one line of JSON\n"
    "\n"
    "Settings come from ZORV_* environment variables (under systemd from\n"
    "/etc/gpu-zorvane/worker.env); the README's \"Environment variables\" lists them all.\n"
    "\n"
    "Exit codes:\n"
    "  0   stopped by SIGTERM or SIGINT; a subcommand or an option answered\n"
    "  1   a start-up error, an unknown subcommand or a refused option\n"
    "  70  the self-update's crash-loop check rolled the binary back\n"
    "  75  another worker holds the node lock\n";

constexpr std::string_view kEnrollUsage =
    "Usage: echo \"$TOKEN\" | gpu-zorvane-worker enroll --controller wss://HOST:PORT "
    "--token-stdin\n"
    "\n"
    "Gets this node's identity from the controller with an enrollment token; an identity already\n"
    "in place is kept.\n"
    "\n"
    "Options:\n"
    "  --controller URL   the controller's address: wss://HOST:PORT (https://, ws://, http://\n"
    "                     and a bare HOST:PORT are taken too)\n"
    "  --token-stdin      read the enrollment token from standard input\n"
    "  --token TOKEN      the token on the command line (visible to other users of the host)\n"
    "  -h, --help         print this help\n";

bool asks_for_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The service's own restart when its unit is installed, else the worker started by hand.
std::string start_hint() {
  constexpr std::string_view kUnitDirs[] = {"/etc/systemd/system", "/usr/local/lib/systemd/system",
                                            "/usr/lib/systemd/system", "/lib/systemd/system"};
  // The first directory holding the unit settles it. The error_code overload makes a directory
  // that cannot be inspected count as having no unit, where the other overload would throw.
  for (std::string_view dir : kUnitDirs) {
    std::error_code ec;
    const auto unit = env::fixed_path(dir) / "gpu-zorvane-worker.service";
    if (std::filesystem::exists(unit, ec)) {
      return "Restart the service with `systemctl restart gpu-zorvane-worker`.";
    }
  }
  return "Start the daemon with `gpu-zorvane-worker`.";
}

// Callers write `co_return report(...)`, so the message and the exit code come from the same error
// and cannot drift apart.
int report(const StartupError& e) {
  err(fmt::format("[worker] {}\n", e.to_string()));
  return e.exit_code();
}

// A writer killed mid-write (SIGKILL, power loss) leaves its temp file behind, often a copy of a
// secret; those of writers that are gone are removed from the directories we publish into.
boost::asio::awaitable<void> sweep_stale_temporaries() {
  std::vector<std::filesystem::path> dirs;
  // A state path without a directory part yields an empty parent, which is skipped.
  for (auto dir : {identity_dir(), worker_state_path(manifest_path()).parent_path()}) {
    if (!dir.empty()) dirs.push_back(std::move(dir));
  }
  // The task works on its own copy of the list and hands back the removed paths; the logging is
  // done afterwards in the coroutine.
  auto sweep = async::blocking([dirs] {
    std::vector<std::filesystem::path> removed;
    for (const auto& dir : dirs) {
      for (auto& path : fs::remove_stale_temporaries(dir)) removed.push_back(std::move(path));
    }
    return removed;
  });
  auto removed = co_await std::move(sweep);
  for (const auto& path : removed) {
    log::info(kCliTarget, "removed a temporary file left by a stopped writer",
              {{"path", path.string()}});
  }
}

// The node lock, or in a hand-over replacement the claim of its hand-over, with the task that takes
// the lock once the old generation has gone.
boost::asio::awaitable<std::expected<NodeLock, StartupError>> take_node_lock(
    std::optional<async::TaskHandle>& replacement_startup) {
  // Without a hand-over environment this is a plain acquisition. With one, replacement_startup is
  // filled in for the caller, who then has to abort that task on the way out; on failure it stays
  // empty.
  const auto lock_path = node_lock_path();
  auto environment = handover::read_handover_environment();
  if (!environment) {
    // Taking the lock records this process in the lock file with an fsync: on the blocking pool.
    auto locking = async::blocking([lock_path] { return acquire_node_lock(lock_path); });
    co_return co_await std::move(locking);
  }
  // The claim waits for the state lock the old generation may hold, and fsyncs.
  auto claiming = async::blocking([lock_path, environment = std::move(*environment)] {
    // acquire_node_lock runs first, as an argument, and its result is passed on whether it
    // succeeded or not: failing to get the lock is not yet an error for a replacement, because
    // claim_handover decides what the attempt means.
    return handover::claim_handover(lock_path, environment, acquire_node_lock(lock_path),
                                    handover::worker_runtime_dir());
  });
  auto claimed = co_await std::move(claiming);
  if (claimed) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Started only after a successful claim, so a refused replacement leaves no background task
    // behind.
    replacement_startup = async::spawn(
        ex, handover::handover_replacement_startup(lock_path, *claimed), "handover-replacement");
  }
  co_return claimed;
}

// The lock is a local of this coroutine and so lives until run_worker has finished and the result
// has been reported. Moving it into a narrower scope would let go of it while the agent still
// runs.
boost::asio::awaitable<int> run_agent_path() {
  std::optional<async::TaskHandle> replacement_startup;
  auto taking = take_node_lock(replacement_startup);
  auto lock = co_await std::move(taking);
  if (!lock) co_return report(lock.error());
  // Only `run` starts count as boots of a fresh update; a replacement counts once it has claimed.
  auto checking = handover::crash_loop_rollback_check(handover::update_state_dir());
  // False means that this start must not go on: the process ends with the rollback exit code
  // before the sweep and before the agent starts.
  if (!co_await std::move(checking)) {
    if (replacement_startup) replacement_startup->abort();
    co_return handover::kRollbackExitCode;
  }
  co_await sweep_stale_temporaries();
  auto result = co_await run_worker();
  // Done before the result is looked at, so that the task is aborted after a stop signal and after
  // a start-up error alike.
  if (replacement_startup) replacement_startup->abort();
  if (!result) co_return report(result.error());
  co_return 0;
}

// Expects args to begin with the subcommand itself, as cli_dispatch guarantees; with an empty
// vector, begin() + 1 would be out of range. The address is checked and a persisted identity
// looked for before any token is read, so a node that is already enrolled does not consume
// standard input.
boost::asio::awaitable<int> run_enroll(const std::vector<std::string>& args) {
  if (std::any_of(args.begin() + 1, args.end(), asks_for_help)) {
    out(kEnrollUsage);
    co_return 0;
  }
  auto controller = cli_option_value(args, "--controller");
  if (!controller) {
    co_return report(StartupError::Config{"enroll needs --controller wss://host:port"});
  }
  if (auto checked = check_controller_address(*controller); !checked) {
    co_return report(checked.error());
  }
  // Whatever keeps an identity from loading (none, or a damaged one), enrollment replaces it.
  const auto dir = identity_dir();
  auto loading = async::blocking([dir] { return identity_store(dir); });
  if (auto existing = co_await std::move(loading); existing) {
    std::string_view enrolled_with = existing->meta.controller_url;
    // Compared in the normalised form ws_url_for_address gives, so another spelling of the same
    // address need not count as a different controller. This has to come before the suffix is cut
    // off below, which is for display only.
    const bool elsewhere = enrolled_with != ws_url_for_address(*controller);
    if (enrolled_with.ends_with(ws::kWorkerPath)) {
      enrolled_with.remove_suffix(ws::kWorkerPath.size());
    }
    const std::string line =
        elsewhere ? fmt::format(
                        "[worker] already enrolled with {}, not {}; keeping the persisted "
                        "identity under {}. To move this node, stop the worker, move {} "
                        "aside and enroll again.\n",
                        enrolled_with, *controller, dir.string(), dir.string())
                  : fmt::format(
                        "[worker] already enrolled with {}; keeping the persisted "
                        "identity under {}. {}\n",
                        enrolled_with, dir.string(), start_hint());
    // Keeping an identity counts as success even when it belongs to another controller; only the
    // wording differs, and the operator is told how to move the node.
    out(line);
    co_return 0;
  }
  std::string token;
  // Standard input wins when both token options are given. Its text is trimmed because `echo`
  // appends a newline, which would otherwise become part of the token; a --token value is taken as
  // it stands.
  if (has_arg(args, "--token-stdin")) {
    auto reading = async::blocking(read_token_stdin);
    auto input = co_await std::move(reading);
    if (!input) co_return report(input.error());
    token = std::string(text::trim(*input));
  } else if (auto t = cli_option_value(args, "--token")) {
    token = *t;
  }
  // Covers a missing option as well as standard input that was empty or held only white space.
  if (token.empty()) {
    co_return report(StartupError::Config{
        "enroll needs --token-stdin (or --token for interactive compatibility)"});
  }
  out(fmt::format("[worker] enrolling against {} ...\n", *controller));
  auto enrolling = token_enroll(*controller, token);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return report(enrolled.error());
  out(fmt::format("[worker] enrolled. Identity persisted under {}. {}\n", dir.string(),
                  start_hint()));
  co_return 0;
}

boost::asio::awaitable<int> run_install_manifest(const std::vector<std::string>& args) {
  // The options are copied without the subcommand name, so the job on the blocking pool does not
  // refer to the caller's vector. The clock value is cut from milliseconds to whole seconds:
  // 1700000000123 becomes 1700000000.
  auto job = async::blocking([options = std::vector<std::string>(args.begin() + 1, args.end())] {
    return install_manifest(options, manifest_path(), time::unix_ms() / 1000);
  });
  auto installed = co_await std::move(job);
  if (!installed) co_return report(StartupError::Config{std::move(installed.error())});
  // Both texts belong to a successful install. They go to separate streams, so a script reading
  // standard output gets installed->out alone.
  err(installed->err);
  out(installed->out);
  co_return 0;
}

boost::asio::awaitable<int> run_apply(const CliServices& services) {
  // An empty callback means no check. When one is set it runs on the blocking pool, and false ends
  // the command before the manifest is read.
  if (services.crash_loop_check) {
    auto check = async::blocking(services.crash_loop_check);
    if (!co_await std::move(check)) co_return 70;
  }
  // Each step returns its failure as a plain string, which is wrapped as a Config error below, so
  // these failures share one exit code whether parsing, the image check or the replacement failed.
  auto job = async::blocking([]() -> std::expected<std::string, std::string> {
    auto manifest = parse_node_manifest(manifest_path());
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // An image of nothing but white space counts as none, so the container replacement is not
    // attempted with a blank name.
    if (text::trim(manifest->image).empty()) {
      return std::unexpected(
          "manifest declares no app container \u2014 this is a worker node, nothing to apply");
    }
    auto replaced = hostapps::replace_app_container(*manifest, handover::worker_runtime_dir());
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    return json::to_compact(*replaced) + "\n";
  });
  auto applied = co_await std::move(job);
  if (!applied) co_return report(StartupError::Config{std::move(applied.error())});
  out(*applied);
  co_return 0;
}

}  // namespace

CliServices default_cli_services() {
  // `apply` runs no crash-loop check: only `run` starts count as boots of an update (the check
  // runs in the agent path); a test hands `apply` one of its own.
  return CliServices{};
}

// Takes "--name value" and "--name=value"; the first occurrence decides. The next argument is
// taken as the value even if it starts with a dash, a name in last place gives nothing, and
// "--name=" gives an empty string rather than nothing.
std::optional<std::string> cli_option_value(const std::vector<std::string>& args,
                                            std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // The '=' test keeps longer options apart: looking for "--token" in "--token-stdin" finds '-'
    // at index 7, so it is not taken for a value.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The order of the checks matters. --build-info and --version are looked for among all arguments
// and answered before logging is set up, so they take precedence over a subcommand: `run
// --version` prints the build id and starts nothing.
boost::asio::awaitable<int> cli_dispatch(std::vector<std::string> args, CliServices services) {
  if (has_arg(args, "--build-info")) {
    auto info = build_info();
    std::string failure;
    if (info) {
      std::string json;
      build_info_json(*info, json);
      json.push_back('\n');
      // This local hides the err function within the block, so messages in here go through failure
      // and the log instead.
      const int err = out_checked(json);
      if (err == 0) co_return 0;
      failure = fmt::format("cannot write the build information to standard output: {}",
                            std::strerror(err));
    } else {
      failure = info.error().to_string();
    }
    // Reached only on failure. Logging has not been set up at this point, and the error line below
    // needs it.
    init_logging_from_env();
    log::error(kCliTarget, "cannot inspect the running executable", {{"error", failure}});
    co_return 1;
  }
  if (has_arg(args, "--version") || has_arg(args, "-V")) {
    out(fmt::format("gpu-zorvane-worker {}\n", kBuildId));
    co_return 0;
  }
  init_logging_from_env();
  // Scans every argument, so `enroll --insecure` is refused before anything is read or contacted.
  for (const auto& a : args) {
    if (a == "--insecure" || a == "--no-verify" || a == "--allow-plaintext") {
      err(fmt::format(
          "[worker] refused: {} does not exist. The worker\u2194controller channel is always "
          "wss+mTLS with an SPKI-pinned CA \u2014 there is no degraded mode.\n",
          a));
      co_return 1;
    }
  }
  // Only the first argument can name the subcommand; options have to follow it. `--controller URL
  // enroll` ends below as unknown subcommand '--controller'.
  const std::string sub = args.empty() ? "run" : args.front();
  if (sub == "help" || asks_for_help(sub)) {
    out(kUsage);
    co_return 0;
  }
  if (sub == "run") co_return co_await run_agent_path();
  if (sub == "enroll") co_return co_await run_enroll(args);
  if (sub == "apply") co_return co_await run_apply(services);
  if (sub == "install-manifest") co_return co_await run_install_manifest(args);
  err(fmt::format(
      "[worker] unknown subcommand '{}' (expected: enroll | apply | install-manifest | run); see "
      "`gpu-zorvane-worker --help`\n",
      sub));
  co_return 1;
}

// Does nothing unless both variables are set and non-empty, so a stray hold setting outside a test
// sandbox has no effect. The hold path lies inside the sandbox root.
void hold_pool_share_from_test_environment() {
  if (auto root = env_nonempty("ZORV_TEST_ROOT")) {
    if (auto share = env_nonempty("ZORV_TEST_HOLD_POOL_SHARE")) {
      async::hold_pool_share_for_test(std::move(*share), *root + "/pool-share-hold");
    }
  }
}

// Ends the process through async::exit_process instead of returning a code to its caller.
int worker_main(int argc, char** argv) {
  // Skips the program name, but copes with argc of 0, where there is none: the list is then empty
  // and cli_dispatch falls back to `run`.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A peer that goes away mid-write must fail that write with EPIPE, not end the process:
  // sendfile(2) and plain writes to a socket raise SIGPIPE. Children get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  // Test builds only: the test environment asks for the stall detector.
  async::stall::enable_from_environment();
  hold_pool_share_from_test_environment();
  // Optional so that construction can fail inside the try block while the runtime itself outlives
  // it. The code after the catch relies on exit_process not returning, since the optional would be
  // empty there.
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    err("Failed building the Runtime\n");
    async::exit_process(1);
  }
  int code = runtime->block_on(cli_dispatch(std::move(args)));
  // The exit code is already in hand, so the runtime is stopped first and the process ends
  // afterwards.
  runtime->stop();
  async::exit_process(code);
}

}  // namespace zorv
