#ifndef QNT_PLATFORM_TERMINATION_SIGNAL_H_
#define QNT_PLATFORM_TERMINATION_SIGNAL_H_

// The operator's request to stop a console program: SIGINT (Ctrl+C) or SIGTERM.

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards, so that they stay pending for WaitForTerminationSignal
// instead of ending the process. Call on the main thread before any other
// thread starts. Also ignores SIGPIPE, so that a closed standard output does not
// end the process.
void BlockTerminationSignals();

// Blocks until SIGINT or SIGTERM arrives (without using the processor) and
// returns its number. Only after BlockTerminationSignals.
int WaitForTerminationSignal();

#endif  // QNT_PLATFORM_TERMINATION_SIGNAL_H_
