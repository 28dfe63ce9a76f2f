/*
 * Pins the bounded store that collects error reports until a flusher takes them. Reports go in
 * through record, where equal ones merge into one counted entry; take empties the store into a
 * batch of entries plus a loss figure, and give_back returns what could not be delivered. The
 * tests follow one balance through these calls: an occurrence ends up in a taken entry or in the
 * dropped counter. The last test works on the process-wide instance and so has to empty it first.
 */
#include "core/error_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zorv {
namespace {

// Reduces a batch to its messages in stored order, so that one assertion can check both content
// and order.
std::vector<std::string> messages(const std::vector<ErrorReport>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

TEST(ErrorReportTag, Texts) {
  const std::vector<std::pair<ErrorReportTag, std::string_view>> cases = {
      {ErrorReportTag::kUnhandled, "unhandled"},
      {ErrorReportTag::kGpuUnknownModel, "gpu.unknown_model"},
      {ErrorReportTag::kGpuNvml, "gpu.nvml"},
      {ErrorReportTag::kHardwareRgb, "hardware.rgb"},
      {ErrorReportTag::kHardwareHost, "hardware.host"},
      {ErrorReportTag::kDocker, "docker"},
      {ErrorReportTag::kEngineLaunch, "engine.launch"},
      {ErrorReportTag::kBenchArtifact, "bench.artifact"},
      {ErrorReportTag::kModelTransfer, "model.transfer"},
      {ErrorReportTag::kStorageOrigin, "storage.origin"},
      {ErrorReportTag::kStorageDisk, "storage.disk"},
      {ErrorReportTag::kWorkerLink, "worker.link"},
      {ErrorReportTag::kProxy, "proxy"},
      {ErrorReportTag::kDb, "db"},
      {ErrorReportTag::kCentralLink, "central.link"},
  };
  // The table index doubles as the expected numeric value: kDb, for instance, must be 13. A tag
  // inserted in the middle therefore fails here even when its text is right.
  for (std::size_t code = 0; code < cases.size(); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(cases[code].first), code);
    EXPECT_EQ(to_string(cases[code].first), cases[code].second);
  }
}

TEST(ErrorReportStore, DuplicatesMergeByTagNameAndMessage) {
  ErrorReportStore store;
  EXPECT_TRUE(store.record(ErrorReportTag::kHardwareRgb, "i2c", "nack", {"a.cpp:1"},
                           boost::json::object{{"bus", 3}}));
  EXPECT_TRUE(store.record(ErrorReportTag::kDocker, "other", "x", {}, std::nullopt));
  // The second and third filings keep the first one's frames, context and place.
  EXPECT_TRUE(store.record(ErrorReportTag::kHardwareRgb, "i2c", "nack", {"b.cpp:2"}, std::nullopt));
  EXPECT_TRUE(store.record(ErrorReportTag::kHardwareRgb, "i2c", "nack", {}, boost::json::value(1)));
  // Same name and message under another tag, or another message: separate entries.
  EXPECT_TRUE(store.record(ErrorReportTag::kHardwareHost, "i2c", "nack", {}, std::nullopt));
  EXPECT_TRUE(store.record(ErrorReportTag::kHardwareRgb, "i2c", "nack ", {}, std::nullopt));

  auto batch = store.take();
  ASSERT_TRUE(batch);
  // Six filings give four entries, in order of first filing. Merging does not move an entry: the
  // first one stays ahead of "other" although it was filed twice more afterwards. The trailing
  // blank in "nack " is enough to keep that message apart.
  ASSERT_EQ(batch->entries.size(), 4u);
  const auto& first = batch->entries[0];
  EXPECT_EQ(first.occurrences, 3u);
  EXPECT_EQ(first.frames, std::vector<std::string>{"a.cpp:1"});
  ASSERT_TRUE(first.context);
  EXPECT_EQ(*first.context, (boost::json::object{{"bus", 3}}));
  EXPECT_EQ(batch->entries[1].name, "other");
  EXPECT_EQ(batch->entries[2].tag, ErrorReportTag::kHardwareHost);
  EXPECT_EQ(batch->entries[3].message, "nack ");
  EXPECT_EQ(batch->dropped, 0u);

  // Taken entries are gone; an empty store gives an empty batch.
  auto again = store.take();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
}

TEST(ErrorReportStore, FullStoreEvictsOldestAndCountsIt) {
  ErrorReportStore store;
  for (int i = 0; i < 65; ++i) {
    EXPECT_TRUE(store.record(ErrorReportTag::kDocker, "n", std::to_string(i), {}, std::nullopt));
  }
  // Messages "0" to "64" compete for 64 places, so the last filing pushes out "0".
  EXPECT_EQ(store.dropped(), 1u);
  auto batch = store.take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 64u);
  EXPECT_EQ(batch->entries.front().message, "1");
  EXPECT_EQ(batch->entries.back().message, "64");
  EXPECT_EQ(batch->dropped, 1u);
  // Taking the batch moves the figure out of the store, so the same loss is not reported twice.
  EXPECT_EQ(store.dropped(), 0u);
}

TEST(ErrorReportStore, EvictedMergedEntryCountsAllItsOccurrences) {
  ErrorReportStore store;
  for (int i = 0; i < 5; ++i) store.record(ErrorReportTag::kDocker, "n", "old", {}, std::nullopt);
  // "0" to "62" fill the 63 places left beside "old", and "63" then evicts it. The counter rises
  // by the five occurrences merged into that entry, not by one.
  for (int i = 0; i < 64; ++i) {
    store.record(ErrorReportTag::kDocker, "n", std::to_string(i), {}, std::nullopt);
  }
  EXPECT_EQ(store.dropped(), 5u);
}

TEST(ErrorReportStore, TextsAndFramesAreCut) {
  ErrorReportStore store;
  // 199 ASCII bytes then a two-byte character straddling the 200-byte limit.
  std::string name(199, 'n');
  name.append("\xc3\xa9");
  ASSERT_EQ(name.size(), 201u);
  std::string message(4001, 'm');
  std::vector<std::string> frames;
  // Ten frames are filed and eight are kept, counted from the front. The first two are replaced
  // below with texts of 401 bytes each, one over the frame limit.
  for (int i = 0; i < 10; ++i) frames.push_back("f" + std::to_string(i));
  frames[0] = std::string(401, 'x');
  frames[1].assign(398, 'y');
  frames[1].append("\xe2\x82\xac");  // 401 bytes, cut before the euro sign
  store.record(ErrorReportTag::kUnhandled, name, message, frames, std::nullopt);
  // The same texts again, longer only beyond the limits: they are cut first, then compared.
  store.record(ErrorReportTag::kUnhandled, name + "x", message + "tail", {}, std::nullopt);
  auto batch = store.take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 1u);
  const auto& e = batch->entries[0];
  EXPECT_EQ(e.occurrences, 2u);
  // A cut never leaves half a character: byte 200 would be the first half of the two-byte one, so
  // the name ends at 199. The second frame ends at 398 for the same reason, while plain ASCII is
  // cut at exactly 400.
  EXPECT_EQ(e.name, std::string(199, 'n'));
  EXPECT_EQ(e.message.size(), 4000u);
  ASSERT_EQ(e.frames.size(), 8u);
  EXPECT_EQ(e.frames[0], std::string(400, 'x'));
  EXPECT_EQ(e.frames[1], std::string(398, 'y'));
  EXPECT_EQ(e.frames[7], "f7");
}

TEST(ErrorReportStore, HugeCountsAreCappedAndTheRestCarried) {
  ErrorReportStore store;
  for (int i = 0; i < 2'000'000; ++i) {
    store.record(ErrorReportTag::kHardwareRgb, "flood", "same", {}, std::nullopt);
  }
  auto batch = store.take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 1u);
  // Two million equal filings exceed what one entry may report. The entry shows one million and
  // the other million goes into the loss figure, so the sum still matches the filings.
  EXPECT_EQ(batch->entries[0].occurrences, 1'000'000u);
  EXPECT_EQ(batch->dropped, 1'000'000u);
  EXPECT_EQ(store.dropped(), 0u);

  // With 300 other losses the figure stays capped and the 300 wait for the next report.
  for (int i = 0; i < 2'000'000; ++i) {
    store.record(ErrorReportTag::kHardwareRgb, "flood", "same", {}, std::nullopt);
  }
  store.give_back({}, 300);
  batch = store.take();
  ASSERT_TRUE(batch);
  // The excess million and the 300 given back make 1,000,300 losses. The batch carries one million
  // of them and the store keeps the remaining 300.
  EXPECT_EQ(batch->dropped, 1'000'000u);
  EXPECT_EQ(store.dropped(), 300u);
  // A new entry is needed here, because a take that finds no entries does not hand out the loss
  // figure.
  store.record(ErrorReportTag::kDocker, "n", "m", {}, std::nullopt);
  batch = store.take();
  EXPECT_EQ(batch->dropped, 300u);
}

TEST(ErrorReportStore, EmptyTakeLeavesLossCounterForLater) {
  ErrorReportStore store;
  store.give_back({}, 7);
  auto batch = store.take();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->entries.empty());
  EXPECT_EQ(batch->dropped, 0u);
  EXPECT_EQ(store.dropped(), 7u);
}

TEST(ErrorReportStore, GiveBackKeepsOrderAndMergesWithNewFilings) {
  ErrorReportStore store;
  // With the extra filing of "b" below, the batch holds "a" once, "b" twice and "c" once, each
  // with the frame "f".
  for (auto m : {"a", "b", "c"}) store.record(ErrorReportTag::kDocker, "n", m, {"f"}, std::nullopt);
  store.record(ErrorReportTag::kDocker, "n", "b", {}, std::nullopt);
  auto batch = store.take();
  ASSERT_TRUE(batch);
  // Meanwhile "c" is filed again and "d" is new.
  store.record(ErrorReportTag::kDocker, "n", "c", {}, std::nullopt);
  store.record(ErrorReportTag::kDocker, "n", "d", {}, std::nullopt);
  // "a" was sent; "b" and "c" could not be, nor the loss figure.
  std::vector<ErrorReport> unsent(batch->entries.begin() + 1, batch->entries.end());
  store.give_back(std::move(unsent), 4);
  auto next = store.take();
  ASSERT_TRUE(next);
  // The returned "c" merges into the newer filing and keeps that one's place, giving 1 + 1
  // occurrences. The returned "b" has no match any more, so it joins at the back, behind "d", with
  // its count of two and its frame intact.
  EXPECT_EQ(messages(next->entries), (std::vector<std::string>{"c", "d", "b"}));
  EXPECT_EQ(next->entries[0].occurrences, 2u);
  EXPECT_EQ(next->entries[2].occurrences, 2u);
  EXPECT_EQ(next->entries[2].frames, std::vector<std::string>{"f"});
  EXPECT_EQ(next->dropped, 4u);
}

TEST(ErrorReportStore, GiveBackIntoFullStoreEvicts) {
  ErrorReportStore store;
  store.record(ErrorReportTag::kDocker, "n", "unsent", {}, std::nullopt);
  store.record(ErrorReportTag::kDocker, "n", "unsent", {}, std::nullopt);
  auto batch = store.take();
  for (int i = 0; i < 64; ++i) {
    store.record(ErrorReportTag::kDocker, "n", std::to_string(i), {}, std::nullopt);
  }
  // The store is full with "0" to "63", so the returned entry evicts the oldest, "0", which costs
  // one occurrence. It is itself added at the back and keeps its own count of two.
  store.give_back(std::move(batch->entries), 0);
  EXPECT_EQ(store.dropped(), 1u);
  auto next = store.take();
  ASSERT_EQ(next->entries.size(), 64u);
  EXPECT_EQ(next->entries.front().message, "1");
  EXPECT_EQ(next->entries.back().message, "unsent");
  EXPECT_EQ(next->entries.back().occurrences, 2u);
}

// Filers never wait: under contention with a flusher a report is either stored, merged or
// counted as dropped, never lost without a trace.
TEST(ErrorReportStore, ConcurrentFilingLosesNoCount) {
  ErrorReportStore store;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> stop{false};
  std::uint64_t flushed = 0;
  std::uint64_t reported_dropped = 0;
  // The two sums are plain integers: the flusher thread writes them while it runs, and this thread
  // touches them only after joining it. A take that yields no batch adds nothing to either sum.
  auto drain = [&] {
    if (auto batch = store.take()) {
      for (const auto& e : batch->entries) flushed += e.occurrences;
      reported_dropped += batch->dropped;
    }
  };
  std::thread flusher([&] {
    while (!stop.load()) drain();
  });
  std::vector<std::thread> filers;
  for (int t = 0; t < kThreads; ++t) {
    filers.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // One hundred distinct messages against 64 places make evictions possible as well as
        // merges. The factor 7 starts each thread at a different message.
        store.record(ErrorReportTag::kDocker, "n", std::to_string((t * 7 + i) % 100), {},
                     std::nullopt);
      }
    });
  }
  for (auto& f : filers) f.join();
  stop = true;
  flusher.join();
  // Collects what was filed after the flusher's last successful take. The store's own counter
  // still belongs in the sum below, since an empty take leaves losses behind.
  drain();
  EXPECT_EQ(flushed + reported_dropped + store.dropped(),
            static_cast<std::uint64_t>(kThreads) * kPerThread);
}

TEST(ErrorReportStore, ProcessWideStoreBehindRecordErrorReport) {
  auto& store = error_report_store();
  EXPECT_EQ(&store, &error_report_store());
  // Other code in this process may have filed into the shared store, and the single-entry check
  // below needs it empty.
  store.take();
  EXPECT_TRUE(record_error_report(ErrorReportTag::kBenchArtifact, "artifact", "unreadable"));
  auto batch = store.take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 1u);
  EXPECT_EQ(batch->entries[0].tag, ErrorReportTag::kBenchArtifact);
  EXPECT_TRUE(batch->entries[0].frames.empty());
  EXPECT_FALSE(batch->entries[0].context);
}

}  // namespace
}  // namespace zorv
