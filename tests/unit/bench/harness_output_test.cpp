// The harness's output as the worker reads it (event lines, the standard-error tail), the job file
// and the outcome of a result event with its PCIe error counts.
#include "bench/harness_output.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "bench/harness_run.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace zorv::bench {
namespace {

namespace bj = boost::json;

// An empty `expected` stands for a line that gives no event; the table below relies on a progress
// event converting to the optional by itself.
struct HarnessLineCase {
  const char* name;
  std::string line;
  std::optional<HarnessEvent> expected;
};

TEST(HarnessLineTest, EventsAndSkippedLines) {
  const std::vector<HarnessLineCase> cases = {
      {"phase", R"( {"event":"phase","phase":"warmup"} )",
       HarnessProgressEvent{"warmup", std::nullopt}},
      {"point", R"({"event":"point","phase":"load","concurrency":16})",
       HarnessProgressEvent{"load", 16}},
      {"point with a negative concurrency", R"({"event":"point","phase":"load","concurrency":-1})",
       HarnessProgressEvent{"load", std::nullopt}},
      {"point with a fractional concurrency", R"({"event":"point","phase":"p","concurrency":1.5})",
       HarnessProgressEvent{"p", std::nullopt}},
      {"phase ignores a concurrency", R"({"event":"phase","phase":"x","concurrency":2})",
       HarnessProgressEvent{"x", std::nullopt}},
      {"blanks", "   \t ", std::nullopt},
      {"plain text", "loading model weights...", std::nullopt},
      {"phase that is a number", R"({"event":"phase","phase":3})", std::nullopt},
      {"no event", R"({"phase":"x"})", std::nullopt},
      {"event not text", R"({"event":1,"phase":"x"})", std::nullopt},
      {"unknown event", R"({"event":"log","phase":"x"})", std::nullopt},
      {"an array", R"([{"event":"phase","phase":"x"}])", std::nullopt},
      {"not UTF-8", "{\"event\":\"phase\",\"phase\":\"\xff\"}", std::nullopt},
      {"a repeated key: the last wins", R"({"event":"phase","phase":"a","phase":"b"})",
       HarnessProgressEvent{"b", std::nullopt}},
  };
  // Both entry points are held to the same written-out value, so a failure shows by its line which
  // of the two went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_harness_line(c.line), c.expected) << c.name;
    EXPECT_EQ(parse_harness_line_fully(c.line), c.expected) << c.name;
  }
  // A result event carries its JSON object along, so it is checked apart from the table. The
  // ASSERT has to come first: dereferencing an empty optional is undefined. `columns` is compared
  // as a parsed value, which makes spacing in the text irrelevant.
  auto result = parse_harness_line(R"({"event":"result","status":"ok","columns":{"a":1}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<HarnessResultEvent>(*result).result.at("columns"), bj::parse(R"({"a":1})"));
}

// Lines at the edges of what the scanner reads itself: each must end as the full JSON parse ends
// it, whether the scanner decides it or hands it on.
TEST(HarnessLineTest, TheScannerAgreesWithTheFullParse) {
  // The long numbers sit around the top of 64 bits: 18446744073709551615 is the largest unsigned
  // value and the line after it is one more. The line with a NUL byte is built with an explicit
  // length, because a std::string made from a plain literal would end at that byte.
  const std::vector<std::string> lines = {
      R"({"event":"point","phase":"flood","concurrency":1})",
      R"({ "event" : "point" , "phase" : "p" , "concurrency" : 0 })",
      "{\t\"event\":\"phase\",\r\"phase\":\"x\"}",
      R"({"event":"point","phase":"p","concurrency":9999999999999999999})",
      R"({"event":"point","phase":"p","concurrency":18446744073709551615})",
      R"({"event":"point","phase":"p","concurrency":18446744073709551616})",
      R"({"event":"point","phase":"p","concurrency":-0})",
      R"({"event":"point","phase":"p","concurrency":01})",
      R"({"event":"point","phase":"p","concurrency":1e2})",
      R"({"event":"point","phase":"p","concurrency":2.0})",
      R"({"event":"point","phase":"p","concurrency":"3"})",
      R"({"event":"point","phase":"p","concurrency":null})",
      R"({"event":"point","phase":"p","concurrency":true})",
      R"({"event":"point","phase":"p","concurrency":{"n":1}})",
      R"({"event":"point","phase":"p","concurrency":1,"concurrency":2})",
      R"({"event":"point","phase":"p","extra":[1,2],"more":{"a":"b"}})",
      R"({"event":"phase","phase":"tab	in"})",
      R"({"event":"phase","phase":"q"uote"})",
      R"({"event":"phase","phase":"x"})",
      R"({"event":"phase","phase":"x"})",
      "{\"event\":\"phase\",\"phase\":\"caf\xc3\xa9\"}",
      R"({"event":"phase","phase":"x"} trailing)",
      R"({"event":"phase","phase":"x"}})",
      R"({"event":"phase","phase":"x",})",
      R"({"event":"phase","phase":"x")",
      R"({"event":"phase" "phase":"x"})",
      R"({"event":"phase","phase":nul})",
      R"({"event":"phase","phase":"x","flag":falsey})",
      R"({"event":"result","status":"ok"})",
      R"({"event":"result"})",
      R"({"event":"other","phase":"x"})",
      R"({"event":null,"phase":"x"})",
      R"({})",
      R"({)",
      R"(  {"event":"phase","phase":""}  )",
      "\xc2\xa0{\"event\":\"phase\",\"phase\":\"nbsp\"}",
      "{\"event\":\"phase\",\"phase\":\"x\"}\v",
      std::string("{\"event\":\"phase\",\"phase\":\"x\"\0}", 29),
      R"(12)",
      R"("event")",
  };
  // This loop proves agreement only: two parsers wrong in the same way would pass. A new line
  // whose value matters also needs a check against a written value, as after the loop.
  for (const auto& line : lines) {
    EXPECT_EQ(parse_harness_line(line), parse_harness_line_fully(line)) << line;
  }
  // 9999999999999999999 is above the signed 64-bit maximum of 9223372036854775807 but fits an
  // unsigned one, so it must arrive exactly, neither dropped nor wrapped to a negative number.
  EXPECT_EQ(
      parse_harness_line(R"({"event":"point","phase":"p","concurrency":9999999999999999999})"),
      std::optional<HarnessEvent>(HarnessProgressEvent{"p", 9999999999999999999u}));
}

TEST(HarnessLineTest, SplitterJoinsChunksAndSkipsOverlongLines) {
  // With a cap of 8 the pushes go like this: "ab" waits, "c\nd" completes "abc" and leaves "d",
  // "e\n" completes "de", and the ten digits pass the cap. The "abc\n" that follows is still the
  // end of that overlong line and is dropped with it; "last" starts afresh.
  HarnessLineSplitter lines(8);
  std::vector<std::string> seen;
  // Copies each view into a string, so the comparison at the end does not depend on how long the
  // splitter keeps the bytes behind it.
  auto on_line = [&](std::string_view l) { seen.emplace_back(l); };
  lines.push("ab", on_line);
  lines.push("c\nd", on_line);
  lines.push("e\n0123456789", on_line);  // past the cap of 8: skipped whole
  lines.push("abc\nlast", on_line);
  // "last" has no line break, so no push can complete it; finish() hands over what is still
  // waiting.
  lines.finish(on_line);
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "de", "last"}));
}

TEST(HarnessStderrTailTest, KeepsTheNewestBytesOnACharacterBoundary) {
  HarnessStderrTail tail;
  // 100,000 bytes of lines with a two-byte character in each.
  std::string all;
  // A line is 10 bytes plus the digits of its number, so its length grows from 11 to 14 and the
  // loop makes a little over 7,000 lines.
  for (int i = 0; all.size() < 100000; ++i) all += "line \xc3\xa9 " + std::to_string(i) + "\r\n";
  // 777 does not line up with the lines, so the cuts wander through them: the one at byte 8547
  // falls between \r and \n, the one at 10101 between the two bytes of the character. substr
  // shortens the last chunk by itself.
  for (std::size_t at = 0; at < all.size(); at += 777)
    tail.push(std::string_view(all).substr(at, 777));
  const std::string text = tail.finish();
  EXPECT_LE(text.size(), HarnessStderrTail::kKeepMax);
  EXPECT_TRUE(text::is_valid_utf8(text));
  EXPECT_EQ(text.find('\r'), std::string::npos) << "one \\r before the line break goes";
  EXPECT_TRUE(text.ends_with("\n")) << text.substr(text.size() - 40);
  // In this input a \r stands only before a \n, so erasing all of them gives the text the tail
  // should hold. The check needs at least 4000 kept bytes: with fewer, the unsigned subtraction
  // wraps and substr throws.
  std::string expected_end = all;
  std::erase(expected_end, '\r');
  EXPECT_TRUE(expected_end.ends_with(text.substr(text.size() - 4000)));
}

TEST(HarnessStderrTailTest, BadBytesAndEndlessLinesDoNotStopIt) {
  HarnessStderrTail tail;
  tail.push("before \xff\xfe bytes\n");
  tail.push(std::string(3 << 20, 'x'));  // 3 MiB without a line break
  tail.push("\nafter\n");
  const std::string text = tail.finish();
  EXPECT_TRUE(text::is_valid_utf8(text));
  // The endless line may lose its beginning but not its end, and the line after it must still come
  // out on its own.
  EXPECT_TRUE(text.ends_with(std::string(100, 'x') + "\nafter\n"));
  EXPECT_LE(text.size(), HarnessStderrTail::kKeepMax);

  HarnessStderrTail lossy;
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape. The expected text is split for the same reason.
  lossy.push(
      "a\xff"
      "b\nno line break at the end");
  // The bad byte becomes one U+FFFD (ef bf bd), and finish() closes the last line with the break
  // it lacked.
  EXPECT_EQ(lossy.finish(),
            "a\xef\xbf\xbd"
            "b\nno line break at the end\n");
}

// Names only a few members, so the first comparison of the job file shows what is written for
// those a request leaves out.
RunBenchmarkPayload job_request() {
  auto parsed = json::parse(R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"chat"}],
    "recipeId":3,"engine":{"dockerImage":"img"},"model":{"hfRepo":"org/model"}})");
  return json::read<RunBenchmarkPayload>(*parsed).value();
}

TEST(BenchJobFileTest, MembersInOrderAndOptionalOnesLeftOut) {
  RunBenchmarkPayload request = job_request();
  PreparedBenchRun run{request.runs[0], std::nullopt};
  BenchEngineInfo engine{"c1", 8123, "10.0.0.5", BenchEngineRuntime::kDocker};
  BenchHostFacts facts;
  facts.cpu_physical_cores = 12;
  // Absent members differ: `objective` and `pruning` are written as null, `maxParallel` and
  // `gpuIds` get 4 and [0], while the clock, PCIe and corpus members are missing altogether. The
  // text is compared, not parsed objects, since Boost.JSON's object equality ignores the order of
  // members.
  EXPECT_EQ(
      json::to_compact(bench_job_object(request, run, engine, facts)),
      R"({"baseUrl":"http://10.0.0.5:8123","model":"org/model","profile":"chat",)"
      R"("objective":null,"pruning":null,"maxParallel":4,"gpuIds":[0],"cpuPhysicalCores":12})");

  // Fills in what was left out above and reuses the same run, engine and facts, so the 12 cores
  // set earlier must show up again, now between the clock and the PCIe members.
  request.objective = "latency";
  request.gpu_ids = std::vector<std::int64_t>{2, 3};
  request.max_parallel_requests = 16;
  run.run.pruning = bj::parse(R"({"rung":2})");
  run.corpus_dir = "/var/lib/c/0123456789abcdef";
  facts.locked_clock_mhz = 1410;
  facts.pcie_min_gen = 4;
  facts.pcie_min_width = 16;
  facts.pcie_bandwidth_gbps = 24.5;
  EXPECT_EQ(json::to_compact(bench_job_object(request, run, engine, facts)),
            R"({"baseUrl":"http://10.0.0.5:8123","model":"org/model","profile":"chat",)"
            R"("objective":"latency","pruning":{"rung":2},"maxParallel":16,"gpuIds":[2,3],)"
            R"("lockedClockMhz":1410,"cpuPhysicalCores":12,"pcieMinGen":4,"pcieMinWidth":16,)"
            R"("pcieBandwidthGbps":24.5,"corpusDir":"/var/lib/c/0123456789abcdef"})");
}

bj::object result_of(std::string_view text) { return bj::parse(text).as_object(); }

TEST(BenchResultOutcomeTest, StatusDecidesTheKind) {
  // Without counters on either side the metrics are left alone: here they are absent and come out
  // as null, and the reason is carried over.
  auto disq = bench_result_outcome(
      result_of(R"({"status":"disqualified","columns":{"a":1},"disqualified_reason":"slo"})"),
      std::nullopt, std::nullopt);
  EXPECT_EQ(disq, BenchOutcome(BenchDisqualified{bj::parse(R"({"a":1})"), nullptr, "slo"}));
  auto dom = bench_result_outcome(result_of(R"({"status":"dominated","metrics":[1]})"),
                                  std::nullopt, std::nullopt);
  EXPECT_EQ(dom, BenchOutcome(BenchDominated{nullptr, bj::parse("[1]")}));
  // "failed" is no failure of the run; a status that is not text reads as "ok".
  for (const char* text : {R"({"status":"failed","env_warnings":["w",7]})",
                           R"({"status":5,"env_warnings":["w",7]})"}) {
    // The 7 in `env_warnings` is not text and is dropped; only "w" reaches the outcome.
    auto ok = bench_result_outcome(result_of(text), std::nullopt, std::nullopt);
    EXPECT_EQ(ok, BenchOutcome(BenchSuccess{nullptr, nullptr, {"w"}})) << text;
  }
}

TEST(BenchResultOutcomeTest, NewPcieErrorsAreWarnedAboutAndCounted) {
  // The totals are correctable, nonfatal, fatal. Nonfatal rises from 2 to 5 and gives the 3 new
  // errors; fatal falls from 1 to 0 and takes nothing off; the 40 extra correctable ones are not
  // counted.
  const gpu::AerTotals before{10, 2, 1};
  const gpu::AerTotals after{50, 5, 0};
  auto outcome = bench_result_outcome(
      result_of(
          R"({"metrics":{"env_warnings":"replaced","env_quality":{"thermal":"ok"}},"env_warnings":["hot"]})"),
      before, after);
  const auto& success = std::get<BenchSuccess>(outcome);
  // The list starts from the event's own `env_warnings`, and "pcie_errors" is added behind it. The
  // same list overwrites the "replaced" inside the metrics.
  EXPECT_EQ(success.env_warnings, (std::vector<std::string>{"hot", "pcie_errors"}));
  EXPECT_EQ(success.metrics, bj::parse(R"({"env_warnings":["hot","pcie_errors"],
      "env_quality":{"thermal":"ok","pcie_errors":{"correctable":50,"nonfatal":5,"fatal":0},
      "pcie_new_errors":3}})"));

  // No new errors: no warning, but the count is written (0) and an env_quality made.
  auto quiet = bench_result_outcome(result_of(R"({"metrics":{}})"), gpu::AerTotals{1, 1, 1},
                                    gpu::AerTotals{9, 1, 1});
  // Only the correctable total moved, from 1 to 9, so the count stays 0 and the warning list is
  // written empty.
  EXPECT_EQ(std::get<BenchSuccess>(quiet).metrics,
            bj::parse(R"({"env_warnings":[],"env_quality":{"pcie_errors":
                {"correctable":9,"nonfatal":1,"fatal":1},"pcie_new_errors":0}})"));

  // Without a "before" nothing is compared; an env_quality that is no object stays as it is.
  auto no_before = bench_result_outcome(result_of(R"({"metrics":{"env_quality":3}})"), std::nullopt,
                                        gpu::AerTotals{1, std::nullopt, 2});
  EXPECT_EQ(std::get<BenchSuccess>(no_before).metrics,
            bj::parse(R"({"env_quality":3,"env_warnings":[]})"));
  auto counters_only = bench_result_outcome(result_of(R"({"metrics":{}})"), std::nullopt,
                                            gpu::AerTotals{std::nullopt, 4, std::nullopt});
  // A counter that was not read is left out, not written as 0, and with no earlier totals
  // `pcie_new_errors` is missing too.
  EXPECT_EQ(std::get<BenchSuccess>(counters_only).metrics,
            bj::parse(R"({"env_warnings":[],"env_quality":{"pcie_errors":{"nonfatal":4}}})"));
}

}  // namespace
}  // namespace zorv::bench
