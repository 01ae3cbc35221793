// Benchmarks of the upload run and the thumbnail grid.
//
//   bench_upload_figures run  [--count 20]  [--photos DIR]
//   bench_upload_figures grid [--count 500] [--photos DIR]
//   bench_upload_figures states [--count 2000]
//   bench_upload_figures throughput [--count 60] [--photos DIR]   (run pinned: run.sh)
//   bench_upload_figures make-photos DIR COUNT DISTINCT      (used by the two above)
//
// The run needs a D-Bus session with an unlocked keyring for the sign-in token; run.sh sets
// that up. Without --photos the photos are made in a temporary folder and removed afterwards.

#include "bench_common.h"
#include "grid_bench.h"
#include "run_bench.h"
#include "states_bench.h"
#include "throughput_bench.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: bench_upload_figures run|grid|states|throughput [--count N] [--photos DIR]\n"
        "       bench_upload_figures make-photos DIR COUNT DISTINCT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && qstrcmp(argv[1], "make-photos") == 0) {
        if (argc != 5)
            return usage();
        QCoreApplication app(argc, argv);
        return bench::makePhotosMain(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]));
    }
    if (argc < 2)
        return usage();
    const QByteArray mode = argv[1];
    const bool grid = mode == "grid";
    const bool states = mode == "states";
    const bool throughput = mode == "throughput";
    if (!grid && !states && !throughput && mode != "run")
        return usage();
    int count = grid ? 500 : states ? 2000 : throughput ? 60 : 20;
    QString folder;
    for (int i = 2; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--count" && i + 1 < argc)
            count = atoi(argv[++i]);
        else if (arg == "--photos" && i + 1 < argc)
            folder = QString::fromLocal8Bit(argv[++i]);
        else
            return usage();
    }
    if (count <= 0)
        return usage();

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    if (states)
        return statesBenchMain(count);

    // The grid's folder is a few distinct pictures copied over and over; the run's are all
    // different pictures.
    const int distinct = grid ? std::min(count, 10) : count;
    QTemporaryDir temporary;
    if (folder.isEmpty()) {
        if (!temporary.isValid())
            return 1;
        folder = temporary.filePath(QStringLiteral("photos"));
    }
    if (QDir(folder).entryList({QStringLiteral("*.JPG")}, QDir::Files).size() != count) {
        std::printf("making %d photos (%d distinct) in %s ...\n", count, distinct,
                    qPrintable(folder));
        std::fflush(stdout);
        if (!bench::makePhotosInChild(folder, count, distinct))
            return 1;
    }
    if (throughput)
        return throughputBenchMain(count, folder);
    return grid ? gridBenchMain(count, folder) : runBenchMain(count, folder);
}
