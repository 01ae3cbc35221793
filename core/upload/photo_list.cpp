#include "core/upload/photo_list.h"

#include "core/photo/directory_helper.h"

#include <QFileInfo>
#include <QSet>

QList<int> PhotoList::rowsFor(const QStringList& paths) {
    QStringList fresh;
    QSet<QString> seen;
    for (const QString& path : paths) {
        if (!rowOf_.contains(path) && !seen.contains(path)) {
            seen.insert(path);
            fresh << path;
        }
    }
    if (!fresh.isEmpty()) {
        const int first = size();
        emit aboutToAppend(first, int(fresh.size()));
        items_.reserve(items_.size() + fresh.size());
        for (const QString& path : std::as_const(fresh)) {
            PhotoItem item;
            item.path = path;
            // A name that is not valid UTF-8 is shown, and named in messages, as people read it.
            item.name = DirectoryHelper::displayName(QFileInfo(path).fileName());
            rowOf_.insert(path, size());
            items_.append(std::move(item));
        }
        emit appended(first, int(fresh.size()));
    }
    QList<int> rows;
    rows.reserve(paths.size());
    for (const QString& path : paths)
        rows << rowOf_.value(path);
    return rows;
}

void PhotoList::clear() {
    items_.clear();
    rowOf_.clear();
    emit cleared();
}
