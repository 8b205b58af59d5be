#include "net/component.h"

#include <string>

#include "stack/stack.h"

const char* StatusText(TQnStatus status) {
  switch (status) {
    case hsResolving: return "Resolving hostname %s.";
    case hsConnecting: return "Connecting to %s.";
    case hsConnected: return "Connected.";
    case hsDisconnecting: return "Disconnecting.";
    case hsDisconnected: return "Disconnected.";
    case hsStatusText:
    case ftpTransfer:
    case ftpReady:
    case ftpAborted: return "%s";
  }
  return "";
}

TQnComponent::TQnComponent() { AcquireStack(); }

TQnComponent::~TQnComponent() { ReleaseStack(); }

void TQnComponent::ReportStatus(TQnStatus status, std::string_view argument) {
  if (!OnStatus) return;
  std::string text = StatusText(status);
  // The argument is inserted, never used as a format, so a host name or
  // message with "%" in it cannot upset the formatting.
  const size_t placeholder = text.find("%s");
  if (placeholder != std::string::npos) text.replace(placeholder, 2, argument);
  OnStatus(this, status, text);
}

void TQnComponent::StartWork(TWorkMode mode, int64_t maximum) {
  WorkState& work = work_[mode];
  ++work.depth;
  if (work.depth == 1) {
    work.count_max = maximum;
    work.count = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, maximum);
  }
}

void TQnComponent::AddWork(TWorkMode mode, int64_t count) {
  WorkState& work = work_[mode];
  if (work.depth <= 0) return;
  work.count += count;
  if (OnWork) OnWork(this, mode, work.count);
}

void TQnComponent::FinishWork(TWorkMode mode) {
  WorkState& work = work_[mode];
  if (work.depth == 1 && OnWorkEnd) OnWorkEnd(this, mode);
  // An unbalanced finish must not push the depth below 0, or every later span
  // of this mode would stay silent.
  if (work.depth > 0) --work.depth;
}
