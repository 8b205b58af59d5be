#ifndef QNT_APP_QT_THROUGHPUT_CHART_H_
#define QNT_APP_QT_THROUGHPUT_CHART_H_

#include <QWidget>
#include <vector>

#include "app/session_monitor.h"

// The throughput of the last five minutes: bytes per second down and up
// against the left axis, the number of sessions against the right one, the
// newest second at the right edge. Window thread only.
class TThroughputChart : public QWidget {
 public:
  explicit TThroughputChart(QWidget* parent = nullptr);

  // Shows `history` (one point a second, the oldest first).
  void SetHistory(const std::vector<TThroughputPoint>& history);
  const std::vector<TThroughputPoint>& History() const { return history_; }

  QSize sizeHint() const override { return QSize(600, 300); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<TThroughputPoint> history_;
};

// The top of an axis for values up to `peak`: 1, 2 or 5 times a power of ten.
double NiceAxisTop(double peak);

#endif  // QNT_APP_QT_THROUGHPUT_CHART_H_
