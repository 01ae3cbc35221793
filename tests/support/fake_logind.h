#pragma once

#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QObject>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Stands in for logind on the tests' private session bus (register it at
// /org/freedesktop/login1 under org.freedesktop.login1): every Inhibit call gets the write end
// of a pipe of its own, and the inhibitor is held until every copy of that end is closed, which
// the read end tells as its end of file. Tests that register it never run side by side (the
// name is one per bus).
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
  public:
    struct Taken {
        QString what, who, why, mode;
        int readEnd = -1;
    };
    QList<Taken> taken;

    ~FakeLogind() override {
        for (const Taken& t : std::as_const(taken))
            ::close(t.readEnd);
    }

    // Inhibitors whose descriptor someone still holds.
    int held() const {
        int open = 0;
        for (const Taken& t : taken) {
            char byte;
            const ssize_t n = ::read(t.readEnd, &byte, 1);
            if (n < 0 && errno == EAGAIN)
                ++open;
        }
        return open;
    }

  public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return {};
        taken.append({what, who, why, mode, ends[0]});
        // The reply carries a copy; ours goes, so only the caller's keeps it open.
        QDBusUnixFileDescriptor sent(ends[1]);
        ::close(ends[1]);
        return sent;
    }
};
