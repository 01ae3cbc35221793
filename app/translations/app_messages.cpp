#include "translations/app_messages.h"

#include "translations/locale_scope.h"

namespace {

bool turkish() { return LocaleScope::currentLocale().language == QLatin1String("tr"); }

} // namespace

namespace AppMessages {

QString photoFailed(const QString& fileName, const QString& reason) {
    return turkish() ? QStringLiteral("%1 yüklenemedi: %2").arg(fileName, reason)
                     : QStringLiteral("%1 could not be uploaded: %2").arg(fileName, reason);
}

QString photosRefusedHeading() {
    return turkish() ? QStringLiteral("Servis şu fotoğrafları kabul etmedi:")
                     : QStringLiteral("The service refused these photos:");
}

QString qrNotEncodable() {
    return turkish() ? QStringLiteral("Etkinliğin karekod metni bir karekoda sığmıyor; hiçbir şey kaydedilmedi.")
                     : QStringLiteral("The event's QR code text is too long for a QR code; nothing was saved.");
}

QString saveFailed(const QString& reason) {
    return turkish() ? QStringLiteral("Dosya kaydedilemedi: %1").arg(reason)
                     : QStringLiteral("The file could not be saved: %1").arg(reason);
}

QString dismiss() { return turkish() ? QStringLiteral("Kapat") : QStringLiteral("Dismiss"); }

} // namespace AppMessages
