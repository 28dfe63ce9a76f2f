/*
 * Checks the bounded outbound event queue between many producers and one receiver. Producers can
 * use a silent send that returns its result, one that drops and logs, awaited or blocking ones
 * that wait for a slot, and a terminal one that asks for a reconnect when its event cannot be
 * queued. A manual clock takes effect just by being constructed, so timed tests advance it and
 * then run the io context to let the waits react. The last tests follow large payloads into a
 * block pool shared by the queues, which is why usage is compared with a reading taken beforehand.
 */
#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/time/time.h"
#include "core/module.h"
#include "support/log_capture.h"
#include "unit/common/async/async_test_util.h"
#include "support/test_io.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using async::SendResult;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;
namespace asio = boost::asio;

constexpr const char* kFullWarning = "outbound WS channel full \u2014 dropping event";
constexpr const char* kReconnectWarning =
    "terminal worker event could not be queued \u2014 reconnecting";

// Builds a small message with an integer payload and a fixed timestamp, so two calls with the same
// arguments compare equal.
WsMessage event(std::string type, std::int64_t n = 0) {
  return WsMessage{
      .type = std::move(type), .request_id = std::nullopt, .payload = n, .timestamp = 1};
}

// Needs an empty queue with an open receiver: if even one event were already queued, the last send
// would return kFull and the assertion would fail.
void fill(const EventSender& events) {
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) {
    ASSERT_EQ(try_send_worker_event(events, event("worker:filler")), SendResult::kQueued);
  }
}

// A session's outbound side: the queue and a context around its sender.
struct Session {
  // Must stay declared before ctx, whose initializer reads channel.sender; members are initialized
  // in order of declaration.
  OutboundChannel channel = make_outbound_queue();
  ModuleContext ctx{.worker_id = "w1",
                    .config = {},
                    .manifest_path = {},
                    .runtime_dir = {},
                    .session_started = time::Clock::now(),
                    .gpu = nullptr,
                    .events = channel.sender,
                    .reconnect = std::make_shared<async::Notify>()};

  // Whether the reconnect signal holds a notification (takes it).
  bool reconnect_notified(asio::io_context& io) {
    // Starts a wait on the signal and gives it a short run. A stored notification completes the
    // wait with a value; otherwise the abort ends it without one. The wait consumes the
    // notification, so a second call would not see it again.
    auto [task, waited] = start(io.get_executor(), ctx.reconnect->notified());
    run_briefly(io);
    task.abort();
    EXPECT_TRUE(run_until(io, [&] { return waited->done; }));
    return waited->value.has_value();
  }
};

TEST(EventQueueTest, FullQueueDropsEventsWarningAtOnceThenAtMostOnceASecond) {
  test::LogCapture logs("dropped");
  time::ManualClock clock(1'700'000'000'000);
  clock.advance(5s);  // clear of any warning an earlier test gave
  Session s;
  fill(s.channel.sender);
  EXPECT_EQ(s.channel.sender->capacity(), 2048u);

  try_queue_worker_event(s.channel.sender, event("worker:gpu_stats"));
  try_queue_worker_event(s.channel.sender, event("worker:heartbeat"));
  try_queue_worker_event(s.channel.sender, event("worker:heartbeat"));
  clock.advance(999ms);
  // Still inside the second that began with the first warning, so this drop is counted but not
  // logged.
  try_queue_worker_event(s.channel.sender, event("worker:heartbeat"));
  // The silent form reports the loss, logs nothing and is not counted.
  EXPECT_EQ(try_send_worker_event(s.channel.sender, event("worker:error_report")),
            SendResult::kFull);
  clock.advance(1ms);
  try_queue_worker_event(s.channel.sender, event("worker:gpu_stats"));

  // The first drop at once; the next line a second later, counting the drops since.
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::kWarn);
    EXPECT_EQ(line.target, "gpu_zorvane_worker::module");
    EXPECT_EQ(line.message, kFullWarning);
  }
  EXPECT_EQ(lines[0].field, "1");
  // Two drops at the start, one at 999 ms and the one at 1000 ms that triggers the line make 4.
  // The first drop was already reported as "1", and the silent send is left out.
  EXPECT_EQ(lines[1].field, "4");
  EXPECT_EQ(s.channel.sender->size(), kOutboundQueueCapacity);
  // Nothing was reordered or replaced.
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) {
    EXPECT_EQ(s.channel.receiver.try_receive()->type, "worker:filler");
  }
}

TEST(EventQueueTest, ClosedQueueDropsSilently) {
  test::LogCapture logs("event");
  Session s;
  s.channel.receiver.close();
  // Unlike a full queue, a closed one produces no warning for the lost event.
  try_queue_worker_event(s.channel.sender, event("worker:gpu_stats"));
  EXPECT_EQ(try_send_worker_event(s.channel.sender, event("worker:error_report")),
            SendResult::kClosed);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(EventQueueTest, ReceiverGoingAwayClosesTheQueue) {
  auto channel = make_outbound_queue();
  ASSERT_EQ(try_send_worker_event(channel.sender, event("worker:a")), SendResult::kQueued);
  { OutboundReceiver gone = std::move(channel.receiver); }
  // The inner scope has destroyed the receiver. The moved-from one still sitting in channel does
  // not keep the queue open.
  EXPECT_TRUE(channel.sender->closed());
  EXPECT_EQ(try_send_worker_event(channel.sender, event("worker:b")), SendResult::kClosed);
}

TEST(EventQueueTest, TerminalEventGivesUpAfterTwoSecondsAndReconnects) {
  test::LogCapture logs("event");
  time::ManualClock clock(1'700'000'000'000);
  ::zorv::test::TestIo io;
  Session s;
  fill(s.channel.sender);

  auto [task, sent] =
      start(io.get_executor(), queue_terminal_worker_event(s.ctx, "worker:command_response", 1));
  // Lets the send reach its wait before the clock moves, so that its two seconds are measured from
  // the starting time.
  run_briefly(io);
  clock.advance(1999ms);
  run_briefly(io);
  EXPECT_FALSE(sent->done);
  EXPECT_TRUE(logs.lines().empty());
  // A periodic producer is not held up by the waiting response: its event is dropped at once.
  try_queue_worker_event(s.channel.sender, event("worker:gpu_stats"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, kFullWarning);
  EXPECT_FALSE(sent->done);

  // Brings the wait to 1999 + 1 = 2000 ms, the exact limit. The previous check shows that one
  // millisecond less is not enough.
  clock.advance(1ms);
  ASSERT_TRUE(run_until(io, [&] { return sent->done; }));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, log::Level::kWarn);
  EXPECT_EQ(lines[1].target, "gpu_zorvane_worker::module");
  EXPECT_EQ(lines[1].message, kReconnectWarning);
  EXPECT_EQ(lines[1].field, "worker:command_response");
  EXPECT_TRUE(s.reconnect_notified(io));
  // The terminal event was given up, not squeezed in beyond the capacity or put in place of a
  // filler.
  EXPECT_EQ(s.channel.sender->size(), kOutboundQueueCapacity);
}

TEST(EventQueueTest, TerminalEventTakesASlotFreedWithinTheWait) {
  test::LogCapture logs("event");
  time::ManualClock clock(1'700'000'000'000);
  ::zorv::test::TestIo io;
  Session s;
  fill(s.channel.sender);

  auto [task, sent] =
      start(io.get_executor(), queue_terminal_worker_event(s.ctx, "worker:command_response", 7));
  run_briefly(io);
  clock.advance(1s);
  run_briefly(io);
  EXPECT_FALSE(sent->done);
  // Frees a single slot one second into the wait, which is enough for the send to finish without
  // the clock moving again.
  ASSERT_TRUE(s.channel.receiver.try_receive());
  ASSERT_TRUE(run_until(io, [&] { return sent->done; }));

  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(s.reconnect_notified(io));
  // One filler is already gone, so removing 2047 more leaves only the terminal event, which must
  // have joined at the back.
  for (std::size_t i = 1; i < kOutboundQueueCapacity; ++i) s.channel.receiver.try_receive();
  auto last = s.channel.receiver.try_receive();
  ASSERT_TRUE(last);
  // Stamped when built, not when queued.
  EXPECT_EQ(write_ws_message(*last),
            R"({"type":"worker:command_response","payload":7,"timestamp":1700000000000})");
}

TEST(EventQueueTest, CloseWakesEveryWaitingSender) {
  test::LogCapture logs("event");
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Session s;
  fill(s.channel.sender);

  // Only the outcomes are kept, so that each sender can be checked on its own after the close.
  std::vector<std::shared_ptr<async::test_util::Outcome<QueueOutcome>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(
        start(io.get_executor(), queue_worker_event(s.channel.sender, event("worker:r", i)))
            .second);
  }
  auto [t, terminal] =
      start(io.get_executor(), queue_terminal_worker_event(s.ctx, "worker:command_response", 1));
  run_briefly(io);
  s.channel.receiver.close();
  // No time passes: closing alone ends every wait.
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& w : waiting) {
      if (!w->done) return false;
    }
    return terminal->done;
  }));
  for (auto& w : waiting) EXPECT_EQ(w->value, QueueOutcome::kClosed);
  // Four sends end here but just one line is logged: the plain awaited sends return kClosed to
  // their caller, and only the terminal one warns and signals the reconnect.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, kReconnectWarning);
  EXPECT_TRUE(s.reconnect_notified(io));
}

TEST(EventQueueTest, TerminalSendOnAClosedQueueReconnectsAtOnce) {
  test::LogCapture logs("event");
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Session s;
  s.channel.receiver.close();
  auto [t, sent] =
      start(io.get_executor(), queue_terminal_worker_event(s.ctx, "worker:bench_done", 1));
  // The clock is never advanced, so this passes only if the send skips its two-second wait on a
  // queue that is already closed.
  ASSERT_TRUE(run_until(io, [&] { return sent->done; }));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].field, "worker:bench_done");
  EXPECT_TRUE(s.reconnect_notified(io));
}

TEST(EventQueueTest, EightOsThreadsKeepTheirOwnOrder) {
  test::LogCapture logs("dropped");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  auto channel = make_outbound_queue();
  std::atomic<bool> producing{true};
  // Holds the received sequence numbers by producer. The writer alone touches it until it is
  // joined, so it needs no lock.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  // The writer drains while the producers run; whatever it misses is dropped and counted.
  std::thread writer([&] {
    for (;;) {
      // Read before draining, not after. Once the flag is seen cleared, the producers have been
      // joined, and the drain that follows picks up everything they left behind.
      const bool last_round = !producing.load();
      while (auto m = channel.receiver.try_receive()) {
        const auto& p = m->payload.as_array();
        seen[p[0].as_int64()].push_back(p[1].as_int64());
      }
      if (last_round) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&channel, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The payload carries the producer's index and its running number, from which the writer
        // rebuilds the order for each thread.
        WsMessage m{.type = "worker:t" + std::to_string(t),
                    .request_id = std::nullopt,
                    .payload = boost::json::array{t, i},
                    .timestamp = 0};
        try_queue_worker_event(channel.sender, std::move(m));
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  writer.join();
  // Drops after the last warning are reported with the next one: one more drop a second later
  // brings them out.
  std::size_t late = 0;
  // No line is taken to mean no drop, since a first drop is logged at once. Otherwise the clock
  // moves past the one-second limit, the drained queue is filled again, and one more event is
  // dropped to bring out the remaining count.
  if (!logs.lines().empty()) {
    time::ManualClock clock;
    clock.advance(2s);
    fill(channel.sender);
    try_queue_worker_event(channel.sender, event("worker:late"));
    late = 1;
  }

  std::size_t dropped = 0;
  for (const auto& line : logs.lines()) {
    ASSERT_EQ(line.message, kFullWarning);
    dropped += std::stoul(line.field);
  }
  std::size_t delivered = 0;
  for (int t = 0; t < kThreads; ++t) {
    delivered += seen[t].size();
    // Numbers must rise but need not be consecutive, because dropped events leave gaps.
    for (std::size_t i = 1; i < seen[t].size(); ++i) ASSERT_LT(seen[t][i - 1], seen[t][i]) << t;
  }
  // The extra drop is part of the logged total but not of the 40,000 produced events, so it is
  // taken off again.
  EXPECT_EQ(delivered + dropped - late, static_cast<std::size_t>(kThreads * kPerThread));
}


// A payload with a 64 KiB string: a block the shared pool serves.
WsMessage large_event(std::string type) {
  boost::json::object payload;
  payload["data"] = std::string(64 * 1024, 'x');
  payload["n"] = 1;
  return WsMessage{
      .type = std::move(type), .request_id = "r1", .payload = std::move(payload), .timestamp = 5};
}

// The pool is shared, so this figure is only meaningful as a difference from an earlier reading.
std::size_t pooled_in_use() { return outbound_block_pool().stats().in_use_bytes; }

// Every way into the queue puts a large payload's blocks in the shared pool, the message otherwise
// unchanged; taking it out and dropping it gives them back. A small payload is queued as it is.
TEST(EventQueueTest, LargePayloadsAreQueuedInTheSharedPoolOnEveryPath) {
  test::LogCapture logs("event");
  ::zorv::test::TestIo io;
  using Send = std::function<void(const EventSender&, WsMessage)>;
  // Runs an awaited send to completion on the test's io context, which lets the coroutine paths
  // share a signature with the synchronous ones in the table.
  auto awaited = [&io](boost::asio::awaitable<SendResult> op) {
    auto [task, sent] = start(io.get_executor(), std::move(op));
    EXPECT_TRUE(run_until(io, [&] { return sent->done; }));
    EXPECT_EQ(sent->value, SendResult::kQueued);
  };
  const std::pair<const char*, Send> paths[] = {
      {"try_send_worker_event",
       [](const EventSender& tx, WsMessage m) {
         EXPECT_EQ(try_send_worker_event(tx, std::move(m)), SendResult::kQueued);
       }},
      {"try_queue_worker_event",
       [](const EventSender& tx, WsMessage m) { try_queue_worker_event(tx, std::move(m)); }},
      {"queue_worker_event",
       [&io](const EventSender& tx, WsMessage m) {
         auto [task, sent] = start(io.get_executor(), queue_worker_event(tx, std::move(m)));
         EXPECT_TRUE(run_until(io, [&] { return sent->done; }));
         EXPECT_EQ(sent->value, QueueOutcome::kQueued);
       }},
      {"send_blocking",
       [](const EventSender& tx, WsMessage m) {
         EXPECT_EQ(tx->send_blocking(std::move(m)), SendResult::kQueued);
       }},
      {"send", [&](const EventSender& tx, WsMessage m) { awaited(tx->send(std::move(m))); }},
      {"send_for",
       [&](const EventSender& tx, WsMessage m) {
         awaited(tx->send_for(std::move(m), std::chrono::seconds(1)));
       }},
  };
  for (const auto& [name, send] : paths) {
    SCOPED_TRACE(name);
    auto channel = make_outbound_queue();
    // Taken before the send, so that the growth and the later return to this level can be put down
    // to this one message.
    const std::size_t before = pooled_in_use();
    send(channel.sender, large_event("worker:big"));
    EXPECT_GE(pooled_in_use(), before + 64 * 1024);
    {
      // The scope matters: the message has to be destroyed before the usage is read again, since
      // its payload holds the blocks until then.
      auto got = channel.receiver.try_receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->payload.storage().get(), &outbound_block_pool());
      EXPECT_EQ(*got, large_event("worker:big"));
      EXPECT_EQ(write_ws_message(*got), write_ws_message(large_event("worker:big")));
    }
    EXPECT_EQ(pooled_in_use(), before);
  }

  // Too small for the pool, or too large for it to keep: queued as it is, without a copy.
  boost::json::object huge;
  // One byte over the largest block the pool keeps, so the string alone is already too large for
  // it.
  huge["data"] = std::string(json::BlockPool::kMaxBlockBytes + 1, 'x');
  const WsMessage unpooled[] = {event("worker:small", 3),
                                WsMessage{.type = "worker:huge", .payload = huge, .timestamp = 5}};
  for (const auto& message : unpooled) {
    SCOPED_TRACE(message.type);
    auto channel = make_outbound_queue();
    // Sends a copy, because the send consumes its argument and the original is still needed for
    // the comparison at the end.
    WsMessage sent = message;
    const auto* object = sent.payload.if_object();
    // Remembers where the string's characters lie before the send. The same address on the
    // receiving side shows that the buffer was moved and not copied. The small message has an
    // integer payload, so there is no address to compare.
    const char* const data =
        object != nullptr ? object->at("data").as_string().data() : nullptr;  // not copied
    ASSERT_EQ(try_send_worker_event(channel.sender, std::move(sent)), SendResult::kQueued);
    auto got = channel.receiver.try_receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->payload.storage().get(), &outbound_block_pool());
    if (data != nullptr) {
      EXPECT_EQ(got->payload.at("data").as_string().data(), data);
    }
    EXPECT_EQ(*got, message);
  }
}

// Producers on eight threads fill the queue with large payloads and keep it full while another
// thread drains it: the pool never holds more than a full queue (with one payload a producer and
// one the drain holds) plus what it keeps, and keeps only that once drained.
TEST(EventQueueTest, LargePayloadsFromManyThreadsKeepToTheQueuesBound) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;  // 3,200: more than the queue holds
  auto channel = make_outbound_queue();
  const std::size_t in_use_before = pooled_in_use();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&channel] {
      for (int i = 0; i < kPerThread; ++i) {
        // Blocks while the queue is full, so nothing is dropped and the writer can count on
        // receiving all 3,200 messages.
        ASSERT_EQ(channel.sender->send_blocking(large_event("worker:big")), SendResult::kQueued);
      }
    });
  }
  while (channel.sender->size() < kOutboundQueueCapacity) std::this_thread::yield();
  std::size_t most = 0;
  // Starts only after the queue has been seen full, so that the first reading covers a full load.
  // The loop ends by count, not by a flag, and an empty queue only makes it yield and try again.
  std::thread writer([&] {
    for (int got = 0; got < kThreads * kPerThread;) {
      auto m = channel.receiver.try_receive();
      if (!m) {
        std::this_thread::yield();
        continue;
      }
      ++got;
      // Read while m is still alive, so the message just taken out counts as in use. This is the
      // one extra payload allowed for the drain.
      const auto stats = outbound_block_pool().stats();
      most = std::max(most, stats.in_use_bytes + stats.retained_bytes);
    }
  });
  for (auto& p : producers) p.join();
  writer.join();

  // The upper bound is reckoned in pool blocks, not payload bytes, because a block may be larger
  // than the string it holds.
  const std::size_t block = json::BlockPool::block_bytes(64 * 1024 + 64);
  EXPECT_GE(most, kOutboundQueueCapacity * 64 * 1024);
  // Allows 2048 queued payloads, one in the hands of each of the eight producers and one with the
  // writer, 2057 blocks in all, plus what the pool may retain and what was in use before the test.
  EXPECT_LE(most, (kOutboundQueueCapacity + kThreads + 1) * block + kOutboundRetainedBytes +
                      in_use_before);
  const auto after = outbound_block_pool().stats();
  // With the queue drained, usage must be back exactly at its starting level; freed blocks may
  // stay in the pool only up to the retention limit.
  EXPECT_EQ(after.in_use_bytes, in_use_before);
  EXPECT_LE(after.retained_bytes, kOutboundRetainedBytes);
}

}  // namespace
}  // namespace zorv
