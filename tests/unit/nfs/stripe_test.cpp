/*
 * Exercises read_striped, nfs_read_striped and the StripeRamp that decides how many connections a
 * read uses. The read tests mostly run against an in-memory origin: sources from
 * fake_stripe_opener share one FakeStripeOrigin, where a test sets its faults before building the
 * opener and afterwards finds the recorded calls. The partial file is then compared with bytes
 * computed from their offsets. Timeouts and rates run on a ManualClock, so a test drives the io
 * context to the state it needs, lets ready handlers settle, and then advances time. The last test
 * talks to a fake RPC server instead.
 */
#include "nfs/stripe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "support/log_capture.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache::nfs {
namespace {

namespace asio = boost::asio;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

constexpr std::uint64_t kStripeMiB = 1'048'576;

// Origin bytes: position-dependent, so a unit written at the wrong offset shows.
std::uint8_t stripe_origin_byte(std::uint64_t offset) {
  // 251 shares no factor with the power-of-two unit sizes, so the pattern does not line up with
  // them: offset 4'096 gives 4'096 % 251 = 80, offset 0 gives 0. The second term changes every 64
  // KiB, so offset 65'536 gives 25 ^ 7 = 30.
  return static_cast<std::uint8_t>((offset % 251) ^ ((offset >> 16) * 7));
}
// Half-open range [from, to); equal bounds give an empty string, which the empty-range cases rely
// on.
std::string stripe_origin_bytes(std::uint64_t from, std::uint64_t to) {
  std::string out;
  out.reserve(to - from);
  for (std::uint64_t o = from; o < to; ++o) out.push_back(static_cast<char>(stripe_origin_byte(o)));
  return out;
}

// A file that cannot be opened reads as an empty string, so a caller can poll a file that does not
// exist yet, but cannot tell a missing file from an empty one.
std::string read_stripe_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The origin behind every reader's connection, with the faults a test asks for.
struct FakeStripeOrigin {
  std::function<std::chrono::milliseconds(std::uint64_t offset)> delay;  // per READ
  // Read once, by fake_stripe_opener; setting it after the opener is built has no effect.
  std::size_t concurrency = 0;                  // reads served at once; 0: any number
  std::optional<std::uint64_t> refuse_open_of;  // reader number whose open fails
  std::optional<std::uint64_t> fail_at;         // offset whose READ fails
  std::optional<std::uint64_t> hang_at;         // offset whose READ never answers

  // Guards the counters and vectors below while a read is running. The tests look at the vectors
  // directly only once the read is done.
  std::mutex mutex;
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
  // Filled when a READ starts, so failed and hanging READs are in it too; `completed` gets an
  // entry only for a READ that returns bytes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (offset, length) as started
  std::vector<std::uint64_t> completed;                        // offsets in answer order
  std::shared_ptr<async::Semaphore> served;

  std::uint64_t highest_offset() {
    std::lock_guard lock(mutex);
    std::uint64_t h = 0;
    for (auto& r : reads) h = std::max(h, r.first);
    return h;
  }
  std::size_t read_count() {
    std::lock_guard lock(mutex);
    return reads.size();
  }
};

// One connection of the fake origin. It holds no state of its own beyond the shared origin, so
// limits and counters apply across all readers of a test.
class FakeStripeSource : public StripeSource {
 public:
  explicit FakeStripeSource(std::shared_ptr<FakeStripeOrigin> origin)
      : origin_(std::move(origin)) {}

  // Takes the faults in a fixed order: record, hang, fail, wait for a serving permit, delay,
  // answer. A READ that hangs or fails therefore never occupies a permit.
  asio::awaitable<std::expected<std::string, std::string>> read(std::uint64_t offset,
                                                                std::uint64_t length) override {
    {
      // The lock ends with this block, before the first co_await. Held across a suspension, it
      // would block the next coroutine that runs on the same thread and wants the mutex.
      std::lock_guard lock(origin_->mutex);
      origin_->reads.emplace_back(offset, length);
    }
    // An unset optional compares unequal to every offset, so without a fault this branch is never
    // taken. The 24 hours lie far beyond what the hanging test advances its clock by.
    if (origin_->hang_at == offset) {
      auto forever = time::sleep_for(std::chrono::hours(24));
      co_await std::move(forever);
    }
    if (origin_->fail_at == offset) co_return std::unexpected("nfs origin read: NFS3ERR_IO");
    // Declared outside the `if` so that the permit is still held during the delay below. That
    // makes the delay count against the concurrency limit: with 2 permits, a third READ starts its
    // delay only after one of the others is through.
    std::optional<async::Semaphore::Permit> serving;
    if (origin_->served) {
      auto acquiring = origin_->served->acquire();
      serving = co_await std::move(acquiring);
    }
    if (origin_->delay) {
      auto pause = time::sleep_for(origin_->delay(offset));
      co_await std::move(pause);
    }
    std::string bytes = stripe_origin_bytes(offset, offset + length);
    std::lock_guard lock(origin_->mutex);
    origin_->completed.push_back(offset);
    co_return bytes;
  }

  asio::awaitable<void> close() override {
    std::lock_guard lock(origin_->mutex);
    ++origin_->closes;
    co_return;
  }

 private:
  std::shared_ptr<FakeStripeOrigin> origin_;
};

// Makes the opener that read_striped calls once for each connection. The semaphore is created here
// rather than per source, so that the readers compete for the same permits.
StripeSourceOpener fake_stripe_opener(std::shared_ptr<FakeStripeOrigin> origin) {
  if (origin->concurrency > 0) origin->served = async::Semaphore::create(origin->concurrency);
  // The captured origin lives in the closure, not in the coroutine frame, so the opener has to
  // outlive the awaitable it returns.
  return [origin]() -> asio::awaitable<std::expected<std::unique_ptr<StripeSource>, std::string>> {
    std::uint64_t number;
    {
      std::lock_guard lock(origin->mutex);
      // Readers are numbered from 0 in the order they open, and a refused open uses up a number as
      // well: refuse_open_of = 0 hits the very first connection.
      number = origin->opens++;
    }
    if (origin->refuse_open_of == number) {
      co_return std::unexpected("nfs origin: mount nfs://h/e failed: connection refused");
    }
    co_return std::make_unique<FakeStripeSource>(origin);
  };
}

struct StripeProgressLog {
  std::mutex mutex;
  std::vector<std::uint64_t> adds;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return adds.size();
  }
  // The returned callback keeps a pointer to this log, so the log must outlive the read that
  // reports to it.
  StripeProgress sink() {
    return [this](std::uint64_t bytes) {
      std::lock_guard lock(mutex);
      adds.push_back(bytes);
    };
  }
};

TEST(StripeReadTest, CopiesRangesAroundUnitBoundariesInOrder) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t units;
  };
  // Units are the range length divided by 1 MiB, rounded up, and counted from start rather than
  // from offset 0. For the range from 12'345, that is two full units and a last one of 1'048'576 -
  // 7 = 1'048'569 bytes.
  const Case cases[] = {
      {"empty range", 0, 0, 0},
      {"exactly two units", 0, 2 * kStripeMiB, 2},
      {"two units and a byte", 0, 2 * kStripeMiB + 1, 3},
      {"one byte short of a unit", 0, kStripeMiB - 1, 1},
      {"continues after start", 12'345, 12'345 + 3 * kStripeMiB - 7, 3},
      {"empty range after start", 4'096, 4'096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestIo io;
    test::TempDir dir;
    // Start 0 replaces a longer leftover file; start > 0 keeps the bytes before start.
    const std::string before = stripe_origin_bytes(0, c.start);
    // The 5 MiB leftover is longer than any range here that starts at 0, so a file that was
    // overwritten but not truncated would show a tail of 'x'. That includes the empty range, which
    // must leave an empty file.
    const auto partial =
        dir.write("part", c.start == 0 ? std::string(5 * kStripeMiB, 'x') : before);
    auto origin = std::make_shared<FakeStripeOrigin>();
    StripeProgressLog progress;
    // No unit size is passed, so this test also pins the default of 1 MiB that the expected
    // offsets and lengths are computed from.
    auto [task, out] =
        start(io.get_executor(),
              read_striped(fake_stripe_opener(origin),
                           StripeRequest{partial, c.start, c.end, progress.sink(), nullptr}));
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    // Two layers: the outer optional says whether the task produced a result at all, the inner
    // expected whether the read succeeded.
    ASSERT_TRUE(out->value) << "no result";
    ASSERT_TRUE(out->value->has_value()) << out->value->error();
    EXPECT_TRUE(read_stripe_file(partial) == stripe_origin_bytes(0, c.end))
        << "file differs from the origin";
    // With a single reader the READs start in file order, so index i can be checked against unit
    // i.
    ASSERT_EQ(origin->reads.size(), c.units);
    for (std::uint64_t i = 0; i < c.units; ++i) {
      EXPECT_EQ(origin->reads[i].first, c.start + i * kStripeMiB);
      EXPECT_EQ(origin->reads[i].second, std::min(kStripeMiB, c.end - (c.start + i * kStripeMiB)));
    }
    std::uint64_t reported = 0;
    for (auto b : progress.adds) reported += b;
    EXPECT_EQ(reported, c.end - c.start);
    // Progress is reported once per unit, and not at all for an empty range.
    EXPECT_EQ(progress.adds.size(), c.units);
    EXPECT_EQ(origin->opens, 1u);  // small ranges never grow beyond one reader
  }
}

TEST(StripeReadTest, FailuresEndTheReadWithTheirTextAndKeepWhatWasWritten) {
  constexpr std::uint64_t kUnit = 4'096;
  struct Case {
    const char* name;
    std::function<void(FakeStripeOrigin&)> fault;
    bool missing_dir;
    std::string text;
    std::uint64_t kept;  // bytes the partial file holds afterwards
  };
  // The kept bytes are the units before the failure: with the READ at 3 * 4'096 failing, units 0
  // to 2 stay in the file, 12'288 bytes.
  const Case cases[] = {
      {"reader cannot connect", [](FakeStripeOrigin& o) { o.refuse_open_of = 0; }, false,
       "nfs origin: mount nfs://h/e failed: connection refused", 0},
      {"READ of the fourth unit fails", [](FakeStripeOrigin& o) { o.fail_at = 3 * kUnit; }, false,
       "nfs origin read: NFS3ERR_IO", 3 * kUnit},
      {"partial file cannot be opened", [](FakeStripeOrigin&) {}, true,
       "open partial file: No such file or directory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestIo io;
    test::TempDir dir;
    // "gone" is never created, so opening the partial file fails with ENOENT. The check at the end
    // of the loop makes sure the read did not create the directory on its own.
    const auto partial = c.missing_dir ? dir / "gone" / "part" : dir / "part";
    auto origin = std::make_shared<FakeStripeOrigin>();
    c.fault(*origin);
    // The empty progress callback and the null limiter are both valid: a read need not report or
    // be paced.
    auto [task, out] = start(
        io.get_executor(), read_striped(fake_stripe_opener(origin),
                                        StripeRequest{partial, 0, 10 * kUnit, {}, nullptr}, kUnit));
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    ASSERT_TRUE(out->value);
    ASSERT_FALSE(out->value->has_value());
    EXPECT_EQ(out->value->error(), c.text);
    if (!c.missing_dir) {
      EXPECT_TRUE(read_stripe_file(partial) == stripe_origin_bytes(0, c.kept));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  }
}

TEST(StripeReadTest, SilentReadersEndTheReadAfterSixtySecondsWithoutAMessage) {
  test::TestIo io;
  test::TempDir dir;
  time::ManualClock clock;
  auto origin = std::make_shared<FakeStripeOrigin>();
  // Offset 8'192 is the third unit, so two units are written before the origin falls silent.
  origin->hang_at = 2 * 4'096;
  StripeProgressLog progress;
  auto [task, out] = start(
      io.get_executor(),
      read_striped(fake_stripe_opener(origin),
                   StripeRequest{dir / "part", 0, 8 * 4'096, progress.sink(), nullptr}, 4'096));
  // Once the second unit is written the collector waits for the next message.
  ASSERT_TRUE(run_until(io, [&] { return origin->read_count() == 3 && progress.count() == 2; }));
  // Lets the collector reach its wait while the clock still stands at its old value. If the wait
  // began after the advance, its 60 seconds would be counted from the later time and the checks
  // below would be off.
  run_briefly(io);
  clock.advance(std::chrono::seconds(59));
  run_briefly(io);
  EXPECT_FALSE(out->done);  // 59 s of silence are not a stall yet
  // 59 + 2 = 61 seconds in total, so the two checks place the timeout between 59 and 61 seconds.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  ASSERT_TRUE(out->value);
  ASSERT_FALSE(out->value->has_value());
  EXPECT_EQ(out->value->error(), "nfs origin: striped readers stalled");
  EXPECT_TRUE(read_stripe_file(dir / "part") == stripe_origin_bytes(0, 2 * 4'096));
}

// A limiter that lets one unit through per second holds the collector back; the reader runs ahead
// only as far as the read permits allow (32 units claimed and not yet written).
TEST(StripeReadTest, ReadAheadStopsAtThePermitBoundWhileTheLimiterPacesTheWrites) {
  constexpr std::uint64_t kUnit = 4'096;
  test::TestIo io;
  test::TempDir dir;
  time::ManualClock clock;
  auto origin = std::make_shared<FakeStripeOrigin>();
  // The rate is in bytes per second, so one unit of 4'096 bytes takes one second.
  auto limiter = traffic::BandwidthLimiter::create(kUnit);
  StripeProgressLog progress;
  auto [task, out] = start(
      io.get_executor(),
      read_striped(fake_stripe_opener(origin),
                   StripeRequest{dir / "part", 0, 100 * kUnit, progress.sink(), limiter}, kUnit));
  // Unit 0 goes at once; unit 1 waits a second for its slot, holding units 1..32.
  ASSERT_TRUE(run_until(io, [&] { return origin->read_count() == 33 && progress.count() == 1; }));
  run_briefly(io);
  // Checked again after letting handlers run: run_until stops as soon as 33 READs are seen, and
  // only this shows that no 34th follows. Unit 0 is written and units 1 to 32 hold the 32 permits,
  // so the highest offset is 32 * 4'096.
  EXPECT_EQ(origin->read_count(), 33u);
  EXPECT_EQ(origin->highest_offset(), 32 * kUnit);
  EXPECT_EQ(progress.count(), 1u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io, [&] { return origin->read_count() == 34 && progress.count() == 2; }));
  run_briefly(io);
  EXPECT_EQ(origin->read_count(), 34u);  // one unit written, one permit back, one more claimed
  EXPECT_EQ(progress.count(), 2u);
  // Aborting spares the test the remaining 98 units. The units already written must survive the
  // abort.
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
  EXPECT_TRUE(read_stripe_file(dir / "part") == stripe_origin_bytes(0, 2 * kUnit));
}

// Feeds StripeRamp one measured window at a time and checks its verdicts. One ramp is carried
// through all windows of a case, so each verdict depends on the windows before it.
TEST(StripeRampTest, GrowsWhileTheNewcomerPaysOffAndFreezesAtTheFirstThatDoesNot) {
  using Step = StripeRamp::Step;
  constexpr double kMB = 1'000'000;
  // The defaults keep the other limits out of the way: cap 0 means no cap, and 1'000 unwritten
  // units are plenty to repay a new connection.
  struct Window {
    double rate_mb;
    std::uint64_t cap = 0;
    std::uint64_t unwritten = 1'000;
  };
  // can_grow stays true after a retirement in the cases below, so it does not report the freeze.
  // It turns false when too few units are left or six readers are reached.
  struct Expect {
    Step step;
    std::uint64_t readers_after;
    bool capped = false;
    bool can_grow = true;
  };
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::vector<Expect> expected;
  };
  // A window after a kGrow judges the newcomer against the rate before it. 100 to 111 retires it,
  // and even 300 brings no further try; 100 to 113 keeps it, with kNone for that window and the
  // next kGrow one window later. In the last case the rate doubles each time, so growing and
  // keeping alternate until the sixth reader.
  const Case cases[] = {
      {"11% gain retires the newcomer for good",
       {{100}, {111}, {300}, {300}},
       {{Step::kGrow, 2}, {Step::kRetire, 1}, {Step::kNone, 1}, {Step::kNone, 1}}},
      {"13% gain keeps it; the next reader is tried a window later",
       {{100}, {113}, {120}, {100}},
       {{Step::kGrow, 2}, {Step::kNone, 2}, {Step::kGrow, 3}, {Step::kRetire, 2}}},
      {"rate at 95% of a 100 MB/s cap counts as capped",
       {{95, 100'000'000}, {89, 100'000'000}},
       {{Step::kNone, 1, true}, {Step::kGrow, 2, false}}},
      {"32 units left are too few to repay a connection",
       {{100, 0, 32}, {100, 0, 33}},
       {{Step::kNone, 1, false, false}, {Step::kGrow, 2}}},
      {"six readers at most",
       {{100}, {200}, {400}, {800}, {1600}, {3200}, {6400}, {12800}, {25600}, {51200}, {102400}},
       {{Step::kGrow, 2},
        {Step::kNone, 2},
        {Step::kGrow, 3},
        {Step::kNone, 3},
        {Step::kGrow, 4},
        {Step::kNone, 4},
        {Step::kGrow, 5},
        {Step::kNone, 5},
        {Step::kGrow, 6},
        {Step::kNone, 6, false, false},
        {Step::kNone, 6, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeRamp ramp;
    ASSERT_EQ(c.windows.size(), c.expected.size());
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      SCOPED_TRACE("window " + std::to_string(i));
      // Rates are given in MB/s for reading and scaled to bytes per second here, the unit of the
      // cap: 95 MB/s against a cap of 100'000'000 is 95%.
      const auto v =
          ramp.judge(c.windows[i].rate_mb * kMB, c.windows[i].cap, c.windows[i].unwritten);
      EXPECT_EQ(v.step, c.expected[i].step);
      EXPECT_EQ(v.readers_after, c.expected[i].readers_after);
      EXPECT_EQ(ramp.readers(), c.expected[i].readers_after);
      EXPECT_EQ(v.capped, c.expected[i].capped);
      EXPECT_EQ(v.can_grow, c.expected[i].can_grow);
    }
  }
}

// Runs `io` until `done`, moving the manual clock a millisecond on only when nothing else is left
// to happen (no handler ready, no blocking job out): the time measured is the delays' alone.
::testing::AssertionResult run_on_manual_clock(asio::io_context& io, time::ManualClock& clock,
                                               const std::function<bool()>& done) {
  // Real time, because the loop itself moves the manual clock and a read that hangs would never
  // reach a limit measured on that one.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return ::testing::AssertionFailure() << "not done within 120 s";
    }
    // An io_context that has run out of work is stopped, and poll would then return 0 without
    // running anything queued since.
    io.restart();
    if (io.poll() > 0) continue;
    // File work on other threads takes real time. Waiting for it without advancing the clock keeps
    // it out of the measured rates.
    if (async::blocking_jobs_pending() > 0) {
      io.run_one_for(std::chrono::milliseconds(1));
      continue;
    }
    clock.advance(std::chrono::milliseconds(1));
    // The reactor compares the manual time with its timers about every millisecond.
    io.run_one_for(std::chrono::milliseconds(3));
  }
  return ::testing::AssertionSuccess();
}

// Readers that each take 2 to 3 ms per unit against an origin that serves two reads at a time: a
// second reader doubles the rate and stays, a third adds nothing and is retired, and no fourth
// connection is ever opened. Units arrive out of order and are still written in order.
TEST(StripeReadTest, FanOutGrowsWhileItPaysAndFreezesAtTheOriginsLimit) {
  constexpr std::uint64_t kUnit = 16'384;
  constexpr std::uint64_t kUnits = 1'400;
  log::configure(*log::parse_filter("info,gpu_zorvane_worker::modules::cache=debug"),
                 log::Format::kText, false, -1);
  test::LogCapture logs("readers_after");
  test::TestIo io;
  test::TempDir dir;
  auto origin = std::make_shared<FakeStripeOrigin>();
  // Every third unit takes a millisecond longer, so a later unit can overtake it.
  origin->delay = [](std::uint64_t offset) {
    // With two readers, unit 0 takes 3 ms and unit 1 takes 2 ms, so unit 1 is answered first.
    return std::chrono::milliseconds(offset / kUnit % 3 == 0 ? 3 : 2);
  };
  // Must be set before fake_stripe_opener below, which creates the semaphore from it.
  origin->concurrency = 2;
  // The delays and the ramp's windows on the manual clock: a loaded machine cannot skew the rates.
  time::ManualClock clock;
  auto [task, out] =
      start(io.get_executor(),
            read_striped(fake_stripe_opener(origin),
                         StripeRequest{dir / "part", 0, kUnits * kUnit - 5, {}, nullptr}, kUnit));
  // Kept in a variable so that logging is set back to info before the first ASSERT. A failing
  // ASSERT returns at once and would leave the debug filter on for later tests.
  const bool finished = run_on_manual_clock(io, clock, [&] { return out->done; });
  log::configure(*log::parse_filter("info"), log::Format::kText, false);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(out->value && out->value->has_value()) << out->value->error();
  EXPECT_TRUE(read_stripe_file(dir / "part") == stripe_origin_bytes(0, kUnits * kUnit - 5));

  std::vector<std::string> steps;
  std::size_t windows = 0;
  for (const auto& line : logs.lines()) {
    if (line.target != kStripeLogTarget) continue;
    if (line.message == "nfs origin stripe: window measured") ++windows;
    if (line.message.starts_with("nfs origin stripe: growing"))
      steps.push_back("grow " + line.field);
    if (line.message.starts_with("nfs origin stripe: newcomer"))
      steps.push_back("retire " + line.field);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"grow 2", "grow 3", "retire 2"}));
  // One window before each growth, one to confirm the second reader and one to reject the third
  // make at least four.
  EXPECT_GE(windows, 4u);
  EXPECT_EQ(origin->opens, 3u);
  EXPECT_GE(origin->closes, 1u);  // the retired reader closed its connection by itself
  bool out_of_order = false;
  for (std::size_t i = 1; i < origin->completed.size(); ++i) {
    out_of_order = out_of_order || origin->completed[i] < origin->completed[i - 1];
  }
  EXPECT_TRUE(out_of_order);
}

// A server that stops answering READs: the reader's READ deadline ends the read with its text,
// well before the collector's own 60 s.
TEST(StripeReadTest, ASilentServerEndsTheReadAtTheReadDeadline) {
  test::TempDir dir;
  const auto calls = dir / "calls.jsonl";
  // In ONC RPC, program 100003 is NFS, and its version 3 procedure 6 is READ. Only that call goes
  // unanswered, so opening the session and looking up the file still work.
  test::FakeRpcServer server(R"({"files": {"f": "0123456789"}, "silent": [[100003, 6]], "log": ")" +
                             calls.string() + R"("})");
  ASSERT_NE(server.port(), 0);
  test::TestIo io;
  // The config is taken by value so that the coroutine frame owns a copy across its suspensions.
  auto lookup = [](NfsOriginConfig config) -> asio::awaitable<NfsResult<NfsFileHandle>> {
    auto opening = nfs_open_origin(config);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(session.error());
    auto looking = nfs_lookup(*session, session->working_dir, "f");
    auto found = co_await std::move(looking);
    // An error and a missing name are separate results: the lookup can succeed and still hold no
    // entry.
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::unexpected("f not found");
    co_return (*found)->handle;
  };
  auto handle = test::run_nfs(io, lookup(server.config()));
  ASSERT_TRUE(handle) << handle.error();

  // Created after the lookup, so that the setup runs on normal time and just the striped read sees
  // the manual clock.
  time::ManualClock clock;
  auto [task, out] = start(io.get_executor(), nfs_read_striped(server.config(), *handle,
                                                               dir / "part", 0, 10, {}, nullptr));
  // The server's call log shows that the READ has arrived. Until the log exists it reads as empty
  // and nothing is found.
  auto read_sent = [&] {
    return read_stripe_file(calls).find("\"procedure\": 6") != std::string::npos;
  };
  ASSERT_TRUE(run_until(io, read_sent));
  run_briefly(io);
  clock.advance(std::chrono::seconds(19));
  run_briefly(io);
  EXPECT_FALSE(out->done);
  // 19 + 2 = 21 seconds, just past the 20-second READ deadline and far short of the collector's
  // 60.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  ASSERT_TRUE(out->value);
  ASSERT_FALSE(out->value->has_value());
  EXPECT_EQ(out->value->error(), "nfs origin read: no answer after 20s");
  EXPECT_TRUE(read_stripe_file(dir / "part").empty());
}

}  // namespace
}  // namespace zorv::cache::nfs
