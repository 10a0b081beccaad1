/*
 * Puts a remembered terminal state back when one of four signals ends the process. The first
 * registration installs one handler for them, which restores the settings while terminalFd is not
 * negative and then raises the signal again.
 */
#include "tools/credbox/signal_cleanup.h"

#include <atomic>
#include <csignal>

namespace ka::credbox::cli {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

termios savedTerminal;
volatile sig_atomic_t terminalFd = -1;

bool handlersInstalled = false;

void CleanUpAndReraise(int signal) {
  if (terminalFd >= 0) tcsetattr(terminalFd, TCSANOW, &savedTerminal);
  // The default action comes back first, so the raised signal ends the process instead of entering
  // this handler again.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void InstallHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  for (int signal : kSignals) {
    struct sigaction action {};
    action.sa_handler = CleanUpAndReraise;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void RememberTerminal(int fd, const termios& settings) {
  InstallHandlers();
  savedTerminal = settings;
  std::atomic_signal_fence(std::memory_order_release);  // the settings before the mark
  terminalFd = fd;
}

void ForgetTerminal() { terminalFd = -1; }

}  // namespace ka::credbox::cli
