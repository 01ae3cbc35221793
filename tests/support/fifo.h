#pragma once

// FIFOs put where a file is expected, as another program (or an attacker) may leave them.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fifo {

// Replaces whatever is at `path` by a FIFO. False when it could not.
inline bool put(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData());
    return ::mkfifo(native.constData(), 0644) == 0;
}

// On leaving its scope, opens the FIFO at `path` for writing when a reader waits on it and
// closes it at once: a reader stuck opening or reading it comes free (at its end) instead of
// holding the test for ever. Declared after what may be stuck, so that it goes first.
struct Janitor {
    QString path;
    ~Janitor() {
        const QByteArray native = QFile::encodeName(path);
        struct stat info {};
        if (::lstat(native.constData(), &info) != 0 || !S_ISFIFO(info.st_mode))
            return;
        const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace fifo
