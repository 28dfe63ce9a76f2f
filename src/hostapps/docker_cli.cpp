// Boost.Process takes its paths from std::filesystem, not Boost.Filesystem. In that mode Boost
// 1.81's process/v2 still names boost::optional and boost::remove_pointer without including them.
#define BOOST_PROCESS_USE_STD_FS 1
// clang-format off
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
// clang-format on

#include "hostapps/docker_cli.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <cerrno>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "host/path_policy.h"

namespace zorv::hostapps {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

std::string exec_failure(std::string_view label, int err) {
  return "failed to exec " + std::string(label) + ": " + host::os_error_text(err);
}

// boost's launcher ends a child whose exec failed with exit(), which runs the copied process's
// exit handlers (the leak checker's report among them) in the child; end it at once instead. It
// has sent its errno to the parent through the launcher's pipe before this runs, so the parent
// still sees the exec error. The parent then reaps that child, which boost leaves as a zombie.
// The variadic forms fit both signatures boost checks and calls.
struct ExitAtOnceOnExecError {
  template <typename... Args>
  void on_exec_error(Args&&...) {
    ::_exit(127);
  }
  template <typename Launcher, typename... Args>
  void on_error(Launcher& launcher, Args&&...) {
    if (launcher.pid <= 0) return;  // fork itself failed: no child
    while (::waitpid(launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

std::expected<DockerOutput, std::string> DockerCli::run(std::span<const std::string> args) const {
  std::filesystem::path exe = program_;
  if (!program_.has_parent_path()) {
    exe = bp::environment::find_executable(program_);
    if (exe.empty()) return std::unexpected(exec_failure(label_, ENOENT));
  }
  // Our own close-on-exec pipes: a child that another thread starts meanwhile must not inherit a
  // write end and hold off the end of our reads. dup2 onto 1 and 2 clears the flag in our child.
  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return std::unexpected(exec_failure(label_, errno));
  fs::Fd out_read(out_fds[0]);
  fs::Fd out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return std::unexpected(exec_failure(label_, errno));
  fs::Fd err_read(err_fds[0]);
  fs::Fd err_write(err_fds[1]);

  // A context of this run's own: the fork notifications and the reads touch nothing else.
  asio::io_context io;
  boost::system::error_code ec;
  const std::vector<std::string> argv(args.begin(), args.end());
  bp::process child = bp::default_process_launcher()(
      io.get_executor(), ec, exe, argv,
      bp::process_stdio{nullptr, out_write.get(), err_write.get()}, ExitAtOnceOnExecError{});
  out_write.reset();
  err_write.reset();
  if (ec) return std::unexpected(exec_failure(label_, ec.value()));

  std::string out;
  std::string err;
  asio::readable_pipe out_pipe(io, out_read.release());
  asio::readable_pipe err_pipe(io, err_read.release());
  asio::async_read(out_pipe, asio::dynamic_buffer(out), [](auto, auto) {});
  asio::async_read(err_pipe, asio::dynamic_buffer(err), [](auto, auto) {});
  io.run();
  child.wait(ec);
  const int status = child.native_exit_code();
  return DockerOutput{.out = text::lossy_utf8(out),
                      .err = text::lossy_utf8(err),
                      .success = !ec && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                      .exit_code = !ec && WIFEXITED(status)
                                       ? std::optional<int>(WEXITSTATUS(status))
                                       : std::nullopt};
}

}  // namespace zorv::hostapps
