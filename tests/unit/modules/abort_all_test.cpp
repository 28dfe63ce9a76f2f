// Every command of every module, aborted in its work. The aborted command's frames are freed at
// once while its blocking job runs on: a job that reaches back into them (or into its module,
// dropped here too) is a use after free that ASan reports. Each command is run once per blocking
// job it starts and aborted while that job runs, in turn; one that waits for something outside
// instead is aborted in that wait. The modules and their commands come from the module table; the
// payloads and fixtures from the cases each module registers (abort_cases.h).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "modules/registry.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/modules/abort_cases.h"

namespace zorv::modules {
namespace {

using async::test_util::run_until;
using async::test_util::start;
using namespace std::chrono_literals;

// Holds the n-th blocking job started from now on at its start, on its pool thread, until it is
// let go; the jobs before it run.
class JobGate {
 public:
  explicit JobGate(int hold_at) : hold_at_(hold_at) {
    async::detail::set_blocking_job_hook([this] { on_job(); });
  }
  ~JobGate() {
    release();
    async::detail::set_blocking_job_hook(nullptr);
    // The hook may still be inside on_job for a job that was not held.
    EXPECT_TRUE(async::wait_for_blocking_jobs(30s));
  }
  JobGate(const JobGate&) = delete;
  JobGate& operator=(const JobGate&) = delete;

  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void on_job() {
    std::unique_lock lock(mutex_);
    if (++started_ != hold_at_) return;
    holding_ = true;
    changed_.wait(lock, [this] { return released_; });
  }

  const int hold_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// A command's run ends in one of these.
enum class RunEnd { kHeldInJob, kWaiting, kAnswered, kTimedOut };

std::string answer_text(const async::test_util::Outcome<HandlerResult>& out) {
  if (out.error) return "an exception";
  if (!out.value) return "nothing";
  if (!*out.value) return "error: " + out.value->error().to_string();
  return json::to_compact(**out.value);
}

// One module's commands. Runs count in the test's output.
class ModuleAborts {
 public:
  ModuleAborts(const ModuleTableEntry& entry, test::AbortCases& cases,
               const std::filesystem::path& dir)
      : entry_(entry), cases_(cases), dir_(dir) {}

  void run_all() {
    for (std::string_view command : entry_.commands) {
      SCOPED_TRACE(std::string(command));
      run_command(std::string(command));
    }
  }

 private:
  // The most blocking jobs a command is aborted in, one run each.
  static constexpr int kMostJobs = 24;

  void run_command(const std::string& command) {
    int aborted = 0;
    for (int job = 1; job <= kMostJobs; ++job) {
      auto ctx = test::module_context();
      ctx->manifest_path = dir_ / "no-manifest.json";
      ctx->runtime_dir = dir_;
      auto c = cases_.prepare(command, *ctx);
      if (!c) {
        ADD_FAILURE() << entry_.name << " has no abort case for " << command;
        return;
      }
      const auto [end, answer] = run_once(command, *c, ctx, job);
      if (c->answers_at_once) {
        EXPECT_EQ(end, RunEnd::kAnswered)
            << command << " is said to answer at once (" << *c->answers_at_once
            << ") but waited for a blocking job";
        std::printf("abort: %s (%.*s) answers at once: %s\n", command.c_str(),
                    static_cast<int>(entry_.name.size()), entry_.name.data(),
                    c->answers_at_once->c_str());
        return;
      }
      switch (end) {
        case RunEnd::kHeldInJob:
          ++aborted;
          std::printf("abort: %s (%.*s) aborted mid-job in blocking job %d%s\n", command.c_str(),
                      static_cast<int>(entry_.name.size()), entry_.name.data(), job,
                      job == kMostJobs ? " (later jobs not tried)" : "");
          continue;
        case RunEnd::kWaiting:
          ++aborted;
          std::printf("abort: %s (%.*s) aborted mid-job while waiting for %s\n", command.c_str(),
                      static_cast<int>(entry_.name.size()), entry_.name.data(),
                      c->waits_for ? c->waits_for->c_str() : "?");
          break;
        case RunEnd::kAnswered:
          EXPECT_GT(aborted, 0) << command << " never reached its job: it answered " << answer;
          break;
        case RunEnd::kTimedOut:
          ADD_FAILURE() << command << " neither reached blocking job " << job
                        << " nor answered within 60 s";
          break;
      }
      break;
    }
    std::fflush(stdout);
  }

  // Runs the command with its `job`-th blocking job held; aborts it there or in its wait.
  std::pair<RunEnd, std::string> run_once(const std::string& command, const test::AbortCase& c,
                                          const std::shared_ptr<ModuleContext>& ctx, int job) {
    ::zorv::test::TestIo io;
    auto module = entry_.make(cases_.inputs());
    RunEnd end = RunEnd::kTimedOut;
    std::string answer;
    {
      JobGate gate(job);
      auto [task, out] =
          start(io.get_executor(), module->handle(command, boost::json::parse(c.payload), ctx));
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < limit) {
        // A command said to answer at once must answer even with a job held: one its module's
        // background task started is no wait of the command's.
        if (gate.holding() && !c.answers_at_once) {
          end = RunEnd::kHeldInJob;
          break;
        }
        if (out->done) {
          end = RunEnd::kAnswered;
          answer = answer_text(*out);
          break;
        }
        io.restart();
        const std::size_t ran = io.poll();
        if (ran == 0 && c.waits_for && async::blocking_jobs_pending() == 0 && !out->done &&
            !gate.holding()) {
          end = RunEnd::kWaiting;
          break;
        }
        if (ran == 0) io.run_one_for(1ms);
      }
      task.abort();
      EXPECT_TRUE(run_until(io, [&] { return out->done; })) << command << " did not end its abort";
      // The command's frames are gone; its job goes on from here.
      module.reset();
      gate.release();
      EXPECT_TRUE(run_until(io, [] { return async::blocking_jobs_pending() == 0; }));
    }
    // What is left to run does (the aborted command's frames go, work it detached runs to its
    // end), and what it all shared it lets go.
    EXPECT_TRUE(
        run_until(io, [&] { return async::blocking_jobs_pending() == 0 && ctx.use_count() == 1; }))
        << command << " still holds its context " << ctx.use_count() - 1 << " times";
    return {end, answer};
  }

  const ModuleTableEntry& entry_;
  test::AbortCases& cases_;
  const std::filesystem::path& dir_;
};

TEST(AbortEveryCommand, InEachOfItsJobs) {
  const auto& registry = test::abort_cases_registry();
  std::size_t modules = 0;
  for (const auto& entry : module_table()) {
    if (entry.shell) {
      for (std::string_view command : entry.commands) {
        std::printf("abort: %.*s (%.*s) not built: it answers \"not implemented\"\n",
                    static_cast<int>(command.size()), command.data(),
                    static_cast<int>(entry.name.size()), entry.name.data());
      }
      continue;
    }
    SCOPED_TRACE(std::string(entry.name));
    auto found = registry.find(entry.name);
    if (found == registry.end()) {
      ADD_FAILURE() << "module " << entry.name
                    << " registers no abort cases (tests/unit/modules/abort_cases.h)";
      continue;
    }
    test::TempDir dir;
    auto cases = found->second(dir.path());
    ModuleAborts(entry, *cases, dir.path()).run_all();
    ++modules;
  }
  EXPECT_GT(modules, 0u);
}

}  // namespace
}  // namespace zorv::modules
