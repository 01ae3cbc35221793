#include "core/storage/atomic_file.h"

#include "core/errors.h"

#include <QDir>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

void writeFileAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    const auto fail = [&](const QString& what, const QString& reason) {
        file.cancelWriting();
        throw FileSystemError(
            QStringLiteral("Cannot %1 %2: %3").arg(what, QDir::toNativeSeparators(path), reason));
    };
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("create"), file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("write"), file.errorString());
#ifdef Q_OS_WIN
    const bool synced = ::_commit(file.handle()) == 0;
#else
    const bool synced = ::fsync(file.handle()) == 0;
#endif
    if (!synced)
        fail(QStringLiteral("flush"), QString::fromLocal8Bit(std::strerror(errno)));
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot replace %1: %2")
                                  .arg(QDir::toNativeSeparators(path), file.errorString()));
}
