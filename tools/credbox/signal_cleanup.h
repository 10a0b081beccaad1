// Undoing the tool's temporary state when it is stopped by a signal.
//
// While a password is read without echo, or while the temporary files of a
// PKCS#12 import exist, SIGINT, SIGTERM, SIGHUP and SIGQUIT first restore
// the terminal and remove those files, then end the process with the same
// signal, as if nothing had been caught. Normal paths undo the same state
// through their scope-bound owners; the registration here is only for the
// signal case.
//
// The handler uses async-signal-safe calls only (tcsetattr, unlink, signal,
// raise). Registration is meant for the tool's one thread.
#pragma once

#include <string>
#include <termios.h>

namespace ka::credbox::cli {

// Registers a path to unlink on a signal; returns a slot for Forget, or -1
// when every slot is taken (the path is then only removed on normal paths).
int RememberTemporaryFile(const std::string& path);
void ForgetTemporaryFile(int slot);

// Registers the terminal settings to restore on a signal.
void RememberTerminal(int fd, const termios& settings);
void ForgetTerminal();

}  // namespace ka::credbox::cli
