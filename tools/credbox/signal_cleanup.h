// Undoing the tool's temporary state when it is stopped by a signal.
//
// While a password is read without echo, SIGINT, SIGTERM, SIGHUP and
// SIGQUIT first restore the terminal, then end the process with the same
// signal, as if nothing had been caught. The normal paths restore it through
// their scope-bound owner; the registration here is only for the signal
// case. (The tool's temporary data lives in memory files, which need no
// cleanup: memory_file.h.)
//
// The handler uses async-signal-safe calls only (tcsetattr, signal, raise).
// Registration is meant for the tool's one thread.
#pragma once

#include <termios.h>

namespace ka::credbox::cli {

// Registers the terminal settings to restore on a signal.
void RememberTerminal(int fd, const termios& settings);
void ForgetTerminal();

}  // namespace ka::credbox::cli
