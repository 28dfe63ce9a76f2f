/*
 * Checks the logger in three ways: filter strings become yes-or-no answers per level and target,
 * single records become text or JSON lines, and the process logger writes to a real descriptor.
 * The pipe tests configure that logger with the write end of a pipe, collect the output on a
 * reader thread, then close the write end and join the reader before they look at the result. The
 * logger's settings are shared by the whole process, so the pipe fixture and the fork test both
 * finish by configuring descriptor -1.
 */
#include "common/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <limits>
#include <thread>

#include "support/test_support.h"

namespace zorv::log {
namespace {

using namespace std::string_literals;

constexpr std::string_view kConnection = "gpu_zorvane_worker::connection";

// A refused string carries an empty checks list, because there is no filter to ask about it.
struct FilterCase {
  std::string directives;
  bool valid;
  // Expectations for (level, target) -> enabled; only checked when valid.
  std::vector<std::tuple<Level, std::string, bool>> checks;
};

// A bare level is the default for targets that no directive names. With
// "warn,gpu_zorvane_worker::connection=trace", a trace record for connection::ws passes through
// the longer prefix, while an info record for health falls back to warn and is refused.
TEST(LogFilter, ParsesDirectivesAndLongestPrefixWins) {
  const std::vector<FilterCase> cases = {
      {"info", true, {{Level::kInfo, "x", true}, {Level::kDebug, "x", false}}},
      {"DEBUG", true, {{Level::kDebug, "x", true}, {Level::kTrace, "x", false}}},
      {"off", true, {{Level::kError, "x", false}}},
      {"Warning,a=warning", true, {{Level::kWarn, "x", true}, {Level::kInfo, "a", false}}},
      {"warn,gpu_zorvane_worker::connection=trace",
       true,
       {{Level::kTrace, "gpu_zorvane_worker::connection", true},
        {Level::kTrace, "gpu_zorvane_worker::connection::ws", true},
        {Level::kInfo, "gpu_zorvane_worker::health", false},
        {Level::kWarn, "gpu_zorvane_worker::health", true}}},
      // Longest prefix wins whatever the order of the directives.
      {"gpu_zorvane_worker::connection=error,gpu_zorvane_worker=debug",
       true,
       {{Level::kDebug, "gpu_zorvane_worker::modules::led", true},
        {Level::kWarn, "gpu_zorvane_worker::connection", false},
        {Level::kError, "gpu_zorvane_worker::connection", true}}},
      // Only named targets log when no bare level is given; a bare target enables everything.
      {"gpu_zorvane_worker::xid_journal",
       true,
       {{Level::kTrace, "gpu_zorvane_worker::xid_journal", true},
        {Level::kError, "gpu_zorvane_worker::connection", false}}},
      {"gpu_zorvane_worker=", true, {{Level::kTrace, "gpu_zorvane_worker", true}}},
      // The later directive for the same target replaces the earlier one.
      {"a=debug,a=error", true, {{Level::kWarn, "a", false}, {Level::kError, "a", true}}},
      {" info , a=trace ,", true, {{Level::kInfo, "b", true}, {Level::kTrace, "a", true}}},
      {"info,a[span]=trace", true, {{Level::kTrace, "a", false}}},
      {"", true, {{Level::kInfo, "x", true}, {Level::kDebug, "x", false}}},
      {"loud", true, {{Level::kTrace, "loud", true}, {Level::kError, "quiet", false}}},
      {"a=loud", false, {}},
      {"=info", false, {}},
      {"info,a=b=c", false, {}},
      {"a b=info", false, {}},
      {"a[span=info", false, {}},
      {"info,a=6", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    auto filter = parse_filter(c.directives);
    // A fatal check, since the loop below dereferences the optional: a valid case whose parse
    // failed must stop here.
    ASSERT_EQ(filter.has_value(), c.valid);
    for (const auto& [level, target, expected] : c.checks) {
      EXPECT_EQ(filter->enabled(level, target), expected) << level_name(level) << " " << target;
    }
  }
}

// An empty field list passed as {} is a temporary that lives until the end of the full expression,
// which covers the format_line() call the record is built for.
Record record(Level level, std::string_view target, std::string_view message,
              const Fields& fields) {
  return Record{level, target, message, fields};
}

// The number forms matter as much as the layout: 18446744073709551615 is the largest unsigned
// 64-bit value and must not turn negative or lose digits, and 1.0 keeps its ".0" so that it still
// reads as a floating value.
TEST(LogLine, TextLayout) {
  Fields fields{{"version", "1.2.3"}, {"dirty", false},
                {"count", 3},         {"big", 18446744073709551615ull},
                {"ratio", 2.5},       {"whole", 1.0}};
  auto line = format_line(Format::kText, false,
                          record(Level::kInfo, "gpu_zorvane_worker", "worker starting", fields));
  // Only the timestamp is left open, as digits with a six-digit fraction. FullMatch binds both
  // ends, so nothing may come before it or after the newline.
  const re2::RE2 layout(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO gpu_zorvane_worker: worker starting )"
      R"(version="1\.2\.3" dirty=false count=3 big=18446744073709551615 ratio=2\.5 whole=1\.0\n)");
  EXPECT_TRUE(re2::RE2::FullMatch(line, layout)) << line;

  // Level names are right-aligned to five characters: two spaces follow the Z before WARN, one
  // before ERROR.
  auto warn = format_line(Format::kText, false, record(Level::kWarn, "t", "m", {}));
  EXPECT_NE(warn.find("Z  WARN t: m\n"), std::string::npos) << warn;
  auto error = format_line(Format::kText, false, record(Level::kError, "t", "m", {}));
  EXPECT_NE(error.find("Z ERROR t: m\n"), std::string::npos) << error;
}

// The same raw text goes in as message and as field value because the two differ in quoting:
// inside quotes the double quote and the backslash are escaped as well, in the message both stay
// as they are.
TEST(LogLine, TextEscapesControlCharactersAndQuotes) {
  struct Case {
    std::string raw;
    std::string in_message;  // unquoted
    std::string in_value;    // inside quotes
  };
  // The s suffix on the NUL case keeps the bytes after the NUL, which a plain literal would lose
  // on conversion to std::string. U+009B is escaped as one character although it takes two bytes,
  // é passes unchanged, and the lone 0xff becomes U+FFFD.
  const std::vector<Case> cases = {
      {"a\nb", R"(a\nb)", R"("a\nb")"},
      {"tab\there\r", R"(tab\there\r)", R"("tab\there\r")"},
      {"\x1b[31mred", R"(\u{1b}[31mred)", R"("\u{1b}[31mred")"},
      {"say \"hi\" \\o/", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"nul\0x"s, R"(nul\0x)", R"("nul\0x")"},
      {"del\x7f", R"(del\u{7f})", R"("del\u{7f}")"},
      {"csi\xc2\x9b"
       "31m",
       R"(csi\u{9b}31m)", R"("csi\u{9b}31m")"},
      {"bad\xff utf8", "bad\xef\xbf\xbd utf8", "\"bad\xef\xbf\xbd utf8\""},
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_message);
    Fields fields{{"v", c.raw}};
    auto line = format_line(Format::kText, false, record(Level::kInfo, "t", c.raw, fields));
    EXPECT_NE(line.find("t: " + c.in_message + " v=" + c.in_value + "\n"), std::string::npos)
        << line;
    // The first newline must also be the last byte; one copied raw from the input would be found
    // earlier.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(LogLine, ColourOnlyWhenAsked) {
  Fields fields{{"k", "v"}};
  auto plain = format_line(Format::kText, false, record(Level::kInfo, "t", "m", fields));
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The colour codes enclose the padded level, leading space included, and the reset follows at
  // once so that the rest of the line is not tinted by it.
  auto coloured = format_line(Format::kText, true, record(Level::kInfo, "t", "m", fields));
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
}

// The line is checked first as raw bytes and then through a JSON parser. Colour is asked for here,
// so the byte check also shows that JSON output ignores the request: an escape sequence would
// bring in 0x1b.
TEST(LogLine, JsonLayoutAndEscapes) {
  std::string nasty = "line\nbreak \"quoted\" \\ \x1b[0m \x01 \xc2\x9b \xff";
  Fields fields{{"version", "1.2"}, {"dirty", true},
                {"n", -4},          {"ratio", 0.5},
                {"whole", 2.0},     {"nan", std::numeric_limits<double>::quiet_NaN()},
                {"nasty", nasty}};
  auto line = format_line(Format::kJson, true,
                          record(Level::kWarn, "gpu_zorvane_worker::connection", nasty, fields));
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The cast is needed where char is signed: 0xef, the first byte of U+FFFD, would be negative
  // there and fail the comparison.
  for (char c : line.substr(0, line.size() - 1)) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
  // JSON allows U+009B unescaped, so the parser below would not object to it; only this search of
  // the raw bytes shows that it was escaped.
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(line.find(R"("whole":2.0)"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with(R"({"timestamp":")")) << line;

  auto value = boost::json::parse(line);
  const auto& obj = value.as_object();
  // Boost's object iterates in insertion order, so this compares the order in which the keys were
  // written, not just their presence.
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(obj.at("level"), "WARN");
  EXPECT_EQ(obj.at("target"), "gpu_zorvane_worker::connection");
  const auto& f = obj.at("fields").as_object();
  std::vector<std::string> field_keys;
  for (const auto& kv : f) field_keys.emplace_back(kv.key());
  // The message comes first among the fields, ahead of those the caller passed, which keep their
  // own order.
  EXPECT_EQ(field_keys, (std::vector<std::string>{"message", "version", "dirty", "n", "ratio",
                                                  "whole", "nan", "nasty"}));
  // Differs from the input only at the end, where the invalid 0xff comes back as U+FFFD. The
  // escaped control characters parse back to themselves.
  std::string expected_text = "line\nbreak \"quoted\" \\ \x1b[0m \x01 \xc2\x9b \xef\xbf\xbd";
  EXPECT_EQ(f.at("message"), expected_text.c_str());
  EXPECT_EQ(f.at("nasty"), expected_text.c_str());
  EXPECT_EQ(f.at("dirty"), true);
  EXPECT_EQ(f.at("n"), -4);
  EXPECT_EQ(f.at("ratio"), 0.5);
  // JSON has no NaN, so the field keeps its key and takes null as its value.
  EXPECT_TRUE(f.at("nan").is_null());
}

// Points the process logger at a pipe for the test and silences it afterwards.
class PipeLogger : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown(), which copes with descriptors
  // still at -1.
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    // Comes before the closes, so that the logger is not left configured with a number the system
    // may hand out again.
    configure(Filter{}, Format::kText, false, -1);
    set_observer(nullptr);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Reads everything written until the write end is closed.
  std::thread start_reader(std::string& out) {
    // Reading on its own thread keeps a full pipe from holding up the writer. The thread appends
    // to out without a lock, so the caller must keep the string alive and look at it only after
    // join().
    return std::thread([this, &out] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
  }
  void close_writer() {
    // Must come before the close: tests that call this without flush() count on the lines already
    // logged having reached the old descriptor when configure() returns. Closing the write end
    // then gives the reader its end of file, without which join() would wait forever.
    configure(Filter{}, Format::kText, false, -1);
    ::close(fds_[1]);
    // Keeps TearDown() from closing the same number twice.
    fds_[1] = -1;
  }
  // Index 0 is the read end, 1 the write end; -1 marks an end that is not open.
  int fds_[2] = {-1, -1};
};

TEST_F(PipeLogger, EveryLineFromManyThreadsArrivesWhole) {
  configure(Filter{}, Format::kJson, false, fds_[1]);
  std::string out;
  auto reader = start_reader(out);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Lines near PIPE_BUF, each text within the cut.
  std::string payload(500, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The payload is shared by reference, which
    // is fine as it is only read and outlives the joins below.
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        // Left unescaped, the newline in the message would split the record into two pieces that
        // do not parse.
        info("gpu_zorvane_worker::test", "line\nwith break",
             {{"thread", t}, {"i", i}, {"p", payload}, {"q", payload}, {"r", payload}});
      }
    });
  }
  // The order counts: the writers finish, the write end closes, the reader sees the end and stops,
  // and only then is out read here.
  for (auto& th : threads) th.join();
  close_writer();
  reader.join();

  // Holds the next i expected from each thread, so a lost, repeated or swapped line shows up as a
  // mismatch.
  std::vector<int> seen(kThreads, 0);
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    // Output that ends without a newline means a cut line. Going on would also wrap npos + 1 to 0
    // and read the output again from the start.
    ASSERT_NE(end, std::string::npos);
    auto line = out.substr(pos, end - pos);
    pos = end + 1;
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << "torn line: " << line.substr(0, 200);
    const auto& f = value.at("fields");
    EXPECT_EQ(f.at("message"), "line\nwith break");
    for (const char* key : {"p", "q", "r"}) EXPECT_EQ(f.at(key), payload.c_str());
    auto t = f.at("thread").to_number<int>();
    EXPECT_EQ(f.at("i").to_number<int>(), seen[t]++);  // each thread's lines in order
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(PipeLogger, FilterAppliesToOutputAndObserver) {
  configure(*parse_filter("warn,gpu_zorvane_worker::connection=debug"), Format::kText, false,
            fds_[1]);
  std::vector<std::string> observed;
  set_observer([&](const Record& r) { observed.emplace_back(r.message); });
  std::string out;
  auto reader = start_reader(out);
  info("gpu_zorvane_worker::health", "hidden");
  warn("gpu_zorvane_worker::health", "shown warn");
  debug("gpu_zorvane_worker::connection", "shown debug");
  trace("gpu_zorvane_worker::connection", "hidden trace");
  EXPECT_FALSE(enabled(Level::kTrace, kConnection));
  EXPECT_TRUE(enabled(Level::kDebug, kConnection));
  close_writer();
  reader.join();
  EXPECT_EQ(observed, (std::vector<std::string>{"shown warn", "shown debug"}));
  // Both suppressed messages contain this word, so one search covers them.
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_NE(out.find("gpu_zorvane_worker::health: shown warn\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG gpu_zorvane_worker::connection: shown debug\n"), std::string::npos);
}

// Whoever sent a text, a line quotes it cut: a megabyte of request id or of a message built
// around one makes a line of a few hundred bytes. The worker's own long text stays whole where the
// call says so.
TEST_F(PipeLogger, LongTextsAreCut) {
  configure(Filter{}, Format::kText, false, fds_[1]);
  std::string out;
  auto reader = start_reader(out);
  const std::string huge = "\xc3\xa9" + std::string(1 << 20, 'r');
  const std::string stack(3000, 's');
  // The long text is passed both as a string and as a view, so that each kind of field value is
  // seen to be cut.
  info("t", huge,
       {{"request_id", huge}, {"command", std::string_view(huge)}, {"stack", Whole{stack}}});
  close_writer();
  reader.join();
  // "é" then 510 bytes: the cut keeps whole characters.
  const std::string shown = "\xc3\xa9" + std::string(kMaxTextBytes - 2, 'r') + "\u2026";
  EXPECT_NE(out.find("t: " + shown + " request_id=\"" + shown + "\" command=\"" + shown +
                     "\" stack=\"" + stack + "\"\n"),
            std::string::npos)
      << out.substr(0, 200);
  // Three cut texts of 515 bytes and the 3000 bytes of stack make 4545, which leaves room for the
  // timestamp and the names.
  EXPECT_LT(out.size(), 5000u);
}

// A reader that reads nothing for a while costs lines, never the caller's time: every call returns
// at once, what does not fit in the queue is dropped, and once the reader is back the lines that
// were kept arrive in order, followed by the count of those that were not.
TEST_F(PipeLogger, AStalledReaderCostsLinesNotTheCaller) {
  // One page of pipe, and a write that would fail rather than wait: a logger that wrote from the
  // caller's thread would lose lines without a word.
  ASSERT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  configure(Filter{}, Format::kJson, false, fds_[1]);
  // More lines than the queue holds, with a margin for those that leave it for the pipe while the
  // loop still runs.
  const std::uint64_t logged = kMaxQueuedLines + 5000;
  for (std::uint64_t i = 0; i < logged; ++i) info("gpu_zorvane_worker::test", "line", {{"i", i}});
  std::string out;
  // Started only after the last call has returned, so nothing drains the pipe during the loop.
  auto reader = start_reader(out);
  EXPECT_TRUE(flush());
  close_writer();
  reader.join();

  std::uint64_t written = 0;
  // Stays empty until the count line is met; from then on any further line fails the test.
  std::optional<std::uint64_t> dropped;
  std::int64_t last = -1;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const auto line = boost::json::parse(out.substr(pos, end - pos));
    pos = end + 1;
    ASSERT_FALSE(dropped.has_value()) << "a line after the count";
    const auto& f = line.at("fields");
    if (f.at("message") == "line") {
      const auto i = f.at("i").to_number<std::int64_t>();
      // Greater, not equal to last + 1: dropped lines leave gaps, and only the order is promised.
      EXPECT_GT(i, last);
      last = i;
      ++written;
    } else {
      EXPECT_EQ(f.at("message"), "log lines dropped: standard error was not read in time");
      EXPECT_EQ(line.at("level"), "WARN");
      dropped = f.at("dropped").to_number<std::uint64_t>();
    }
  }
  ASSERT_TRUE(dropped.has_value());
  EXPECT_GT(*dropped, 0u);
  // Each logged line is either written or counted as dropped, so none vanishes unreported and none
  // is counted twice.
  EXPECT_EQ(written + *dropped, logged);
}

TEST_F(PipeLogger, ClosedOutputNeverFailsTheCaller) {
  configure(Filter{}, Format::kText, false, fds_[1]);
  ::close(fds_[0]);
  fds_[0] = -1;
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
  // While it is ignored, such a write fails with EPIPE instead.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_NO_THROW(error("t", "nobody reads this"));
  ::signal(SIGPIPE, old);
}

// A child made by fork() has none of its parent's threads: it writes its own lines, and none of
// the lines its parent had queued.
TEST(LogForkDeathTest, AForkedChildWritesItsOwnLines) {
  // The fast style forks without starting the program again, so the child inherits the logger as
  // the parent left it, which is the situation under test.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Descriptor 2, because EXPECT_EXIT matches its pattern against what the child writes to
  // standard error.
  configure(Filter{}, Format::kText, false, 2);
  info("gpu_zorvane_worker::test", "the parent's writer runs");
  // The exit code carries the result of flush() out of the child: 3 for true, 4 for false. _Exit()
  // runs no exit handlers or static destructors, so the line cannot owe its arrival to clean-up at
  // exit.
  EXPECT_EXIT(
      {
        info("gpu_zorvane_worker::test", "a line of the child");
        std::_Exit(flush() ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "a line of the child");
  configure(Filter{}, Format::kText, false, -1);
}

}  // namespace
}  // namespace zorv::log
