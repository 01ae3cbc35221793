/*
 * Resolves "group.name" keys against one replaceable set of texts and remembers the hits, in
 * process-wide tables that have no lock.
 */
#include "translations/text_lookup.h"

namespace {

TextSection& currentTexts() {
    static TextSection texts;
    return texts;
}

// Results are remembered per key; cleared whenever the texts are replaced.
QHash<QString, QString>& remembered() {
    static QHash<QString, QString> cache;
    return cache;
}

} // namespace

void setCurrentTexts(const TextSection& texts) {
    currentTexts() = texts;
    remembered().clear();
}

QString lookUpText(const QString& key) {
    auto& cache = remembered();
    if (const auto hit = cache.constFind(key); hit != cache.constEnd()) {
        return *hit;
    }
    // Only the first dot splits the key: "a.b.c" looks for "b.c" in group "a".
    const qsizetype dot = key.indexOf(QLatin1Char('.'));
    if (dot < 0) {
        return key;
    }
    const auto& texts = currentTexts();
    const auto group = texts.constFind(key.left(dot));
    if (group == texts.constEnd()) {
        return key;
    }
    const auto text = group->constFind(key.mid(dot + 1));
    if (text == group->constEnd()) {
        return key;
    }
    // Only hits are remembered; a missing key is searched for again.
    cache.insert(key, *text);
    return *text;
}
