#include "core/upload/photo_list_model.h"

#include "core/upload/upload_session.h"

#include <algorithm>

PhotoListModel::PhotoListModel(const UploadSession& session, QObject* parent)
    : QAbstractListModel(parent), session_(session) {
    batch_.setSingleShot(true);
    batch_.setInterval(kBatchInterval);
    connect(&batch_, &QTimer::timeout, this, &PhotoListModel::flush);
}

int PhotoListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : session_.photoCount();
}

QVariant PhotoListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= session_.photoCount())
        return {};
    const int row = index.row();
    const PhotoItem& item = session_.photo(row);
    const bool onWire = item.state == PhotoState::Uploading;
    switch (role) {
    case Qt::DisplayRole:
        return item.name;
    case PathRole:
        return item.path;
    case StateRole:
        return int(item.state);
    case BytesSentRole:
        return onWire ? item.bytesSent : qint64(0);
    case BytesTotalRole:
        return onWire ? item.bytesTotal : qint64(0);
    case CauseRole:
        switch (item.state) {
        // A photo waiting to be tried again keeps the last failure's words; it is not its
        // fate, which is all a cell tells.
        case PhotoState::Refused:
        case PhotoState::Failed:
        case PhotoState::Uncertain:
        case PhotoState::Stored:
        case PhotoState::Skipped:
            return item.message;
        default:
            return QString();
        }
    case ThumbnailKeyRole:
        return session_.thumbnailKey(row);
    case TouchedRole:
        return session_.isTouched(row);
    case RawPairRole:
        return session_.rawPairOf(row);
    case SelectedRole:
        return session_.isSelected(row);
    case RatingRole: {
        const std::optional<PhotoMarks>& marks = session_.marks(row);
        if (marks && marks->isRejected())
            return -1;
        return marks && marks->rating ? QVariant(*marks->rating) : QVariant();
    }
    case LabelRole:
        return session_.marks(row) ? session_.marks(row)->label : QString();
    case PickedRole:
        return session_.marks(row) && session_.marks(row)->isPicked();
    case RejectedRole:
        return session_.marks(row) && session_.marks(row)->isRejected();
    case SubfolderRole:
        return session_.includesSubfolders() ? session_.subfolderOf(row) : QString();
    default:
        return {};
    }
}

QHash<int, QByteArray> PhotoListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(PathRole, "path");
    names.insert(StateRole, "state");
    names.insert(BytesSentRole, "bytesSent");
    names.insert(BytesTotalRole, "bytesTotal");
    names.insert(CauseRole, "cause");
    names.insert(ThumbnailKeyRole, "thumbnailKey");
    names.insert(TouchedRole, "touched");
    names.insert(RawPairRole, "rawPair");
    names.insert(SelectedRole, "selected");
    names.insert(RatingRole, "rating");
    names.insert(LabelRole, "label");
    names.insert(PickedRole, "picked");
    names.insert(RejectedRole, "rejected");
    names.insert(SubfolderRole, "subfolder");
    return names;
}

void PhotoListModel::beginAppend(int count) {
    const int first = int(flagged_.size());
    beginInsertRows({}, first, first + count - 1);
}

void PhotoListModel::endAppend() {
    flagged_.resize(session_.photoCount(), false);
    endInsertRows();
}

void PhotoListModel::noteChanged(int row) {
    if (row < 0 || row >= flagged_.size() || flagged_[row])
        return;
    flagged_[row] = true;
    pending_ << row;
    if (!batch_.isActive())
        batch_.start();
}

void PhotoListModel::flush() {
    batch_.stop();
    if (pending_.isEmpty())
        return;
    QList<int> rows = std::exchange(pending_, {});
    std::sort(rows.begin(), rows.end());
    for (int row : std::as_const(rows))
        flagged_[row] = false;
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        // Every role: texts made from the record (a view's tooltips, accessible names) change
        // with it.
        emit dataChanged(index(rows[i]), index(rows[j]));
        i = j + 1;
    }
}
