#ifndef QNT_PLATFORM_TERMINATION_SIGNAL_H_
#define QNT_PLATFORM_TERMINATION_SIGNAL_H_

// The operator's requests to a console program: stop (SIGINT, Ctrl+C, or
// SIGTERM) and reload (SIGHUP).

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, so that they stay pending for
// WaitForTerminationSignal instead of ending the process. Call on the main thread before any other
// thread starts. Also ignores SIGPIPE, so that a closed standard output does not
// end the process.
void BlockTerminationSignals();

// Blocks until SIGINT or SIGTERM arrives (without using the processor) and
// returns its number; each SIGHUP meanwhile calls `reload` (when given) on the
// calling thread and the wait goes on. Only after BlockTerminationSignals.
int WaitForTerminationSignal(void (*reload)(void* context) = nullptr, void* context = nullptr);

#endif  // QNT_PLATFORM_TERMINATION_SIGNAL_H_
