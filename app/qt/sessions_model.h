#ifndef QNT_APP_QT_SESSIONS_MODEL_H_
#define QNT_APP_QT_SESSIONS_MODEL_H_

#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

#include "app/session_monitor.h"

// The sessions table of the window: one row per session of the latest view,
// in the columns below. Update merges a new view in place (rows that went are
// removed, new ones appended, the rest changed), so that the selection and the
// scroll position stay on their session while the table refreshes.
//
// Threads: the window thread only.
class TSessionsModel : public QAbstractTableModel {
 public:
  enum TColumn {
    kId, kUser, kAddress, kConnected, kState, kFile, kProgress, kRate, kAverage, kTls,
    kColumnCount
  };

  explicit TSessionsModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

  // Takes the rows of a new view (sorted by id, as TSessionMonitor makes them).
  void Update(const std::vector<TSessionRow>& rows);
  // The session shown in `row`, 0 for none.
  uint64_t SessionId(int row) const;
  const TSessionRow* Row(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  std::vector<TSessionRow> rows_;
};

// A byte count as people read it: "512 B", "1.5 KB", "12.0 MB" (1000s).
QString ByteText(double bytes);

#endif  // QNT_APP_QT_SESSIONS_MODEL_H_
