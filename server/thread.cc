#include "server/thread.h"

#include <stdexcept>

#include "platform/exceptions.h"

TQnThread::TQnThread(size_t stack_size) : TQnBaseThread(stack_size) {}

TQnThread::~TQnThread() {
  // The body takes StateLock and AttachedData, which die with this class.
  StopForDestruction();
  TQnThread::ReleaseResources();
}

bool TQnThread::IsHalted() const {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  return Terminated() || halted_ || Suspended();
}

void TQnThread::Launch() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  if (IsHalted()) {
    halted_ = false;
    Resume();
  }
}

void TQnThread::Halt() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  if (!IsHalted()) {
    if (halt_mode_ == HaltEnds) EndThread();
    halted_ = true;
  }
}

void TQnThread::EndThread() {
  halted_ = true;
  Terminate();
}

void TQnThread::EndThreadAndWait() {
  if (FreeOnTerminate()) {
    throw EQnThreadTerminateAndWaitFor(
        "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  EndAndWake();
  WaitFor();
}

void TQnThread::EndAndWake() {
  // Under StateLock, which the body holds from its last look at the end request
  // until it is marked suspended: the body either sees the request or is already
  // suspended and is woken here, never parked for good.
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  EndThread();
  if (Suspended()) Resume();
}

void TQnThread::ReleaseResources() { attached_data_.reset(); }

void TQnThread::ReportError(const std::exception& error) {
  if (OnThreadError) OnThreadError(*this, error);
}

void TQnThread::ReportHalted() {
  if (OnThreadHalted) OnThreadHalted(*this);
}

void TQnThread::Execute() {
  try {
    BeforeThreadBody();
    try {
      while (!Terminated()) {
        if (IsHalted()) {
          ReportHalted();
          TWake wake = ParkWhileHalted();
          // Woken by the destructor: the descendant's parts are gone, so no
          // further hook may run.
          if (wake == TWake::kFreed) return;
          if (wake == TWake::kEnd) break;
        }
        RunCycle();
      }
    } catch (...) {
      AfterThreadBody();
      throw;
    }
    AfterThreadBody();
  } catch (const std::exception& error) {
    RecordError(error);
  } catch (...) {
    RecordError(std::runtime_error("Unknown error"));
  }
}

void TQnThread::RunCycle() {
  try {
    BeforeLoop();
    try {
      while (!IsHalted()) LoopStep();
    } catch (...) {
      AfterLoop();
      throw;
    }
    AfterLoop();
  } catch (...) {
    ReleaseResources();
    throw;
  }
  ReleaseResources();
}

TQnThread::TWake TQnThread::ParkWhileHalted() {
  {
    std::lock_guard<std::recursive_mutex> lock(state_lock_);
    if (!IsHalted()) return TWake::kRun;
    if (Terminated()) return TWake::kEnd;
    MarkSuspended();
  }
  if (!WaitWhileSuspended()) return TWake::kFreed;
  return Terminated() ? TWake::kEnd : TWake::kRun;
}

void TQnThread::RecordError(const std::exception& error) {
  ending_error_class_ = ErrorClassName(error);
  ending_error_text_ = error.what();
  try {
    ReportError(error);
  } catch (...) {
    // A failing error handler must not take the process down with it.
  }
  EndThread();
}

void FreeThread(TQnThread* thread) {
  if (thread == nullptr) return;
  if (thread->FreeOnTerminate()) {
    thread->EndAndWake();
    return;
  }
  thread->EndThreadAndWait();
  delete thread;
}
