#ifndef QNT_NET_COMPONENT_H_
#define QNT_NET_COMPONENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/component.h"

enum TQnStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted,
};

enum TWorkMode { wmRead, wmWrite };

class TQnComponent;

using TQnStatusEvent =
    std::function<void(TQnComponent* ASender, TQnStatus AStatus, const std::string& AStatusText)>;
using TWorkEvent = std::function<void(TQnComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TQnComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TQnComponent* Sender, TWorkMode AWorkMode)>;
using TNotifyEvent = std::function<void(TQnComponent* Sender)>;

// The status text of each TQnStatus ("Connected.", "Resolving hostname %s.", ...).
const char* StatusText(TQnStatus status);

// The base of every network component. Constructing one counts one more user of
// the process-wide socket stack (the first creates it) and destroying it one
// fewer (the last frees it). It reports status with fixed texts and progress as
// nested work spans per direction.
//
// Threads: the work counters and events belong to the thread that drives the
// component's operation; the two directions are separate, so one thread may read
// while another writes. The events fire on the thread of the operation.
class TQnComponent : public TQnBaseComponent {
 public:
  // Raises what the stack raises when it cannot be created; the component then
  // does not count as a user.
  TQnComponent();
  ~TQnComponent() override;

  // Fires OnStatus (self, status, text) when assigned, with the status's text
  // formatted with `argument` (ignored by texts without a placeholder).
  void ReportStatus(TQnStatus status, std::string_view argument = {});

  // Opens a work span; the outermost one sets WorkCountMax, resets WorkCount and
  // fires OnWorkBegin (self, mode, maximum).
  virtual void StartWork(TWorkMode mode, int64_t maximum);
  // Only inside a span: WorkCount grows by `count` and OnWork fires with the
  // running total.
  virtual void AddWork(TWorkMode mode, int64_t count);
  // Closes a span; closing the outermost fires OnWorkEnd.
  virtual void FinishWork(TWorkMode mode);

  int64_t WorkCount(TWorkMode mode) const { return work_[mode].count; }
  int64_t WorkCountMax(TWorkMode mode) const { return work_[mode].count_max; }
  int WorkDepth(TWorkMode mode) const { return work_[mode].depth; }

  TQnStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 private:
  struct WorkState {
    int64_t count = 0;  // 64-bit: a transfer may exceed 2 GiB
    int64_t count_max = 0;
    int depth = 0;
  };
  WorkState work_[2];
};

#endif  // QNT_NET_COMPONENT_H_
