#pragma once

#include "core/photo/selection_reader.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QStringList>
#include <functional>
#include <optional>

// Reads the culling marks of many photos (paths as listed, "/" separated) on the background
// workers, in chunks side by side, each folder's sidecars listed once: a card of thousands is
// selected in about the time it takes to list it. The marks come back in the paths' order.
// A folder's sidecar names when the caller has them from its listing
// (DirectoryHelper::readPublicFilesInDirectory): that folder is then not listed again.
struct ListedSidecars {
    QString folder;
    QSet<QString> names;
};
QCoro::Task<QList<PhotoMarks>> readMarksOf(QStringList paths,
                                           std::optional<ListedSidecars> listed = std::nullopt);

// A check of a photo's marks (thread-safe: it reads files, nothing shared) made on a background
// worker and awaited: for UploadRunOptions::stillWanted.
std::function<QCoro::Task<bool>(const QString& path)>
stillWantedOnWorker(std::function<bool(const QString& path)> check);
