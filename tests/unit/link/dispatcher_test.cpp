/*
 * Runs dispatch_module_command against fake modules and checks the answers that reach an outbound
 * queue. In the fixture tests a text frame is parsed and spawned on a test io context, the context
 * is run until the queue holds a message, and that message is serialized back to text for
 * comparison. Those tests take time from a manual clock, so timestamps and durations are exact,
 * but a handler must have reached its sleep before the clock is moved. The DispatcherRuntimeTest
 * cases use a real thread pool instead and read the queue with a coroutine, because they are about
 * which thread does what and what one command may hold up.
 */
#include "link/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/build_info.h"
#include "handover/environment.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using async::test_util::run_briefly;
using async::test_util::run_until;

// Milliseconds: advancing the clock by 1 s in these tests moves the expected timestamp to kNow +
// 1000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

using Handler = std::function<asio::awaitable<HandlerResult>(std::string, bj::value)>;

// A module scripted by the test: the handler passed in decides a command's result, and the public
// fields decide what the status calls report. The name and command list are held as string views,
// so the strings behind them must outlive the module; the tests pass literals.
class FakeModule : public Module {
 public:
  FakeModule(std::string_view name, std::vector<std::string_view> commands, Handler handler)
      : name_(name), commands_(std::move(commands)), handler_(std::move(handler)) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }
  asio::awaitable<HandlerResult> handle(std::string command, bj::value payload,
                                        ContextPtr) override {
    // This is a plain function that returns the handler's coroutine, so the count rises when the
    // dispatcher makes the call, before the handler's body has run. A test that needs the handler
    // to be waiting on the clock must therefore run the context a little longer after seeing the
    // count.
    ++calls;
    return handler_(std::move(command), std::move(payload));
  }
  // Reads the fields at call time, so a test can change them after the module has been added to
  // the list.
  ModuleStatus status(const ModuleContext&) override {
    return {std::string(name_), available, detail};
  }
  std::optional<bj::value> status_report(const ModuleContext&) override { return report; }

  bool available = true;
  std::string detail = "ready";
  // Empty by default. HostStatus shows the effect of a value: an object is merged into the
  // module's entry, an array is ignored.
  std::optional<bj::value> report;
  // Atomic because the runtime tests poll it from the test thread while a pool thread raises it.
  std::atomic<int> calls{0};

 private:
  std::string_view name_;
  std::vector<std::string_view> commands_;
  Handler handler_;
};

// Handlers are free coroutines: a coroutine lambda's captures die with the lambda object.
asio::awaitable<HandlerResult> give(HandlerResult result) { co_return result; }

// Hands back both arguments, so the answer shows exactly which command name and payload the
// dispatcher passed on.
asio::awaitable<HandlerResult> echo_back(std::string command, bj::value payload) {
  co_return bj::object{{"command", command}, {"payload", payload}};
}

// Takes its arguments by value, so they live in the coroutine frame through the sleep, after the
// lambda that made the call has returned.
asio::awaitable<HandlerResult> give_after(time::Clock::duration d, std::string answer) {
  co_await time::sleep_for(d);
  co_return bj::value(answer);
}

// Picks one of three error kinds by command name. The kinds read differently in the answer: the
// first two get a prefix, "bad payload: " and "capability unavailable: ", while the text of a
// failed error stands unprefixed.
asio::awaitable<HandlerResult> fail_as(std::string command) {
  if (command == "cmd:bad")
    co_return std::unexpected(ModuleError::bad_payload("missing field `gpu`"));
  if (command == "cmd:unavail")
    co_return std::unexpected(ModuleError::unavailable("process runtime"));
  co_return std::unexpected(ModuleError::failed("docker socket unavailable: /run/docker.sock"));
}

// The closure keeps its own copy of the result and hands a further copy to each coroutine, so one
// handler can answer repeatedly.
Handler returns(HandlerResult result) {
  return [result](std::string, bj::value) { return give(result); };
}

Handler echo() { return echo_back; }

// Answers after `d` on the session clock.
Handler after(time::Clock::duration d, std::string answer) {
  return [d, answer](std::string, bj::value) { return give_after(d, answer); };
}

std::optional<std::string> no_blocker(const ModuleContext&) { return std::nullopt; }

// Builds the expected frame as text, so key order and timestamp are compared too. With payload {}
// and ts 5 it gives {"type":"worker:command_response","payload":{},"timestamp":5}.
std::string response_frame(std::string_view payload, std::uint64_t ts = kNow) {
  return R"({"type":"worker:command_response","payload":)" + std::string(payload) +
         R"(,"timestamp":)" + std::to_string(ts) + "}";
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The context sends into this fixture's own queue and looks for its manifest in the temporary
  // directory. No manifest exists there until a test writes one.
  DispatcherTest() {
    auto ctx = test::module_context("w1", channel_.sender);
    ctx->manifest_path = dir_ / "manifest.json";
    ctx->runtime_dir = dir_.path();
    ctx_ = ctx;
  }

  // The order of calls matters, since the dispatcher prefers earlier modules. The returned pointer
  // lets the test change status fields and read the call count later.
  std::shared_ptr<FakeModule> add(std::string_view name, std::vector<std::string_view> commands,
                                  Handler handler) {
    auto m = std::make_shared<FakeModule>(name, std::move(commands), std::move(handler));
    modules_->push_back(m);
    return m;
  }

  // What the router does with a text frame.
  async::TaskHandle feed(std::string_view frame, NvmlWriteBlocker blocker = no_blocker) {
    // A frame without a request id is dispatched with an empty one. The returned handle may be
    // dropped without stopping the command: answer() does so and still gets its frame. Tests that
    // abort a command or ask whether it has finished keep the handle.
    auto m = parse_ws_message(frame);
    EXPECT_TRUE(m) << frame;
    return async::spawn(io_.get_executor(),
                        dispatch_module_command(modules_, ctx_, m->type, m->request_id.value_or(""),
                                                std::move(m->payload), std::move(blocker)));
  }

  // Runs the context until something is queued, then takes one message. If nothing arrives it
  // returns an empty string, so the caller's comparison fails as well.
  std::string next_frame() {
    EXPECT_TRUE(run_until(io_, [&] { return channel_.sender->size() > 0; }));
    auto m = channel_.receiver.try_receive();
    return m ? write_ws_message(*m) : "";
  }

  // Fits commands that finish without the clock moving, and needs an empty queue at the start:
  // otherwise the frame returned would be an older one.
  std::string answer(std::string_view frame) {
    feed(frame);
    return next_frame();
  }

  // Members are built top to bottom and destroyed in reverse, so the manual clock is in place
  // before the io context and the queue exist and outlasts both.
  time::ManualClock clock_{kNow};
  test::TempDir dir_;
  ::zorv::test::TestIo io_;
  // Both ends are kept here: the sender is shared with the context, and the receiver is emptied by
  // next_frame.
  OutboundChannel channel_ = make_outbound_queue();
  std::shared_ptr<ModuleList> modules_ = std::make_shared<ModuleList>();
  ContextPtr ctx_;
};

TEST_F(DispatcherTest, CommandOutcomes) {
  add("docker", {"cmd:docker_start", "cmd:echo"}, echo());
  // Returns null for both its commands, so if this module were asked for cmd:echo, the expected
  // echo of command and payload would be missing.
  add("shadow", {"cmd:echo", "cmd:null"}, returns(bj::value(nullptr)));
  add("failing", {"cmd:bad", "cmd:fail", "cmd:unavail"},
      [](std::string command, bj::value) { return fail_as(std::move(command)); });

  struct Case {
    const char* frame;
    const char* payload;
  };
  // The first three rows show that an absent or null request id is answered as "" and that names
  // match by exact case, so CMD:ECHO finds no module. The cmd:null row shows that a null result is
  // a success whose data key is still written.
  const Case cases[] = {
      {R"({"type":"cmd:nope","requestId":"r1","payload":{},"timestamp":1})",
       R"({"requestId":"r1","success":false,"error":"not implemented: cmd:nope"})"},
      {R"({"type":"cmd:nope","payload":{},"timestamp":1})",
       R"({"requestId":"","success":false,"error":"not implemented: cmd:nope"})"},
      {R"({"type":"CMD:ECHO","requestId":null,"payload":{},"timestamp":1})",
       R"({"requestId":"","success":false,"error":"not implemented: CMD:ECHO"})"},
      // The first module listing a command answers it.
      {R"({"type":"cmd:echo","requestId":"r2","payload":{"b":1,"a":[2]},"timestamp":1})",
       R"({"requestId":"r2","success":true,"data":{"command":"cmd:echo","payload":{"b":1,"a":[2]}}})"},
      {R"({"type":"cmd:null","requestId":"r3","payload":null,"timestamp":1})",
       R"({"requestId":"r3","success":true,"data":null})"},
      {R"({"type":"cmd:bad","requestId":"r4","payload":{},"timestamp":1})",
       R"({"requestId":"r4","success":false,"error":"bad payload: missing field `gpu`"})"},
      {R"({"type":"cmd:fail","requestId":"r5","payload":{},"timestamp":1})",
       R"({"requestId":"r5","success":false,"error":"docker socket unavailable: /run/docker.sock"})"},
      {R"({"type":"cmd:unavail","requestId":"r6","payload":{},"timestamp":1})",
       R"({"requestId":"r6","success":false,"error":"capability unavailable: process runtime"})"},
  };
  // No row moves the clock, so the default timestamp kNow holds for the whole table.
  for (const auto& c : cases) EXPECT_EQ(answer(c.frame), response_frame(c.payload)) << c.frame;
}

// The module's status is consulted before its handler: an unavailable module turns into an error
// made of its name and detail, and the call count stays zero.
TEST_F(DispatcherTest, UnavailableModuleIsNeverCalled) {
  auto hwctl = add("hwctl", {"cmd:host_nvidia"}, returns(bj::value(true)));
  hwctl->available = false;
  hwctl->detail = "no GPU present";
  EXPECT_EQ(answer(R"({"type":"cmd:host_nvidia","requestId":"r1","payload":{},"timestamp":1})"),
            response_frame(R"({"requestId":"r1","success":false,)"
                           "\"error\":\"capability unavailable: hwctl \u2014 no GPU present\"}"));
  EXPECT_EQ(hwctl->calls, 0);
}

// cmd:host_status is answered although no module lists it, and its payload has no effect. The
// answer gathers build information, the write blocker, one entry per module in list order, and a
// summary of the manifest.
TEST_F(DispatcherTest, HostStatus) {
  // Sets few fields, so the rest of the expected manifest (container name, mode, cluster,
  // peerServe and so on) shows defaults. The secret references are written b before a to show that
  // their keys come out sorted; neither the references' values nor the env block may appear in the
  // answer.
  dir_.write("manifest.json",
             R"({"image":"registry.local/zorv:1","dataRoot":"/data","gpus":[0],)"
             R"("secretsRef":{"b":"vault://b","a":"vault://a"},"env":{"TOKEN":"hidden"}})");
  auto monitor = add("monitor", {"cmd:gpu_live_start"}, echo());
  auto hwctl = add("hwctl", {"cmd:host_nvidia"}, echo());
  hwctl->available = false;
  hwctl->detail = "NVML init failed: libnvidia-ml.so.1: cannot open shared object file";
  auto led = add("led", {"cmd:host_led"}, echo());
  // The report is laid over the plain status: detail "x" replaces "ready" and extra is appended.
  // name stays first in the entry although it comes last here.
  led->report = bj::object{{"detail", "x"}, {"extra", 1}, {"name", "led"}};
  auto odd = add("odd", {"cmd:odd"}, echo());
  // Not an object, so nothing can be merged and the entry keeps the plain status.
  odd->report = bj::array{1, 2};

  auto info = build_info();
  ASSERT_TRUE(info) << info.error().to_string();
  // The build information depends on the build, so the expected text takes it from the same
  // serializer instead of a literal.
  const std::string build = json::to_compact(serialize_build_info(*info));

  // A blocker that returns text makes nvmlWriteSupported false and is quoted as nvmlWriteBlocker;
  // one that returns nothing gives true and null, as the next test checks.
  feed(R"({"type":"cmd:host_status","requestId":"hs1","payload":{"ignored":true},"timestamp":1})",
       [](const ModuleContext&) -> std::optional<std::string> {
         return "the worker is not running as root";
       });
  EXPECT_EQ(
      next_frame(),
      response_frame(
          R"({"requestId":"hs1","success":true,"data":{"available":true,"version":")" +
          std::string(kBuildId) + R"(","buildInfo":)" + build +
          R"(,"nvmlWriteSupported":false,"nvmlWriteBlocker":"the worker is not running as root",)"
          R"("modules":[{"name":"monitor","available":true,"detail":"ready"},)"
          R"({"name":"hwctl","available":false,"detail":"NVML init failed: libnvidia-ml.so.1: cannot open shared object file"},)"
          R"({"name":"led","available":true,"detail":"x","extra":1},)"
          R"({"name":"odd","available":true,"detail":"ready"}],)"
          R"("manifest":{"schemaVersion":1,"image":"registry.local/zorv:1","containerName":"gpu-zorvane",)"
          R"("mode":"worker","cluster":"default","networkMode":"host","gpus":[0],"dataRoot":"/data",)"
          R"("cacheDisks":[],"ports":{},"secretKeys":["a","b"],"ledBinary":null,)"
          R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":false}}})"));
  // Status is collected without running any handler, even for the available modules.
  EXPECT_EQ(hwctl->calls + monitor->calls + led->calls, 0);
}

TEST_F(DispatcherTest, HostStatusWithoutManifestOrBlocker) {
  add("monitor", {"cmd:gpu_live_start"}, echo());
  feed(R"({"type":"cmd:host_status","payload":null,"timestamp":1})");
  auto frame = json::parse(next_frame()).value();
  const auto& data = frame.at("payload").at("data").as_object();
  EXPECT_EQ(frame.at("payload").at("requestId"), "");
  EXPECT_EQ(data.at("nvmlWriteSupported"), true);
  EXPECT_TRUE(data.at("nvmlWriteBlocker").is_null());
  EXPECT_TRUE(data.at("manifest").is_null());

  // An unreadable manifest is the same as none.
  dir_.write("manifest.json", R"({"image":"x","dataRoot":"/d","bogus":1})");
  feed(R"({"type":"cmd:host_status","payload":null,"timestamp":1})");
  frame = json::parse(next_frame()).value();
  EXPECT_TRUE(frame.at("payload").at("data").at("manifest").is_null());
}

// The slow command arrives first but needs 5 s against 1 s, so the fast one must overtake it. The
// timestamps show that a response is stamped when its command ends and not when the frame came in.
TEST_F(DispatcherTest, ResponsesLeaveInCompletionOrder) {
  auto staging = add("staging", {"cmd:slow", "cmd:fast"}, [](std::string command, bj::value) {
    return give_after(command == "cmd:slow" ? 5s : 1s, command);
  });
  feed(R"({"type":"cmd:slow","requestId":"a","payload":{},"timestamp":1})");
  feed(R"({"type":"cmd:fast","requestId":"b","payload":{},"timestamp":1})");
  // Both handlers are running (and waiting on the clock) before any time passes.
  ASSERT_TRUE(run_until(io_, [&] { return staging->calls == 2; }));
  // The count rises before the handlers reach their sleeps; this run lets both set their timers.
  // If the clock moved first, the slow sleep would start at kNow + 1000 and end a second later
  // than expected.
  run_briefly(io_);
  clock_.advance(1s);
  EXPECT_EQ(next_frame(),
            response_frame(R"({"requestId":"b","success":true,"data":"cmd:fast"})", kNow + 1000));
  // 1 s has already passed, so 4 s more brings the slow handler to its 5 s.
  clock_.advance(4s);
  EXPECT_EQ(next_frame(),
            response_frame(R"({"requestId":"a","success":true,"data":"cmd:slow"})", kNow + 5000));
}

// Sleeps before failing, so that a failed command also has a measurable duration in the log.
asio::awaitable<HandlerResult> fail_after(time::Clock::duration d, std::string error) {
  co_await time::sleep_for(d);
  co_return std::unexpected(ModuleError::failed(std::move(error)));
}

// Every command's end is one info line: what, which request, how long, and how it ended, with the
// error's first line and no URL query; its start only at debug.
TEST_F(DispatcherTest, EachCommandEndIsLoggedOnce) {
  auto staging = add("staging", {"cmd:slow", "cmd:broken"}, [](std::string command, bj::value) {
    if (command == "cmd:slow") return give_after(1500ms, "done");
    // The error carries a query string on its first line and a token on its second; neither may
    // reach the log.
    return fail_after(250ms,
                      "download https://hub.example/m/w.bin?X-Amz-Signature=s3cret failed: 403\n"
                      "body: token=abc");
  });
  // "command started" is a debug line, so the connection target is lowered to debug while the
  // others stay at info.
  log::configure(*log::parse_filter("info,gpu_zorvane_worker::connection=debug"),
                 log::Format::kText, false);
  // Done in a destructor because a failed ASSERT returns from the test early, and the filter would
  // otherwise stay changed for the tests that follow.
  struct RestoreFilter {
    ~RestoreFilter() { log::configure(*log::parse_filter("info"), log::Format::kText, false); }
  } restore;
  test::LogCapture capture;
  // The payload holds a secret on purpose: the loop over the captured lines searches the fields
  // for that word.
  feed(R"({"type":"cmd:slow","requestId":"a","payload":{"hfToken":"hf_secret"},"timestamp":1})");
  feed(R"({"type":"cmd:broken","requestId":"b","payload":{},"timestamp":1})");
  feed(R"({"type":"cmd:nope","requestId":"c","payload":{},"timestamp":1})");
  (void)next_frame();  // cmd:nope
  // The unknown command has been answered by now without time passing. Both others must be asleep
  // before the clock moves, or their durations would come out shorter than 250 and 1500 ms.
  ASSERT_TRUE(run_until(io_, [&] { return staging->calls == 2; }));
  run_briefly(io_);
  clock_.advance(250ms);
  (void)next_frame();
  // 250 + 1250 = 1500 ms, the end of the slow command. The finish order is therefore nope, broken,
  // slow, and the indexes below rely on it.
  clock_.advance(1250ms);
  (void)next_frame();

  std::vector<test::LoggedLine> started, finished;
  for (const auto& line : capture.lines()) {
    if (line.message == "command started") started.push_back(line);
    if (line.message == "command finished") finished.push_back(line);
    for (const auto& [key, value] : line.fields) {
      // Matches the payload's hf_secret. The URL's s3cret is spelled differently and is covered by
      // the exact comparison of the error field below.
      EXPECT_EQ(value.find("secret"), std::string::npos) << key << "=" << value;
    }
  }
  // The command that no module lists is logged as started too, which makes three.
  ASSERT_EQ(started.size(), 3u);
  for (const auto& line : started) EXPECT_EQ(line.level, log::Level::kDebug);
  using Fields = std::map<std::string, std::string>;
  ASSERT_EQ(finished.size(), 3u);
  for (const auto& line : finished) EXPECT_EQ(line.level, log::Level::kInfo);
  // The whole field map is compared, so an added or absent field fails the test as well.
  EXPECT_EQ(finished[0].fields, (Fields{{"command", "cmd:nope"},
                                        {"request_id", "c"},
                                        {"duration_ms", "0"},
                                        {"ok", "false"},
                                        {"error", "not implemented: cmd:nope"}}));
  // The text after the question mark is replaced by an ellipsis up to the next space, so " failed:
  // 403" survives; the second line is dropped.
  EXPECT_EQ(finished[1].fields,
            (Fields{{"command", "cmd:broken"},
                    {"request_id", "b"},
                    {"duration_ms", "250"},
                    {"ok", "false"},
                    {"error", "download https://hub.example/m/w.bin?\u2026 failed: 403"}}));
  // A successful command has no error field at all, not an empty one.
  EXPECT_EQ(
      finished[2].fields,
      (Fields{
          {"command", "cmd:slow"}, {"request_id", "a"}, {"duration_ms", "1500"}, {"ok", "true"}}));
}

// The controller's strings are quoted cut: a command name and a request id of a megabyte each,
// and an error that repeats the name, make lines of a few hundred bytes a field.
TEST_F(DispatcherTest, HugeNamesAndIdsAreLoggedCut) {
  log::configure(*log::parse_filter("info,gpu_zorvane_worker::connection=debug"),
                 log::Format::kText, false);
  struct RestoreFilter {
    ~RestoreFilter() { log::configure(*log::parse_filter("info"), log::Format::kText, false); }
  } restore;
  test::LogCapture capture;
  // 64 << 10 is 65,536, so the name has 65,540 bytes with its prefix and the id below has 65,536.
  const std::string name = "cmd:" + std::string(64 << 10, 'n');
  const std::string id(64 << 10, 'i');
  const std::string answered = answer(R"({"type":")" + name + R"(","requestId":")" + id +
                                      R"(","payload":{},"timestamp":1})");
  // The cut applies to the log: the response carries the name and the id in full, which the
  // controller needs to match it to its request.
  EXPECT_EQ(answered,
            response_frame(R"({"requestId":")" + id +
                           R"(","success":false,"error":"not implemented: )" + name + R"("})"));
  std::size_t lines = 0;
  for (const auto& line : capture.lines()) {
    if (line.message != "command started" && line.message != "command finished") continue;
    ++lines;
    for (const auto& [key, value] : line.fields) {
      // The 3 leaves room for the ellipsis that marks a cut, which takes three bytes in UTF-8.
      EXPECT_LE(value.size(), log::kMaxTextBytes + 3) << line.message << " " << key;
    }
    EXPECT_TRUE(line.fields.at("request_id").starts_with("iii")) << line.message;
  }
  // Shows that the loop did check something: one start line and one end line.
  EXPECT_EQ(lines, 2u);
}

// When the queue stays full, a response waits a limited time, is then dropped with a warning, and
// the session is told to reconnect.
TEST_F(DispatcherTest, FullQueueDropsTheResponseAndReconnects) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  // The observer is process-wide and refers to this test's locals, so it has to be removed before
  // they go out of scope.
  log::set_observer([&](const log::Record& r) {
    if (r.level != log::Level::kWarn) return;  // the command's own end is logged at info
    std::lock_guard lock(mutex);
    // Takes the line's first field as text, here the type of the event that was dropped; a first
    // field of another type would throw.
    warnings.push_back(std::string(r.message) + " " +
                       std::get<std::string>(r.fields.at(0).value.v));
  });
  auto docker = add("docker", {"cmd:docker_stop"}, returns(bj::value(true)));
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) {
    // The test rests on a full queue, so a single event that is refused ends it here.
    ASSERT_EQ(try_send_worker_event(channel_.sender, WsMessage{.type = "worker:stats"}),
              async::SendResult::kQueued);
  }
  auto task = feed(R"({"type":"cmd:docker_stop","requestId":"r1","payload":{},"timestamp":1})");
  // The response is waiting for room before any time passes.
  ASSERT_TRUE(run_until(io_, [&] { return docker->calls == 1; }));
  // Lets the handler's result get as far as the blocked send; the call count alone does not show
  // that.
  run_briefly(io_);
  EXPECT_FALSE(task.finished());
  // Enough for the send to give up. Before this the task is unfinished, after it the task must
  // end.
  clock_.advance(2s);
  ASSERT_TRUE(run_until(io_, [&] { return task.finished(); }));
  // Removed before warnings is read, since that read does not take the mutex.
  log::set_observer(nullptr);
  EXPECT_EQ(warnings, std::vector<std::string>{"terminal worker event could not be queued "
                                               "\u2014 reconnecting worker:command_response"});
  // The wait starts after the signal was given and still completes, so the reconnect signal is
  // kept until somebody asks for it.
  auto [t, woken] = async::test_util::start(io_.get_executor(), ctx_->reconnect->notified());
  ASSERT_TRUE(run_until(io_, [&] { return woken->done; }));
  EXPECT_FALSE(woken->error);
  // Still exactly full: the response was not squeezed in, and no earlier event was pushed out for
  // it.
  EXPECT_EQ(channel_.sender->size(), kOutboundQueueCapacity);
}

// Raises the process-wide abort flag whichever command it was called for, so the status command
// below is answered with the flag set as well.
asio::awaitable<HandlerResult> accept_handover_abort(std::string, bj::value) {
  handover::set_replacement_abort_requested();
  co_return bj::object{{"ok", true}};
}

// A replacement that accepted an abort leaves the controller to the old generation: the session
// ends (its reconnect signal) once the answer has left the queue, never before; another command
// leaves the session alone.
TEST_F(DispatcherTest, AnAcceptedHandoverAbortEndsTheSessionOnceItsAnswerIsOut) {
  // The handover flags outlive a test, so they are cleared before use, between the two commands
  // and at the end.
  handover::reset_handover_flags_for_test();
  add("selfupdate", {"cmd:handover_abort", "cmd:handover_status"}, accept_handover_abort);
  // Waits for the reconnect signal from the start, so a signal given too early by either command
  // shows up in woken.
  auto [waiter, woken] = async::test_util::start(io_.get_executor(), ctx_->reconnect->notified());

  EXPECT_EQ(answer(R"({"type":"cmd:handover_status","requestId":"s","payload":{},"timestamp":1})"),
            response_frame(R"({"requestId":"s","success":true,"data":{"ok":true}})"));
  handover::reset_handover_flags_for_test();
  feed(R"({"type":"cmd:handover_abort","requestId":"a","payload":{},"timestamp":1})");
  // Waits for the answer to be queued without taking it, since leaving it there is the state under
  // test.
  ASSERT_TRUE(run_until(io_, [&] { return channel_.sender->size() == 1; }));
  clock_.advance(1s);
  run_briefly(io_);
  EXPECT_FALSE(woken->done) << "the session ended with the answer still queued";
  EXPECT_EQ(next_frame(), response_frame(R"({"requestId":"a","success":true,"data":{"ok":true}})"));
  // The end of the session may come a little after the queue empties, so the clock moves in 10 ms
  // steps, at most 20 of them: the signal has 200 ms to arrive.
  for (int i = 0; i < 20 && !woken->done; ++i) {
    clock_.advance(10ms);
    run_briefly(io_);
  }
  EXPECT_TRUE(woken->done);
  handover::reset_handover_flags_for_test();
}

TEST_F(DispatcherTest, AbortedCommandSendsNothing) {
  auto staging = add("staging", {"cmd:slow"}, after(1h, "late"));
  auto task = feed(R"({"type":"cmd:slow","requestId":"a","payload":{},"timestamp":1})");
  // The handler must have been called before the abort, or the test would cover a command that had
  // not begun.
  ASSERT_TRUE(run_until(io_, [&] { return staging->calls == 1; }));
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return task.finished(); }));
  // Goes past the handler's one-hour sleep, so a handler that had survived the abort would answer
  // now.
  clock_.advance(2h);
  run_briefly(io_);
  EXPECT_EQ(channel_.sender->size(), 0u);
}

// A module whose status check hangs (a stuck driver) holds up its own command only: with one
// runtime thread, another command is answered meanwhile.
TEST(DispatcherRuntimeTest, SlowStatusCheckDoesNotHoldTheRuntimeThread) {
  class StuckStatus : public FakeModule {
   public:
    using FakeModule::FakeModule;
    // Blocks the calling thread itself, not just a coroutine, the way a stuck driver call would.
    ModuleStatus status(const ModuleContext& ctx) override {
      release.wait();
      return FakeModule::status(ctx);
    }
    // Must be assigned before the first dispatch, because waiting on a shared_future without a
    // state is undefined.
    std::shared_future<void> release;
  };
  async::Runtime runtime(1);
  auto channel = make_outbound_queue();
  auto ctx = test::module_context("w1", channel.sender);
  std::promise<void> unstick;
  auto stuck = std::make_shared<StuckStatus>(
      "hwctl", std::vector<std::string_view>{"cmd:gpu_details"}, returns(bj::value("details")));
  stuck->release = unstick.get_future().share();
  auto modules = std::make_shared<ModuleList>();
  modules->push_back(stuck);
  modules->push_back(
      std::make_shared<FakeModule>("docker", std::vector<std::string_view>{"cmd:docker_inspect"},
                                   returns(bj::value("inspected"))));

  // The stuck command is spawned first. If its status check ran on the single runtime thread, the
  // second command could not start and the first block_on below would hang.
  async::spawn(runtime.executor(),
               dispatch_module_command(modules, ctx, "cmd:gpu_details", "a", nullptr, no_blocker));
  async::spawn(runtime.executor(), dispatch_module_command(modules, ctx, "cmd:docker_inspect", "b",
                                                           nullptr, no_blocker));
  // A lambda coroutine that captures by reference. It works because the lambda is a named local
  // and block_on finishes the coroutine before the local goes away.
  auto next = [&]() -> asio::awaitable<std::string> {
    auto m = co_await channel.receiver.receive();
    co_return json::to_compact(m->payload);
  };
  EXPECT_EQ(runtime.block_on(next()), R"({"requestId":"b","success":true,"data":"inspected"})");
  // Comes after b's answer was received, which proves the order. The released check then reports
  // the module as available and a is answered normally.
  unstick.set_value();
  EXPECT_EQ(runtime.block_on(next()), R"({"requestId":"a","success":true,"data":"details"})");
}

// An awaitable's body starts when it is awaited, so the id stored is that of the thread that runs
// the handler, not of the one that called it.
asio::awaitable<HandlerResult> answer_from_thread(std::shared_ptr<std::thread::id> ran_on) {
  *ran_on = std::this_thread::get_id();
  co_return bj::value("handled");
}

// Sets `gone` when its frame goes, however it ends.
asio::awaitable<HandlerResult> wait_until_dropped(std::shared_ptr<std::atomic<bool>> gone) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Mark() { gone->store(true); }
  } mark{gone};
  // No manual clock is installed in the test that uses this, so the hour is real and the handler
  // can end in time only by being dropped.
  co_await time::sleep_for(std::chrono::hours(1));
  co_return bj::value("late");
}

// The session's layout: dispatchers beside the frame loop on the link thread, module handlers on
// the runtime. The handler runs on the runtime, its answer is queued; aborting the command stops
// its handler before the abort's join returns, and nothing is answered.
TEST(DispatcherRuntimeTest, ModuleHandlerRunsOnTheModuleExecutorAndEndsWithItsCommand) {
  async::Runtime runtime(2);
  const auto link = async::link_executor(runtime.executor());
  auto channel = make_outbound_queue();
  auto ctx = test::module_context("w1", channel.sender);
  auto ran_on = std::make_shared<std::thread::id>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto modules = std::make_shared<ModuleList>();
  modules->push_back(std::make_shared<FakeModule>(
      "docker", std::vector<std::string_view>{"cmd:docker_inspect"},
      [ran_on](std::string, bj::value) { return answer_from_thread(ran_on); }));
  auto hwctl = std::make_shared<FakeModule>(
      "hwctl", std::vector<std::string_view>{"cmd:gpu_details"},
      [gone](std::string, bj::value) { return wait_until_dropped(gone); });
  modules->push_back(hwctl);
  auto link_thread = [&]() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  };
  // Running a small coroutine on the link executor is how the test learns that thread's id.
  const auto link_id = runtime.block_on(async::run_on(link, link_thread()));

  // The last argument names the executor for the handler, while the dispatcher itself is spawned
  // on the link.
  async::spawn(link, dispatch_module_command(modules, ctx, "cmd:docker_inspect", "a", nullptr,
                                             no_blocker, std::nullopt, runtime.executor()));
  auto next = [&]() -> asio::awaitable<std::string> {
    auto m = co_await channel.receiver.receive();
    co_return json::to_compact(m->payload);
  };
  EXPECT_EQ(runtime.block_on(next()), R"({"requestId":"a","success":true,"data":"handled"})");
  // A default id would mean that the handler did not store one.
  EXPECT_NE(*ran_on, std::thread::id());
  EXPECT_NE(*ran_on, link_id);

  auto waiting =
      async::spawn(link, dispatch_module_command(modules, ctx, "cmd:gpu_details", "b", nullptr,
                                                 no_blocker, std::nullopt, runtime.executor()));
  // Real threads are at work, so this polls in real time for at most 10 s. The loop also ends when
  // time runs out; the assertion after it tells the two apart.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       hwctl->calls.load() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(hwctl->calls.load(), 1);
  waiting.abort();
  // The flag is read right after the join, so the handler's frame must be gone by the time join
  // returns, not some time later.
  runtime.block_on(waiting.join());
  EXPECT_TRUE(gone->load());
  EXPECT_EQ(channel.sender->size(), 0u);
}

// Many commands at once on a multi-threaded runtime: each gets exactly one response.
TEST(DispatcherRuntimeTest, ConcurrentCommandsOnEightThreads) {
  async::Runtime runtime(8);
  auto channel = make_outbound_queue();
  auto ctx = test::module_context("w1", channel.sender);
  auto modules = std::make_shared<ModuleList>();
  modules->push_back(std::make_shared<FakeModule>(
      "docker", std::vector<std::string_view>{"cmd:docker_inspect"}, echo()));
  constexpr int kCommands = 1500;
  // Request id and payload hold the same number, so an answer that got another command's data can
  // be recognized.
  for (int i = 0; i < kCommands; ++i) {
    async::spawn(runtime.executor(),
                 dispatch_module_command(modules, ctx, "cmd:docker_inspect", std::to_string(i),
                                         bj::value(i), no_blocker));
  }
  std::set<std::string> ids;
  // A repeated id does not enlarge the set, so the loop ends once 1500 different ids have arrived;
  // a lost response would leave it waiting.
  auto drain = [&]() -> asio::awaitable<void> {
    while (ids.size() < kCommands) {
      auto m = co_await channel.receiver.receive();
      const auto& payload = m->payload.as_object();
      EXPECT_EQ(payload.at("success"), true);
      EXPECT_EQ(payload.at("data").at("payload").as_int64(),
                std::stoi(std::string(payload.at("requestId").as_string())));
      ids.insert(std::string(payload.at("requestId").as_string()));
    }
  };
  runtime.block_on(drain());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCommands));
  // A response beyond those drained would still be lying in the queue.
  EXPECT_EQ(channel.sender->size(), 0u);
}

}  // namespace
}  // namespace zorv
