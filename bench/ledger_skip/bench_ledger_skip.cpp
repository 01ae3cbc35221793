// Prints how long a run takes to find that a folder of N photos (2,000 by default) is already
// uploaded: listing the folder, opening the ledger and matching every photo, without reading
// any photo. Beside it, the same folder after every photo was renamed, which makes the match
// read and hash each one; the ratio shows what identity by name, size and time saves.
//
//   bench_ledger_skip [count] [bytes per photo]

#include "core/photo/directory_helper.h"
#include "core/upload/ledger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

namespace {

struct Check {
    qint64 ms = 0;
    int stored = 0;
    int hashed = 0;
};

Check check(const QString& folder, const QString& ledgerPath) {
    QElapsedTimer clock;
    clock.start();
    const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(folder);
    auto ledger = Ledger::open(ledgerPath);
    const QList<Ledger::Match> matches = Ledger::match(listed, ledger->entries());
    Check c;
    c.ms = clock.elapsed();
    for (const Ledger::Match& m : matches) {
        c.stored += m.kind == Ledger::Match::Kind::Stored ? 1 : 0;
        c.hashed += m.identity.contentHash.isEmpty() ? 0 : 1;
    }
    return c;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 2000;
    const int bytes = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 200 * 1024;
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("shoot"));
    QDir().mkpath(folder);
    const QString ledgerPath = tmp.filePath(QStringLiteral("ledger.sqlite"));

    std::printf("writing %d photos of %d bytes and their ledger...\n", count, bytes);
    std::fflush(stdout);
    {
        auto ledger = Ledger::open(ledgerPath);
        QByteArray content(bytes, Qt::Uninitialized);
        for (int i = 0; i < count; ++i) {
            for (int j = 0; j < bytes; j += 4) {
                const quint32 r = QRandomGenerator::global()->generate();
                std::memcpy(content.data() + j, &r, std::min(4, bytes - j));
            }
            const QString path =
                folder + QStringLiteral("/DSC_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(content) != bytes)
                return 1;
            f.close();
            Ledger::Identity id = Ledger::identityOf(path);
            id.contentHash = Ledger::hashOf(path);
            ledger->recordAlias(id, folder, i + 1);
        }
    }

    const Check unchanged = check(folder, ledgerPath);
    for (const QString& path : DirectoryHelper::readPublicFilesInDirectory(folder))
        QFile::rename(path, path.chopped(4) + QStringLiteral("_renamed.jpg"));
    const Check renamed = check(folder, ledgerPath);

    std::printf("unchanged folder: %d of %d skipped in %lld ms (goal: under 2000 ms), %d photos "
                "read\n",
                unchanged.stored, count, static_cast<long long>(unchanged.ms), unchanged.hashed);
    std::printf("renamed folder:   %d of %d skipped in %lld ms, %d photos read and hashed\n",
                renamed.stored, count, static_cast<long long>(renamed.ms), renamed.hashed);
    std::printf("unchanged / goal: %.3f   unchanged / renamed: %.3f\n",
                double(unchanged.ms) / 2000.0,
                renamed.ms > 0 ? double(unchanged.ms) / double(renamed.ms) : 0.0);
    return unchanged.stored == count && renamed.stored == count ? 0 : 2;
}
