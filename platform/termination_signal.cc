/*
 * Holds termination signals pending and collects them in one waiting thread, so reload runs as
 * ordinary code, not inside a signal handler.
 */
#include "platform/termination_signal.h"

#include <pthread.h>
#include <signal.h>

namespace {

// Used by both functions, so the set awaited is the set blocked, as sigwait requires.
sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForTerminationSignal(void (*reload)(void* context), void* context) {
  const sigset_t signals = TerminationSignals();
  for (;;) {
    int number = 0;
    sigwait(&signals, &number);  // fails only for an invalid set
    if (number != SIGHUP) return number;
    if (reload != nullptr) reload(context);
  }
}
