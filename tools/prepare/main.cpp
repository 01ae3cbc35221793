// kestrova-prepare FOLDER (--help shows the usage)
//
// Lists FOLDER and writes the prepared copy of every photo into FOLDER/out, exactly as an
// upload run prepares them, without uploading or deleting anything. One line per photo:
// name, bytes in, bytes out, milliseconds. Exit code 0 when all went well, 1 on the first
// error (with its message), 2 on wrong usage.

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <cstdio>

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
    QString current;
    try {
        const QStringList photos = DirectoryHelper::readPublicFilesInDirectory(folder);
        int prepared = 0;
        int skipped = 0;
        for (const QString& path : photos) {
            current = QFileInfo(path).fileName();
            QElapsedTimer timer;
            timer.start();
            const std::optional<DecodedPhoto> photo = decodePhoto(path);
            if (!photo) {
                std::printf("%s\t%lld\tskipped: not a photo\n", qPrintable(current),
                            QFileInfo(path).size());
                ++skipped;
                continue;
            }
            const PreparedCopy copy = writePreparedCopy(folder, path, *photo, QLatin1Char('/'));
            std::printf("%s\t%lld\t%lld\t%lld ms\n", qPrintable(current), QFileInfo(path).size(),
                        qlonglong(copy.bytes.size()), timer.elapsed());
            std::fflush(stdout);
            ++prepared;
        }
        std::printf("%d prepared, %d skipped, copies in %s/out\n", prepared, skipped,
                    qPrintable(folder));
        return 0;
    } catch (const KestrovaError& e) {
        std::fprintf(stderr, "kestrova-prepare: %s%s%s: %s\n", qPrintable(current),
                     current.isEmpty() ? "" : ": ", e.kind(), e.what());
        return 1;
    }
}
