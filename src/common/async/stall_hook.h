// Marks where a watched runtime thread runs a handler, for the stall detector of the test builds
// (common/async/stall.h). Asio includes it through BOOST_ASIO_CUSTOM_HANDLER_TRACKING around every
// handler it invokes, so it must not include Asio itself.
#pragma once

namespace zorv::async::stall_hook {

struct Watched;

// The calling thread's record while it is watched; null on every other thread.
inline thread_local Watched* current = nullptr;

void enter(Watched& watched) noexcept;
void leave(Watched& watched) noexcept;

// One handler invocation on the calling thread; nested invocations count once.
class Invocation {
 public:
  Invocation() noexcept : watched_(current) {
    if (watched_) enter(*watched_);
  }
  ~Invocation() {
    if (watched_) leave(*watched_);
  }
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

 private:
  Watched* const watched_;
};

}  // namespace zorv::async::stall_hook

// Only the invocation of a handler is of interest; an object, so that a handler that throws still
// ends its invocation.
#define BOOST_ASIO_INHERIT_TRACKED_HANDLER
#define BOOST_ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define BOOST_ASIO_HANDLER_TRACKING_INIT (void)0
#define BOOST_ASIO_HANDLER_LOCATION(args) (void)0
#define BOOST_ASIO_HANDLER_CREATION(args) (void)0
#define BOOST_ASIO_HANDLER_COMPLETION(args) (void)0
#define BOOST_ASIO_HANDLER_INVOCATION_BEGIN(args) \
  ::zorv::async::stall_hook::Invocation zorv_stall_invocation
#define BOOST_ASIO_HANDLER_INVOCATION_END (void)0
#define BOOST_ASIO_HANDLER_OPERATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_READ_EVENT 0
#define BOOST_ASIO_HANDLER_REACTOR_WRITE_EVENT 0
#define BOOST_ASIO_HANDLER_REACTOR_ERROR_EVENT 0
#define BOOST_ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
