// The test programs run the worker's servers and clients in their own process, so they take the
// worker's process-wide signal setting too: sendfile(2) and plain writes to a socket whose peer
// left raise SIGPIPE, which the worker ignores from its start. Left at the default, a client that
// leaves mid-body killed the whole test program.
#include <csignal>

namespace zorv::test {
namespace {

[[maybe_unused]] const bool sigpipe_ignored = [] {
  return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}();

}  // namespace
}  // namespace zorv::test
