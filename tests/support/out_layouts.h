#pragma once

// Links and files put where a run writes its copies ("out" beside the photos), as a user or an
// attacker may leave them, and a record of the bytes (and times) they must not change. Shared
// by the tests of the upload run and of kestrova-prepare.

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
    // The photographer's own files in "out" ("out" is a common name): an exported edit named
    // like a photo, a folder named like another, notes.
    OutHoldsTheUsersFiles, // out/p1.jpg (an edit), out/p2.jpg/ (a folder), out/notes.txt
};

// Whether the run must refuse "out" (every photo fails with a cause) or may use it.
inline bool refuses(Layout layout) {
    return layout == Layout::OutIsThePhotoFolder || layout == Layout::OutIsAnotherFolder ||
           layout == Layout::OutIsAFile;
}

// The entries of "out" that are the user's and stay as they are: no copy takes their names.
inline QStringList usersEntries(Layout layout) {
    switch (layout) {
    case Layout::CopyIsAnOriginal:
        return {QStringLiteral("p1.jpg")};
    case Layout::OutHoldsTheUsersFiles:
        return {QStringLiteral("notes.txt"), QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg")};
    default:
        return {};
    }
}

inline void addRows() {
    QTest::addColumn<Layout>("layout");
    QTest::newRow("out -> .") << Layout::OutIsThePhotoFolder;
    QTest::newRow("out -> ../elsewhere") << Layout::OutIsAnotherFolder;
    QTest::newRow("out/p1.jpg -> ../p1.jpg") << Layout::CopyIsAnOriginal;
    QTest::newRow("out is a file") << Layout::OutIsAFile;
    QTest::newRow("out holds the user's files") << Layout::OutHoldsTheUsersFiles;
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

// One entry as it lies: its kind, its bytes (a file) or target (a link), its modification time.
struct Entry {
    mode_t type = 0;
    QByteArray content;
    qint64 modifiedNs = 0;
    bool operator==(const Entry&) const = default;
};

// Every entry of `folder` and of the folders in it (links not followed), by relative path.
inline void entriesOf(const QString& folder, const QString& prefix, QMap<QString, Entry>& entries) {
    const QByteArray native = QFile::encodeName(folder);
    DIR* dir = ::opendir(native.constData());
    if (!dir)
        return;
    QStringList folders;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = native + '/' + name;
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0)
            continue;
        Entry entry;
        entry.type = info.st_mode & S_IFMT;
        entry.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        if (S_ISREG(info.st_mode)) {
            entry.content = photo_factory::readFile(QFile::decodeName(path));
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            entry.content = QByteArray(target, n > 0 ? qsizetype(n) : 0);
        } else if (S_ISDIR(info.st_mode)) {
            folders << QFile::decodeName(name);
        }
        entries.insert(prefix + QFile::decodeName(name), entry);
    }
    ::closedir(dir);
    for (const QString& sub : std::as_const(folders))
        entriesOf(folder + QLatin1Char('/') + sub, prefix + sub + QLatin1Char('/'), entries);
}

inline QMap<QString, Entry> entriesOf(const QString& folder) {
    QMap<QString, Entry> entries;
    entriesOf(folder, QString(), entries);
    return entries;
}

// What a layout holds before the run: the photo folder and, beside it, the other folder.
struct Made {
    QString folder;
    QString elsewhere;
    QString outPath;
    QMap<QString, QByteArray> originals;
    QMap<QString, QByteArray> others;
    QByteArray outFileBytes;         // OutIsAFile
    QMap<QString, Entry> usersInOut; // what "out" held (a real folder only)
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
    case Layout::OutHoldsTheUsersFiles:
        QDir().mkpath(m.outPath + QStringLiteral("/p2.jpg"));
        photo_factory::writeFile(m.outPath + QStringLiteral("/p1.jpg"),
                                 photo_factory::jpeg(photo_factory::texture(640, 480, 77), 95));
        photo_factory::writeFile(m.outPath + QStringLiteral("/p2.jpg/edit.jpg"),
                                 photo_factory::jpeg(photo_factory::texture(64, 48, 78), 95));
        photo_factory::writeFile(m.outPath + QStringLiteral("/notes.txt"), "retouch p1 and p2");
        // Times in the past, so that a file written again would show it.
        for (const char* name : {"/p1.jpg", "/p2.jpg/edit.jpg", "/notes.txt"}) {
            const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
            QVERIFY(::utimensat(AT_FDCWD, (out + name).constData(), times, 0) == 0);
        }
        break;
    }
    m.originals = filesOf(m.folder);
    m.others = filesOf(m.elsewhere);
    struct stat info {};
    if (::lstat(out.constData(), &info) == 0 && S_ISDIR(info.st_mode))
        m.usersInOut = entriesOf(m.outPath);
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
    // What the user had in "out" is there as it was: bytes, links, folders and times.
    const QMap<QString, Entry> inOut = entriesOf(m.outPath);
    for (auto it = m.usersInOut.cbegin(); it != m.usersInOut.cend(); ++it) {
        QVERIFY2(inOut.contains(it.key()),
                 qPrintable(QStringLiteral("out/") + it.key() + QStringLiteral(" was removed")));
        QVERIFY2(inOut.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("out/") + it.key() + QStringLiteral(" was changed")));
    }
}

} // namespace out_layouts

Q_DECLARE_METATYPE(out_layouts::Layout)
