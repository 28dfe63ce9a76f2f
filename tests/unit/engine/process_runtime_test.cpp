// The pure parts of the process runtime: the engine's environment, device lists, exit texts, the
// bounded output buffer, /proc stat fields and the state file's two forms.
#include "engine/process_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/json/json.h"
#include "engine/process_workloads.h"
#include "support/test_support.h"

namespace zorv {
namespace {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The vectors compare in order, so position counts as well as content. ZORV_DATA_PORT and
// LD_PRELOAD vanish from the worker's variables, the rest keep their order, and HF_HOME stays in
// its inherited place with the request's value "/mine". EXTRA, which the worker does not have,
// comes last.
TEST(ProcessEngineEnvironmentTest, FiltersInheritsAndOverrides) {
  const EnvPairs worker = {
      {"HF_TOKEN", "t"},         {"NCCL_DEBUG", "INFO"},  {"CUDA_HOME", "/c"},
      {"HOME", "/root"},         {"ZORV_DATA_PORT", "1"}, {"LD_PRELOAD", "x.so"},
      {"HF_HOME", "/inherited"}, {"PATH", "/bin"},        {"CUDA_VISIBLE_DEVICES", "7"}};
  ProcessSpawnRequest request;
  // The request is filtered too: ZORV_SECRET is absent from the result although the caller asked
  // for it. Of the two EXTRA entries the later one wins, and the name appears once.
  request.env = {{"ZORV_SECRET", "s"},
                 {"HF_HOME", "/mine"},
                 {"EXTRA", "1"},
                 {"EXTRA", "2"},
                 {"CUDA_VISIBLE_DEVICES", "5"}};
  // The device list outranks both other sources of CUDA_VISIBLE_DEVICES: the worker's "7" and the
  // request's "5" both give way to "0,3".
  request.devices = "0,3";
  EXPECT_EQ(engine_process_environment(worker, request), (EnvPairs{{"HF_TOKEN", "t"},
                                                                   {"NCCL_DEBUG", "INFO"},
                                                                   {"CUDA_HOME", "/c"},
                                                                   {"HOME", "/root"},
                                                                   {"HF_HOME", "/mine"},
                                                                   {"PATH", "/bin"},
                                                                   {"CUDA_VISIBLE_DEVICES", "0,3"},
                                                                   {"EXTRA", "2"}}));

  // No GPUs: the variable is still set, to the empty text, so no GPU is visible.
  EXPECT_EQ(engine_process_environment({}, ProcessSpawnRequest{}),
            (EnvPairs{{"CUDA_VISIBLE_DEVICES", ""}}));
}

TEST(ProcessEngineTextTest, DeviceListsExitTextsAndStatFields) {
  // The pieces are " 1", "x", "" and "2". Space around a number is dropped, and a piece that is
  // empty or no number is skipped without failing the list, which leaves 1 and 2.
  EXPECT_EQ(parse_device_list(" 1,x,,2"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(parse_device_list(""), (std::vector<std::uint32_t>{}));
  // 4294967296 is 2^32, one more than a 32-bit unsigned value holds. It and the negative number
  // are skipped, not wrapped to 0 or 4294967295, which would name devices nobody asked for.
  EXPECT_EQ(parse_device_list("4294967296,-1,3"), (std::vector<std::uint32_t>{3}));

  // The first flag of the exit decides how its number reads: true makes it an exit status, false a
  // signal. The last flag adds the core dump note.
  struct Case {
    ProcessExit exit;
    std::string text;
  };
  for (const auto& c :
       std::vector<Case>{{{true, 1, false}, "exit status: 1"},
                         {{true, 0, false}, "exit status: 0"},
                         {{false, SIGKILL, false}, "signal: 9 (SIGKILL)"},
                         {{false, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)"}}) {
    EXPECT_EQ(process_exit_text(c.exit), c.text);
  }

  // The command name may hold spaces and ")": fields count from the last ")".
  const std::string stat =
      "4242 (we ird) (x) S 1 4240 4240 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 0 0";
  // Counted from the last ")", "S" is the first value and the start time the twentieth, here
  // 987654. Counting from the first ")" would take "(x)" for the state and shift each later field
  // by one.
  EXPECT_EQ(stat_start_ticks(stat), std::optional<std::uint64_t>(987654));
  // The group is the third value after the name: S, 1, 4240. The session next to it is 4240 as
  // well, so this line alone could not tell the two apart; the stat_session check with 4100 does.
  EXPECT_EQ(stat_process_group(stat), std::optional<std::int64_t>(4240));
  // A line that ends before the wanted field gives no value, so a caller cannot mistake a cut-off
  // line for a start time of 0.
  EXPECT_EQ(stat_start_ticks("4242 (short) S 1"), std::nullopt);
  // Group and session differ for an engine: its group is its own, its session the worker's.
  EXPECT_EQ(stat_session("4242 (a) b) S 1 4240 4100 0 -1"), std::optional<std::int64_t>(4100));
  // This line reaches the group but stops just before the session, the fourth value after the
  // name.
  EXPECT_EQ(stat_session("4242 (short) S 1 4240"), std::nullopt);
}

TEST(ProcessLogBufferTest, KeepsTheNewestBytesAndRepairsUtf8) {
  ProcessLogBuffer buffer;
  // One byte short of full, so the two bytes of "bc" overflow by exactly one: a single old "a" is
  // dropped and the tail ends in "abc".
  buffer.append(std::string(ProcessLogBuffer::kCapacity - 1, 'a'));
  buffer.append("bc");
  std::string tail = process_log_tail(buffer);
  ASSERT_EQ(tail.size(), ProcessLogBuffer::kCapacity);
  EXPECT_EQ(tail.substr(tail.size() - 3), "abc");
  EXPECT_EQ(tail.front(), 'a');

  // One append larger than the whole buffer pushes out everything held before, and its own first
  // 10 bytes too.
  buffer.append(std::string(ProcessLogBuffer::kCapacity + 10, 'z'));
  EXPECT_EQ(process_log_tail(buffer), std::string(ProcessLogBuffer::kCapacity, 'z'));

  ProcessLogBuffer broken;
  // The byte 0xFF occurs in no valid UTF-8. It comes out as U+FFFD, which takes three bytes, so a
  // repaired tail can be longer than the raw bytes behind it.
  broken.append("ok \xff end");
  EXPECT_EQ(process_log_tail(broken), "ok \xEF\xBF\xBD end");
}

TEST(ProcessStateFileTest, ReadsBothFormsAndNamesWhatIsWrong) {
  const PersistedProcess full{"process-7", 7, "127.0.0.1", 8002, "vllm", "img", {0, 3}, 99};
  // The three records match the three array lengths below: seven members without start ticks,
  // eight with them, and nine with the session as well.
  PersistedProcess old = full;
  old.leader_start_ticks.reset();
  PersistedProcess with_session = full;
  with_session.session = 4100;
  // With a state set, the text must parse to exactly that; without one it must fail, and the
  // message must contain error_part.
  struct Case {
    std::string text;
    std::optional<PersistedProcessState> state;
    std::string error_part;
  };
  // The failing cases cover a missing field, a repeated one, a fraction where an integer belongs,
  // and port 70000, which is above the 65535 a u16 holds. The token may be null or left out; both
  // read as no value.
  const std::vector<Case> cases = {
      {R"({"supervisor_pid":1,"supervisor_instance_token":"1:2","workloads":[{"workload_id":"process-7","pgid":7,"host":"127.0.0.1","port":8002,"engine":"vllm","engine_image":"img","gpu_ids":[0,3],"leader_start_ticks":99}]})",
       PersistedProcessState{1, "1:2", {full}}, ""},
      // Array forms; a file of an earlier worker has seven members and no token.
      {R"([1,null,[["process-7",7,"127.0.0.1",8002,"vllm","img",[0,3]]]])",
       PersistedProcessState{1, std::nullopt, {old}}, ""},
      {R"([1,"1:2",[["process-7",7,"127.0.0.1",8002,"vllm","img",[0,3],99]]])",
       PersistedProcessState{1, "1:2", {full}}, ""},
      {R"([1,"1:2",[["process-7",7,"127.0.0.1",8002,"vllm","img",[0,3],99,4100]]])",
       PersistedProcessState{1, "1:2", {with_session}}, ""},
      {R"({"supervisor_pid":1,"workloads":[]})", PersistedProcessState{1, std::nullopt, {}}, ""},
      {R"({"supervisor_pid":1})", std::nullopt, "missing field `workloads`"},
      {R"({"supervisor_pid":1,"supervisor_pid":2,"workloads":[]})", std::nullopt,
       "duplicate field `supervisor_pid`"},
      {R"({"supervisor_pid":1,"workloads":[{"workload_id":"a","pgid":1.5}]})", std::nullopt,
       "invalid type: floating point `1.5`, expected i32"},
      {R"([1,null,[["a",1,"h",70000,"e","i",[]]]])", std::nullopt, "u16"},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::parse_as<PersistedProcessState>(c.text);
    if (c.state) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.state);
    } else {
      ASSERT_FALSE(read.has_value());
      // An empty error_part is found at position 0 of any text, so the "not json" case asks only
      // for a failure and leaves the wording open.
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
    }
  }
  // Written in member order, the start ticks and the session only when known.
  EXPECT_EQ(
      json::to_compact(json::to_value(PersistedProcessState{4242, "4242:1", {with_session}})),
      R"({"supervisor_pid":4242,"supervisor_instance_token":"4242:1","workloads":[{"workload_id":"process-7","pgid":7,"host":"127.0.0.1","port":8002,"engine":"vllm","engine_image":"img","gpu_ids":[0,3],"leader_start_ticks":99,"session":4100}]})");
  // Unknown start ticks and session leave their keys out altogether; they are not written as null.
  EXPECT_EQ(
      json::to_compact(json::to_value(PersistedProcessState{4242, "4242:1", {old}})),
      R"({"supervisor_pid":4242,"supervisor_instance_token":"4242:1","workloads":[{"workload_id":"process-7","pgid":7,"host":"127.0.0.1","port":8002,"engine":"vllm","engine_image":"img","gpu_ids":[0,3]}]})");
}

TEST(ProcessEngineImageGateTest, NeedsTheBakedImageExactly) {
  {
    // Each override sits in its own block so that it ends before the next one starts.
    test::ScopedEnv unset("ZORV_ENGINE_IMAGE_DIGEST", std::nullopt);
    EXPECT_EQ(check_process_engine_image("img").error(),
              "capability unavailable: ZORV_ENGINE_IMAGE_DIGEST is required for process runtime");
  }
  {
    test::ScopedEnv blank("ZORV_ENGINE_IMAGE_DIGEST", "  ");
    // Both sides are the same two spaces, yet the check fails: a blank setting counts as none, so
    // equality alone is not enough.
    EXPECT_FALSE(check_process_engine_image("  ").has_value());
  }
  test::ScopedEnv baked("ZORV_ENGINE_IMAGE_DIGEST", "engine@sha256:ab");
  EXPECT_TRUE(check_process_engine_image("engine@sha256:ab").has_value());
  // The trailing space is not trimmed away, so the two names differ, and the message repeats both
  // exactly as they were given.
  EXPECT_EQ(check_process_engine_image("engine@sha256:ab ").error(),
            "capability unavailable: engine mismatch: baked=engine@sha256:ab, "
            "requested=engine@sha256:ab ");
}

}  // namespace
}  // namespace zorv
