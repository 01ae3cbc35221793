// kestrova-prepare FOLDER (--help shows the usage)
//
// Lists FOLDER and writes the prepared copy of every photo into FOLDER/out, exactly as an
// upload run prepares them, without uploading or deleting anything. One line per photo:
// name, bytes in, bytes out, milliseconds. A photo that fails is reported (with its message)
// and the others are still prepared. Copies are written only into a real folder "out": one
// that is a link or not a folder is refused before any photo. A file already at out/<name> is
// never replaced: the same bytes as the copy are left as they are ("already in out"), anything
// else (the photographer's own export, a copy of an older version) is kept and named, and that
// photo gets no copy. Exit code 0 when all went well, 1 when the folder could not be listed,
// "out" was refused, any photo failed or any copy was not written for a file in its way, 2 on
// wrong usage.

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/out_folder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

namespace {

// Opened as the listing spells it, so names that are not UTF-8 have a size too.
qlonglong sizeOf(const QString& path) {
    QFile file;
    return DirectoryHelper::openFile(file, path) ? qlonglong(file.size()) : -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // image format plug-ins are found through it
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes the prepared copy of every photo of FOLDER into FOLDER/out, as an "
                       "upload run prepares it, without uploading or changing anything."));
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("The folder of photos."));
    const bool parsed = parser.parse(QCoreApplication::arguments());
    if (parsed && parser.isSet(help)) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }
    if (!parsed || parser.positionalArguments().size() != 1) {
        if (!parsed) {
            std::fprintf(stderr, "kestrova-prepare: %s\n", qPrintable(parser.errorText()));
        }
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }
    const QString folder = parser.positionalArguments().constFirst();
    QStringList photos;
    try {
        photos = DirectoryHelper::readPublicFilesInDirectory(folder);
    } catch (const KestrovaError& e) {
        std::fprintf(stderr, "kestrova-prepare: %s: %s\n", e.kind(), e.what());
        return 1;
    }
    // One opening of "out" for every copy; refused (a link, not a folder) before any photo.
    OutFolder out(folder, QLatin1Char('/'));
    if (!photos.isEmpty()) {
        try {
            out.open();
        } catch (const KestrovaError& e) {
            std::fprintf(stderr, "kestrova-prepare: %s: %s\n", e.kind(), e.what());
            return 1;
        }
    }
    // A bad photo is reported and the rest of the folder still prepared; the exit code says
    // at the end whether any failed.
    int prepared = 0;
    int skipped = 0;
    int kept = 0;
    int failed = 0;
    for (const QString& path : photos) {
        const QString name = DirectoryHelper::displayName(QFileInfo(path).fileName());
        try {
            QElapsedTimer timer;
            timer.start();
            const std::optional<DecodedPhoto> photo = decodePhoto(path);
            if (!photo) {
                std::printf("%s\t%lld\tskipped: not a photo\n", qPrintable(name), sizeOf(path));
                ++skipped;
                continue;
            }
            const PreparedCopy copy = placePreparedCopy(out, path, *photo, QLatin1Char('/'));
            if (copy.placed == OutFolder::Placed::Kept) {
                std::printf("%s\t%lld\tkept: %s is there already and is not this photo's copy; "
                            "it stays as it is (move it away to prepare the photo)\n",
                            qPrintable(name), sizeOf(path), qPrintable(copy.path));
                ++kept;
            } else {
                std::printf("%s\t%lld\t%lld\t%lld ms%s\n", qPrintable(name), sizeOf(path),
                            qlonglong(copy.bytes.size()), timer.elapsed(),
                            copy.placed == OutFolder::Placed::Unchanged ? "\talready in out" : "");
                ++prepared;
            }
        } catch (const KestrovaError& e) {
            std::fprintf(stderr, "kestrova-prepare: %s: %s: %s\n", qPrintable(name), e.kind(),
                         e.what());
            ++failed;
        }
        std::fflush(stdout);
    }
    std::printf("%d prepared, %d skipped, %d kept, %d failed, copies in %s/out\n", prepared,
                skipped, kept, failed, qPrintable(folder));
    return failed == 0 && kept == 0 ? 0 : 1;
}
