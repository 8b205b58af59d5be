/*
 * Blocks SIGINT and SIGTERM and later collects one with sigwait; both steps use the same set,
 * because sigwait needs its signals blocked beforehand.
 */
#include "platform/termination_signal.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForTerminationSignal() {
  const sigset_t signals = TerminationSignals();
  int number = 0;
  sigwait(&signals, &number);  // fails only for an invalid set
  return number;
}
