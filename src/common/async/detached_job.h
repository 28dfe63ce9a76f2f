// A job on the blocking pool that nobody awaits. It counts as a blocking() job until it ends, so
// the process's wait at exit and the tests' wait for aborted work also wait for it.
#pragma once

#include <boost/asio/post.hpp>
#include <utility>

#include "common/async/runtime.h"

namespace zorv::async {

// fn must not throw: nobody is there to receive the exception.
template <class F>
void post_detached_blocking(F fn) {
  ++detail::blocking_jobs;
  asio::post(blocking_pool(), [fn = std::move(fn)]() mutable {
    {
      F job = std::move(fn);  // its captures are released before the job counts as ended
      job();
    }
    if (--detail::blocking_jobs == 0) detail::blocking_jobs_idle();
  });
}

}  // namespace zorv::async
