/*
 * Paints the throughput chart from a stored copy of the points. SetHistory replaces that copy and
 * asks for a repaint; paintEvent then works out margins, axis tops, lines and legend anew from the
 * points, the font and the widget's size, so a resize needs no extra step. NiceAxisTop scales the
 * two axes separately: the down and up rates share the left one, the session count has the right
 * one.
 */
#include "app/qt/throughput_chart.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/qt/sessions_model.h"

namespace {

const QColor kDownColour(31, 119, 180);
const QColor kUpColour(214, 39, 40);
const QColor kSessionsColour(90, 90, 90);
constexpr int kGridLines = 4;

}  // namespace

// Takes the largest power of ten not above `peak` and returns the first of its multiples that
// covers it: 3400 gives a power of 1000, 1000 and 2000 are too low, so the top is 5000. A peak of
// 1 or less, also the 0 of an empty history, gives 1, which keeps log10 away from 0 and paintEvent
// from dividing by 0.
double NiceAxisTop(double peak) {
  if (peak <= 1) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(peak)));
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    if (peak <= step * power) return step * power;
  }
  return 10 * power;
}

TThroughputChart::TThroughputChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(320, 180);
  // Qt fills the background with the palette's window colour before paintEvent, which therefore
  // never clears the widget itself.
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
}

void TThroughputChart::SetHistory(const std::vector<TThroughputPoint>& history) {
  history_ = history;
  update();
}

void TThroughputChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics metrics(font());
  // The margins are measured on sample labels, so they grow with the font. The lower bound of 10
  // keeps the plot's size positive in a very small widget.
  const int left = metrics.horizontalAdvance("999.9 MB/s") + 10;
  const int right = metrics.horizontalAdvance("9999") + 12;
  const int top = metrics.height() + 8;
  const int bottom = metrics.height() + 10;
  const QRect plot(left, top, std::max(10, width() - left - right),
                   std::max(10, height() - top - bottom));

  double peak_rate = 0;
  int peak_sessions = 0;
  for (const TThroughputPoint& point : history_) {
    peak_rate = std::max({peak_rate, point.down, point.up});
    peak_sessions = std::max(peak_sessions, point.sessions);
  }
  const double rate_top = NiceAxisTop(peak_rate);
  const double sessions_top = NiceAxisTop(peak_sessions);

  // Grid and axis labels.
  painter.setPen(QColor(225, 225, 225));
  for (int i = 0; i <= kGridLines; ++i) {
    const int y = plot.bottom() - plot.height() * i / kGridLines;
    painter.drawLine(plot.left(), y, plot.right(), y);
  }
  painter.setPen(palette().color(QPalette::WindowText));
  for (int i = 0; i <= kGridLines; ++i) {
    const int y = plot.bottom() - plot.height() * i / kGridLines;
    const QRect label_left(0, y - metrics.height() / 2, left - 6, metrics.height());
    painter.drawText(label_left, Qt::AlignRight | Qt::AlignVCenter,
                     ByteText(rate_top * i / kGridLines) + "/s");
    const QRect label_right(plot.right() + 6, y - metrics.height() / 2, right, metrics.height());
    painter.drawText(label_right, Qt::AlignLeft | Qt::AlignVCenter,
                     QString::number(sessions_top * i / kGridLines, 'g', 4));
  }
  const int seconds = TSessionMonitor::kHistorySeconds;
  for (int minute = 0; minute <= seconds / 60; ++minute) {
    // With 300 seconds and a plot 600 wide, minute 1 falls 120 pixels left of the right edge.
    const int x = plot.right() - plot.width() * minute * 60 / seconds;
    painter.drawLine(x, plot.bottom(), x, plot.bottom() + 3);
    const QString text = minute == 0 ? QString("now") : QString("-%1 min").arg(minute);
    const int w = metrics.horizontalAdvance(text);
    // Centred on the tick, but pushed inwards where the text would leave the widget, as "now"
    // could at the right.
    painter.drawText(std::clamp(x - w / 2, 0, width() - w), plot.bottom() + 4 + metrics.ascent(),
                     text);
  }
  painter.drawRect(plot);

  // The lines: the newest second at the right edge.
  const auto x_of = [&](size_t i) {
    // Age counts back from the last point, so a short history fills only the right part; points
    // older than the axis fall left of the plot and are clipped.
    const double age = static_cast<double>(history_.size() - 1 - i);
    return plot.right() - plot.width() * age / seconds;
  };
  const auto draw = [&](const QColor& colour, auto value, double axis_top) {
    if (history_.empty()) return;
    QPainterPath path;
    for (size_t i = 0; i < history_.size(); ++i) {
      const QPointF point(x_of(i), plot.bottom() - plot.height() * value(history_[i]) / axis_top);
      if (i == 0) path.moveTo(point); else path.lineTo(point);
    }
    painter.setPen(QPen(colour, 2));
    painter.drawPath(path);
  };
  // A value equal to the axis top lies one pixel above the rectangle, since QRect::bottom() is top
  // + height - 1; the wider clip keeps that line and its pen width visible.
  painter.setClipRect(plot.adjusted(0, -2, 1, 1));
  // Sessions come first, so that the rate lines are drawn over them.
  draw(kSessionsColour, [](const TThroughputPoint& p) { return double(p.sessions); }, sessions_top);
  draw(kDownColour, [](const TThroughputPoint& p) { return p.down; }, rate_top);
  draw(kUpColour, [](const TThroughputPoint& p) { return p.up; }, rate_top);
  // The legend lies above the plot and would be cut away by the clip.
  painter.setClipping(false);

  // The legend above the plot.
  int x = plot.left();
  const auto legend = [&](const QColor& colour, const QString& text) {
    painter.fillRect(QRect(x, 4 + metrics.height() / 2 - 2, 14, 4), colour);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(x + 18, 4 + metrics.ascent(), text);
    // Moves the shared `x` on for the next entry: 18 for the swatch and its gap, the text, then 12
    // of space.
    x += 30 + metrics.horizontalAdvance(text);
  };
  const TThroughputPoint last = history_.empty() ? TThroughputPoint() : history_.back();
  legend(kDownColour, "down " + ByteText(last.down) + "/s");
  legend(kUpColour, "up " + ByteText(last.up) + "/s");
  legend(kSessionsColour, QString("sessions %1 (right axis)").arg(last.sessions));
}
