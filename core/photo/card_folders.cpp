#include "core/photo/card_folders.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"

#include <QFileInfo>
#include <algorithm>
#include <functional>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <sys/stat.h>
#else
#include <QDir>
#endif

namespace {

// The folder's own subfolders worth looking into, in natural order, as paths.
QStringList subfoldersOf(const QString& folder) {
    QStringList names;
#ifndef Q_OS_WIN
    DIR* dir = ::opendir(DirectoryHelper::nativePath(folder).constData());
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.startsWith(QLatin1Char('.')) || name == QLatin1String("out"))
            continue;
        // lstat: a link to a folder is not a folder here.
        struct stat info {};
        const QByteArray path =
            DirectoryHelper::nativePath(folder) + '/' + QByteArray(entry->d_name);
        if (::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            names << name;
    }
    ::closedir(dir);
#else
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& info : entries) {
        if (!info.fileName().startsWith(QLatin1Char('.')) &&
            info.fileName() != QLatin1String("out"))
            names << info.fileName();
    }
#endif
    std::sort(names.begin(), names.end(), DirectoryHelper::namesInOrder);
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (QString& name : names)
        name.prepend(prefix);
    return names;
}

// Depth first, each folder's photos before its subfolders'; `visit` returns false to stop.
bool walk(const QString& folder, int depth, const std::function<bool(const QString&)>& visit) {
    if (!visit(folder))
        return false;
    if (depth >= CardFolders::kMaxDepth)
        return true;
    for (const QString& sub : subfoldersOf(folder)) {
        if (!walk(sub, depth + 1, visit))
            return false;
    }
    return true;
}

} // namespace

QStringList CardFolders::readPhotosBelow(const QString& folder) {
    // The chosen folder itself must list: its error is the caller's to tell.
    QStringList photos = DirectoryHelper::readPublicFilesInDirectory(folder);
    for (const QString& sub : subfoldersOf(folder)) {
        walk(sub, 1, [&photos](const QString& each) {
            try {
                photos << DirectoryHelper::readPublicFilesInDirectory(each);
            } catch (const KestrovaError&) {
                // A subfolder that cannot be read holds nothing we can send.
            }
            return true;
        });
    }
    return photos;
}

QStringList CardFolders::foldersBelow(const QString& folder) {
    QStringList folders;
    for (const QString& sub : subfoldersOf(folder)) {
        walk(sub, 1, [&folders](const QString& each) {
            folders << each;
            return true;
        });
    }
    return folders;
}

bool CardFolders::hasPhotosBelow(const QString& folder) {
    bool found = false;
    for (const QString& sub : subfoldersOf(folder)) {
        walk(sub, 1, [&found](const QString& each) {
            try {
                found = !DirectoryHelper::readPublicFilesInDirectory(each).isEmpty();
            } catch (const KestrovaError&) {
            }
            return !found;
        });
        if (found)
            break;
    }
    return found;
}

QString CardFolders::subfolderOf(const QString& root, const QString& photoPath) {
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!photoPath.startsWith(prefix))
        return {};
    const QString rest = photoPath.mid(prefix.size());
    const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : rest.left(slash);
}
