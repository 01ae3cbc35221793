#include "core/photo/directory_helper.h"

#include "core/errors.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <dirent.h>
#endif

bool DirectoryHelper::isPublicPhotoPath(const QString& path) {
    QString normalised = path;
#ifdef Q_OS_WIN
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    const QString name = normalised.mid(normalised.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.startsWith(QLatin1Char('.')))
        return false;
    // A name without "." is its own extension, so a file called "jpg" is kept.
    const QString extension = name.mid(name.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    return extension == QLatin1String("jpg") || extension == QLatin1String("jpeg");
}

QStringList DirectoryHelper::readPublicFilesInDirectory(const QString& folder) {
    QStringList photos;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
#ifndef Q_OS_WIN
    // readdir gives the operating system's own order and a real error for a folder that is
    // missing or unreadable (QDirIterator would just list nothing).
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        throw FileSystemError(QStringLiteral("Cannot list folder %1: %2")
                                  .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        const QString path = prefix + name;
        if (!isPublicPhotoPath(path))
            continue;
        // QFileInfo follows links: a link to a file is a file, a dangling link is nothing.
        if (QFileInfo(path).isFile())
            photos.append(path);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        throw FileSystemError(QStringLiteral("Cannot list folder %1: %2")
                                  .arg(folder, QString::fromLocal8Bit(std::strerror(readError))));
#else
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable())
        throw FileSystemError(QStringLiteral("Cannot list folder %1").arg(folder));
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isPublicPhotoPath(path) && QFileInfo(path).isFile())
            photos.append(path);
    }
#endif
    return photos;
}
