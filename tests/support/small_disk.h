#pragma once

// A small file system of its own (tmpfs) mounted on a folder, which a test fills to the last
// byte to meet a full disk for real. Mounting needs root (or the capability); isMounted() says
// whether it worked, so that a test can skip where it cannot.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <sys/mount.h>
#include <unistd.h>

class SmallDisk {
  public:
    SmallDisk(const QString& folder, qint64 bytes) : folder_(folder) {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                           options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const { return mounted_; }

    // Writes a file until the disk refuses another byte.
    void fill() {
        QFile filler(folder_ + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        while (filler.write("f", 1) == 1) {
        }
    }
    // Gives the room back.
    void free() { QFile::remove(folder_ + QStringLiteral("/filler")); }

  private:
    QString folder_;
    bool mounted_ = false;
};
