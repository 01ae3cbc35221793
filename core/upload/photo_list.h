#pragma once

#include "core/upload/photo_item.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The one record of each photo of a folder, in the order the photos became known (the
// listing, then what later runs and a watch found). Rows are only ever appended, so a row
// number names the same photo for the list's life. Whoever owns the list (a session, or an
// engine on its own) keeps it; runs write its records in place and nobody holds a copy.
class PhotoList : public QObject {
    Q_OBJECT
  public:
    explicit PhotoList(QObject* parent = nullptr) : QObject(parent) {}

    int size() const { return int(items_.size()); }
    const PhotoItem& at(int row) const { return items_[row]; }
    PhotoItem& operator[](int row) { return items_[row]; }
    const QList<PhotoItem>& items() const { return items_; }
    // -1 when the path has no row.
    int rowOf(const QString& path) const { return rowOf_.value(path, -1); }

    // The row of each path, in the same order; paths without a row get one at the end (each
    // once, however often it is named).
    QList<int> rowsFor(const QStringList& paths);
    // Forgets every row (an engine on its own starts each run with the folder's listing).
    void clear();

  signals:
    // Rows [first, first + count) are about to be appended, then were.
    void aboutToAppend(int first, int count);
    void appended(int first, int count);
    void cleared();

  private:
    QList<PhotoItem> items_;
    QHash<QString, int> rowOf_;
};
