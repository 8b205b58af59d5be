/*
 * Holds the sessions table's rows and turns them into text for the view. Update merges each new
 * list into the present rows instead of resetting the model, so the view can keep its selection
 * and scroll position. The view then asks for cells through data, which finds its session through
 * the bounds check in Row.
 */
#include "app/qt/sessions_model.h"

#include <QDateTime>

// Units step by 1000, not 1024: 999 gives "999 B" and 1234567 gives "1.2 MB". The limit of 4 is
// the last index of the table, so larger amounts stay in TB.
QString ByteText(double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  return unit == 0 ? QString("%1 B").arg(static_cast<qint64>(bytes))
                   : QString("%1 %2").arg(bytes, 0, 'f', 1).arg(kUnits[unit]);
}

void TSessionsModel::Update(const std::vector<TSessionRow>& rows) {
  // Both lists are sorted by id: a merge finds what went and what came.
  size_t old_index = 0;
  size_t new_index = 0;
  // With rows 3, 5, 8 and a new list 3, 8, 9, row 3 is overwritten, 5 removed, 8 overwritten and 9
  // inserted. After a removal old_index stays, because the next row has moved into that place.
  while (old_index < rows_.size() || new_index < rows.size()) {
    const int at = static_cast<int>(old_index);
    if (new_index == rows.size() ||
        (old_index < rows_.size() && rows_[old_index].id < rows[new_index].id)) {
      // Qt needs the begin and end calls around the change itself, so that views adjust their
      // selection in step with the rows.
      beginRemoveRows(QModelIndex(), at, at);
      rows_.erase(rows_.begin() + at);
      endRemoveRows();
    } else if (old_index == rows_.size() || rows[new_index].id < rows_[old_index].id) {
      beginInsertRows(QModelIndex(), at, at);
      rows_.insert(rows_.begin() + at, rows[new_index]);
      endInsertRows();
      ++old_index;
      ++new_index;
    } else {
      rows_[old_index] = rows[new_index];
      ++old_index;
      ++new_index;
    }
  }
  if (!rows_.empty()) {
    // One signal covers the whole table. With no rows there is no valid corner index to give it.
    emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumnCount - 1));
  }
}

uint64_t TSessionsModel::SessionId(int row) const {
  const TSessionRow* session = Row(row);
  return session != nullptr ? session->id : 0;
}

const TSessionRow* TSessionsModel::Row(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<size_t>(row)];
}

int TSessionsModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells in a table have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TSessionsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant TSessionsModel::data(const QModelIndex& index, int role) const {
  const TSessionRow* row = Row(index.row());
  // An invalid index has row -1 and ends here with an empty value.
  if (row == nullptr) return QVariant();
  if (role == Qt::TextAlignmentRole) {
    switch (index.column()) {
      case kId: case kProgress: case kRate: case kAverage:
        return int(Qt::AlignRight | Qt::AlignVCenter);
      default: return QVariant();
    }
  }
  if (role != Qt::DisplayRole) return QVariant();
  switch (index.column()) {
    case kId: return QVariant::fromValue<qulonglong>(row->id);
    case kUser:
      return row->user.empty() ? QString("not logged in") : QString::fromStdString(row->user);
    case kAddress: return QString::fromStdString(row->client_address);
    case kConnected:
      return QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
                                               row->connected.time_since_epoch())
                                               .count())
          .toString("yyyy-MM-dd HH:mm:ss");
    case kState: return QString(SessionStateText(row->state));
    case kFile: return QString::fromStdString(row->file);
    case kProgress:
      if (row->state == TQnSessionState::kIdle) return QString();
      // A negative size stands for an unknown one, and the bytes are then shown alone; otherwise
      // the text is like "1.5 MB / 3.0 MB".
      return row->size >= 0 ? ByteText(row->bytes) + " / " + ByteText(row->size)
                            : ByteText(row->bytes);
    case kRate:
      // Idle sessions get a blank cell rather than a rate of zero.
      return row->state == TQnSessionState::kIdle ? QString() : ByteText(row->current_rate) + "/s";
    case kAverage:
      return row->state == TQnSessionState::kIdle ? QString() : ByteText(row->average_rate) + "/s";
    case kTls:
      return QString("%1 / %2").arg(row->control_tls ? "TLS" : "plain",
                                    row->data_tls ? "TLS" : "plain");
    default: return QVariant();
  }
}

QVariant TSessionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
  static const char* const kTitles[kColumnCount] = {
      "Id", "User", "Client address", "Connected since", "State", "File",
      "Bytes / size", "Rate", "Average", "Control / data"};
  // Titles are looked up by column number, so their order must follow the column enum.
  return section >= 0 && section < kColumnCount ? QString(kTitles[section]) : QVariant();
}
