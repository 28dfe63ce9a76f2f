// The agent's panic hook: every panic becomes an "unhandled" error report for the controller
// before the usual panic message is written.
#pragma once

namespace zorv {

// Installs the hook once per process; later calls change nothing. Also reports an exception that
// reaches std::terminate before the previous terminate handler runs.
void install_panic_hook();

}  // namespace zorv
