#include "core/photo/photo_pairs.h"

#include "core/photo/directory_helper.h"
#include "core/photo/raw_reader.h"

#include <QDir>
#include <QSet>

namespace {

// The name's extension in lower case; a name without "." has none here (a file called "cr2"
// pairs with nothing).
QString extensionOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash + 1 ? path.mid(dot + 1).toLower() : QString();
}

QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : path.left(slash);
}

// The folder's own files with the given kind of extension, in name order.
QStringList filesBeside(const QString& folder, bool raws) {
    QStringList found;
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    const QString prefix = folder + QLatin1Char('/');
    for (const QString& name : names) {
        const QString path = prefix + name;
        if (!name.startsWith(QLatin1Char('.')) &&
            (raws ? PhotoPairs::isRawPath(path) : PhotoPairs::isJpegPath(path)))
            found << path;
    }
    std::sort(found.begin(), found.end(), [&prefix](const QString& a, const QString& b) {
        return DirectoryHelper::namesInOrder(a.mid(prefix.size()), b.mid(prefix.size()));
    });
    return found;
}

} // namespace

QString PhotoPairs::pairKey(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const qsizetype end = dot > slash + 1 ? dot : path.size();
    return path.left(slash + 1) + path.mid(slash + 1, end - slash - 1).toCaseFolded();
}

bool PhotoPairs::isJpegPath(const QString& path) {
    const QString extension = extensionOf(path);
    return extension == QLatin1String("jpg") || extension == QLatin1String("jpeg");
}

bool PhotoPairs::isRawPath(const QString& path) {
    return isRawExtension(extensionOf(path));
}

QStringList PhotoPairs::withoutPairedRaws(const QStringList& listed) {
    QSet<QString> jpegs;
    for (const QString& path : listed) {
        if (isJpegPath(path))
            jpegs.insert(pairKey(path));
    }
    if (jpegs.isEmpty())
        return listed;
    QStringList kept;
    kept.reserve(listed.size());
    for (const QString& path : listed) {
        if (!isRawPath(path) || !jpegs.contains(pairKey(path)))
            kept << path;
    }
    return kept;
}

QStringList PhotoPairs::withoutRawsPairedOnDisk(const QStringList& paths) {
    QHash<QString, QSet<QString>> jpegsIn; // folder -> its JPEGs' keys, read once
    QStringList kept;
    for (const QString& path : paths) {
        if (isRawPath(path)) {
            const QString folder = folderOf(path);
            auto it = jpegsIn.find(folder);
            if (it == jpegsIn.end()) {
                QSet<QString> keys;
                for (const QString& jpeg : filesBeside(folder, false))
                    keys.insert(pairKey(jpeg));
                it = jpegsIn.insert(folder, keys);
            }
            if (it->contains(pairKey(path)))
                continue;
        }
        kept << path;
    }
    return kept;
}

QHash<QString, QString> PhotoPairs::rawsBeside(const QStringList& photos) {
    QHash<QString, QString> pairs;
    QHash<QString, QHash<QString, QString>> rawsIn; // folder -> key -> first RAW
    for (const QString& path : photos) {
        if (!isJpegPath(path))
            continue;
        const QString folder = folderOf(path);
        auto it = rawsIn.find(folder);
        if (it == rawsIn.end()) {
            QHash<QString, QString> raws;
            for (const QString& raw : filesBeside(folder, true)) {
                const QString key = pairKey(raw);
                if (!raws.contains(key))
                    raws.insert(key, raw);
            }
            it = rawsIn.insert(folder, raws);
        }
        const QString raw = it->value(pairKey(path));
        if (!raw.isEmpty())
            pairs.insert(path, raw);
    }
    return pairs;
}

QString PhotoPairs::pairOf(const QString& path) {
    const bool raw = isRawPath(path);
    if (!raw && !isJpegPath(path))
        return {};
    const QString key = pairKey(path);
    for (const QString& other : filesBeside(folderOf(path), !raw)) {
        if (pairKey(other) == key)
            return other;
    }
    return {};
}
