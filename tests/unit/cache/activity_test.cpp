/*
 * Checks the activity messages that the staging code queues for the controller, by comparing the
 * complete compact JSON, so field order and omitted fields count as well as values. Reports go in
 * through the free functions or a FileActivityTracker, land in an in-memory outbound queue, and
 * are drained and compared as text. Time moves only when a test advances the manual clock, which
 * makes the one-second throttle, the byte rates and the updatedAt stamps exact. Draining empties
 * the queue, so each comparison covers only what was queued since the previous drain.
 */
#include "cache/activity.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "support/log_capture.h"
#include "support/module_context.h"

namespace zorv::staging {
namespace {

using namespace std::chrono_literals;

// In milliseconds, the unit of updatedAt: advancing the clock by 500 ms and then 1 s gives an
// expected stamp of kStart + 1500.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Holds the clock, queue and context that the tests share. The clock is not passed to the code
// under test, yet its stamps follow it, so clock_ has to live as long as anything that reports.
class ActivityTest : public ::testing::Test {
 protected:
  ActivityTest() {
    // queue_ is already built here, because member initializers run before the constructor body;
    // the context gets the same queue that sent() drains.
    auto ctx = test::module_context("node-1", queue_);
    ctx_ = ctx;
  }

  // The payloads queued so far, as compact JSON, oldest first; the queue is emptied.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Reads until the queue has nothing left, so a second call with no report in between returns
    // an empty vector. Every message passing through also gets its type and its absent request id
    // checked.
    while (auto m = queue_->try_receive()) {
      EXPECT_EQ(m->type, "worker:activity");
      EXPECT_EQ(m->request_id, std::nullopt);
      // Stamped when queued, like the payload's updatedAt.
      const auto* activity = m->payload.as_object().if_contains("activity");
      // Finished messages carry a null activity and so have no updatedAt to compare; they skip the
      // timestamp check.
      if (activity && activity->is_object()) {
        EXPECT_EQ(m->timestamp, activity->at("updatedAt").to_number<std::uint64_t>());
      }
      out.push_back(json::to_compact(m->payload));
    }
    return out;
  }
  static std::string at(std::uint64_t ms) { return std::to_string(ms); }

  time::ManualClock clock_{kStart};
  EventSender queue_ = std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  std::shared_ptr<ModuleContext> ctx_;
};

TEST_F(ActivityTest, ByteProgressIsThrottledToOneUpdateASecond) {
  auto record = start_staging_activity(*ctx_, "op-1", "image", "registry.local/img:1");
  report_byte_progress(record, "pulling", 0, 1000);  // nothing at all
  // Starting the record also starts the throttle: these 100 bytes are counted but not sent, since
  // no second has passed yet.
  report_byte_progress(record, "pulling", 100, 1000);
  clock_.advance(500ms);
  report_byte_progress(record, "pulling", 200, 1000);
  EXPECT_TRUE(sent().empty());
  clock_.advance(1s);
  // Throttled reports are held back, not lost. At 1.5 s the sum is 100 + 200 + 150 = 450 bytes,
  // and the rate is 450 / 1.5 = 300 bytes a second.
  report_byte_progress(record, "pulling", 150, 1000);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"nodeId":"node-1","operationId":"op-1","activity":{"kind":"image",)"
                        R"("name":"registry.local/img:1","detail":"pulling","totalBytes":1000,)"
                        R"("transferredBytes":450,"bytesPerSecond":300,"updatedAt":)" +
                        at(kStart + 1500) + "}}"}));
  // More than the total is reported as the total.
  clock_.advance(2s);
  // The sum would be 450 + 900 = 1350, so transferredBytes is capped at 1000. The rate still uses
  // the bytes that really arrived: 900 over 2 s is 450, where the capped difference of 550 would
  // give 275.
  report_byte_progress(record, "pulling", 900, 1000);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"nodeId":"node-1","operationId":"op-1","activity":{"kind":"image",)"
                        R"("name":"registry.local/img:1","detail":"pulling","totalBytes":1000,)"
                        R"("transferredBytes":1000,"bytesPerSecond":450,"updatedAt":)" +
                        at(kStart + 3500) + "}}"}));
  // A touch announces a phase and restarts the throttle.
  import_activity_touch(record, "extracting");
  clock_.advance(900ms);
  // Only 900 ms after the touch, so this report stays silent and the drain below finds just the
  // touch's own message, which has no byte counts or rate.
  report_byte_progress(record, "extracting", 5, 1000);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"nodeId":"node-1","operationId":"op-1","activity":{"kind":"image",)"
                        R"("name":"registry.local/img:1","detail":"extracting","updatedAt":)" +
                        at(kStart + 3500) + "}}"}));
}

TEST_F(ActivityTest, ANewImportPhaseCountsFromZeroWithAFreshRateWindow) {
  auto record = start_model_activity(*ctx_, "op-2", "org/m");
  clock_.advance(2s);
  report_byte_progress(record, "copying", 4000, 8000);
  EXPECT_EQ(sent().size(), 1u);
  clock_.advance(3s);
  // The phase is announced at once with total and transferred at zero and no rate; the 4000 bytes
  // copied earlier do not carry over.
  begin_import_phase(record, "moving model repository");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"nodeId":"node-1","operationId":"op-2","activity":{"kind":"model",)"
                        R"("name":"org/m","detail":"moving model repository","totalBytes":0,)"
                        R"("transferredBytes":0,"updatedAt":)" +
                        at(kStart + 5000) + "}}"}));
  // The throttle and the rate start at the phase: 600 bytes in the second after it.
  clock_.advance(500ms);
  report_byte_progress(record, "moving model repository", 300, 900);
  EXPECT_TRUE(sent().empty());
  clock_.advance(500ms);
  // Were the window still running from the copying message at 2 s, 600 bytes over 4 s would read
  // as 150. A rate of 600 proves that it restarted with the phase at 5 s.
  report_byte_progress(record, "moving model repository", 300, 900);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"nodeId":"node-1","operationId":"op-2","activity":{"kind":"model",)"
                        R"("name":"org/m","detail":"moving model repository","totalBytes":900,)"
                        R"("transferredBytes":600,"bytesPerSecond":600,"updatedAt":)" +
                        at(kStart + 6000) + "}}"}));
}

// The phase name picks the subject: "staging_model" reports the model's name, "pulling_image" the
// image's, and "done" sends a null activity. An absent detail or operation id leaves its key out
// instead of writing null.
TEST_F(ActivityTest, PhaseAndFinishedMessages) {
  send_staging_phase_activity(*ctx_, "staging_model", "checking space", "org/m", "img", "op-9");
  send_staging_phase_activity(*ctx_, "pulling_image", std::nullopt, "org/m", "img", std::nullopt);
  send_staging_phase_activity(*ctx_, "done", std::nullopt, "org/m", "img", "op-9");
  // Ends the activity without naming an operation, whereas the next call, given an id and no
  // activity, sends the same null under "op-9".
  send_activity_finished(*ctx_);
  report_import_activity(*ctx_, "op-9");
  const std::string t = at(kStart);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{
                R"({"nodeId":"node-1","operationId":"op-9","activity":{"kind":"model","name":"org/m","detail":"checking space","updatedAt":)" +
                    t + "}}",
                R"({"nodeId":"node-1","activity":{"kind":"image","name":"img","updatedAt":)" + t + "}}",
                R"({"nodeId":"node-1","operationId":"op-9","activity":null})",
                R"({"nodeId":"node-1","activity":null})",
                R"({"nodeId":"node-1","operationId":"op-9","activity":null})"}));
}

TEST_F(ActivityTest, FullQueueDropsWithAWarningAndClosedDropsSilently) {
  test::LogCapture logs;
  // Room for one message: "a" fills it and nothing drains it, so both "b" and the finished message
  // are dropped. Starting the record queues nothing, or "a" would be dropped too.
  auto small = std::make_shared<OutboundQueue>(1);
  auto ctx = test::module_context("node-1", small);
  auto record = start_staging_activity(*ctx, "op-1", "model", "org/m");
  send_activity_progress(record, "a", std::nullopt, std::nullopt);
  send_activity_progress(record, "b", std::nullopt, std::nullopt);
  send_activity_finished(*ctx);
  EXPECT_EQ(logs.count("outbound WS channel full \u2014 dropping worker:activity event",
                       "gpu_zorvane_worker::modules::staging::activity"),
            1u);
  // The finished message is dropped through a different path with its own wording, hence the
  // separate count.
  EXPECT_EQ(logs.count("outbound WS channel full \u2014 dropping event"), 1u);
  small->close();
  send_activity_progress(record, "c", std::nullopt, std::nullopt);
  // Still the two earlier warnings: a send after close adds no line, although the queue was also
  // full.
  EXPECT_EQ(logs.lines().size(), 2u);
}

// Adds a tracker wired to the fixture's queue, so its messages pass the same checks in sent().
class FileTrackerTest : public ActivityTest {
 protected:
  std::unique_ptr<FileActivityTracker> tracker(std::vector<FileActivityTracker::PlannedFile> files,
                                               std::optional<std::string> fixed = {},
                                               std::optional<std::string> op = "op-1") {
    // The planned total is the sum of the file sizes, for example 200 + 10 = 210, and appears as
    // totalBytes.
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size_bytes;
    return std::make_unique<FileActivityTracker>(FileActivityTracker::Options{
        "node-1", "org/m", std::move(fixed), std::move(op), queue_, total, files.size(), files});
  }
  // The activity member of the last message sent.
  boost::json::value last_activity() {
    // Drains everything and drops all but the newest message, so earlier ones cannot be inspected
    // afterwards. The early return keeps back() from being called on an empty vector after the
    // expectation has failed.
    auto all = sent();
    EXPECT_FALSE(all.empty());
    if (all.empty()) return nullptr;
    return boost::json::parse(all.back()).as_object().at("activity");
  }
};

TEST_F(FileTrackerTest, ResumedThenCompletedByAPeer) {
  auto t = tracker({{"b.bin", 200}, {"a.json", 10}}, std::nullopt, std::nullopt);
  // Bytes kept from before are booked under a source of their own, "resumed". They count in
  // transferredBytes but not in the rate.
  t->record_file_bytes("b.bin", "", FileBytesUpdate::kResume, 100);
  t->mark_file_transferring("b.bin", "a");
  clock_.advance(2s);
  // 50 new bytes over 2 s give the rate of 25; counting the 100 resumed bytes would make it 75.
  t->record_file_bytes("b.bin", "a", FileBytesUpdate::kAdd, 50);
  // Sent although the clock has not moved since the last message: the true argument gets it past
  // the throttle.
  t->mark_file_verifying("b.bin", true);
  t->mark_file_done("b.bin", "a");
  auto all = sent();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], R"({"nodeId":"node-1","activity":{"kind":"model","name":"org/m",)"
                    R"("detail":"0/2 files transferred","sources":[{"source":"a","files":0,"bytes":50},)"
                    R"({"source":"resumed","files":0,"bytes":100}],"totalBytes":210,)"
                    R"("transferredBytes":150,"bytesPerSecond":25,"files":[)"
                    R"({"path":"b.bin","sizeBytes":200,"receivedBytes":150,"source":"a","state":"transferring"},)"
                    R"({"path":"a.json","sizeBytes":10,"receivedBytes":0,"state":"pending"}],"updatedAt":)" +
                        at(kStart + 2000) + "}}");
  // Verifying, forced right after: no rate, the window keeps counting.
  EXPECT_EQ(all[2], R"({"nodeId":"node-1","activity":{"kind":"model","name":"org/m",)"
                    R"("detail":"0/2 files transferred · verifying 1","sources":[{"source":"a","files":0,"bytes":50},)"
                    R"({"source":"resumed","files":0,"bytes":100}],"totalBytes":210,)"
                    R"("transferredBytes":150,"files":[)"
                    R"({"path":"b.bin","sizeBytes":200,"receivedBytes":150,"source":"a","state":"verifying"},)"
                    R"({"path":"a.json","sizeBytes":10,"receivedBytes":0,"state":"pending"}],"updatedAt":)" +
                        at(kStart + 2000) + "}}");
  // Finishing credits the file to source "a" but does not fill up its bytes: receivedBytes stays
  // at 150 of 200.
  EXPECT_EQ(all[3], R"({"nodeId":"node-1","activity":{"kind":"model","name":"org/m",)"
                    R"("detail":"1/2 files transferred","sources":[{"source":"a","files":1,"bytes":50},)"
                    R"({"source":"resumed","files":0,"bytes":100}],"totalBytes":210,)"
                    R"("transferredBytes":150,"files":[)"
                    R"({"path":"b.bin","sizeBytes":200,"receivedBytes":150,"source":"a","state":"done"},)"
                    R"({"path":"a.json","sizeBytes":10,"receivedBytes":0,"state":"pending"}],"updatedAt":)" +
                        at(kStart + 2000) + "}}");
  // A rewind takes resumed bytes first and reopens the file.
  clock_.advance(1s);
  // Of the 120 bytes, 100 come off "resumed", which then vanishes from the list, and 20 off "a",
  // leaving 50 - 20 = 30. The file count of "a" falls back to 0 because the file is no longer
  // done.
  t->record_file_bytes("b.bin", "a", FileBytesUpdate::kRewind, 120);
  const auto activity = last_activity();
  EXPECT_EQ(json::to_compact(activity.at("sources")), R"([{"source":"a","files":0,"bytes":30}])");
  EXPECT_EQ(json::to_compact(activity.at("files").at(0)),
            R"({"path":"b.bin","sizeBytes":200,"receivedBytes":30,"source":"a","state":"transferring"})");
}

// A long transfer says how far it got every 30 s, with the rate since the last such line; the
// per-second updates to the controller do not each make a line.
TEST_F(FileTrackerTest, ProgressLineEveryThirtySeconds) {
  auto t = tracker({{"w.bin", 4'000'000'000}});
  t->record_file_bytes("w.bin", "", FileBytesUpdate::kResume, 1'000'000'000);  // an earlier run's
  struct Seen {
    std::uint64_t done, total;
    double rate;
  };
  std::vector<Seen> seen;
  // The observer holds a reference to seen, so it must be removed before seen goes out of scope.
  // std::get throws if a field has another type, which pins the types of the logged values too.
  log::set_observer([&seen](const log::Record& r) {
    if (r.message != "progress") return;
    Seen s{};
    for (const auto& f : r.fields) {
      if (f.key == "bytes_done") s.done = std::get<std::uint64_t>(f.value.v);
      if (f.key == "bytes_total") s.total = std::get<std::uint64_t>(f.value.v);
      if (f.key == "mb_per_s") s.rate = std::get<double>(f.value.v);
    }
    seen.push_back(s);
  });
  // 25 MB a second for 75 s, in one update a second.
  for (int i = 0; i < 75; ++i) {
    clock_.advance(1s);
    t->record_file_bytes("w.bin", "a", FileBytesUpdate::kAdd, 25'000'000);
  }
  // Removed before the first ASSERT, whose early return would otherwise leave the observer
  // pointing at a dead vector.
  log::set_observer(nullptr);
  (void)sent();
  // Lines fall at 30 s and 60 s; the last 15 s are too short for a third. The first shows
  // 1,000,000,000 resumed + 30 × 25,000,000 = 1,750,000,000 bytes.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].done, 1'750'000'000u);
  EXPECT_EQ(seen[0].total, 4'000'000'000u);
  EXPECT_EQ(seen[0].rate, 25.0);  // the resumed bytes are not counted as moved
  EXPECT_EQ(seen[1].done, 2'500'000'000u);
  EXPECT_EQ(seen[1].rate, 25.0);
}

TEST_F(FileTrackerTest, FileListKeepsFortyEntries) {
  std::vector<FileActivityTracker::PlannedFile> planned;
  // Starting at 100 gives all names the same length, so path order matches numeric order.
  for (int i = 0; i < 63; ++i) planned.push_back({"f" + std::to_string(100 + i), 10});
  auto t = tracker(planned);
  // 3 in progress (f100..f102), 50 done (f103..f152, in that order), 10 pending.
  for (int i = 0; i < 3; ++i) t->record_file_bytes(planned[i].path, "p", FileBytesUpdate::kAdd, 1);
  for (int i = 3; i < 53; ++i) t->mark_file_done(planned[i].path, "p");
  sent();
  // Lets the next report through the throttle; the drain just before leaves that report as the
  // only message to read.
  clock_.advance(1s);
  t->record_file_bytes(planned[0].path, "p", FileBytesUpdate::kAdd, 1);
  // Taken by value, since last_activity() returns a temporary that a reference would outlive.
  const auto files = last_activity().at("files").as_array();
  ASSERT_EQ(files.size(), 40u);
  EXPECT_EQ(files[0].at("path"), "f100");
  EXPECT_EQ(files[2].at("path"), "f102");
  EXPECT_EQ(files[3].at("path"), "f152");  // completed last, listed first
  EXPECT_EQ(files[3].at("state"), "done");
  // After the 3 files in progress, 37 places remain for done ones, newest first: f152 down to
  // f116. None are left for the pending files.
  EXPECT_EQ(files[39].at("path"), "f116");
  // 45 in progress: the 40 smallest paths, none done or pending.
  std::vector<FileActivityTracker::PlannedFile> many;
  for (int i = 0; i < 50; ++i) many.push_back({"g" + std::to_string(100 + i), 10});
  auto u = tracker(many);
  // Started in descending order, so the expected g100 to g139 can only come from sorting by path,
  // not from the order of the reports.
  for (int i = 44; i >= 0; --i) u->record_file_bytes(many[i].path, "p", FileBytesUpdate::kAdd, 1);
  sent();
  clock_.advance(1s);
  // Not forced, so it relies on the second just advanced. A verifying file still ranks with those
  // in progress and keeps its place by path.
  u->mark_file_verifying(many[0].path, false);
  const auto listed = last_activity().at("files").as_array();
  ASSERT_EQ(listed.size(), 40u);
  EXPECT_EQ(listed[0].at("state"), "verifying");
  EXPECT_EQ(listed[39].at("path"), "g139");
  for (const auto& f : listed) EXPECT_NE(f.at("state"), "pending");
}

TEST_F(FileTrackerTest, EmptyFileVerifyingIsPendingAndFixedDetailHasNoList) {
  auto t = tracker({{"empty", 0}});
  // With no bytes received, the state is given as "pending" even though the forced message goes
  // out.
  t->mark_file_verifying("empty", true);
  EXPECT_EQ(json::to_compact(last_activity().at("files")),
            R"([{"path":"empty","sizeBytes":0,"receivedBytes":0,"state":"pending"}])");

  // A fixed detail replaces the "0/2 files transferred" style of text, and the message then has no
  // files array, while sources and totals remain.
  auto whole = tracker({{"", 500}}, "reading from the shared origin");
  whole->mark_file_transferring("", "shared");
  // 800 bytes against a planned 500: both the source's bytes and transferredBytes stop at 500. No
  // clock time passes in this test, and the final message has no rate.
  whole->record_file_bytes("", "shared", FileBytesUpdate::kAdd, 800);  // capped at the total
  whole->mark_file_done("", "shared");
  EXPECT_EQ(sent().back(),
            R"({"nodeId":"node-1","operationId":"op-1","activity":{"kind":"model","name":"org/m",)"
            R"("detail":"reading from the shared origin","sources":[{"source":"shared","files":1,"bytes":500}],)"
            R"("totalBytes":500,"transferredBytes":500,"updatedAt":)" + at(kStart) + "}}");
}

}  // namespace
}  // namespace zorv::staging
