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

QString connectionLost() {
    return inLanguage("The connection to the service is lost.", "Servisle bağlantı koptu.");
}

QString serviceBusy() {
    return inLanguage("The service asked to try again later.",
                      "Servis daha sonra yeniden denenmesini istedi.");
}

QString nextTryAt(const QString& time) {
    return inLanguage("Next try at %1.", "Sonraki deneme %1 saatinde.").arg(time);
}

QString waitingForNetwork() {
    return inLanguage("No network. The upload goes on when the network is back.",
                      "Ağ bağlantısı yok. Ağ geri geldiğinde yükleme devam edecek.");
}

QString retryNow() {
    return inLanguage("Retry now", "Şimdi dene");
}

QString photosSkipped(int count) {
    if (count == 1)
        return inLanguage("1 photo was already uploaded to this event and was skipped.",
                          "1 fotoğraf bu etkinliğe zaten yüklenmişti, atlandı.");
    return inLanguage("%1 photos were already uploaded to this event and were skipped.",
                      "%1 fotoğraf bu etkinliğe zaten yüklenmişti, atlandı.")
        .arg(count);
}

QString uploadAgain() {
    return inLanguage("Upload again", "Yeniden yükle");
}

QString photosFailed() {
    return inLanguage("These photos could not be uploaded:", "Şu fotoğraflar yüklenemedi:");
}

QString retryFailed(int count) {
    return inLanguage("Retry failed (%1)", "Başarısızları yeniden dene (%1)").arg(count);
}

QString photosUncertain() {
    return inLanguage("It is not certain whether these photos arrived (someone else uploaded "
                      "to the event at the same time):",
                      "Şu fotoğrafların ulaşıp ulaşmadığı belli değil (aynı anda etkinliğe "
                      "başkası da yükledi):");
}

QString sendAgain() {
    return inLanguage("Send them again", "Yeniden gönder");
}

QString ledgerSetAside() {
    return inLanguage("The record of uploaded photos was damaged and has been set aside; "
                      "photos uploaded before may be sent again. Kept at:",
                      "Yüklenen fotoğrafların kaydı bozulmuştu ve bir kenara alındı; daha "
                      "önce yüklenen fotoğraflar yeniden gönderilebilir. Saklandığı yer:");
}

QString signInExpired() {
    return inLanguage("Your sign-in has expired. Sign in again and upload the folder once more: "
                      "the photos already uploaded are skipped.",
                      "Oturumunuzun süresi doldu. Yeniden giriş yapıp klasörü tekrar yükleyin: "
                      "yüklenmiş fotoğraflar atlanır.");
}

QString eventGone() {
    return inLanguage("The service no longer lists this event; the upload stopped.",
                      "Servis bu etkinliği artık listelemiyor; yükleme durdu.");
}

} // namespace AppMessages
