#include "translations/venue_messages.h"

#include "translations/locale_scope.h"

#include <QLocale>

namespace {

bool inTurkish() {
    return LocaleScope::currentLocale().language == QLatin1String("tr");
}

QString inLanguage(const char* english, const char* turkish) {
    return QString::fromUtf8(inTurkish() ? turkish : english);
}

} // namespace

namespace VenueMessages {

QString uploadLimit() {
    return inLanguage("Upload limit", "Yükleme sınırı");
}

QString noLimit() {
    return inLanguage("No limit", "Sınırsız");
}

QString perSecond(qint64 bytesPerSecond) {
    const QLocale locale(inTurkish() ? QLocale::Turkish : QLocale::English);
    // As the speed beside the progress bar writes it ("MB/sn" in Turkish).
    const QString second = inTurkish() ? QStringLiteral("/sn") : QStringLiteral("/s");
    if (bytesPerSecond >= 1'000'000)
        return locale.toString(double(bytesPerSecond) / 1e6, 'g', 4) + QStringLiteral(" MB") +
               second;
    return locale.toString(double(bytesPerSecond) / 1e3, 'g', 4) + QStringLiteral(" kB") + second;
}

QString uploadLimitHint() {
    return inLanguage("At most this much for all uploads together, so that a shared network "
                      "stays usable for others. Takes effect at once.",
                      "Tüm yüklemeler için toplamda en fazla bu kadar; paylaşılan ağ başkaları "
                      "için de kullanılabilir kalır. Hemen geçerli olur.");
}

QString resumeQuestion(int photos, const QString& event) {
    if (inTurkish()) {
        // The name in quotes: the case ending goes on the word "etkinlik", whatever the name.
        return QStringLiteral("%1 fotoğrafı “%2” etkinliğine yüklemeye devam edilsin mi?")
            .arg(photos)
            .arg(event);
    }
    return photos == 1 ? QStringLiteral("Resume uploading 1 photo to %1?").arg(event)
                       : QStringLiteral("Resume uploading %1 photos to %2?").arg(photos).arg(event);
}

QString resumeButton() {
    return inLanguage("Resume", "Devam et");
}

QString notNowButton() {
    return inLanguage("Not now", "Şimdi değil");
}

} // namespace VenueMessages
