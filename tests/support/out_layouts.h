#pragma once

// Links and files put where a run writes its copies ("out" beside the photos), as a user or an
// attacker may leave them, and a record of the bytes they must not change. Shared by the
// tests of the upload run and of kestrova-prepare.

#include "support/photo_factory.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTest>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace out_layouts {

enum class Layout {
    OutIsThePhotoFolder, // out -> .
    OutIsAnotherFolder,  // out -> ../<name>-elsewhere, which holds photos of the same names
    CopyIsAnOriginal,    // out/p1.jpg -> ../p1.jpg
    OutIsAFile,          // out is a regular file
};

// Whether the run must refuse "out" (every photo fails with a cause) or may use it.
inline bool refuses(Layout layout) {
    return layout != Layout::CopyIsAnOriginal;
}

inline void addRows() {
    QTest::addColumn<Layout>("layout");
    QTest::newRow("out -> .") << Layout::OutIsThePhotoFolder;
    QTest::newRow("out -> ../elsewhere") << Layout::OutIsAnotherFolder;
    QTest::newRow("out/p1.jpg -> ../p1.jpg") << Layout::CopyIsAnOriginal;
    QTest::newRow("out is a file") << Layout::OutIsAFile;
}

inline const QStringList& photoNames() {
    static const QStringList names{QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg"),
                                   QStringLiteral("p3.jpg")};
    return names;
}

// Every entry of a folder that is a regular file (links not followed), with its bytes.
inline QMap<QString, QByteArray> filesOf(const QString& folder) {
    QMap<QString, QByteArray> files;
    const QByteArray native = QFile::encodeName(folder);
    DIR* dir = ::opendir(native.constData());
    if (!dir)
        return files;
    while (const dirent* e = ::readdir(dir)) {
        struct stat info {};
        const QByteArray path = native + '/' + e->d_name;
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
            files.insert(QFile::decodeName(e->d_name),
                         photo_factory::readFile(QFile::decodeName(path)));
    }
    ::closedir(dir);
    return files;
}

// What a layout holds before the run: the photo folder and, beside it, the other folder.
struct Made {
    QString folder;
    QString elsewhere;
    QString outPath;
    QMap<QString, QByteArray> originals;
    QMap<QString, QByteArray> others;
    QByteArray outFileBytes; // OutIsAFile
};

// root/<name> with three photos and `layout` around its "out"; root/<name>-elsewhere with
// two photos of the same names and a text file. (Filled in place: a failed check returns.)
inline void make(const QString& root, const QString& name, Layout layout, Made& m) {
    m.folder = root + QLatin1Char('/') + name;
    m.elsewhere = m.folder + QStringLiteral("-elsewhere");
    m.outPath = m.folder + QStringLiteral("/out");
    QDir().mkpath(m.folder);
    QDir().mkpath(m.elsewhere);
    quint32 seed = 70;
    for (const QString& photo : photoNames())
        photo_factory::writeFile(m.folder + QLatin1Char('/') + photo,
                                 photo_factory::jpeg(photo_factory::texture(2400, 80, seed++), 90));
    photo_factory::writeFile(m.elsewhere + QStringLiteral("/p1.jpg"),
                             photo_factory::jpeg(photo_factory::texture(50, 30, 90), 90));
    photo_factory::writeFile(m.elsewhere + QStringLiteral("/p2.jpg"),
                             photo_factory::jpeg(photo_factory::texture(50, 30, 91), 90));
    photo_factory::writeFile(m.elsewhere + QStringLiteral("/notes.txt"), "the other shoot");
    const QByteArray out = QFile::encodeName(m.outPath);
    switch (layout) {
    case Layout::OutIsThePhotoFolder:
        QVERIFY2(::symlink(".", out.constData()) == 0, "symlink");
        break;
    case Layout::OutIsAnotherFolder:
        QVERIFY2(
            ::symlink(QFile::encodeName(QStringLiteral("../") + name + QStringLiteral("-elsewhere"))
                          .constData(),
                      out.constData()) == 0,
            "symlink");
        break;
    case Layout::CopyIsAnOriginal:
        QDir().mkpath(m.outPath);
        QVERIFY2(::symlink("../p1.jpg", (out + "/p1.jpg").constData()) == 0, "symlink");
        break;
    case Layout::OutIsAFile:
        m.outFileBytes = "not a folder";
        photo_factory::writeFile(m.outPath, m.outFileBytes);
        break;
    }
    m.originals = filesOf(m.folder);
    m.others = filesOf(m.elsewhere);
}

// The photos and the other folder hold exactly what they held, and a refused "out" is as it
// was. Checks of the copies themselves are the caller's.
inline void checkUntouched(const Made& m, Layout layout) {
    QMap<QString, QByteArray> now = filesOf(m.folder);
    if (layout == Layout::OutIsAFile)
        QCOMPARE(now.take(QStringLiteral("out")), m.outFileBytes);
    QMap<QString, QByteArray> before = m.originals;
    before.remove(QStringLiteral("out"));
    QCOMPARE(now.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(now.value(it.key()) == it.value(), qPrintable(it.key() + " was changed"));
    QCOMPARE(filesOf(m.elsewhere), m.others);
    const QByteArray out = QFile::encodeName(m.outPath);
    struct stat info {};
    QVERIFY(::lstat(out.constData(), &info) == 0);
    if (layout == Layout::OutIsThePhotoFolder || layout == Layout::OutIsAnotherFolder)
        QVERIFY2(S_ISLNK(info.st_mode), "the link named out was removed");
}

} // namespace out_layouts

Q_DECLARE_METATYPE(out_layouts::Layout)
