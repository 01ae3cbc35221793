#include "translations/app_messages.h"

#include "translations/locale_scope.h"

namespace {

QString inLanguage(const char* english, const char* turkish) {
    return QString::fromUtf8(
        LocaleScope::currentLocale().language == QLatin1String("tr") ? turkish : english);
}

} // namespace

namespace AppMessages {

QString uploadStopped() {
    return inLanguage("The upload stopped:", "Yükleme durdu:");
}

QString uploadStoppedAt() {
    return inLanguage("The upload stopped at this photo:", "Yükleme bu fotoğrafta durdu:");
}

QString photosRefused() {
    return inLanguage("The service did not accept these photos:",
                      "Servis şu fotoğrafları kabul etmedi:");
}

QString qrNotEncodable() {
    return inLanguage("The event's QR code cannot be created:",
                      "Etkinliğin karekodu oluşturulamadı:");
}

QString dismiss() {
    return inLanguage("Close", "Kapat");
}

} // namespace AppMessages
