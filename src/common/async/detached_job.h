// A job on the blocking pool that nobody awaits.
#pragma once

#include <boost/asio/post.hpp>
#include <source_location>
#include <utility>

#include "common/async/runtime.h"

namespace zorv::async {

// Queues fn on `on` (the blocking pool, or a strand of it: jobs posted to one strand run one at a
// time, in the order posted) and returns at once: for work that must happen whatever becomes of
// the task that asked for it (a credential written to disk when its session ends first). fn owns
// all it touches. It counts as a blocking() job until it ends, so the process's wait at exit and
// the tests' wait for aborted work also wait for it; an exception escaping it is reported as a
// panic.
template <class Executor, class F>
void post_detached_blocking(const Executor& on, F fn,
                            std::source_location where = std::source_location::current()) {
  ++detail::blocking_jobs;
  asio::post(on, [fn = std::move(fn), where]() mutable {
    {
      F job = std::move(fn);  // its captures are released before the job counts as ended
      try {
        job();
      } catch (...) {
        (void)detail::report_job_panic(where);
      }
    }
    if (--detail::blocking_jobs == 0) detail::blocking_jobs_idle();
  });
}

template <class F>
void post_detached_blocking(F fn, std::source_location where = std::source_location::current()) {
  post_detached_blocking(blocking_pool().get_executor(), std::move(fn), where);
}

}  // namespace zorv::async
