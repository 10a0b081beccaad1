#include "tools/credbox/signal_cleanup.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace ka::credbox::cli {
namespace {

constexpr int kSlots = 4;
constexpr size_t kPathCapacity = 4096;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler: each entry is complete before it is marked in use.
struct TemporaryFileSlot {
  char path[kPathCapacity];
  volatile sig_atomic_t inUse;
};
TemporaryFileSlot temporaryFiles[kSlots];

termios savedTerminal;
volatile sig_atomic_t terminalFd = -1;

bool handlersInstalled = false;

void CleanUpAndReraise(int signal) {
  if (terminalFd >= 0) tcsetattr(terminalFd, TCSANOW, &savedTerminal);
  for (TemporaryFileSlot& slot : temporaryFiles) {
    if (slot.inUse) unlink(slot.path);
  }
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

int RememberTemporaryFile(const std::string& path) {
  if (path.size() >= kPathCapacity) return -1;
  InstallHandlers();
  for (int i = 0; i < kSlots; ++i) {
    if (temporaryFiles[i].inUse) continue;
    std::memcpy(temporaryFiles[i].path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_release);  // the path before the mark
    temporaryFiles[i].inUse = 1;
    return i;
  }
  return -1;
}

void ForgetTemporaryFile(int slot) {
  if (slot >= 0 && slot < kSlots) temporaryFiles[slot].inUse = 0;
}

void RememberTerminal(int fd, const termios& settings) {
  InstallHandlers();
  savedTerminal = settings;
  std::atomic_signal_fence(std::memory_order_release);  // the settings before the mark
  terminalFd = fd;
}

void ForgetTerminal() { terminalFd = -1; }

}  // namespace ka::credbox::cli
