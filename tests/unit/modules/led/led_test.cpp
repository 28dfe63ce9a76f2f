/*
 * Drives the LED module through its public calls, with a fake i2c host instead of real buses and a
 * fixed GPU inventory. Requests run on the fixture's runtime and end either in the native lighting
 * jobs or in the program named by the manifest, which the tests supply as real shell scripts. The
 * modules a test makes share the fixture's LightingState, which also lets the test watch the
 * discovery flag from outside. Order matters within a test: a report lists controllable GPUs only
 * after discovery, and a located card refuses effects until it is cleared.
 */
#include "modules/led/led.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/json/json.h"
#include "support/fake_i2c_host.h"
#include "support/module_context.h"
#include "support/stub_gpu_backend.h"

namespace zorv::modules::led {
namespace {

using gpu::GpuInventoryEntry;
template <class T>
using Result = std::expected<T, std::string>;

// The device count is taken from the inventory, so the two cannot disagree. The list is fixed at
// construction and handed out as a copy.
class InventoryBackend final : public test::StubGpuBackend {
 public:
  explicit InventoryBackend(std::vector<GpuInventoryEntry> gpus) : gpus_(std::move(gpus)) {}
  Result<std::uint32_t> device_count() override { return static_cast<std::uint32_t>(gpus_.size()); }
  Result<std::vector<GpuInventoryEntry>> inventory() override { return gpus_; }

 private:
  std::vector<GpuInventoryEntry> gpus_;
};

// The bus ids passed in have an eight-digit domain, as in 00000000:10:00.0, while the fake host
// uses 0000:10:00.0. The module has to bring both to one form to find a card's adapter. Passing
// nullopt makes a GPU without a bus id.
GpuInventoryEntry inventory_gpu(std::uint32_t index, std::optional<std::string> bus) {
  GpuInventoryEntry e;
  e.index = index;
  e.name = "NVIDIA GeForce RTX 4090";
  e.gpu_uuid = fmt::format("GPU-{}", index);
  e.gpu_uuid_kind = "physical";
  e.pci_bus_id = std::move(bus);
  return e;
}

// An ASUS card with an ENE chip (GPU 0, and GPU 3 as a MIG instance of it), a silent ASUS card
// (GPU 1), a GPU without an adapter (GPU 2) and one without a PCI bus id (GPU 4).
constexpr std::string_view kModuleHost = R"({
  "cards": [
    {"pci": "0000:10:00.0", "vendor": 4318, "device": 9860,
     "subsystem_vendor": 4163, "subsystem_device": 34972},
    {"pci": "0000:11:00.0", "vendor": 4318, "device": 9860,
     "subsystem_vendor": 4163, "subsystem_device": 34972}
  ],
  "buses": [
    {"bus": 10, "card": "0000:10:00.0",
     "devices": [{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107",
                  "config": {"0x02": 8, "0x03": 12}}]},
    {"bus": 11, "card": "0000:11:00.0"}
  ]})";

class LedModuleTest : public ::testing::Test {
 protected:
  LedModuleTest() {
    // Index 3 shares GPU 0's bus id and names its uuid as parent. Five inventory entries therefore
    // stand for four cards, which is what the sibling tests depend on.
    auto mig = inventory_gpu(3, "00000000:10:00.0");
    mig.gpu_uuid_kind = "mig";
    mig.parent_gpu_uuid = "GPU-0";
    ctx_->gpu = std::make_shared<InventoryBackend>(
        std::vector{inventory_gpu(0, "00000000:10:00.0"), inventory_gpu(1, "00000000:11:00.0"),
                    inventory_gpu(2, "00000000:12:00.0"), mig, inventory_gpu(4, std::nullopt)});
    // Only the path is set. No manifest exists until a test writes one, so reading it fails at
    // first.
    ctx_->manifest_path = dir_ / "manifest.json";
  }
  // Each call builds a new module over the same state_. The injected root answer makes the result
  // independent of the user running the tests, and the opener keeps i2c access on the fake host.
  LedModule module(bool root = true) {
    return LedModule(
        LedModuleOptions{.running_as_root = [root] { return root; }, .open = host_.opener()},
        state_);
  }
  // Blocks until the handler has finished, so m only needs to live as long as the call. The parse
  // result is dereferenced unchecked, so the payload must be valid JSON.
  HandlerResult run(LedModule& m, std::string_view command, std::string_view payload) {
    return rt_.block_on(m.handle(std::string(command), *json::parse(payload), ctx_));
  }
  // An unexpected success is returned with an "ok: " prefix, so the comparison fails and shows the
  // reply instead of reading an error that is not there.
  std::string error_of(LedModule& m, std::string_view payload) {
    auto r = run(m, "cmd:host_led", payload);
    return r ? "ok: " + json::to_compact(*r) : r.error().to_string();
  }
  // An empty argument leaves the ledBinary key out altogether, while a blank one such as "  " is
  // written as given. That lets tests tell a missing setting from a blank one.
  void write_manifest(std::string_view led_binary) {
    dir_.write("manifest.json",
               fmt::format(R"({{"image":"x","dataRoot":"/data"{}}})",
                           led_binary.empty()
                               ? std::string()
                               : fmt::format(R"(,"ledBinary":{})", json::quote(led_binary))));
  }

  test::FakeI2cHost host_{kModuleHost};
  test::TempDir dir_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
  rgb::LightingState state_;
  // Declared last and so destroyed first, while the state, context and directory that its work
  // uses still exist.
  async::Runtime rt_{2};
};

TEST_F(LedModuleTest, StatusSaysHowLightingCanBeDriven) {
  // The process runtime settles the answer before root or the manifest is considered.
  EXPECT_EQ(LedModule(LedModuleOptions{.process_runtime = true}, state_).status(*ctx_).detail,
            "i2c controls unavailable in process runtime");
  auto root = module(true).status(*ctx_);
  EXPECT_TRUE(root.available);
  EXPECT_EQ(root.detail, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)");
  auto plain = module(false);
  EXPECT_EQ(plain.status(*ctx_),
            (ModuleStatus{"led", false,
                          "unavailable: no native i2c RGB locate and no ledBinary configured"}));
  // A ledBinary of blanks counts as not configured. The same module object gives a different
  // answer after the next write, so the manifest is read again for each status.
  write_manifest("  ");
  EXPECT_FALSE(plain.status(*ctx_).available);
  write_manifest("/opt/led");
  EXPECT_EQ(
      plain.status(*ctx_),
      (ModuleStatus{"led", true, "manifest ledBinary fallback (native i2c locate unavailable)"}));
}

TEST_F(LedModuleTest, FirstReportStartsOneDiscoveryAndLaterOnesShowIt) {
  auto m = module();
  // The first report does not wait for the hardware scan. It returns at once with the pending flag
  // set and without a controllableGpus list.
  const auto first = m.status_report(*ctx_);
  EXPECT_EQ(json::to_compact(*first), R"({"activeLocateGpus":[],"discoveryPending":true})");
  ASSERT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(60)));
  // The discovery posted to the pool is not a blocking() job: wait for the flag as well.
  for (int i = 0; i < 6000 && state_.discovery_pending->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(state_.discovery_pending->load());
  const auto report = m.status_report(*ctx_)->as_object();
  // One index per controllable card: the first GPU at its address.
  EXPECT_EQ(json::to_compact(report.at("controllableGpus")), "[0]");
  // Each inventory entry gets its own diagnosis, so MIG instance 3 appears as controllable here
  // although the list above names only GPU 0. Index and code are joined so that one comparison
  // covers the order, the count and the codes.
  std::vector<std::string> codes;
  for (const auto& d : report.at("gpuDiagnostics").as_array()) {
    codes.push_back(fmt::format("{} {}", d.at("gpuIndex").as_uint64(),
                                std::string_view(d.at("code").as_string())));
  }
  EXPECT_EQ(codes,
            (std::vector<std::string>{"0 controllable", "1 controller_no_ack", "2 no_i2c_adapter",
                                      "3 controllable", "4 no_pci_bus_id"}));
  const auto& gpu0 = report.at("gpuDiagnostics").as_array()[0].as_object();
  EXPECT_EQ(gpu0.at("i2cBus"), 10);
  EXPECT_EQ(gpu0.at("matchedBy"), "exact_board");
  EXPECT_TRUE(gpu0.contains("effects"));
  EXPECT_EQ(json::to_compact(gpu0.at("debug").at("i2cBuses")), "[10]");
  // The bus id is reported in its short form. GPU 4 below has none, and its entry omits the key
  // instead of holding null.
  EXPECT_EQ(
      json::to_compact(report.at("gpuDiagnostics").as_array()[2]),
      R"({"gpuIndex":2,"pciBdf":"0000:12:00.0","code":"no_i2c_adapter","detail":"no GPU-owned i2c adapter was found in sysfs"})");
  EXPECT_EQ(
      json::to_compact(report.at("gpuDiagnostics").as_array()[4]),
      R"({"gpuIndex":4,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"})");

  // Unlike the first status report, a refresh answers with the finished result, so no waiting is
  // needed.
  auto refreshed = run(m, "cmd:host_led_refresh", "{}");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(json::to_compact(refreshed->at("controllableGpus")), "[0]");
}

TEST_F(LedModuleTest, RequestsAreCheckedBeforeAnyJob) {
  auto m = module();
  // A batch takes 1 to 32 distinct GPUs; the long list holds 0 to 32, which is 33. One bad index
  // refuses the whole batch, as with [0,9]. GPU 4 exists but has no bus id, so its error lacks the
  // payload prefix. An intent that is not a string reads the same as a missing one, and a color
  // key is refused by its presence, even when null.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"intent":"effect_batch","effect":"static"})",
       "bad payload: missing or invalid gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[],"effect":"static"})",
       "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
      {R"({"intent":"effect_batch","gpuIndices":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32],"effect":"static"})",
       "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
      {R"({"intent":"effect_batch","gpuIndices":[1,1],"effect":"static"})",
       "bad payload: gpuIndices must not contain duplicates"},
      {R"({"intent":"effect_batch","gpuIndices":[1,-1],"effect":"static"})",
       "bad payload: invalid GPU index in gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[1,2.5],"effect":"static"})",
       "bad payload: invalid GPU index in gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[1,4294967296],"effect":"static"})",
       "bad payload: invalid GPU index in gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[0,9],"effect":"static","colors":["ff0000"]})",
       "bad payload: unknown GPU index 9"},
      {R"({"intent":"effect_batch","gpuIndices":[4],"effect":"static","colors":["ff0000"]})",
       "GPU 4 has no usable PCI bus id"},
      {R"({"intent":"locate"})", "bad payload: missing or invalid gpuIndex"},
      {R"({"gpuIndex":0,"intent":7})",
       "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None"},
      {R"({"gpuIndex":0,"intent":"blink"})",
       "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got Some(\"blink\")"},
      {R"({"gpuIndex":0})",
       "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None"},
      {R"({"gpuIndex":0,"intent":"locate","color":"ffffff"})",
       "bad payload: locate color is fixed to static 80%-white"},
      {R"({"gpuIndex":0,"intent":"clear","color":null})",
       "bad payload: locate color is fixed to static 80%-white"},
      {R"({"gpuIndex":0,"intent":"effect","effect":"static","colors":["ff0000"],"restoreEffect":{}})",
       "bad payload: restoreEffect is only valid for locate"},
      {R"({"gpuIndex":0,"intent":"locate","restoreEffect":{"effect":""}})",
       "bad payload: missing or invalid effect"},
      {R"({"gpuIndex":9,"intent":"locate"})", "bad payload: unknown GPU index 9"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(error_of(m, payload), want) << payload;
}

TEST_F(LedModuleTest, BatchOverMigSiblingsAndLocateRunThroughTheJobs) {
  auto m = module();
  // The locate goes in through the MIG index, so the checks below show that the block follows the
  // card and not the index used.
  auto located = run(m, "cmd:host_led", R"({"gpuIndex":3,"intent":"locate"})");
  ASSERT_TRUE(located) << located.error().to_string();
  // The batch as a whole succeeds even though one GPU is refused. Refusals are reported per GPU in
  // results, in the order requested.
  auto batch =
      run(m, "cmd:host_led",
          R"({"intent":"effect_batch","gpuIndices":[0,1],"effect":"static","colors":["00ff00"]})");
  ASSERT_TRUE(batch);
  // GPU 0 shares its card with the located MIG instance 3.
  EXPECT_EQ(json::to_compact(batch->at("results").as_array()[0].at("error")),
            R"("GPU 0 is being located; clear locate before applying an effect")");
  // The report keeps the index the caller used, 3, and does not translate it to the parent GPU 0.
  EXPECT_EQ(m.status_report(*ctx_)->at("activeLocateGpus"), boost::json::array{3});
  // Without this clear, the effect on GPU 0 would be refused just as it was in the batch.
  auto cleared = run(m, "cmd:host_led", R"({"gpuIndex":3,"intent":"clear"})");
  ASSERT_TRUE(cleared);
  auto effect = run(m, "cmd:host_led",
                    R"({"gpuIndex":0,"intent":"effect","effect":"static","colors":["00ff00"]})");
  ASSERT_TRUE(effect) << effect.error().to_string();
  EXPECT_EQ(effect->at("durable"), true);
}

TEST_F(LedModuleTest, LedBinaryRunsWithCheckedArgumentsOnly) {
  auto m = module();
  // A payload with args is meant for the configured program even when native control is available.
  // Only the first 22 characters are compared, because the rest is the system's own error text.
  EXPECT_EQ(error_of(m, R"({"args":["x"]})").substr(0, 22), "cannot read manifest: ");
  write_manifest("");
  EXPECT_EQ(error_of(m, R"({"args":["x"]})"),
            "capability unavailable: no ledBinary configured in the manifest");

  const auto script = dir_ / "led.sh";
  const auto record = dir_ / "args.txt";
  // The script writes each argument followed by a bar, so the record shows where one argument ends
  // and the next begins. It then writes to both streams, and its first argument selects death by
  // signal, exit code 3 or success.
  dir_.write("led.sh", fmt::format("#!/bin/sh\nprintf '%s|' \"$@\" > {}\necho out\necho err >&2\n"
                                   "[ \"$1\" = kill ] && kill -9 $$\n[ \"$1\" = three ] && exit 3\n"
                                   "exit 0\n",
                                   record.string()));
  // The file is executed directly, so it needs the execute bit.
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  write_manifest(script.string());
  // The number 3 is dropped without an error: the record below holds only the three strings.
  auto ok = run(m, "cmd:host_led", R"({"args":["--gpu=0","locate",3,"x#,.=_"]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(json::to_compact(*ok), R"({"ok":true,"code":0,"stdout":"out\n","stderr":"err\n"})");
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "--gpu=0|locate|x#,.=_|");

  // A space, an empty string and a slash are each refused. The next two checks fix the length
  // limit: 65 characters are too many and 64 still pass.
  for (std::string_view bad : {R"(["a b"])", R"([""])", R"(["a/b"])"}) {
    EXPECT_EQ(error_of(m, fmt::format(R"({{"args":{}}})", bad)),
              "bad payload: led argument contains characters that are not allowed");
  }
  EXPECT_EQ(error_of(m, fmt::format(R"({{"args":["{}"]}})", std::string(65, 'a'))),
            "bad payload: led argument contains characters that are not allowed");
  EXPECT_TRUE(run(m, "cmd:host_led", fmt::format(R"({{"args":["{}"]}})", std::string(64, 'a'))));

  // A program that ran but failed is still a successful reply, with ok set to false and its exit
  // code.
  auto three = run(m, "cmd:host_led", R"({"args":["three"]})");
  EXPECT_EQ(three->at("ok"), false);
  EXPECT_EQ(three->at("code"), 3);
  // A process killed by a signal has no exit code, so code is null instead of a made-up number.
  auto killed = run(m, "cmd:host_led", R"({"args":["kill"]})");
  EXPECT_EQ(killed->at("ok"), false);
  EXPECT_TRUE(killed->at("code").is_null());

  // Failing to start the program is an error, unlike a program that exits with a failure. An empty
  // args list is accepted and gets as far as the exec. The final N begins the system's "No such
  // file" text.
  write_manifest((dir_ / "missing").string());
  EXPECT_EQ(error_of(m, R"({"args":[]})").substr(0, 28), "failed to exec led binary: N");
}

// Each stream of the answer keeps the program's first MiB and ends saying how much was dropped.
TEST_F(LedModuleTest, LedBinaryOutputIsBounded) {
  auto m = module();
  // Writes 3 MiB to stdout and only then a line to stderr. The reader must keep draining stdout
  // past its limit, or the script would block on a full pipe and never reach that line.
  const auto script =
      dir_.write("loud.sh", "#!/bin/sh\nhead -c 3145728 /dev/zero | tr '\\0' a\necho err >&2\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  write_manifest(script.string());
  auto ran = run(m, "cmd:host_led", R"({"args":[]})");
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->at("ok"), true);
  const std::string out(ran->at("stdout").as_string());
  // The kept part is 2^20 bytes. The other 61 are a newline and the 60-character note, which
  // reports the remaining 2 MiB, 2097152 bytes, as dropped.
  EXPECT_EQ(out.size(), (1u << 20) + 61);
  EXPECT_EQ(out.find_first_not_of('a'), 1u << 20);
  EXPECT_TRUE(out.ends_with("a\n[output cut after 1048576 bytes; 2097152 more bytes dropped]"))
      << out.substr(out.size() - 100);
  // The limit applies to each stream separately, so the short stderr stays whole and carries no
  // note.
  EXPECT_EQ(ran->at("stderr"), "err\n");
}

// The payload and context are taken by value so the coroutine owns them after the spawning call
// returns. The module is only referenced and must outlive the task.
boost::asio::awaitable<void> handle_led(LedModule& m, std::string payload, ContextPtr ctx) {
  auto handling = m.handle("cmd:host_led", *json::parse(payload), std::move(ctx));
  (void)co_await std::move(handling);
}

// A program that prints without end: aborting the command kills it and what it started, reaps
// it, and its blocking job ends.
TEST_F(LedModuleTest, AbortingTheLedBinaryEndsItAndItsGroup) {
  auto m = module();
  // Opening a FIFO for reading waits for a writer, so the test learns the process ids and that the
  // script is running in one step, without polling.
  const auto fifo = dir_ / "pids";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The background sleep has its output sent to /dev/null, so it does not hold the pipes open. The
  // exec keeps the shell's process id, so the first id written is also that of the endless yes.
  const auto script =
      dir_.write("endless.sh", "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho $$ $! > " +
                                   fifo.string() + "\nexec yes\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  write_manifest(script.string());
  // Spawned instead of run to completion, because the program would not end by itself and the test
  // has to abort it midway.
  auto task = async::spawn(rt_.executor(), handle_led(m, R"({"args":[]})", ctx_), "led-binary");
  pid_t leader = 0;
  pid_t member = 0;
  {
    std::ifstream pids(fifo);  // opens once the program does
    pids >> leader >> member;
  }
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  // Kills both processes when the test ends, whatever the checks below find, so a failed check
  // does not leave an endless program behind. If they are already gone, the kill calls just fail.
  struct KillLeftovers {
    pid_t leader, member;
    ~KillLeftovers() {
      ::kill(leader, SIGKILL);
      ::kill(member, SIGKILL);
    }
  } leftovers{leader, member};

  task.abort();
  EXPECT_TRUE(rt_.block_on(async::with_timeout(task.join(), std::chrono::seconds(10))));
  EXPECT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(30)));
  // Must come after the wait for blocking jobs, which can outlast the aborted task. A result of 0
  // would mean the program still runs, and its own id would mean it had ended but was reaped only
  // by this call.
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // reaped already
  EXPECT_EQ(errno, ECHILD);
  // The other member of its group ends too (its pidfd turns readable, or it is gone already).
  const int member_fd = static_cast<int>(::syscall(SYS_pidfd_open, member, 0));
  if (member_fd >= 0) {
    pollfd p{member_fd, POLLIN, 0};
    // Returns 1 as soon as the process ends and 0 if it still runs after 30 seconds.
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the program's child still runs";
    ::close(member_fd);
  }
}

}  // namespace
}  // namespace zorv::modules::led
